// The store file's I/O: how the library reads the file it is given, refusing what it cannot
// read safely.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "platform/registry_store.hpp"

namespace pelvanox::platform::regfile::detail {

// Owns a descriptor, which it closes once, on every path.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Close(); }
  int get() const noexcept { return fd_; }

 private:
  void Close() noexcept;
  int fd_;
};

// The store file opened for reading, and its size then.
struct OpenedStore {
  Descriptor fd;
  std::size_t size = 0;
};
// The store file opened for reading; none when there is no such file. One that is not a regular
// file (opened without waiting) or is over kMaxStoreBytes is an error with a store status.
StoreResult<std::optional<OpenedStore>> OpenStore(const char* file);
inline StoreResult<std::optional<OpenedStore>> OpenStore(const std::string& file) { return OpenStore(file.c_str()); }
// The size of the open store file `fd` (named `file` in errors), judged as OpenStore judges what
// it opens.
StoreResult<std::size_t> JudgeStore(int fd, std::string_view file);
// Why a store file cannot be read, for the error that `error` (an errno value) gave.
StoreError Unreadable(int error, std::string_view file);
StoreError TooLarge(std::string_view file);

}  // namespace pelvanox::platform::regfile::detail
