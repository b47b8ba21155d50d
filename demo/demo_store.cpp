// Writes the demo's settings into the registry: product 1 in plain text, product 2 enciphered
// with a password, both pointing at the demo's SQLite database.
//   demo_store DATABASE   (the path as the ODBC driver sees it)
#include <windows.h>

#include <cstdio>
#include <string>

#include "cipher/kod.hpp"
#include "platform/registry.hpp"
#include "umain/umain.hpp"

namespace {

bool Store(std::size_t row, const std::u16string& text) {
  const auto base = pelvanox::umain::ProgrammTabelle[row].regBasis;
  const std::wstring key = std::wstring(base.begin(), base.end()) + L"\\Einstellungen\\Verzeichnis";
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) != ERROR_SUCCESS)
    return false;
  const pelvanox::platform::RegKey owner(h);
  const LSTATUS s = RegSetValueExW(h, L"SQLVerbindung", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                   static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
  return s == ERROR_SUCCESS;
}

// The stored form's control characters would garble a terminal.
std::string Printable(const pelvanox::Text& s) {
  pelvanox::Text shown;
  for (const char16_t c : s) shown += (c < 0x20 || (c >= 0x7F && c < 0xA0)) ? u'.' : c;
  return pelvanox::ToUtf8(shown);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelvanox;
  if (argc != 2) {
    std::fprintf(stderr, "usage: demo_store DATABASE\n");
    return 2;
  }
  const Text database = FromUtf8(argv[1]);
  const Text plain = u"  Driver=SQLite3;Database=" + database + u"  ";
  const Text secret = u"Driver=SQLite3;Database=" + database + u";Uid=demo;Pwd={Geheim;}}demo}";

  cipher::KodSchluessel = umain::ProgrammTabelle[2].kodSchluessel;
  const Text enciphered = cipher::Kod(secret, true);
  if (cipher::Kod(enciphered, false) != secret || enciphered.find(u'\0') != Text::npos) {
    std::fprintf(stderr, "the database path is too long or holds characters the cipher cannot keep\n");
    return 1;
  }
  if (!Store(1, plain) || !Store(2, u"#:" + enciphered)) {
    std::fprintf(stderr, "cannot write the demo settings\n");
    return 1;
  }
  std::printf("stored product 1 in plain text and product 2 enciphered: #:%s\n", Printable(enciphered).c_str());
  return 0;
}
