// The store file's writer: the lock, the link-following target and the atomic replacement that
// pelvanoxctl's set, unset and export -o run under.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/regfile/regfile.hpp"

namespace pelvanox::admin {

// What the writer will not do, before anything is written: a file or link of another user, a
// missing folder, a lock another process holds too long (kStore), or a store that the change
// would make larger than its readers take (kTooLarge).
class WriteRefused : public std::runtime_error {
 public:
  enum class Why { kStore, kTooLarge };
  WriteRefused(Why why, const std::string& message) : std::runtime_error(message), why_(why) {}
  Why why() const noexcept { return why_; }

 private:
  Why why_;
};

// A descriptor with one owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const noexcept { return fd_; }
  // Closes now, so that a failing close is seen.
  bool Close();

 private:
  int fd_ = -1;
};

inline constexpr std::chrono::milliseconds kDefaultLockWait{10'000};

// The file a path names once its links are followed, absolute, so that a link stays a link (even
// one to a file not yet there). Every component on the way is judged as the kernel follows it,
// as ssh's StrictModes does: each link and folder must be owned by the caller or root, and each
// folder writable by nobody else, but sticky for every user or group-writable by the store's
// own group (a shared folder: root's or the caller's, writable by that group alone). The file,
// when it exists, must be the caller's or root's, or lie in its group's shared folder, where any
// member may have written it last. Its folder must exist. Throws WriteRefused naming the
// component and its owner or mode, or the missing folder.
std::string WriteTarget(const std::string& file);

// What the writer opened once the walk had judged the path: the folder's descriptor, and the
// file in it as it is now judged through its own descriptor.
struct JudgedTarget;

// Holds the lock of the store at WriteTarget(file): an exclusive flock on ".NAME.lock" beside
// it (never removed), for the whole read, write, read-back and any restore of one change, so
// that two changes at once cannot lose either. The folder is opened once its path is judged, and
// the lock, the store and the new content are opened relative to it, without following a link:
// what is read and replaced is the file judged through its descriptor, never a name looked up
// again. The lock has the store's group and mode, never others' bits (0600 before there is a
// store); root or its owner gives an older lock those again, through the descriptor judged to be
// a regular file with one link (any other lock is refused). A lock owned by someone who may not
// write the store is refused at once. Waits up to `wait` for another run, then throws
// WriteRefused naming the lock and, where the system tells, its holder and the holder's user.
// Taking it removes this store's temporary files of runs that died, which may hold a password.
// Throws std::system_error on I/O failure.
class StoreLock {
 public:
  explicit StoreLock(const std::string& file, std::chrono::milliseconds wait = kDefaultLockWait);
  StoreLock(StoreLock&&) noexcept;
  StoreLock& operator=(StoreLock&&) = delete;
  ~StoreLock();

  const std::string& target() const noexcept;
  // The store as judged under the lock, and after a change the file this run put in place; -1
  // when there is none. For reading it (at an offset: it is shared).
  int store() const noexcept;

 private:
  friend std::optional<std::string> SetStoreString(const StoreLock&, TextView, TextView, TextView);
  friend std::optional<std::string> RemoveStoreValue(const StoreLock&, TextView, TextView);
  friend void RestoreStore(const StoreLock&, const std::optional<std::string>&);
  friend void ReplaceStore(const StoreLock&, std::string_view);

  // Behind a pointer, so that a change made through a const lock moves the judged file along.
  std::unique_ptr<JudgedTarget> target_;
  UniqueFd fd_;
};

// Sets one string value in the locked store, at ViewPath(path) of its content, so that the
// library reads it; creates the file (0600) when missing, and takes an empty one as a store
// without values. The content is the store() judged under the lock, read through its descriptor.
// Returns the bytes before (null when there was no file). Throws ERegFileError
// for a file that is not a registry file, ERegistryException for one that cannot be used,
// WriteRefused, std::system_error on I/O failure.
std::optional<std::string> SetStoreString(const StoreLock& lock, TextView path, TextView name, TextView text);

// Removes value `name` of ViewPath(path) from the locked store (Document::DeleteValue), keeping
// the key. Returns the bytes before, or null when the file or the value was not there and
// nothing was written. Throws as SetStoreString.
std::optional<std::string> RemoveStoreValue(const StoreLock& lock, TextView path, TextView name);

// Puts back what SetStoreString or RemoveStoreValue returned: those bytes, or no file at all.
void RestoreStore(const StoreLock& lock, const std::optional<std::string>& before);

// Replaces the locked store by `bytes` (refused, WriteRefused kTooLarge, past what readers take),
// as WriteFileAtomically does.
void ReplaceStore(const StoreLock& lock, std::string_view bytes);

// Replaces WriteTarget(file) by `bytes` atomically: the new content gets a name only once it is
// complete and flushed, then takes the place of the file judged through its descriptor (names
// exchanged, so that anything else found there is put back and refused), keeping its mode and
// group, and its owner where the caller may give it (root; a member of a shared store's group
// becomes its owner); 0600 for a new file, which replaces nothing. The folder is flushed after.
// WriteRefused as WriteTarget, or when the file was replaced meanwhile; std::system_error, with
// the system's reason, on failure, the file as it was, except for a failed flush of the folder,
// whose message says that the new content is in place but may not survive a power loss. An
// existing file the caller may read is locked through itself (flock) meanwhile, and what a
// killed run left of it is removed, as StoreLock does.
void WriteFileAtomically(const std::string& file, std::string_view bytes);

// For tests: called with each step's name ("judged": the path walked, nothing opened yet;
// "lock named": the lock opened, or made and named, before anything else is done to it;
// "opened": the store opened under its lock; "named": the new content named, before it takes the
// store's place), where another user's process could act. Null (the default) calls nothing.
using StepHook = void (*)(std::string_view step);
void SetStepHookForTests(StepHook hook);

}  // namespace pelvanox::admin
