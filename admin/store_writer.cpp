#include "admin/store_writer.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "admin/regfile_edit.hpp"
#include "platform/regfile/store_file.hpp"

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
    // The message is made only on failure: once renamed, nothing may throw.
    if (::rename(path_.c_str(), file.c_str()) != 0) {
      const int error = errno;
      throw std::system_error(error, std::generic_category(), "cannot replace " + file);
    }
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

// ".NAME" and a suffix: a file of this store's beside it.
std::string Beside(const fs::path& target, std::string_view suffix) {
  std::string name(1, '.');
  name += target.filename().string();
  name += suffix;
  return name;
}

std::string TempPrefix(const fs::path& target) { return Beside(target, kTempInfix); }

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

bool TrustedUser(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string GroupName(gid_t gid) {
  group entry{};
  group* found = nullptr;
  char buffer[4096];
  const std::string number = "gid " + std::to_string(gid);
  if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return number;
  return "group " + std::string(found->gr_name) + " (" + number + ")";
}

// A folder an administrators' group shares: root's (or the caller's), group-writable by `gid`,
// writable by nobody else. Any member may replace what is in it, so the file a member wrote last
// (and owns, since only root gives files away) is no less trusted than the group itself.
bool SharedBy(const struct stat& folder, gid_t gid) {
  return TrustedUser(folder.st_uid) && folder.st_gid == gid && (folder.st_mode & S_IWGRP) != 0 &&
         (folder.st_mode & S_IWOTH) == 0;
}

// What is written through a link or into a file, its owner may read (or have pointed elsewhere):
// the caller and root are trusted, and in a shared folder the group's members.
void RequireTrustedFile(const fs::path& path, const struct stat& st, const struct stat& folder) {
  if (TrustedUser(st.st_uid) || SharedBy(folder, st.st_gid)) return;
  Refuse("refused to write " + path.string() + ": the file is owned by " + OwnerName(st.st_uid) +
         ", not by you or root, and may have been put there by another user");
}

// The path as the kernel takes it, component by component from the root, each link followed
// where it stands, so that every folder and link on the way is judged, not only the last.
struct Walked {
  fs::path target;                  // absolute; a link to a missing file gives that file
  std::optional<struct stat> file;  // the target, when it exists
  struct stat folder {};            // the folder the target is in, when the walk got there
  bool folderReached = false;
};

struct Step {
  fs::path path;
  struct stat st;
  struct stat folder;  // the folder holding it
};

struct stat StatOf(const fs::path& path) {
  struct stat st {};
  Check(::stat(path.c_str(), &st) == 0, "cannot read the folder " + path.string());
  return st;
}

// Who could have put `step` where it is, or could change it, other than the caller and root:
// its owner, and whoever may write the folder holding it. A folder writable by a group is
// trusted for the store's own group alone (see SharedBy); a sticky one keeps each entry its
// owner's.
void Judge(const std::string& file, const Step& step, bool last, gid_t storeGroup) {
  const struct stat& f = step.folder;
  const fs::path folder = FolderOf(step.path);
  // In a sticky folder only an entry's owner (or the folder's) may replace it, whoever else may
  // write there: the entry's owner decides, below.
  const bool sticky = (f.st_mode & S_ISVTX) != 0;
  if ((f.st_mode & S_IWOTH) != 0 && !sticky) {
    Refuse("refused to write " + file + ": the folder " + folder.string() + " (mode " + Mode(f.st_mode) +
           ") may be written by every user, so " + step.path.string() + " may have been put there by another user");
  }
  if ((f.st_mode & S_IWGRP) != 0 && !sticky && f.st_gid != 0 && !SharedBy(f, storeGroup)) {
    Refuse("refused to write " + file + ": the folder " + folder.string() + " (mode " + Mode(f.st_mode) +
           ") may be written by " + GroupName(f.st_gid) + ", not the store's own group, so " + step.path.string() +
           " may have been put there by another user");
  }
  const bool link = S_ISLNK(step.st.st_mode);
  if (last && !link) {
    RequireTrustedFile(step.path, step.st, f);
  } else if (!TrustedUser(step.st.st_uid)) {
    const std::string what = link ? "link " : "folder ";
    Refuse("refused to write " + file + ": the " + what + step.path.string() + " is owned by " +
           OwnerName(step.st.st_uid) + ", not by you or root, and may have been put there by another user");
  }
}

Walked Walk(const std::string& file) {
  const fs::path given(file);
  const fs::path absolute = given.is_absolute() ? given : fs::current_path() / given;
  const fs::path relative = absolute.relative_path();
  std::deque<fs::path> rest(relative.begin(), relative.end());
  std::vector<Step> steps;
  Walked w;
  fs::path at = "/";
  struct stat folder = StatOf(at);
  for (int hops = 0; !rest.empty();) {
    const fs::path name = std::move(rest.front());
    rest.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // `at` has no link in it, so ".." is its parent, as for the kernel.
      at = at.parent_path();
      folder = StatOf(at);
      continue;
    }
    const fs::path next = at / name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // Missing: a new file, or a folder RequireFolder names; else the writer names the failure.
      w.target = next;
      for (const fs::path& more : rest) w.target /= more;
      w.folderReached = rest.empty();
      break;
    }
    steps.push_back({next, st, folder});
    if (S_ISLNK(st.st_mode)) {
      if (++hops > 40) throw std::system_error(ELOOP, std::generic_category(), "cannot follow the links of " + file);
      std::error_code ec;
      const fs::path to = fs::read_symlink(next, ec);
      if (ec) throw std::system_error(ec, "cannot follow the link " + next.string());
      const fs::path inner = to.relative_path();
      rest.insert(rest.begin(), inner.begin(), inner.end());
      if (to.is_absolute()) {
        at = "/";
        folder = StatOf(at);
      }
      continue;
    }
    if (rest.empty() || !S_ISDIR(st.st_mode)) {
      w.target = next;
      for (const fs::path& more : rest) w.target /= more;
      if (rest.empty()) w.file = st;
      w.folderReached = rest.empty();
      break;
    }
    at = next;
    folder = st;
  }
  if (w.folderReached) w.folder = folder;
  // A new file takes the folder's group where the folder is set-group-ID, else the caller's.
  gid_t storeGroup = ::getegid();
  if (w.file) {
    storeGroup = w.file->st_gid;
  } else if (w.folderReached && (folder.st_mode & S_ISGID) != 0) {
    storeGroup = folder.st_gid;
  }
  for (std::size_t i = 0; i < steps.size(); ++i) Judge(file, steps[i], w.file && i + 1 == steps.size(), storeGroup);
  return w;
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
    if (temp.fd.get() < 0 && errno == EACCES) {
      throw std::system_error(EACCES, std::generic_category(),
                              "cannot change " + target.string() + ": you may not write its folder " +
                                  folder.string() + ", where the new content is made before it replaces the store " +
                                  "(that needs root, or the store's group in a folder shared with that group)");
    }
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
  const fs::path folder = FolderOf(file);
  if (existed) RequireTrustedFile(file, old, StatOf(folder));
  // A new file may hold passwords: its owner alone reads it until the administrator widens it.
  const mode_t mode = existed ? (old.st_mode & 07777) : 0600;
  TempFile temp = WriteTemp(file, mode, bytes);
  if (existed) {
    // Only root may give the file back to its owner; a member of its group keeps the group (a
    // change of group alone is the caller's right), and the file becomes the member's.
    const uid_t owner = ::geteuid() == 0 ? old.st_uid : static_cast<uid_t>(-1);
    [[maybe_unused]] const int ignored = ::fchown(temp.fd.get(), owner, old.st_gid);
    // A change of owner clears the set-ID bits; the mode is the old one again.
    [[maybe_unused]] const int kept = ::fchmod(temp.fd.get(), mode);
  }
  Check(temp.fd.Close(), "cannot close the new " + file);
  temp.RenameOver(file);
  // The rename itself is durable only once the folder is flushed.
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
    struct stat process {};
    const std::string user =
        ::stat(("/proc/" + pid).c_str(), &process) == 0 ? " of " + OwnerName(process.st_uid) : std::string();
    return "process " + pid + (comm.empty() ? std::string() : " (" + comm + ")") + user;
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
  const Walked w = Walk(file);
  RequireFolder(w.target);
  return w.target.string();
}

