// An in-memory HKEY_LOCAL_MACHINE as the portable registry's key source, for the core's tests,
// fuzzers and benchmarks: the runtime reads the store file and carries none of this.
#pragma once

#include <functional>
#include <memory>

#include "platform/registry_store.hpp"

namespace pelvanox::testing {

// Read as Windows is, by a size query and a data query, so that a change between them is seen.
class FakeStore final : public platform::RegStore, public platform::KeySource {
 public:
  // A missing key is created on open, as RegCreateKeyExW does; refused, it reads as empty.
  bool allowCreate = true;
  // Runs after every size query that found its value, so that a test can make the following read
  // disagree with it.
  std::function<void(platform::RegStore&)> afterSizeQuery;

  platform::RegResult ReadString(TextView path, TextView name, TextBuffer& out) noexcept override;
};

// The portable registry reads `store` while this lives, the store file again after.
class UseFakeStore {
 public:
  explicit UseFakeStore(std::shared_ptr<FakeStore> store) : store_(std::move(store)) { platform::SetKeySource(store_.get()); }
  ~UseFakeStore() { platform::SetKeySource(nullptr); }
  UseFakeStore(const UseFakeStore&) = delete;
  UseFakeStore& operator=(const UseFakeStore&) = delete;

 private:
  std::shared_ptr<FakeStore> store_;
};

}  // namespace pelvanox::testing
