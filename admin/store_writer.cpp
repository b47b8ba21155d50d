#include "admin/store_writer.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "admin/regfile_edit.hpp"
#include "regfile/store_file.hpp"

namespace pelvanox::admin {

namespace fs = std::filesystem;

namespace {


void Check(bool ok, const std::string& what) {
  if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

[[noreturn]] void Refuse(const std::string& message) { throw WriteRefused(WriteRefused::Why::kStore, message); }

// The new content of a file until it is renamed into place; removed when it was not.
class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&& other) noexcept : fd(std::move(other.fd)), path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  void Name(std::string path) { path_ = std::move(path); }
  const std::string& path() const noexcept { return path_; }
  // Renamed over `file`: no longer this object's to remove.
  void RenameOver(const std::string& file) {
    Check(::rename(path_.c_str(), file.c_str()) == 0, "cannot replace " + file);
    path_.clear();
  }

  UniqueFd fd;

 private:
  std::string path_;
};

// Temporary names this code makes beside a store: ".NAME" ".pelvanox-" six letters or digits
// ".tmp". Nothing else beside it is ever removed.
constexpr std::string_view kTempInfix = ".pelvanox-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempRandom = 6;

std::string TempPrefix(const fs::path& target) { return "." + target.filename().string() + std::string(kTempInfix); }

bool IsTempName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTempRandom + kTempSuffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(kTempSuffix)) return false;
  const std::string_view random = name.substr(prefix.size(), kTempRandom);
  return std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

fs::path FolderOf(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

std::string OwnerName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  const std::string number = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return number;
  return "user " + std::string(found->pw_name) + " (" + number + ")";
}

// What is written through a link or into a file, its owner may read (or have pointed elsewhere):
// the caller and root alone are trusted, as the kernel's protected_symlinks and ssh reason.
void RequireTrustedOwner(const fs::path& path, const struct stat& st, const char* what) {
  if (st.st_uid == ::geteuid() || st.st_uid == 0) return;
  Refuse("refused to write " + path.string() + ": the " + what + " is owned by " + OwnerName(st.st_uid) +
         ", not by you or root, and may have been put there by another user");
}

void RequireFolder(const fs::path& file) {
  const fs::path folder = FolderOf(file);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    Refuse("cannot write " + file.string() + ": the folder " + folder.string() +
           " does not exist (create it first, or check the path)");
  }
}

// The new content without a name until it is complete: an unnamed file in the folder where the
// kernel has them, else a named one that the next run under the lock removes if this one dies.
TempFile WriteTemp(const fs::path& target, mode_t mode, std::string_view bytes) {
  const fs::path folder = FolderOf(target);
  TempFile temp;
  temp.fd = UniqueFd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  const bool unnamed = temp.fd.get() >= 0;
  const std::string leaf = TempPrefix(target) + std::string(kTempRandom, 'X') + std::string(kTempSuffix);
  std::string pattern = (folder / leaf).string();
  if (!unnamed) {
    temp.fd = UniqueFd(::mkostemps(pattern.data(), static_cast<int>(kTempSuffix.size()), O_CLOEXEC));
    Check(temp.fd.get() >= 0, "cannot create a temporary file beside " + target.string());
    temp.Name(pattern);
  }
  Check(::fchmod(temp.fd.get(), mode) == 0, "cannot set the mode of the new " + target.string());
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(temp.fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    Check(n > 0, "cannot write the new " + target.string());
    done += static_cast<std::size_t>(n);
  }
  Check(::fsync(temp.fd.get()) == 0, "cannot flush the new " + target.string());
  if (unnamed) {
    // A name only now, for the rename; linkat through /proc needs no privilege.
    const std::string self = "/proc/self/fd/" + std::to_string(temp.fd.get());
    const std::size_t at = pattern.size() - kTempSuffix.size() - kTempRandom;
    for (int attempt = 0; temp.path().empty(); ++attempt) {
      std::string name = pattern;
      const std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
      std::size_t r = static_cast<std::size_t>(::getpid()) * 7919 + attempt * 104729;
      for (std::size_t i = at; i < at + kTempRandom; ++i, r /= 36) name[i] = letters[r % 36];
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp.Name(name);
      } else {
        Check(errno == EEXIST && attempt < 100, "cannot name the new " + target.string());
      }
    }
  }
  return temp;
}

