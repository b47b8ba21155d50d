// Outside Windows the ANSI code page is Windows-1252, so settings enciphered on a Western
// Windows machine decipher alike.
#include "platform/codepage.hpp"

namespace pelvanox::platform {

const AnsiCodePage& ProcessCodePage() noexcept { return Cp1252(); }

void FixProcessCodePage() noexcept {}

}  // namespace pelvanox::platform
