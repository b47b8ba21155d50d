// The Windows half of the store cross-check: writes one row of the settings table into the
// registry for every product and prints what the DLL gives for each, in the format that
// tests/native/crosscheck_reader.c prints for libpelvanox.so.
//   crosscheck_host.exe count   number of rows
//   crosscheck_host.exe N       write row N (1-based), then read every product
//   crosscheck_host.exe read    read every product from what the registry holds now
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "admin/stored_form.hpp"
#include "pelvanox/key_bytes.hpp"
#include "platform/codepage.hpp"
#include "platform/registry.hpp"
#include "umain/umain.hpp"
#include "wine_registry.hpp"

namespace pelvanox::wine {
namespace {

struct Setting {
  DWORD type;
  std::string bytes;
};
using Make = std::optional<Setting> (*)(std::size_t product);
// Stands for a product whose key is not written at all; a missing value is std::nullopt.
constexpr DWORD kNoKey = 0xFFFFFFFF;

Setting Sz(std::u16string_view text, DWORD type = REG_SZ) {
  return {type, pelvanox::Utf16LeBytes(text) + std::string(2, '\0')};
}

std::u16string Plain(std::size_t product) {
  return u"Server=db" + std::u16string(1, static_cast<char16_t>(u'0' + product)) + u";Uid=sa;Pwd=geheim";
}
std::u16string Enciphered(std::size_t product, std::u16string_view plain) {
  return u"#:" + admin::KodText(plain, cipher::Direction::kEncipher, umain::ProgrammTabelle[product].kodSchluessel);
}

struct Row {
  const char* name;
  Make make;
  // Wine's reg export writes odd-sized REG_SZ data as a quoted string, as if its last unit were
  // a terminator: the file then holds another value than the registry did.
  bool exportChangesIt = false;
};

// Every kind of stored value the reader has a rule for, the same kind for every product.
const Row kRows[] = {
    {"plain", [](std::size_t p) -> std::optional<Setting> { return Sz(Plain(p)); }},
    {"enciphered", [](std::size_t p) -> std::optional<Setting> { return Sz(Enciphered(p, Plain(p))); }},
    {"enciphered non-ASCII", [](std::size_t p) -> std::optional<Setting> { return Sz(Enciphered(p, u"Pwd={\u00e4\u20ac}}x};Uid=\u00dc")); }},
    {"enciphered, deciphers to an inner U+0000",
     [](std::size_t p) -> std::optional<Setting> {
       const std::uint8_t key = umain::ProgrammTabelle[p].kodSchluessel;
       std::u16string stored = u"#:";
       for (char c : {'a', '\0', 'b'}) {
         stored += platform::Cp1252().FromAnsi(std::string(1, static_cast<char>((c + key::kKodVersatz + key) & 0xFF)));
       }
       return Sz(stored);
     }},
    {"blank", [](std::size_t) -> std::optional<Setting> { return Sz(u"  \t  "); }},
    {"padded", [](std::size_t p) -> std::optional<Setting> { return Sz(u"  \t" + Plain(p) + u"   "); }},
    {"enciphered and padded", [](std::size_t p) -> std::optional<Setting> { return Sz(Enciphered(p, u"  x=1  ")); }},
    {"quotes, backslashes, line breaks", [](std::size_t) -> std::optional<Setting> { return Sz(u"a\"b\\c\r\nd;e=\"\\\\\""); }},
    {"only U+0000", [](std::size_t) -> std::optional<Setting> { return Setting{REG_SZ, std::string(2, '\0')}; }},
    {"string of size 0", [](std::size_t) -> std::optional<Setting> { return Setting{REG_SZ, ""}; }},
    // Not here: REG_SZ data of one byte. Wine 8.0's reg export reads past it and writes whatever
    // memory follows (in a 64-bit prefix, arbitrary units), so no file can be compared.
    {"odd size", [](std::size_t) -> std::optional<Setting> { return Setting{REG_SZ, std::string("a\0b\0\0\0c", 7)}; }},
    {"odd size, no terminator", [](std::size_t) -> std::optional<Setting> { return Setting{REG_SZ, std::string("a\0b\0c", 5)}; },
     true},
    {"no terminator", [](std::size_t p) -> std::optional<Setting> { return Setting{REG_SZ, pelvanox::Utf16LeBytes(Plain(p))}; }},
    {"inner U+0000", [](std::size_t) -> std::optional<Setting> { return Setting{REG_SZ, pelvanox::Utf16LeBytes(std::u16string(u"ab\0cd", 5)) + std::string(2, '\0')}; }},
    {"expand string", [](std::size_t) -> std::optional<Setting> { return Sz(u"Dsn=%SystemRoot%\\x;", REG_EXPAND_SZ); }},
    {"long expand string",
     [](std::size_t p) -> std::optional<Setting> { return Sz(std::u16string(150, u'x') + Plain(p) + u"  ", REG_EXPAND_SZ); }},
    {"expand string, odd size with inner U+0000",
     [](std::size_t) -> std::optional<Setting> { return Setting{REG_EXPAND_SZ, std::string("%\0\0\0x\0y", 7)}; }},
    {"multi string", [](std::size_t) -> std::optional<Setting> { return Setting{REG_MULTI_SZ, std::string("a\0\0\0b\0\0\0\0\0", 10)}; }},
    {"multi string of size 0", [](std::size_t) -> std::optional<Setting> { return Setting{REG_MULTI_SZ, ""}; }},
    {"dword", [](std::size_t) -> std::optional<Setting> { return Setting{REG_DWORD, std::string("\x01\0\0\0", 4)}; }},
    {"dword of odd size", [](std::size_t) -> std::optional<Setting> { return Setting{REG_DWORD, "\x01\x02"}; }},
    {"qword", [](std::size_t) -> std::optional<Setting> { return Setting{REG_QWORD, std::string(8, '\x07')}; }},
    {"binary", [](std::size_t) -> std::optional<Setting> { return Setting{REG_BINARY, "ab"}; }},
    {"binary of size 0", [](std::size_t) -> std::optional<Setting> { return Setting{REG_BINARY, ""}; }},
    {"none", [](std::size_t) -> std::optional<Setting> { return Setting{REG_NONE, std::string("a\0\0\0", 4)}; }},
    {"type 0x12345", [](std::size_t) -> std::optional<Setting> { return Setting{0x12345, "ab"}; }},
    {"missing value", [](std::size_t) -> std::optional<Setting> { return std::nullopt; }},
    {"missing key", [](std::size_t) -> std::optional<Setting> { return Setting{kNoKey, ""}; }},
    {"each product its own kind",
     [](std::size_t p) -> std::optional<Setting> {
       switch (p) {
         case 0: return Sz(Plain(p));
         case 1: return Sz(Enciphered(p, Plain(p)));
         case 2: return Setting{REG_DWORD, std::string(4, '\0')};
         default: return std::nullopt;
       }
     }},
};

// What one call gave: "P<product> <result>", then the units up to the first U+0000 in hex,
// or for -1 the reason as a name both platforms share.
void Print(std::size_t product) {
  std::vector<wchar_t> buffer(1024, 0xBEEF);
  SetLastError(0);
  const std::int32_t n = LoadHoleVerbindung()(static_cast<std::int32_t>(product), buffer.data(), 1023);
  const DWORD error = GetLastError();
  std::printf("P%u %d", static_cast<unsigned>(product), n);
  if (n < 0) {
    std::printf(" %s\n", error == ERROR_INVALID_DATATYPE ? "invalid-datatype" : error == ERROR_OUTOFMEMORY ? "out-of-memory" : "other");
    return;
  }
  for (std::size_t i = 0; i < buffer.size() && buffer[i] != 0; ++i) std::printf(" %04X", static_cast<unsigned>(buffer[i]));
  std::printf("\n");
}

}  // namespace
}  // namespace pelvanox::wine

