#include "fake_store.hpp"

namespace pelvanox::testing {

namespace {

// Reads the store as it is at each query, so that a change between two queries is seen.
class FakeKey final : public platform::PortableKey {
 public:
  FakeKey(FakeStore& store, TextView path) : store_(store), path_(path) {}

  platform::RegStatus Query(TextView name, std::uint32_t* type, std::byte* data, std::uint32_t* size) noexcept override {
    if (!store_.HasKey(path_)) return platform::status::kKeyDeleted;
    const platform::RegStatus s = platform::AnswerQuery(store_.FindValue(path_, name), type, data, size);
    if (s == platform::status::kSuccess && data == nullptr && store_.afterSizeQuery) store_.afterSizeQuery(store_);
    return s;
  }

 private:
  FakeStore& store_;
  Text path_;
};

}  // namespace

platform::FoundKey FakeStore::Open(TextView path) {
  if (!HasKey(path)) {
    if (!allowCreate) return {};
    CreateKey(path);
  }
  return {std::make_unique<FakeKey>(*this, path), std::nullopt};
}

}  // namespace pelvanox::testing