// Replaces a target WriteTarget gave.
void Replace(const std::string& file, std::string_view bytes) {
  struct stat old {};
  const bool existed = ::lstat(file.c_str(), &old) == 0;
  if (existed && !S_ISREG(old.st_mode)) Refuse("cannot write " + file + ": not a regular file");
  // Checked again here, since this is the stat whose owner the new file would be given.
  if (existed) RequireTrustedOwner(file, old, "file");
  // A new file may hold passwords: its owner alone reads it until the administrator widens it.
  const mode_t mode = existed ? (old.st_mode & 07777) : 0600;
  TempFile temp = WriteTemp(file, mode, bytes);
  if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Best effort: only root may give the file back to its owner.
    [[maybe_unused]] const int ignored = ::fchown(temp.fd.get(), old.st_uid, old.st_gid);
  }
  Check(temp.fd.Close(), "cannot close the new " + file);
  temp.RenameOver(file);
  // The rename itself is durable only once the folder is flushed.
  const UniqueFd dir(::open(FolderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// A store its readers would refuse is never put in place, not even for a moment.
void ReplaceStore(const StoreLock& lock, std::string_view bytes) {
  if (bytes.size() > platform::regfile::kMaxStoreBytes) {
    throw WriteRefused(WriteRefused::Why::kTooLarge,
                       "cannot write " + lock.target() + ": the change would make it " + std::to_string(bytes.size()) +
                           " bytes, more than the " + std::to_string(platform::regfile::kMaxStoreBytes >> 20) +
                           " MiB that readers take; it is unchanged");
  }
  Replace(lock.target(), bytes);
}

// Under the lock: temporary files of this store left by runs that died, which may hold a password.
void RemoveLeftovers(const StoreLock& lock) {
  const fs::path target(lock.target());
  const std::string prefix = TempPrefix(target);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(FolderOf(target), ec)) {
    const fs::path& path = entry.path();
    struct stat st {};
    if (!IsTempName(path.filename().string(), prefix) || ::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(path.c_str());
  }
}

// Who holds a flock on the open file, as /proc/locks tells it.
std::string LockHolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "another process";
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string number, kind, mode, access, pid, inode;
    // Waiting requests are marked "->" and hold nothing.
    if (!(words >> number >> kind) || kind != "FLOCK") continue;
    if (!(words >> mode >> access >> pid >> inode) || inode != id || pid.empty() || pid == "-1") continue;
    std::ifstream commFile("/proc/" + pid + "/comm");
    std::string comm;
    std::getline(commFile, comm);
    return "process " + pid + (comm.empty() ? std::string() : " (" + comm + ")");
  }
  return "another process";
}

std::string Duration(std::chrono::milliseconds wait) {
  return wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " s" : std::to_string(wait.count()) + " ms";
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool UniqueFd::Close() { return ::close(std::exchange(fd_, -1)) == 0; }

std::string WriteTarget(const std::string& file) {
  // Each link is followed, so that a link to a missing file makes that file, and stays a link.
  fs::path at(file);
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) break;  // missing: a new file; else the writer names the failure
    if (!S_ISLNK(st.st_mode)) {
      RequireTrustedOwner(at, st, "file");
      break;
    }
    RequireTrustedOwner(at, st, "link");
    if (hops == 40) throw std::system_error(ELOOP, std::generic_category(), "cannot follow the links of " + file);
    std::error_code ec;
    const fs::path next = fs::read_symlink(at, ec);
    if (ec) throw std::system_error(ec, "cannot follow the link " + at.string());
    at = next.is_absolute() ? next : FolderOf(at) / next;
  }
  RequireFolder(at);
  return at.string();
}

StoreLock::StoreLock(const std::string& file, std::chrono::milliseconds wait) : target_(WriteTarget(file)) {
  const fs::path target(target_);
  const std::string lock = (FolderOf(target) / ("." + target.filename().string() + ".lock")).string();
  fd_ = UniqueFd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  Check(fd_.get() >= 0, "cannot open the lock file " + lock);
  // Polled, so that the wait ends without a signal; the pause grows, as a holder rarely takes long.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    Check(errno == EWOULDBLOCK, "cannot lock " + lock);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      Refuse("the store's lock " + lock + " is held by " + LockHolder(fd_.get()) + "; gave up after " + Duration(wait));
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  RemoveLeftovers(*this);
}

void WriteFileAtomically(const std::string& file, std::string_view bytes) { Replace(WriteTarget(file), bytes); }

std::optional<std::string> SetStoreString(const StoreLock& lock, TextView path, TextView name, TextView text) {
  auto bytes = ReadStoreBytes(lock.target());
  // An empty file, e.g. from touch, is a store without values.
  Document doc = bytes && !bytes->empty() ? Document::Parse(*bytes, lock.target()) : Document();
  doc.SetString(doc.ViewPath(path), name, text);
  ReplaceStore(lock, doc.Bytes());
  return bytes;
}

std::optional<std::string> RemoveStoreValue(const StoreLock& lock, TextView path, TextView name) {
  auto bytes = ReadStoreBytes(lock.target());
  if (!bytes || bytes->empty()) return std::nullopt;
  Document doc = Document::Parse(*bytes, lock.target());
  if (!doc.DeleteValue(doc.ViewPath(path), name)) return std::nullopt;
  ReplaceStore(lock, doc.Bytes());
  return bytes;
}

void RestoreStore(const StoreLock& lock, const std::optional<std::string>& before) {
  if (before) {
    ReplaceStore(lock, *before);
  } else if (::unlink(lock.target().c_str()) != 0 && errno != ENOENT) {
    Check(false, "cannot remove " + lock.target());
  }
}

}  // namespace pelvanox::admin
