#include <cstring>

#include "regfile/parser.hpp"

namespace pelvanox::platform::regfile::detail {

std::optional<Root> ParseRoot(TextView name) {
  static constexpr TextView kLocalMachine[] = {u"HKEY_LOCAL_MACHINE", u"HKLM"};
  static constexpr TextView kOthers[] = {u"HKEY_CURRENT_USER", u"HKCU",          u"HKEY_CLASSES_ROOT",
                                         u"HKCR",              u"HKEY_USERS",    u"HKU",
                                         u"HKEY_CURRENT_CONFIG", u"HKCC",        u"HKEY_DYN_DATA",
                                         u"HKEY_PERFORMANCE_DATA"};
  // Files name it as reg export does, nearly always.
  if (name.size() == kLocalMachine[0].size() &&
      std::memcmp(name.data(), kLocalMachine[0].data(), name.size() * sizeof(char16_t)) == 0) {
    return Root::kLocalMachine;
  }
  for (TextView n : kLocalMachine)
    if (RegStore::SameFolded(name, n)) return Root::kLocalMachine;
  for (TextView n : kOthers)
    if (RegStore::SameFolded(name, n)) return Root::kOther;
  return std::nullopt;
}


}  // namespace pelvanox::platform::regfile::detail
