// Conversions and helpers the tools and the portable store need beside the library's own text.

#include "platform/text.hpp"

namespace pelvanox {

Text Trim(TextView s) { return Text(TrimView(s)); }

void TrimInPlace(Text& s) {
  const TextView kept = TrimView(s);
  // The offset is taken before any erase, because kept points into s. The tail goes first so that
  // the offset still holds: two blanks, "ab" and a blank give first = 2, a cut at 4, then the
  // removal of 2 units.
  const auto first = static_cast<std::size_t>(kept.data() - s.data());
  s.erase(first + kept.size());
  s.erase(0, first);
}

std::string Utf16LeBytes(TextView s) {
  std::string bytes;
  bytes.reserve(s.size() * 2);
  for (const char16_t u : s) {
    // Shifting and masking fix the byte order whatever the machine's own is: U+0041 gives 41 00.
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return bytes;
}

std::string ToUtf8(TextView s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The second
      // half is then skipped.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::size_t DecodeUtf8(std::string_view s, char16_t* out, std::size_t* firstInvalid) noexcept {
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (firstInvalid != nullptr) *firstInvalid = std::string_view::npos;
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    bool ok = extra >= 0 && s.size() - i > static_cast<std::size_t>(extra);
    char32_t c = extra <= 0 ? b : (b & (0x7F >> (extra + 1)));
    for (int k = 1; ok && k <= extra; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      ok = (t & 0xC0) == 0x80;
      c = (c << 6) | (t & 0x3F);
    }
    if (!ok || c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      if (firstInvalid != nullptr && *firstInvalid == std::string_view::npos) *firstInvalid = i;
      out[n++] = u'\uFFFD';
      ++i;
      continue;
    }
    // Four bytes make two units, fewer bytes one.
    if (c >= 0x10000) {
      out[n++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out[n++] = static_cast<char16_t>(c);
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return n;
}

Text FromUtf8(std::string_view s, std::size_t* firstInvalid) {
  Text out(s.size(), u'\0');
  out.resize(DecodeUtf8(s, out.data(), firstInvalid));
  return out;
}

std::string FormatMessage(std::string_view pattern, TextView argument) {
  std::string out(pattern);
  // A pattern without "%s" comes back unchanged, and a "%s" inside the argument is not replaced in
  // turn.
  if (const auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, ToUtf8(argument));
  return out;
}

}  // namespace pelvanox
