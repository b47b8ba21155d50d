/*
 * Makes text fit to show on a terminal by decoding it into pieces, then writing each piece either
 * as UTF-8 or as an escape. Both input encodings meet in the same piece list, so one set of rules
 * decides what is escaped. Decoding does not fail: whatever is malformed becomes an invalid piece
 * and stays visible. ForTerminal quotes a single value, while TerminalLines handles whole output
 * without quotes.
 */
#include "terminal.hpp"

#include <cstdio>
#include <vector>

namespace pelvanox::ctl {

namespace {

// One piece of the input: a character, or a byte or unit that is not one.
struct Piece {
  // A code point, or the raw byte or unit when invalid is set.
  char32_t value;
  bool invalid;
};

std::vector<Piece> Decode(std::string_view s) {
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Length is 0 for a byte that cannot lead a sequence, such as a stray continuation byte.
    const std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t c = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
    // The bound is checked here so that the loop below cannot read past the end.
    bool ok = length != 0 && i + length <= s.size();
    for (std::size_t k = 1; ok && k < length; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      ok = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and what lies past U+10FFFF are no characters.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // The ok test comes first and keeps length 0 from being judged. For example, C0 80 decodes to
    // 0, below the least value 0x80 for two bytes, and is rejected.
    ok = ok && c >= kLeast[length] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    if (ok) {
      pieces.push_back({c, false});
      i += length;
    } else {
      pieces.push_back({b, true});
      // Only the first byte is consumed, so decoding resumes right after it: E2 41 yields an
      // invalid E2 and then "A".
      ++i;
    }
  }
  return pieces;
}

std::vector<Piece> Decode(TextView s) {
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      pieces.push_back({0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00), false});
      ++i;
    } else {
      // A lone surrogate is shown as the unit it is.
      pieces.push_back({u, u >= 0xD800 && u <= 0xDFFF});
    }
  }
  return pieces;
}

// Expects a valid character; callers send surrogates and invalid pieces to AppendEscape instead.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x10000) {
    const char16_t unit = static_cast<char16_t>(c);
    out += ToUtf8(TextView(&unit, 1));
  } else {
    const char16_t pair[] = {static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)),
                             static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF))};
    out += ToUtf8(TextView(pair, 2));
  }
}

// An invalid byte is \xNN, whatever its value, so that it cannot be mistaken for U+0080-U+00FF.
void AppendEscape(std::string& out, Piece p) {
  // An invalid piece switches on a value that no case matches, so it gets the numeric form.
  switch (p.invalid ? char32_t(0xFFFFFFFF) : p.value) {
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    default: break;
  }
  char escaped[16];
  const auto v = static_cast<unsigned long>(p.value);
  const char* format = (p.invalid && v < 0x100) || v < 0x80 ? "\\x%02lX" : v < 0x10000 ? "\\u%04lX" : "\\U%08lX";
  std::snprintf(escaped, sizeof escaped, format, v);
  out += escaped;
}

bool NeedsEscape(Piece p) { return p.invalid || HiddenFromTerminal(p.value); }

std::string Quoted(const std::vector<Piece>& pieces) {
  bool plain = true;
  // The whole value is examined before anything is written, because one hidden character decides
  // the quotes and whether backslashes and quotes elsewhere are escaped.
  for (const Piece& p : pieces) plain = plain && !NeedsEscape(p);
  std::string out;
  if (!plain) out += '"';
  for (const Piece& p : pieces) {
    if (NeedsEscape(p)) {
      AppendEscape(out, p);
    } else if (!plain && (p.value == U'\\' || p.value == U'"')) {
      out += '\\';
      out += static_cast<char>(p.value);
    } else {
      AppendUtf8(out, p.value);
    }
  }
  if (!plain) out += '"';
  return out;
}

}  // namespace

bool HiddenFromTerminal(char32_t c) {
  // Line feed, carriage return and tab fall in the first range, so a value holding one gets
  // quoted.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xE0000 && c <= 0xE007F);
}

std::string ForTerminal(TextView text) { return Quoted(Decode(text)); }
std::string ForTerminal(std::string_view utf8) { return Quoted(Decode(utf8)); }

std::string TerminalLines(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (const Piece& p : Decode(utf8)) {
    // Only a genuine line feed is exempt; tabs and carriage returns still come out as \t and \r.
    // Backslashes are not doubled here.
    if (NeedsEscape(p) && !(p.value == U'\n' && !p.invalid)) {
      AppendEscape(out, p);
    } else {
      AppendUtf8(out, p.value);
    }
  }
  return out;
}

}  // namespace pelvanox::ctl
