#include "umain/umain.hpp"

namespace pelvanox::umain {

bool SettingsKey(TextView basis, TextView section, TextBuffer& out) noexcept {
  return out.Assign(basis) && out.Append(u"\\") && out.Append(kEinstellungen) && out.Append(u"\\") &&
         out.Append(section);
}

Reading ReadValue(TextView keyPath, TextView name) noexcept {
  Reading r;
  platform::TRegistry registry;
  // A key that cannot be opened or created reads as empty.
  r.result = registry.OpenKey(keyPath);
  if (r.ok()) r.result = registry.ReadString(name, r.text);
  return r;
}

}  // namespace pelvanox::umain