int main(int argc, char** argv) {
  using namespace pelvanox::wine;
  const std::size_t rows = std::size(kRows);
  if (argc == 2 && std::string(argv[1]) == "count") {
    std::printf("%u\n", static_cast<unsigned>(rows));
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "read") {
    for (std::size_t p = 0; p < pelvanox::umain::ProgrammTabelle.size(); ++p) Print(p);
    return 0;
  }
  const long row = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (row < 1 || static_cast<std::size_t>(row) > rows) {
    std::fprintf(stderr, "usage: crosscheck_host.exe count | read | 1..%u\n", static_cast<unsigned>(rows));
    return 2;
  }
  try {
    DeleteAllProducts();
    const Row& r = kRows[row - 1];
    for (std::size_t p = 0; p < pelvanox::umain::ProgrammTabelle.size(); ++p) {
      // The key is there in every row, so that a missing value is told from a missing key.
      const std::optional<Setting> s = r.make(p);
      if (s && s->type == kNoKey) continue;
      if (s) {
        WriteSetting(p, s->type, s->bytes);
      } else {
        HKEY h = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, SettingKey(p).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr);
        const pelvanox::platform::RegKey key(h);
        RegSetValueExW(h, L"Andere", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"x"), 4);
      }
    }
    std::printf("# row %ld: %s%s\n", row, r.name, r.exportChangesIt ? " [reg export changes it]" : "");
    for (std::size_t p = 0; p < pelvanox::umain::ProgrammTabelle.size(); ++p) Print(p);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "crosscheck_host: %s\n", e.what());
    return 1;
  }
  return 0;
}
