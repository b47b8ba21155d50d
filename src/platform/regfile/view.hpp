// Where a 32-bit module on 64-bit Windows finds HKEY_LOCAL_MACHINE\Software: below its
// WOW6432Node key. For the store, the editor and the tools alike.
#pragma once

#include <new>

#include "platform/registry_store.hpp"
#include "platform/text.hpp"

namespace pelvanox::platform::regfile {

// As 64-bit Windows spells it.
inline constexpr TextView kWow64 = u"WOW6432Node";
inline constexpr TextView kWow64Software = u"Software\\WOW6432Node";

// HKEY_LOCAL_MACHINE-relative `path`, which is Software or below it (in any case), as the 32-bit
// view of 64-bit Windows keeps it: Software\X is Software\WOW6432Node\X. Into out; false when
// memory ran out.
inline bool Wow64PathInto(TextView path, TextBuffer& out) noexcept {
  constexpr std::size_t kSoftware = 8;  // "Software"
  return out.Reserve(path.size() + 1 + kWow64.size()) && out.Assign(path.substr(0, kSoftware)) && out.Append(u"\\") &&
         out.Append(kWow64) && out.Append(path.substr(kSoftware));
}
inline Text Wow64Path(TextView path) {
  TextBuffer out;
  if (!Wow64PathInto(path, out)) throw std::bad_alloc();
  return Text(out.view());
}

// Whether `path` is strictly below `key`, without regard to case.
inline bool IsBelow(TextView path, TextView key) {
  return path.size() > key.size() && path[key.size()] == u'\\' && RegStore::SameFolded(path.substr(0, key.size()), key);
}

// How `path` stands to `key`, without regard to case: the key itself, strictly below it, or
// neither. One comparison answers both, as a lookup asks both at every key line of a file.
enum class Relation { kNone, kSame, kBelow };
inline Relation RelationOf(TextView path, TextView key) {
  if (path.size() < key.size() || (path.size() > key.size() && path[key.size()] != u'\\')) return Relation::kNone;
  if (!key.empty()) {
    // Keys of one store mostly differ in their last name: an ASCII unit that differs even folded
    // ends it without the call.
    const char16_t a = path[key.size() - 1], b = key.back();
    if (a < 0x80 && b < 0x80 && (a | 0x20) != (b | 0x20)) return Relation::kNone;
  }
  if (!RegStore::SameFolded(path.substr(0, key.size()), key)) return Relation::kNone;
  return path.size() == key.size() ? Relation::kSame : Relation::kBelow;
}

// Whether a [-key] section of `deleted` takes `key` with it: the key itself or one above it.
inline bool Deletes(TextView deleted, TextView key) { return RegStore::SameFolded(key, deleted) || IsBelow(key, deleted); }

// Whether `key` is in the tree, as a file's sections leave it when fed in file order: a section of
// the key or of one below it makes it, a deletion of it or of one above it removes it.
struct KeyPresence {
  TextView key;  // held by the owner
  bool exists = false;

  // True when the section deletes the key.
  bool Section(TextView path, bool deletion) {
    if (deletion) {
      if (Deletes(path, key)) {
        exists = false;
        return true;
      }
      // A deletion below Software\WOW6432Node is one in the 32-bit view of 64-bit Windows, which
      // always has that key and those above it.
      if (IsBelow(path, kWow64Software) && RelationOf(kWow64Software, key) != Relation::kNone) exists = true;
      return false;
    }
    Values(path);
    return false;
  }

  // A section of `path` that is no deletion: makes the key when it is the key or below it; true
  // when it is the key itself.
  bool Values(TextView path) {
    const Relation r = path.empty() ? Relation::kNone : RelationOf(path, key);
    if (r != Relation::kNone) exists = true;
    return r == Relation::kSame;
  }
};

// The 32-bit view's presence: whether the file came from 64-bit Windows. A deletion below
// Software\WOW6432Node says so too: 64-bit Windows' import deletes the 32-bit view's key there.
inline KeyPresence Wow64Presence() noexcept { return {kWow64Software}; }

// The HKEY_LOCAL_MACHINE-relative path a 32-bit module reads, given whether the store has
// Software\WOW6432Node: Software and below move there, what is there already stays.
inline Text ViewedPath(bool hasWow64, TextView path) {
  if (!hasWow64 || !(RegStore::SameFolded(path, u"Software") || IsBelow(path, u"Software"))) return Text(path);
  if (RegStore::SameFolded(path, kWow64Software) || IsBelow(path, kWow64Software)) return Text(path);
  return Wow64Path(path);
}

// Follows one HKEY_LOCAL_MACHINE-relative key through the sections of a file, in file order, as
// a 32-bit module reads it: the key as the file names it, the same key as a 64-bit export names
// it (below Software\WOW6432Node), and whether the file is such an export at all. The lookup and
// the whole-key reader share it; what the values are is theirs to keep.
class KeyTracker {
 public:
  // `path` must outlive the tracker; ok() tells whether memory for the other view's path was had.
  explicit KeyTracker(TextView path) noexcept : inSoftware_(IsBelow(path, u"Software")) {
    keys_[0].key = path;
    if (!inSoftware_) return;
    ok_ = Wow64PathInto(path, wow64Path_);
    keys_[1].key = wow64Path_;
  }
  KeyTracker(const KeyTracker&) = delete;
  KeyTracker& operator=(const KeyTracker&) = delete;
  bool ok() const noexcept { return ok_; }

  // What a section line of HKEY_LOCAL_MACHINE did: which key's values follow it (-1: none), and
  // which keys it deleted, their values with them.
  struct Seen {
    int values = -1;
    bool deleted[2] = {false, false};
  };
  Seen OnSection(TextView path, bool deletion) {
    if (!deletion) return Seen{OnKey(path), {false, false}};
    Seen seen;
    for (int i = 0; i < (inSoftware_ ? 2 : 1); ++i) {
      seen.deleted[i] = keys_[i].Section(path, deletion);
      if (!deletion && !path.empty() && RegStore::SameFolded(keys_[i].key, path)) seen.values = i;
    }
    wow64_.Section(path, deletion);
    return seen;
  }

  // Whether a section of `path` that is no deletion changes anything the tracker follows: the key
  // or one below it, in either view, or the 32-bit view's key or one below it.
  bool Follows(TextView path) const {
    return RelationOf(path, keys_[0].key) != Relation::kNone ||
           (inSoftware_ && RelationOf(path, keys_[1].key) != Relation::kNone) ||
           RelationOf(path, kWow64Software) != Relation::kNone;
  }

  // A section that is no deletion, as nearly every one is: OnSection's `values` alone, a plain
  // number, not a Seen that the compiler would fill a field at a time and read back whole.
  [[gnu::always_inline]] int OnKey(TextView path) {
    int values = keys_[0].Values(path) ? 0 : -1;
    if (inSoftware_ && keys_[1].Values(path)) values = 1;
    wow64_.Values(path);
    return values;
  }

  // The key a 32-bit module reads once the file is imported: 1 below Software\WOW6432Node when
  // the file is a 64-bit export, else 0; -1 when that key does not exist (or is the root).
  int Chosen() const {
    const int k = inSoftware_ && wow64_.exists ? 1 : 0;
    return keys_[k].exists && !keys_[0].key.empty() ? k : -1;
  }

 private:
  bool inSoftware_;
  bool ok_ = true;
  TextBuffer wow64Path_;  // keys_[1]'s
  KeyPresence keys_[2];
  KeyPresence wow64_ = Wow64Presence();
};

}  // namespace pelvanox::platform::regfile
