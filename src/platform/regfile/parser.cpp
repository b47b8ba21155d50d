/*
 * Matches root key names that ParseRoot's inline compare leaves over, and turns text into the
 * little-endian bytes of a registry value.
 */
#include <cstring>

#include "platform/regfile/parser.hpp"

namespace pelvanox::platform::regfile::detail {

Root ParseRootFolded(TextView name) {
  static constexpr TextView kLocalMachines[] = {kLocalMachine, u"HKLM"};
  static constexpr TextView kOthers[] = {u"HKEY_CURRENT_USER", u"HKCU",          u"HKEY_CLASSES_ROOT",
                                         u"HKCR",              u"HKEY_USERS",    u"HKU",
                                         u"HKEY_CURRENT_CONFIG", u"HKCC",        u"HKEY_DYN_DATA",
                                         u"HKEY_PERFORMANCE_DATA"};
  for (TextView n : kLocalMachines)
    if (RegStore::SameFolded(name, n)) return Root::kLocalMachine;
  // A name found here still makes a valid key line; kNone makes ParseSection fail.
  for (TextView n : kOthers)
    if (RegStore::SameFolded(name, n)) return Root::kOther;
  return Root::kNone;
}

}  // namespace pelvanox::platform::regfile::detail

namespace pelvanox::platform::regfile {

RegValue StringData(TextView text, std::uint32_t type) {
  // The extra unit stays zero from the vector's fill and is the terminator, so empty text gives
  // two bytes; Value cuts it off for 8-bit hex text.
  RegValue value{type, std::vector<std::byte>((text.size() + 1) * sizeof(char16_t))};
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Low byte first on any host: U+20AC becomes AC 20.
    value.data[2 * i] = static_cast<std::byte>(text[i] & 0xFF);
    value.data[2 * i + 1] = static_cast<std::byte>(text[i] >> 8);
  }
  return value;
}

}  // namespace pelvanox::platform::regfile
