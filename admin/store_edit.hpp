// One change of one product's setting in the store file: what pelvanoxctl's set and unset do
// under the store's lock, and how they put it back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/store_writer.hpp"
#include "platform/registry_store.hpp"
#include "platform/result.hpp"

namespace pelvanox::admin {

// A product's setting as hosts would get it from a store: its value as stored (none when absent),
// or the status of the failure that keeps it from being read.
struct Reading {
  std::optional<platform::RegValue> value;
  platform::RegStatus status = platform::status::kSuccess;
  bool operator==(const Reading& other) const noexcept;
};
using Readings = std::vector<Reading>;

// The store's lock is held from before the write until the object is gone, so that the value
// before is this run's own snapshot and Restore undoes this run's change alone. A change changes
// only the product it was asked to: the editor keeps every value of the file, and every other
// product's reading, taken from the store judged under the lock and from the file the change put
// in place (never a name looked up again), must be as before. Else the store is put back and
// EEditRefused thrown. Throws as StoreLock, SetStoreString and RestoreStore.
class StoreEdit {
 public:
  StoreEdit(const std::string& file, std::chrono::milliseconds wait);

  // The row's setting (value kValueName at its key) set to `stored`.
  void Set(std::size_t row, TextView stored);
  // False when there was nothing to remove, and nothing was written.
  bool Remove(std::size_t row);
  // The store as it was before Set or Remove.
  void Restore();
  // This run's change was made and not put back: after a failure, one whose undoing failed too.
  bool InPlace() const noexcept { return inPlace_; }

 private:
  void KeepOthers(std::size_t row, const Readings& before);

  StoreLock lock_;
  std::optional<std::string> old_;  // the whole file before, or none
  bool inPlace_ = false;
};

// The readings of the store `fd` (named `file` in errors; -1: no store), every row but `row`.
// Memory that runs out is std::bad_alloc, never a reading.
Readings OthersRead(int fd, const std::string& file, std::size_t row);

}  // namespace pelvanox::admin
