// Stores a product's setting enciphered, as the admin tool will: the text comes as UTF-8 on
// standard input, so that no code page touches it on the way in.
//   store_setting PROGRAMM < text
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "cipher/kod.hpp"
#include "platform/registry.hpp"
#include "umain/umain.hpp"

int main(int argc, char** argv) {
  using namespace pelvanox;
  if (argc != 2) {
    std::fprintf(stderr, "usage: store_setting PROGRAMM < text\n");
    return 2;
  }
  const std::size_t row = umain::ZeileFuer(static_cast<std::int32_t>(std::atoi(argv[1])));
  std::string utf8(std::istreambuf_iterator<char>(std::cin), {});
  while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\r')) utf8.pop_back();
  const Text plain = FromUtf8(utf8);

  cipher::KodSchluessel = umain::ProgrammTabelle[row].kodSchluessel;
  const Text enciphered = cipher::Kod(plain, true);
  if (cipher::Kod(enciphered, false) != plain || enciphered.find(u'\0') != Text::npos) {
    std::fprintf(stderr, "the text does not survive the cipher\n");
    return 1;
  }
  const Text stored = u"#:" + enciphered;
  const auto base = umain::ProgrammTabelle[row].regBasis;
  const std::wstring key = std::wstring(base.begin(), base.end()) + L"\\Einstellungen\\Verzeichnis";
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) != ERROR_SUCCESS)
    return 1;
  const platform::RegKey owner(h);
  return RegSetValueExW(h, L"SQLVerbindung", 0, REG_SZ, reinterpret_cast<const BYTE*>(stored.c_str()),
                        static_cast<DWORD>((stored.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS
             ? 0
             : 1;
}
