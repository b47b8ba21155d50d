// The store file's writer: the lock, the link-following target and the atomic replacement that
// pelvanoxctl's set and unset run under.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/regfile.hpp"

namespace pelvanox::admin {


// Holds the store's lock: an exclusive flock on ".NAME.lock" beside the file (made 0600 when
// missing, never removed), for the whole read, write, read-back and any restore of one change,
// so that two changes at once cannot lose either. Taking it removes the temporary files of runs
// that died, which may hold a password. Throws std::system_error.
class StoreLock {
 public:
  explicit StoreLock(const std::string& target);
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

 private:
  int fd_ = -1;
};

// The file a store path names once its links are followed: the file that is replaced, so that a
// link stays a link (even one to a file not yet there).
std::string StoreTarget(const std::string& file);

// Under StoreLock(StoreTarget(file)): sets one string value in the store file (its links followed),
// at ViewPath(path) of its content, so that the library reads it; creates it (0600, and its
// folder) when missing.
// Returns the bytes before (null when there was no file). Throws ERegFileError for a file that
// is not a registry file, ERegistryException for one that cannot be used, std::system_error on
// I/O failure.
std::optional<std::string> SetStoreString(const std::string& file, TextView path, TextView name, TextView text);

// Under StoreLock(StoreTarget(file)): removes value `name` of ViewPath(path) from the store file
// (Document::DeleteValue), keeping the key. Returns the bytes before, or null when the file or
// the value was not there and nothing was written. Throws as SetStoreString.
std::optional<std::string> RemoveStoreValue(const std::string& file, TextView path, TextView name);

// Replaces `file` by `bytes` atomically: the new content gets a name only once it is complete
// and flushed, then is renamed over the file, keeping its mode and owner (0600 for a new file);
// std::system_error on failure.
void WriteFileAtomically(const std::string& file, std::string_view bytes);

}  // namespace pelvanox::admin
