#include "setting.hpp"

#include <algorithm>
#include <cstdio>

#include "regfile/view.hpp"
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
  if (const std::optional<std::size_t> row = admin::ProductNumber(s)) return row;
  for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) {
    if (Lower(s) == Lower(ProductName(row))) return row;
  }
  return std::nullopt;
}

namespace {
std::size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}
}  // namespace

std::optional<std::string> Nearest(std::string_view word, const std::vector<std::string>& candidates) {
  const std::string w = Lower(word);
  if (w.empty()) return std::nullopt;
  std::optional<std::string> best;
  std::size_t bestDistance = 3;
  for (const std::string& c : candidates) {
    const std::string lc = Lower(c);
    const std::size_t d = lc.starts_with(w) ? 0 : Distance(w, lc);
    if (d < bestDistance && d < lc.size()) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

namespace {
Text Utf8Text(std::string_view bytes) {
  Text text = FromUtf8(bytes);
  if (ToUtf8(text) != bytes) throw ToolError(kRefused, "standard input is not UTF-8 text");
  return text;
}

std::string_view WithoutMark(std::string_view bytes) { return bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes; }
}  // namespace

Text DecodeInput(std::string_view bytes) {
  bytes = WithoutMark(bytes);
  if (bytes.ends_with("\r\n")) {
    bytes.remove_suffix(2);
  } else if (bytes.ends_with('\n')) {
    bytes.remove_suffix(1);
  }
  if (bytes.find_first_of("\r\n") != std::string_view::npos) {
    throw ToolError(kRefused, "standard input holds more than one line; give the connection string alone");
  }
  return Utf8Text(bytes);
}

Text DecodeStoredInput(std::string_view bytes) {
  bytes = WithoutMark(bytes);
  if (bytes.ends_with('\n')) bytes.remove_suffix(1);
  return Utf8Text(bytes);
}

std::string ForTerminal(TextView text) {
  const auto isControl = [](char16_t u) { return u < 0x20 || (u >= 0x7F && u <= 0x9F); };
  if (std::none_of(text.begin(), text.end(), isControl)) return ToUtf8(text);
  std::string out = "\"";
  std::size_t plain = 0;
  const auto flush = [&](std::size_t to) {
    out += ToUtf8(text.substr(plain, to - plain));
    plain = to + 1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (!isControl(u) && u != u'\\' && u != u'"') continue;
    flush(i);
    switch (u) {
      case u'\\': out += "\\\\"; break;
      case u'"': out += "\\\""; break;
      case u'\n': out += "\\n"; break;
      case u'\r': out += "\\r"; break;
      case u'\t': out += "\\t"; break;
      default: {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, u < 0x80 ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(u));
        out += escaped;
      }
    }
  }
  flush(text.size());
  return out + "\"";
}

Text ViewKeyPath(std::size_t row, View view) {
  // The 32-bit view of HKLM\Software on 64-bit Windows.
  return view == View::k64 ? platform::regfile::Wow64Path(SettingKey(row)) : SettingKey(row);
}

Text RegFileKeyPath(std::size_t row, View view) { return u"HKEY_LOCAL_MACHINE\\" + ViewKeyPath(row, view); }

std::string RegFile(std::size_t row, View view, TextView stored) {
  std::string file = "Windows Registry Editor Version 5.00\r\n\r\n";
  const bool enciphered = stored.starts_with(umain::kMarker);
  file += "; " + ProductName(row) + " (product " + std::to_string(row) + "): SQL connection string, " +
          (enciphered ? "\"#:\" form.\r\n; Not encryption" : "plain text.\r\n;") +
          ": whoever may read the key may read the connection string.\r\n";
  file += "[" + ToUtf8(RegFileKeyPath(row, view)) + "]\r\n";

  // UTF-16LE and the terminating U+0000, wrapped as regedit wraps, before column 80.
  const std::string bytes = Utf16LeBytes(Text(stored) + u'\0');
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
  return "\xFF\xFE" + Utf16LeBytes(FromUtf8(file));
}

}  // namespace pelvanox::ctl
