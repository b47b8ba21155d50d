// Writes the demo's settings into the registry: product 1 in plain text, product 2 enciphered.
#include <windows.h>

#include <cstdio>
#include <string>

#include "cipher/kod.hpp"
#include "platform/registry.hpp"
#include "umain/umain.hpp"

namespace {

#ifdef _WIN64
// The library reads the 32-bit view, also in its 64-bit build.
constexpr REGSAM kView = KEY_WOW64_32KEY;
#else
constexpr REGSAM kView = 0;
#endif

bool Store(std::size_t row, const std::u16string& text) {
  const auto base = pelvanox::umain::ProgrammTabelle[row].regBasis;
  const std::wstring key = std::wstring(base.begin(), base.end()) + L"\\Einstellungen\\Verzeichnis";
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | kView, nullptr, &h, nullptr) != ERROR_SUCCESS)
    return false;
  const pelvanox::platform::RegKey owner(h);
  const LSTATUS s = RegSetValueExW(h, L"SQLVerbindung", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                   static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
  return s == ERROR_SUCCESS;
}

}  // namespace

int main() {
  using namespace pelvanox;
  cipher::KodSchluessel = umain::ProgrammTabelle[2].kodSchluessel;
  const Text enciphered = u"#:" + cipher::Kod(u"Driver=SQLite3;Database=C:\\demo\\ordexa.db", true);
  if (!Store(1, u"  Driver=SQLite3;Database=C:\\demo\\pellino.db  ") || !Store(2, enciphered)) {
    std::fprintf(stderr, "cannot write the demo settings\n");
    return 1;
  }
  std::printf("stored product 1 in plain text and product 2 enciphered\n");
  return 0;
}
