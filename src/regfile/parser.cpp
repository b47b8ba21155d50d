/*
 * Sorts a root key's name that ParseRoot's exact compare missed, matching it case-folded against
 * two lists.
 */
#include <cstring>

#include "regfile/parser.hpp"

namespace pelvanox::platform::regfile::detail {

Root ParseRootFolded(TextView name) {
  // The long name is needed here too: ParseRoot's memcmp misses spellings such as
  // "hkey_local_machine".
  static constexpr TextView kLocalMachines[] = {kLocalMachine, u"HKLM"};
  // Locate passes over keys below these roots, but a name missing here makes ParseSection fail and
  // stops the run.
  static constexpr TextView kOthers[] = {u"HKEY_CURRENT_USER", u"HKCU",          u"HKEY_CLASSES_ROOT",
                                         u"HKCR",              u"HKEY_USERS",    u"HKU",
                                         u"HKEY_CURRENT_CONFIG", u"HKCC",        u"HKEY_DYN_DATA",
                                         u"HKEY_PERFORMANCE_DATA"};
  for (TextView n : kLocalMachines)
    if (RegStore::SameFolded(name, n)) return Root::kLocalMachine;
  for (TextView n : kOthers)
    if (RegStore::SameFolded(name, n)) return Root::kOther;
  return Root::kNone;
}


}  // namespace pelvanox::platform::regfile::detail
