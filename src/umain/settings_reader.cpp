/*
 * Builds settings key paths and reads single registry values, passing failures back to the caller.
 */
#include "umain/umain.hpp"

namespace pelvanox::umain {

bool SettingsKey(TextView basis, TextView section, TextBuffer& out) noexcept {
  // The chain stops at the first failure, so out may then hold only part of the path.
  return out.Assign(basis) && out.Append(u"\\") && out.Append(kEinstellungen) && out.Append(u"\\") &&
         out.Append(section);
}

Reading ReadValue(TextView keyPath, TextView name) noexcept {
  Reading r;
  r.result = platform::ReadString(keyPath, name, r.text);
  return r;
}

}  // namespace pelvanox::umain
