#include "fake_store.hpp"

#include <algorithm>

namespace pelvanox::testing {

namespace {

struct OpenKey {
  FakeStore& store;
  Text path;
};

// RegQueryValueExW's answer for `value` (null: no such value).
platform::RegStatus AnswerQuery(const platform::RegValue* value, std::uint32_t* type, std::byte* data,
                                std::uint32_t* size) noexcept {
  if (value == nullptr) return platform::status::kFileNotFound;
  if (type != nullptr) *type = value->type;
  const auto needed = static_cast<std::uint32_t>(value->data.size());
  if (data != nullptr && *size < needed) {
    *size = needed;
    return platform::status::kMoreData;
  }
  if (data != nullptr) std::copy(value->data.begin(), value->data.end(), data);
  *size = needed;
  return platform::status::kSuccess;
}

// Answers each query as the store is at that moment.
platform::RegStatus Query(void* key, TextView name, std::uint32_t* type, std::byte* data, std::uint32_t* size) noexcept {
  OpenKey& k = *static_cast<OpenKey*>(key);
  if (!k.store.HasKey(k.path)) return platform::status::kKeyDeleted;
  const platform::RegStatus s = AnswerQuery(k.store.FindValue(k.path, name), type, data, size);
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
