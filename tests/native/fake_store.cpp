/*
 * Answers reads from memory through the portable registry's own query sequence. ReadString settles
 * whether the key exists, then ReadByQueries calls Query with the key kept on this stack frame.
 */
#include "fake_store.hpp"

namespace pelvanox::testing {

namespace {

struct OpenKey {
  FakeStore& store;
  Text path;
};

// Answers each query as the store is at that moment.
platform::RegStatus Query(void* key, TextView name, std::uint32_t* type, std::byte* data, std::uint32_t* size) noexcept {
  OpenKey& k = *static_cast<OpenKey*>(key);
  if (!k.store.HasKey(k.path)) return platform::status::kKeyDeleted;
  const platform::RegStatus s = platform::AnswerQuery(k.store.FindValue(k.path, name), type, data, size);
  // A null data pointer marks the size query. The hook runs after the answer is taken, so the
  // caller holds the old size.
  if (s == platform::status::kSuccess && data == nullptr && k.store.afterSizeQuery) k.store.afterSizeQuery(k.store);
  return s;
}

}  // namespace

platform::RegResult FakeStore::ReadString(TextView path, TextView name, TextBuffer& out) noexcept {
  out.SetSize(0);
  if (!HasKey(path)) {
    if (!allowCreate) return {};
    CreateKey(path);
  }
  OpenKey key{*this, Text(path)};
  return platform::ReadByQueries(Query, &key, name, out);
}

}  // namespace pelvanox::testing
