#include "admin/store_writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "admin/regfile_edit.hpp"
#include "platform/regfile_parse.hpp"

namespace pelvanox::admin {

namespace {

using platform::regfile::Document;
using platform::regfile::ViewPath;

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

// Closes a descriptor and removes the temporary file unless it was renamed into place.
struct TempFile {
  int fd = -1;
  std::string path;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// The store's bytes as the library reads them (refused alike when not a regular file or too
// large); null when there is no such file.
std::optional<std::string> ReadFile(const std::string& path) {
  const auto read = platform::regfile::detail::ReadStore(path);
  if (!read) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(read->first.get()), read->second);
}

std::filesystem::path FolderOf(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// The new content without a name until it is complete: an unnamed file in the folder where the
// kernel has them, else a named one that the next run under the lock removes if this one dies.
void WriteTemp(TempFile& temp, const std::filesystem::path& target, mode_t mode, std::string_view bytes) {
  const std::filesystem::path folder = FolderOf(target);
  temp.fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  const bool unnamed = temp.fd >= 0;
  std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  if (!unnamed) {
    temp.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    Check(temp.fd >= 0, "cannot create a temporary file beside " + target.string());
    temp.path = pattern;
  }
  Check(::fchmod(temp.fd, mode) == 0, "cannot set the mode of the new " + target.string());
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(temp.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    Check(n > 0, "cannot write the new " + target.string());
    done += static_cast<std::size_t>(n);
  }
  Check(::fsync(temp.fd) == 0, "cannot flush the new " + target.string());
  if (unnamed) {
    // A name only now, for the rename; linkat through /proc needs no privilege.
    const std::string self = "/proc/self/fd/" + std::to_string(temp.fd);
    for (int attempt = 0; temp.path.empty(); ++attempt) {
      std::string name = pattern;
      const std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
      for (std::size_t i = name.size() - 6, r = static_cast<std::size_t>(::getpid()) * 7919 + attempt * 104729; i < name.size(); ++i, r /= 36)
        name[i] = letters[r % 36];
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp.path = name;
      } else {
        Check(errno == EEXIST && attempt < 100, "cannot name the new " + target.string());
      }
    }
  }
}

}  // namespace

StoreLock::StoreLock(const std::string& target) {
  const std::filesystem::path file(target);
  const std::filesystem::path folder = FolderOf(file);
  std::filesystem::create_directories(folder);
  const std::string lock = (folder / ("." + file.filename().string() + ".lock")).string();
  fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  Check(fd_ >= 0, "cannot open the lock file " + lock);
  while (::flock(fd_, LOCK_EX) != 0) Check(errno == EINTR, "cannot lock " + lock);
  // Under the lock, a temporary file of the store is left over from a run that died.
  const std::string prefix = "." + file.filename().string() + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && entry.is_regular_file(ec)) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string StoreTarget(const std::string& file) {
  // Each link is followed, so that a link to a missing file makes that file, and stays a link.
  std::filesystem::path at(file);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(at, ec)) return at.string();
    const std::filesystem::path next = std::filesystem::read_symlink(at, ec);
    if (ec) return at.string();
    at = next.is_absolute() ? next : FolderOf(at) / next;
  }
  throw std::system_error(ELOOP, std::generic_category(), "cannot follow the links of " + file);
}

void WriteFileAtomically(const std::string& file, std::string_view bytes) {
  const std::filesystem::path target(file);
  struct stat old {};
  const bool existed = ::stat(file.c_str(), &old) == 0;
  // A new store holds passwords: its owner alone reads it until the administrator widens it.
  const mode_t mode = existed ? (old.st_mode & 07777) : 0600;
  TempFile temp;
  WriteTemp(temp, target, mode, bytes);
  if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Best effort: only root may give the file back to its owner.
    [[maybe_unused]] const int ignored = ::fchown(temp.fd, old.st_uid, old.st_gid);
  }
  Check(::close(temp.fd) == 0, "cannot close the new " + file);
  temp.fd = -1;
  Check(::rename(temp.path.c_str(), file.c_str()) == 0, "cannot replace " + file);
  temp.keep = true;
  // The rename itself is durable only once the folder is flushed.
  const int dir = ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

std::optional<std::string> SetStoreString(const std::string& file, TextView path, TextView name, TextView text) {
  const std::string target = StoreTarget(file);
  auto bytes = ReadFile(target);
  Document doc = bytes ? Document::Parse(*bytes, target) : Document();
  if (!bytes) std::filesystem::create_directories(FolderOf(target));
  doc.SetString(ViewPath(doc.Store(), path), name, text);
  WriteFileAtomically(target, doc.Bytes());
  return bytes;
}

std::optional<std::string> RemoveStoreValue(const std::string& file, TextView path, TextView name) {
  const std::string target = StoreTarget(file);
  auto bytes = ReadFile(target);
  if (!bytes) return std::nullopt;
  Document doc = Document::Parse(*bytes, target);
  if (!doc.DeleteValue(ViewPath(doc.Store(), path), name)) return std::nullopt;
  WriteFileAtomically(target, doc.Bytes());
  return bytes;
}

}  // namespace pelvanox::admin
