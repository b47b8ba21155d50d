// A store file that lives in memory alone (no file left behind), for the tests and fuzzers of the
// reader: an open descriptor, and a path that names it.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace pelvanox::testing {

class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("store.reg", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  // Its offset is left at its end, where a reader that trusted it would find nothing.
  explicit MemoryFile(std::string_view bytes) : MemoryFile() {
    Write(bytes);
    if (::lseek(fd_, 0, SEEK_END) < 0) std::abort();
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Replaces the bytes.
  void Write(std::string_view bytes) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
      if (n <= 0) std::abort();
      at += static_cast<std::size_t>(n);
    }
  }
  int get() const noexcept { return fd_; }
  const std::string& path() const noexcept { return path_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace pelvanox::testing
