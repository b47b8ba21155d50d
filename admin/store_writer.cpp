#include "admin/store_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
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
namespace regfile = platform::regfile;

namespace {


void Check(bool ok, const std::string& what) {
  if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

[[noreturn]] void Refuse(const std::string& message) { throw WriteRefused(WriteRefused::Why::kStore, message); }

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

[[noreturn]] void RefuseMissingFolder(const fs::path& file) {
  Refuse("cannot write " + file.string() + ": the folder " + FolderOf(file).string() +
         " does not exist (create it first, or check the path)");
}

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
  // "dir/", "." or "..": the walk ended on a folder, which is no file to write.
  if (w.target.empty()) Refuse("cannot write " + file + ": it names a folder, not a file");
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
  if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) RefuseMissingFolder(file);
}

StepHook stepHook = nullptr;

void Step(std::string_view step) {
  if (stepHook != nullptr) stepHook(step);
}

bool SameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// fsync, again when a signal interrupted it.
int Sync(int fd) {
  int done;
  while ((done = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  return done;
}

}  // namespace

struct JudgedTarget {
  std::string path;                  // absolute, for messages
  std::string name;                  // in the folder
  UniqueFd folder;                   // the folder the walk judged
  struct stat folderStat {};
  std::optional<struct stat> walked;  // the file as the walk found it
  UniqueFd file;                     // the file judged through its descriptor; none: no file
  bool readable = true;              // else opened only to be judged (O_PATH)
  struct stat fileStat {};
};

namespace {

// The folder of WriteTarget(file), opened and found to be the one the walk judged.
JudgedTarget OpenFolderOf(const std::string& file) {
  const Walked w = Walk(file);
  Step("judged");
  JudgedTarget t;
  t.path = w.target.string();
  t.name = w.target.filename().string();
  t.walked = w.file;
  const fs::path folder = FolderOf(w.target);
  t.folder = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (t.folder.get() < 0 && errno == ENOENT) RefuseMissingFolder(w.target);
  Check(t.folder.get() >= 0, "cannot open the folder " + folder.string() + " of " + t.path);
  Check(::fstat(t.folder.get(), &t.folderStat) == 0, "cannot read the folder " + folder.string());
  if (!w.folderReached || !SameInode(t.folderStat, w.folder)) {
    Refuse("refused to write " + file + ": the folder " + folder.string() +
           " was replaced while it was checked; nothing was written");
  }
  return t;
}

// Opens the file of t's folder, without following a link, and judges it as the walk judged its
// path: what is read or replaced is this inode. A file only to be replaced may be one the caller
// may not read: then it is opened only to be judged (O_PATH), and not locked.
enum class Use { kRead, kReplace };
void OpenFile(JudgedTarget& t, Use use) {
  constexpr int kHow = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  t.file = UniqueFd(::openat(t.folder.get(), t.name.c_str(), O_RDONLY | kHow));
  if (t.file.get() < 0 && errno == EACCES && use == Use::kReplace) {
    t.file = UniqueFd(::openat(t.folder.get(), t.name.c_str(), O_PATH | kHow));
    t.readable = false;
  }
  if (t.file.get() < 0 && errno == ENOENT) return;
  if (t.file.get() < 0 && errno == ELOOP) {
    Refuse("refused to write " + t.path + ": it became a link while it was checked; nothing was written");
  }
  if (t.file.get() < 0 && errno == EACCES) ThrowStoreError(regfile::detail::Unreadable(EACCES, t.path));
  Check(t.file.get() >= 0, "cannot open " + t.path);
  Check(::fstat(t.file.get(), &t.fileStat) == 0, "cannot read " + t.path);
  if (S_ISLNK(t.fileStat.st_mode)) {
    Refuse("refused to write " + t.path + ": it became a link while it was checked; nothing was written");
  }
  RequireTrustedFile(t.path, t.fileStat, t.folderStat);
}

// The judged store's bytes as the library would read them; none when there is no file.
std::optional<std::string> ReadJudged(const JudgedTarget& t) {
  if (t.file.get() < 0) return std::nullopt;
  const auto judged = ValueOrThrow(regfile::detail::JudgeStore(t.file.get(), t.path));
  // One byte to spare, so that a file that has grown since is seen to without a second buffer
  // of its size: a store read whole otherwise costs twice its size at the peak.
  std::string bytes(judged + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) bytes.resize(std::max<std::size_t>(bytes.size() * 2, 4096));
    const ssize_t got = ::pread(t.file.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ThrowStoreError(regfile::detail::Unreadable(errno, t.path));
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
    if (done > regfile::kMaxStoreBytes) ThrowStoreError(regfile::detail::TooLarge(t.path));
  }
  bytes.resize(done);
  return bytes;
}

// The new content of a file until it has taken the file's place; removed when it did not.
class TempFile {
 public:
  explicit TempFile(int folder) : folder_(folder) {}
  TempFile(TempFile&& other) noexcept
      : fd(std::move(other.fd)), folder_(other.folder_), name_(std::exchange(other.name_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
  }

  void Name(std::string name) { name_ = std::move(name); }
  const std::string& name() const noexcept { return name_; }
  // Its name is no longer this object's to remove.
  void Forget() noexcept { name_.clear(); }

  UniqueFd fd;

 private:
  int folder_;
  std::string name_;
};

// A name of this store's temporary pattern, different on each attempt.
std::string TempName(const std::string& prefix, int attempt) {
  static const std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = prefix;
  std::uint64_t r = static_cast<std::uint64_t>(::getpid()) * 7919 + static_cast<std::uint64_t>(attempt) * 104729 +
                    static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (std::size_t i = 0; i < kTempRandom; ++i, r /= 36) name += letters[r % 36];
  name += kTempSuffix;
  return name;
}

// The new content without a name until it is complete, owned and flushed: an unnamed file in
// the folder where the kernel has them, else a named one that the next run under the lock
// removes if this one dies.
TempFile WriteTemp(const JudgedTarget& t, std::string_view bytes) {
  const bool existed = t.file.get() >= 0;
  // A new file may hold passwords: its owner alone reads it until the administrator widens it.
  const mode_t mode = existed ? (t.fileStat.st_mode & 07777) : 0600;
  const std::string prefix = TempPrefix(t.path);
  TempFile temp(t.folder.get());
  // Naming it later goes through /proc; without /proc it is named now.
  if (::access("/proc/self/fd", X_OK) == 0) {
    temp.fd = UniqueFd(::openat(t.folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  }
  const bool unnamed = temp.fd.get() >= 0;
  for (int attempt = 0; !unnamed && temp.fd.get() < 0; ++attempt) {
    std::string name = TempName(prefix, attempt);
    temp.fd = UniqueFd(::openat(t.folder.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (temp.fd.get() >= 0) {
      temp.Name(std::move(name));
    } else if (errno == EACCES) {
      throw std::system_error(EACCES, std::generic_category(),
                              "cannot change " + t.path + ": you may not write its folder " +
                                  FolderOf(t.path).string() + ", where the new content is made before it replaces " +
                                  "the store (that needs root, or the store's group in a folder shared with that group)");
    } else {
      Check(errno == EEXIST && attempt < 100, "cannot create a temporary file beside " + t.path);
    }
  }
  Check(::fchmod(temp.fd.get(), mode) == 0, "cannot set the mode of the new " + t.path);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(temp.fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    Check(n > 0, "cannot write the new " + t.path);
    done += static_cast<std::size_t>(n);
  }
  if (existed) {
    // Only root may give the file back to its owner; a member of its group keeps the group (a
    // change of group alone is the caller's right), and the file becomes the member's.
    const uid_t owner = ::geteuid() == 0 ? t.fileStat.st_uid : static_cast<uid_t>(-1);
    const int given = ::fchown(temp.fd.get(), owner, t.fileStat.st_gid);
    // Root may give any owner: its failure is the system's, and the store would change hands.
    if (::geteuid() == 0) Check(given == 0, "cannot give the new " + t.path + " the owner and group of the store");
    // A change of owner clears the set-ID bits; the mode is the old one again.
    [[maybe_unused]] const int kept = ::fchmod(temp.fd.get(), mode);
  }
  Check(Sync(temp.fd.get()) == 0, "cannot flush the new " + t.path);
  // Closed now, so that a failing close is seen; a copy of the descriptor keeps the same open
  // file, through which it is named and read after.
  UniqueFd kept(::fcntl(temp.fd.get(), F_DUPFD_CLOEXEC, 0));
  Check(kept.get() >= 0, "cannot keep the new " + t.path + " open");
  Check(temp.fd.Close(), "cannot close the new " + t.path);
  temp.fd = std::move(kept);
  // A new file is named by taking its place, later.
  if (unnamed && existed) {
    // A name only now, for the exchange; linkat through /proc needs no privilege.
    const std::string self = "/proc/self/fd/" + std::to_string(temp.fd.get());
    for (int attempt = 0; temp.name().empty(); ++attempt) {
      std::string name = TempName(prefix, attempt);
      if (::linkat(AT_FDCWD, self.c_str(), t.folder.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp.Name(std::move(name));
      } else {
        Check(errno == EEXIST && attempt < 100, "cannot name the new " + t.path);
      }
    }
  }
  return temp;
}

[[noreturn]] void RefuseReplaced(const JudgedTarget& t) {
  Refuse("refused to write " + t.path + ": another process replaced it during the change; it is left as that " +
         "process made it, and nothing was written");
}

// Puts the temp in the place of the judged file and nothing else: a new file replaces no file
// (an unnamed one is linked there); an existing one is exchanged, and what came out is checked
// to be the judged inode.
void TakePlace(JudgedTarget& t, TempFile& temp) {
  const int folder = t.folder.get();
  const char* from = temp.name().c_str();
  const char* to = t.name.c_str();
  const bool existed = t.file.get() >= 0;
  if (temp.name().empty()) {
    // Unnamed until it is the new file: no copy of it is ever left under another name.
    const std::string self = "/proc/self/fd/" + std::to_string(temp.fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), folder, to, AT_SYMLINK_FOLLOW) == 0) return;
    if (errno == EEXIST) RefuseReplaced(t);
    Check(false, "cannot name the new " + t.path);
  }
  if (::renameat2(folder, from, folder, to, existed ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0) {
    if (!existed) return temp.Forget();
    struct stat out {};
    if (::fstatat(folder, from, &out, AT_SYMLINK_NOFOLLOW) != 0 || !SameInode(out, t.fileStat)) {
      // Back as the other process left it; the temp's name is removed with it.
      if (::renameat2(folder, from, folder, to, RENAME_EXCHANGE) != 0) {
        const int error = errno;
        temp.Forget();
        throw std::system_error(error, std::generic_category(),
                                "cannot put back what another process put at " + t.path + " during the change");
      }
      RefuseReplaced(t);
    }
    // The judged file now has the temporary name; a run that dies here leaves it to the next.
    if (::unlinkat(folder, from, 0) == 0) temp.Forget();
    return;
  }
  if (errno == EEXIST) RefuseReplaced(t);
  Check(errno == EINVAL, "cannot replace " + t.path);
  // A filesystem without the exchange: the name is checked, then replaced.
  struct stat now {};
  const bool there = ::fstatat(folder, to, &now, AT_SYMLINK_NOFOLLOW) == 0;
  if (there != existed || (there && !SameInode(now, t.fileStat))) RefuseReplaced(t);
  // The message is made before the rename: memory that runs out after it would report a
  // change that was made as one that failed.
  const std::string failed = "cannot replace " + t.path;
  Check(::renameat(folder, from, folder, to) == 0, failed);
  temp.Forget();
}

// The folder flushed, so that the change survives a power loss; once the change is in place
// its failure says so.
void SyncFolder(const JudgedTarget& t, const char* what) {
  if (Sync(t.folder.get()) == 0) return;
  throw std::system_error(errno, std::generic_category(),
                          std::string(what) + " " + t.path + " is in place, but its folder " +
                              FolderOf(t.path).string() + " could not be flushed, so it may not survive a power loss");
}

// Replaces the judged file by `bytes`; the new file is the judged one after.
void Replace(JudgedTarget& t, std::string_view bytes) {
  if (t.file.get() >= 0 && !S_ISREG(t.fileStat.st_mode)) Refuse("cannot write " + t.path + ": not a regular file");
  TempFile temp = WriteTemp(t, bytes);
  // Judged before it takes the place: from there on nothing may fail that can leave the change
  // made but reported as not made, an allocation least of all.
  struct stat placed {};
  Check(::fstat(temp.fd.get(), &placed) == 0, "cannot read the new " + t.path);
  Step("named");
  TakePlace(t, temp);
  t.file = std::move(temp.fd);
  t.readable = true;
  t.fileStat = placed;
  SyncFolder(t, "the new content of");
}

// A leftover of a run that died: this store's temporary name, a regular file with one link (no
// other name of it is lost), owned by the caller, root or the store's owner, or by the store's
// group in its shared folder.
bool Leftover(const JudgedTarget& t, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  if (TrustedUser(st.st_uid)) return true;
  const bool store = t.file.get() >= 0;
  return store && (st.st_uid == t.fileStat.st_uid || (st.st_gid == t.fileStat.st_gid && SharedBy(t.folderStat, st.st_gid)));
}

// Under the lock: temporary files of this store left by runs that died, which may hold a password.
void RemoveLeftovers(const JudgedTarget& t) {
  const std::string prefix = TempPrefix(t.path);
  const int listed = ::openat(t.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, ::closedir);
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    if (!IsTempName(entry->d_name, prefix) || ::fstatat(t.folder.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (Leftover(t, st)) ::unlinkat(t.folder.get(), entry->d_name, 0);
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

// Takes an exclusive flock on `fd`, polled, so that the wait ends without a signal; the pause
// grows, as a holder rarely takes long. `what` names the lock in the refusal.
void Lock(int fd, std::chrono::milliseconds wait, const std::string& path, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    Check(errno == EWOULDBLOCK, "cannot lock " + path);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      Refuse(what + " is held by " + LockHolder(fd) + "; gave up after " + Duration(wait));
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// A new lock of `mode` (and the store's `group`), named only once it has them: made as the umask
// leaves it, a member who opened it at once could find it 0600 and be kept out. None, errno
// EEXIST, where a lock is there already. Without unnamed files, or /proc to name them, it is
// made under its name, and given its mode and group after.
UniqueFd MakeLock(int folder, const char* name, mode_t mode, const std::optional<gid_t>& group) {
  constexpr int kHow = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (::access("/proc/self/fd", X_OK) == 0) {
    UniqueFd fresh(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (fresh.get() >= 0) {
      // Best effort, as for a lock made under its name: one that stays as it was still locks.
      if (group) [[maybe_unused]] const int given = ::fchown(fresh.get(), static_cast<uid_t>(-1), *group);
      [[maybe_unused]] const int moded = ::fchmod(fresh.get(), mode);
      const std::string self = "/proc/self/fd/" + std::to_string(fresh.get());
      if (::linkat(AT_FDCWD, self.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0) return fresh;
      if (errno == EEXIST) {
        fresh.Close();
        errno = EEXIST;
        return UniqueFd();
      }
    }
  }
  return UniqueFd(::openat(folder, name, O_RDWR | O_CREAT | O_EXCL | kHow, mode));
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool UniqueFd::Close() { return ::close(std::exchange(fd_, -1)) == 0; }

void SetStepHookForTests(StepHook hook) { stepHook = hook; }

std::string WriteTarget(const std::string& file) {
  const Walked w = Walk(file);
  RequireFolder(w.target);
  return w.target.string();
}

StoreLock::StoreLock(StoreLock&&) noexcept = default;
StoreLock::~StoreLock() = default;
const std::string& StoreLock::target() const noexcept { return target_->path; }
int StoreLock::store() const noexcept { return target_->file.get(); }

StoreLock::StoreLock(const std::string& file, std::chrono::milliseconds wait)
    : target_(std::make_unique<JudgedTarget>(OpenFolderOf(file))) {
  JudgedTarget& t = *target_;
  const int folder = t.folder.get();
  const std::string lockName = Beside(t.path, ".lock");
  const std::string lock = (FolderOf(t.path) / lockName).string();
  const std::optional<struct stat>& store = t.walked;
  // Whoever may open the lock may hold it: the store's group and mode, never every user's.
  const mode_t mode = store ? (store->st_mode & 0660) | 0600 : 0600;
  // Never a link, and never waiting on a FIFO; fstat judges what was opened.
  constexpr int kHow = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  bool made = true;
  fd_ = MakeLock(folder, lockName.c_str(), mode, store ? std::optional<gid_t>(store->st_gid) : std::nullopt);
  if (fd_.get() < 0 && errno == EEXIST) {
    made = false;
    fd_ = UniqueFd(::openat(folder, lockName.c_str(), O_RDWR | kHow));
    // A lock the group may only read still locks: flock needs no right to write.
    if (fd_.get() < 0 && errno == EACCES) fd_ = UniqueFd(::openat(folder, lockName.c_str(), O_RDONLY | kHow));
  }
  if (fd_.get() < 0 && (errno == EACCES || errno == EPERM)) {
    const int error = errno;
    struct stat old {};
    // Only for the message: which lock stands in the way, and how to let the caller in.
    if (!made && ::fstatat(folder, lockName.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && store &&
        (store->st_mode & S_IWGRP) != 0) {
      throw std::system_error(error, std::generic_category(),
                              "cannot change the store " + t.path + ": its lock file " + lock + " (" +
                                  OwnerName(old.st_uid) + ", " + GroupName(old.st_gid) + ", mode " +
                                  Mode(old.st_mode) + ") cannot be opened, although the store is mode " +
                                  Mode(store->st_mode) + " with " + GroupName(store->st_gid) +
                                  "; root's next set gives the lock the store's group and mode, or run chgrp " +
                                  std::to_string(store->st_gid) + " " + lock + " and chmod " +
                                  Mode(store->st_mode & 0660) + " " + lock);
    }
    std::string who = "root, or the store's owner or group";
    if (store) who += " (" + OwnerName(store->st_uid) + ", " + GroupName(store->st_gid) + ", mode " + Mode(store->st_mode) + ")";
    throw std::system_error(error, std::generic_category(),
                            "cannot change the store " + t.path + ": changing it needs " + who +
                                ", since its lock file " + lock + " cannot be opened");
  }
  // Not made by a run of this tool: named with what takes it away.
  const auto refuseKind = [&](const char* kind) {
    Refuse("refused to lock the store " + t.path + ": its lock file " + lock + " is " + kind +
           ", not a regular file (remove " + lock + "; the next change makes a new one)");
  };
  if (fd_.get() < 0 && errno == ELOOP) refuseKind("a symbolic link");
  if (fd_.get() < 0 && errno == EISDIR) refuseKind("a folder");
  Check(fd_.get() >= 0, "cannot open the lock file " + lock + " of the store " + t.path);
  Step("lock named");
  struct stat st {};
  Check(::fstat(fd_.get(), &st) == 0, "cannot read the lock file " + lock);
  if (!S_ISREG(st.st_mode)) refuseKind(S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISDIR(st.st_mode) ? "a folder" : "a special file");
  // Another name of the lock may be any file: its mode and group are not the lock's to give.
  if (st.st_nlink != 1) {
    Refuse("refused to lock the store " + t.path + ": its lock file " + lock + " has " + std::to_string(st.st_nlink) +
           " links, so it is also another file (remove " + lock + "; the next change makes a new one)");
  }
  const gid_t group = store ? store->st_gid : st.st_gid;
  // Whoever owns the lock may hold it for ever, or make it unopenable: only someone who may
  // write the store itself may own it.
  if (!TrustedUser(st.st_uid) && !(group == st.st_gid && SharedBy(t.folderStat, st.st_gid))) {
    Refuse("refused to change the store " + t.path + ": its lock file " + lock + " belongs to " +
           OwnerName(st.st_uid) + ", who may not write the store (remove the lock file if you trust the store)");
  }
  // A lock made before the store was widened, or by another member, follows the store again.
  // Best effort: a lock that stays as it was still locks.
  if (made || (store && (st.st_uid == ::geteuid() || ::geteuid() == 0))) {
    if (made || (st.st_mode & 07777) != mode) {
      [[maybe_unused]] const int ignored = ::fchmod(fd_.get(), mode);
    }
    if (st.st_gid != group) {
      [[maybe_unused]] const int ignored = ::fchown(fd_.get(), static_cast<uid_t>(-1), group);
    }
  }
  Lock(fd_.get(), wait, lock, "the store's lock " + lock);
  // What is read and replaced from here on is this file, as it is under the lock.
  OpenFile(t, Use::kRead);
  RemoveLeftovers(t);
  Step("opened");
}

void WriteFileAtomically(const std::string& file, std::string_view bytes) {
  JudgedTarget t = OpenFolderOf(file);
  // Locked through itself, so that what a killed run left of it is removed by the next.
  OpenFile(t, Use::kReplace);
  if (t.file.get() >= 0 && t.readable && S_ISREG(t.fileStat.st_mode)) {
    Lock(t.file.get(), kDefaultLockWait, t.path, "the file " + t.path);
    RemoveLeftovers(t);
  }
  Replace(t, bytes);
}

// A store its readers would refuse is never put in place, not even for a moment.
void ReplaceStore(const StoreLock& lock, std::string_view bytes) {
  if (bytes.size() > platform::regfile::kMaxStoreBytes) {
    throw WriteRefused(WriteRefused::Why::kTooLarge,
                       "cannot write " + lock.target() + ": the change would make it " + std::to_string(bytes.size()) +
                           " bytes, more than the " + std::to_string(platform::regfile::kMaxStoreBytes >> 20) +
                           " MiB that readers take; it is unchanged");
  }
  Replace(*lock.target_, bytes);
}

std::optional<std::string> SetStoreString(const StoreLock& lock, TextView path, TextView name, TextView text) {
  auto bytes = ReadJudged(*lock.target_);
  // An empty file, e.g. from touch, is a store without values.
  Document doc = bytes && !bytes->empty() ? Document::Parse(*bytes, lock.target()) : Document();
  doc.SetString(doc.ViewPath(path), name, text);
  ReplaceStore(lock, doc.Bytes());
  return bytes;
}

std::optional<std::string> RemoveStoreValue(const StoreLock& lock, TextView path, TextView name) {
  auto bytes = ReadJudged(*lock.target_);
  if (!bytes || bytes->empty()) return std::nullopt;
  Document doc = Document::Parse(*bytes, lock.target());
  if (!doc.DeleteValue(doc.ViewPath(path), name)) return std::nullopt;
  ReplaceStore(lock, doc.Bytes());
  return bytes;
}

void RestoreStore(const StoreLock& lock, const std::optional<std::string>& before) {
  if (before) return ReplaceStore(lock, *before);
  JudgedTarget& t = *lock.target_;
  if (t.file.get() < 0) return;
  // Only the file this run made is removed.
  struct stat now {};
  if (::fstatat(t.folder.get(), t.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    Check(errno == ENOENT, "cannot remove " + t.path);
  } else {
    if (!SameInode(now, t.fileStat)) RefuseReplaced(t);
    // Made first, as in TakePlace.
    const std::string failed = "cannot remove " + t.path;
    Check(::unlinkat(t.folder.get(), t.name.c_str(), 0) == 0 || errno == ENOENT, failed);
  }
  t.file = UniqueFd();
  SyncFolder(t, "the removal of");
}

}  // namespace pelvanox::admin