StoreLock::StoreLock(const std::string& file, std::chrono::milliseconds wait) {
  const Walked w = Walk(file);
  RequireFolder(w.target);
  target_ = w.target.string();
  const fs::path folder = FolderOf(w.target);
  const std::string lock = (folder / Beside(w.target, ".lock")).string();
  // Whoever may open the lock may hold it: the store's group and mode, never every user's.
  const mode_t mode = w.file ? (w.file->st_mode & 0660) | 0600 : 0600;
  bool made = true;
  fd_ = UniqueFd(::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd_.get() < 0 && errno == EEXIST) {
    made = false;
    fd_ = UniqueFd(::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    // A lock the group may only read still locks: flock needs no right to write.
    if (fd_.get() < 0 && errno == EACCES) fd_ = UniqueFd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  }
  if (fd_.get() < 0 && (errno == EACCES || errno == EPERM)) {
    const int error = errno;
    std::string who = "root, or the store's owner or group";
    if (w.file) who += " (" + OwnerName(w.file->st_uid) + ", " + GroupName(w.file->st_gid) + ", mode " +
                       Mode(w.file->st_mode) + ")";
    throw std::system_error(error, std::generic_category(),
                            "cannot change the store " + target_ + ": changing it needs " + who +
                                ", since its lock file " + lock + " cannot be opened");
  }
  Check(fd_.get() >= 0, "cannot open the lock file " + lock + " of the store " + target_);
  struct stat st {};
  Check(::fstat(fd_.get(), &st) == 0, "cannot read the lock file " + lock);
  if (!S_ISREG(st.st_mode)) Refuse("cannot lock the store " + target_ + ": " + lock + " is not a regular file");
  const gid_t group = w.file ? w.file->st_gid : st.st_gid;
  // Whoever owns the lock may hold it for ever, or make it unopenable: only someone who may
  // write the store itself may own it.
  if (!TrustedUser(st.st_uid) && !(w.folderReached && group == st.st_gid && SharedBy(w.folder, st.st_gid))) {
    Refuse("refused to change the store " + target_ + ": its lock file " + lock + " belongs to " +
           OwnerName(st.st_uid) + ", who may not write the store (remove the lock file if you trust the store)");
  }
  // A lock made before the store was widened, or by another member, follows the store again.
  // Best effort: a lock that stays as it was still locks.
  if (made || (w.file && (st.st_uid == ::geteuid() || ::geteuid() == 0))) {
    if (made || (st.st_mode & 07777) != mode) {
      [[maybe_unused]] const int ignored = ::fchmod(fd_.get(), mode);
    }
    if (st.st_gid != group) {
      [[maybe_unused]] const int ignored = ::fchown(fd_.get(), static_cast<uid_t>(-1), group);
    }
  }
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
