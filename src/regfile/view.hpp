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

}  // namespace pelvanox::platform::regfile
