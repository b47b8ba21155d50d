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

// Whether a section's `key` deletes `path`: the key itself or one above it, without regard to case.
inline bool Deletes(TextView key, TextView path) { return RegStore::SameFolded(path, key) || IsBelow(path, key); }

// Follows one HKEY_LOCAL_MACHINE-relative key through the sections of a file, in file order, as
// a 32-bit module reads it: the key as the file names it, the same key as a 64-bit export names
// it (below Software\WOW6432Node), and whether the file is such an export at all. The lookup and
// the whole-key reader share it; what the values are is theirs to keep.
class KeyTracker {
 public:
  explicit KeyTracker(TextView path) : inSoftware_(IsBelow(path, u"Software")) {
    keys_[0].path = path;
    if (inSoftware_) keys_[1].path = Wow64Path(path);
    wow64_.path = Wow64Path(u"Software");
  }

  // What a section line of HKEY_LOCAL_MACHINE did: which key's values follow it (-1: none), and
  // which keys it deleted, their values with them.
  struct Seen {
    int values = -1;
    bool deleted[2] = {false, false};
  };
  Seen OnSection(TextView path, bool deletion) {
    Seen seen;
    for (int i = 0; i < (inSoftware_ ? 2 : 1); ++i) {
      Key& k = keys_[i];
      if (deletion) {
        if (Deletes(path, k.path)) seen.deleted[i] = true, k.exists = false;
      } else if (!path.empty()) {
        const bool same = RegStore::SameFolded(k.path, path);
        if (same || IsBelow(path, k.path)) k.exists = true;
        if (same) seen.values = i;
      }
    }
    if (deletion) {
      // 64-bit Windows' import deletes the 32-bit view's key there: the file is a 64-bit export.
      if (Deletes(path, wow64_.path)) {
        wow64_.exists = false;
      } else if (IsBelow(path, wow64_.path)) {
        wow64_.exists = true;
      }
    } else if (!path.empty() && (RegStore::SameFolded(wow64_.path, path) || IsBelow(path, wow64_.path))) {
      wow64_.exists = true;
    }
    return seen;
  }

  // The key a 32-bit module reads once the file is imported: 1 below Software\WOW6432Node when
  // the file is a 64-bit export, else 0; -1 when that key does not exist (or is the root).
  int Chosen() const {
    const int k = inSoftware_ && wow64_.exists ? 1 : 0;
    return keys_[k].exists && !keys_[0].path.empty() ? k : -1;
  }

 private:
  struct Key {
    Text path;
    bool exists = false;
  };
  bool inSoftware_;
  Key keys_[2];
  Key wow64_;
};

}  // namespace pelvanox::platform::regfile
