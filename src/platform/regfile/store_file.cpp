#include "platform/regfile/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/regfile/regfile.hpp"

// The default store file has one home: the build's setting.
#ifndef PELVANOX_REGISTRY_FILE
#error "PELVANOX_REGISTRY_FILE names the default store file (CMake setting)"
#endif

namespace pelvanox::platform::regfile {

namespace {

StoreError Unusable(RegStatus status, std::string_view file, std::string why) {
  return StoreError{status, std::string(file), 0, 0, std::move(why)};
}

}  // namespace

namespace detail {

void Descriptor::Close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

StoreError Unreadable(int error, std::string_view file) {
  const RegStatus status = error == EACCES || error == EPERM ? status::kStoreAccessDenied
                           : error == EISDIR                 ? status::kStoreIsDirectory
                           : error == ENOMEM                 ? status::kOutOfMemory
                                                             : status::kStoreUnreadable;
  return Unusable(status, file, std::strerror(error));
}

StoreError TooLarge(std::string_view file) {
  return Unusable(status::kStoreTooLarge, file, "larger than " + std::to_string(kMaxStoreBytes >> 20) + " MiB");
}

StoreResult<std::size_t> JudgeStore(int fd, std::string_view file) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {0, Unreadable(errno, file)};
  if (S_ISDIR(st.st_mode)) return {0, Unusable(status::kStoreIsDirectory, file, "a folder, not a registry file")};
  if (!S_ISREG(st.st_mode)) return {0, Unusable(status::kStoreNotRegular, file, "not a regular file")};
  if (static_cast<std::uint64_t>(st.st_size) > kMaxStoreBytes) return {0, TooLarge(file)};
  return {static_cast<std::size_t>(st.st_size), std::nullopt};
}

StoreResult<std::optional<OpenedStore>> OpenStore(const char* file) {
  // Non-blocking, so that a FIFO cannot hold the open; JudgeStore then refuses it.
  Descriptor d(::open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (d.get() < 0) {
    if (errno == ENOENT) return {};
    return {{}, Unreadable(errno, file)};
  }
  auto size = JudgeStore(d.get(), file);
  if (!size.ok()) return {{}, std::move(size.error)};
  return {OpenedStore{std::move(d), size.value}, std::nullopt};
}

}  // namespace detail

const char* DefaultStorePath() noexcept { return PELVANOX_REGISTRY_FILE; }

const char* StoreFile() noexcept {
  // Not for a set-user-ID or set-group-ID host: its caller would choose the file it reads.
  const char* env = ::secure_getenv(kStoreEnvironment);
  return env != nullptr && *env != '\0' ? env : DefaultStorePath();
}

std::string StorePath() { return StoreFile(); }

}  // namespace pelvanox::platform::regfile
