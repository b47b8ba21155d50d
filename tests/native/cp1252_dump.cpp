// Prints the native Windows-1252 conversion in the W/M line format of tools/cpdump, so that the
// tests can compare it with what Wine's own conversion functions give.
#include <cstdio>

#include "platform/codepage.hpp"

int main() {
  const auto& page = pelvanox::platform::Cp1252();
  for (unsigned u = 0; u <= 0xFFFF; ++u) {
    const auto bytes = page.ToAnsi(pelvanox::Text(1, static_cast<char16_t>(u)), 1);
    std::printf("W %04X", u);
    if (!bytes || bytes->empty()) std::printf(" -");
    for (unsigned char b : bytes.value_or(std::string())) std::printf(" %02X", b);
    std::printf("\n");
  }
  for (unsigned b = 0; b <= 0xFF; ++b) {
    const pelvanox::Text units = page.FromAnsi(std::string(1, static_cast<char>(b)));
    std::printf("M %02X", b);
    if (units.empty()) std::printf(" -");
    for (char16_t u : units) std::printf(" %04X", static_cast<unsigned>(u));
    std::printf("\n");
  }
  return 0;
}
