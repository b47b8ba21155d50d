#include "setting.hpp"

#include <cstdio>

#include "umain/umain.hpp"

namespace pelvanox::ctl {

namespace {
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}
}  // namespace

std::optional<std::size_t> ParseProduct(std::string_view s) {
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '3') return static_cast<std::size_t>(s[0] - '0');
  for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) {
    if (Lower(s) == Lower(ProductName(row))) return row;
  }
  return std::nullopt;
}

std::string ProductName(std::size_t row) {
  const TextView base = umain::ProgrammTabelle[row].regBasis;
  return ToUtf8(base.substr(base.rfind(u'\\') + 1));
}

Text SettingKey(std::size_t row) {
  return Text(umain::ProgrammTabelle[row].regBasis) + u"\\Einstellungen\\" + Text(umain::kAbschnittVerzeichnis);
}

Text DecodeInput(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (bytes.ends_with("\r\n")) {
    bytes.remove_suffix(2);
  } else if (bytes.ends_with('\n')) {
    bytes.remove_suffix(1);
  }
  if (bytes.find_first_of("\r\n") != std::string_view::npos) {
    throw ToolError(kRefused, "standard input holds more than one line; give the connection string alone");
  }
  Text text = FromUtf8(bytes);
  if (ToUtf8(text) != bytes) throw ToolError(kRefused, "standard input is not UTF-8 text");
  return text;
}

Text RegFileKeyPath(std::size_t row, View view) {
  Text path(umain::ProgrammTabelle[row].regBasis);
  // The 32-bit view of HKLM\Software on 64-bit Windows.
  if (view == View::k64) path.insert(path.find(u'\\') + 1, u"WOW6432Node\\");
  return u"HKEY_LOCAL_MACHINE\\" + path + u"\\Einstellungen\\" + Text(umain::kAbschnittVerzeichnis);
}

std::string RegFile(std::size_t row, View view, TextView stored) {
  std::string file = "Windows Registry Editor Version 5.00\r\n\r\n";
  file += "; " + ProductName(row) + " (product " + std::to_string(row) +
          "): SQL connection string, \"#:\" form.\r\n"
          "; Not encryption: whoever may read the key may read the connection string.\r\n";
  file += "[" + ToUtf8(RegFileKeyPath(row, view)) + "]\r\n";

  // UTF-16LE and the terminating U+0000, wrapped as regedit wraps, before column 80.
  std::string bytes;
  for (char16_t u : Text(stored) + u'\0') {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  std::string line = "\"" + ToUtf8(kValueName) + "\"=hex(1):";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char item[4];
    std::snprintf(item, sizeof item, "%02x", static_cast<unsigned char>(bytes[i]));
    std::string next = item;
    if (i + 1 < bytes.size()) next += ',';
    if (line.size() + next.size() + 1 > 80) {
      file += line + "\\\r\n";
      line = "  ";
    }
    line += next;
  }
  file += line + "\r\n\r\n";

  // UTF-16LE with a byte order mark, as regedit writes: importers that find no mark take the
  // hex(1) bytes for ANSI ones (Wine's reg import does).
  std::string utf16 = "\xFF\xFE";
  for (char c : file) {
    utf16 += c;
    utf16 += '\0';
  }
  return utf16;
}

}  // namespace pelvanox::ctl
