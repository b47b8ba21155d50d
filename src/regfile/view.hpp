// Where a 32-bit module on 64-bit Windows finds HKEY_LOCAL_MACHINE\Software: below its
// WOW6432Node key. For the store, the editor and the tools alike.
#pragma once

#include "platform/registry_store.hpp"
#include "platform/text.hpp"

namespace pelvanox::platform::regfile {

// As 64-bit Windows spells it.
inline constexpr TextView kWow64 = u"WOW6432Node";

// HKEY_LOCAL_MACHINE-relative `path`, which is Software or below it (in any case), as the 32-bit
// view of 64-bit Windows keeps it: Software\X is Software\WOW6432Node\X.
inline Text Wow64Path(TextView path) {
  constexpr std::size_t kSoftware = 8;  // "Software"
  Text out(path.substr(0, kSoftware));
  out += u'\\';
  out += kWow64;
  out += path.substr(kSoftware);
  return out;
}

// Whether `path` is strictly below `key`, without regard to case.
inline bool IsBelow(TextView path, TextView key) {
  return path.size() > key.size() && path[key.size()] == u'\\' && RegStore::SameFolded(path.substr(0, key.size()), key);
}

// Whether a [-key] section of `deleted` takes `key` with it: the key itself or one above it.
inline bool Deletes(TextView deleted, TextView key) { return RegStore::SameFolded(key, deleted) || IsBelow(key, deleted); }

// Whether `key` is in the tree, as a file's sections leave it when fed in file order: a section of
// the key or of one below it makes it, a deletion of it or of one above it removes it.
struct KeyPresence {
  Text key;
  bool exists = false;

  // True when the section deletes the key.
  bool Section(TextView path, bool deletion) {
    if (deletion) {
      if (!Deletes(path, key)) return false;
      exists = false;
      return true;
    }
    if (!path.empty() && (RegStore::SameFolded(key, path) || IsBelow(path, key))) exists = true;
    return false;
  }
};

// The 32-bit view's presence: whether the file came from 64-bit Windows.
inline KeyPresence Wow64Presence() { return {Wow64Path(u"Software")}; }

// The HKEY_LOCAL_MACHINE-relative path a 32-bit module reads, given whether the store has
// Software\WOW6432Node: Software and below move there, what is there already stays.
inline Text ViewedPath(bool hasWow64, TextView path) {
  if (!hasWow64 || !(RegStore::SameFolded(path, u"Software") || IsBelow(path, u"Software"))) return Text(path);
  const Text wow64 = Wow64Path(u"Software");
  if (RegStore::SameFolded(path, wow64) || IsBelow(path, wow64)) return Text(path);
  return Wow64Path(path);
}

}  // namespace pelvanox::platform::regfile
