#include "platform/regfile/text.hpp"

#include <bit>
#include <cstdint>
#include <type_traits>

namespace pelvanox::platform::regfile::detail {

namespace {

// The first byte at or after `from` that is not ASCII, or s.size().
std::size_t FindNonAscii(std::string_view s, std::size_t from) {
  std::size_t i = from;
#ifdef __SSE2__
  for (; i + 16 <= s.size(); i += 16) {
    const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return i;
  }
  return s.size();
}

// Where the first byte of `s` that is not valid UTF-8 stands, or npos; only lines that are not
// ASCII are decoded.
std::size_t FirstInvalidUtf8(std::string_view s) {
  for (std::size_t at = FindNonAscii(s, 0); at < s.size(); at = FindNonAscii(s, at)) {
    const std::size_t start = s.find_last_of("\r\n", at) + 1;  // npos + 1 is 0
    const std::size_t end = FindLineEnd(s, at);
    std::size_t bad = 0;
    FromUtf8(s.substr(start, end - start), &bad);
    if (bad != std::string_view::npos) return start + bad;
    at = end;
  }
  return std::string_view::npos;
}

StoreError Corrupt(std::string_view fileName, std::size_t line, std::size_t column, const char* reason) {
  return {kStatusCorrupt, std::string(fileName), line, column, reason};
}

// Line and column (1-based) of s[at], lines ending at LF, CR LF or a lone CR.
template <typename View>
std::pair<std::size_t, std::size_t> Place(View s, std::size_t at) {
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (s[i] == '\n' || (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n'))) {
      ++line;
      start = i + 1;
    }
  }
  return {line, at - start + 1};
}

// Ends the text at its first U+0000 when only padding follows (U+0000, Ctrl-Z, blanks, line
// ends), as editors leave it; Windows' import stops reading at a U+0000 and drops the rest, so
// one that hides text is refused.
template <typename View>
std::optional<StoreError> EndAtNul(View& s, std::size_t nul, std::string_view fileName, bool looksUtf16 = false) {
  if (nul >= s.size()) return std::nullopt;
  for (std::size_t i = nul; i < s.size(); ++i) {
    const auto c = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<typename View::value_type>>(s[i]));
    if (!IsPadding(c)) {
      const auto [line, column] = Place(s, nul);
      return NulBeforeTheEnd(fileName, line, column, looksUtf16 && line == 1);
    }
  }
  s = s.substr(0, nul);
  return std::nullopt;
}

}  // namespace

TextView HeaderOf(TextView firstLine) {
  while (!firstLine.empty() && IsBlank(firstLine.front())) firstLine.remove_prefix(1);
  return firstLine;
}

Header HeaderKind(TextView line) {
  const TextView header = HeaderOf(line);
  return header == kHeader5 ? Header::kVersion5 : header == kHeader4 ? Header::kRegedit4 : Header::kNone;
}

std::optional<StoreError> HeaderFault(Header header, bool utf8Mark, std::string_view fileName) {
  if (header == Header::kNone) return NoHeader(fileName);
  if (header == Header::kRegedit4 && utf8Mark) {
    return Corrupt(fileName, 1, 0, "a REGEDIT4 file is Windows-1252 or UTF-16 text, not UTF-8 with a byte order mark");
  }
  return std::nullopt;
}

StoreError NotUtf8(std::string_view fileName, std::size_t line, std::size_t column) {
  return Corrupt(fileName, line, column, "not valid UTF-8, which its byte order mark says it is");
}

StoreError NoHeader(std::string_view fileName) {
  return Corrupt(fileName, 1, 0, "not a registry file (expected \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\")");
}

StoreError NulBeforeTheEnd(std::string_view fileName, std::size_t line, std::size_t column, bool looksUtf16) {
  return Corrupt(fileName, line, column,
                 looksUtf16 ? "U+0000 before the end of the text: it looks like UTF-16 without a byte order mark, which "
                              "Windows' import does not read"
                            : "U+0000 before the end of the text: Windows' import stops reading there");
}

bool LooksUtf16(std::string_view bytes) {
  return bytes.size() >= 2 && (bytes[0] == '\0') != (bytes[1] == '\0');
}


StoreResult<FileText> ReadText(std::string_view bytes, std::string_view fileName, Text& swapped) {
  StoreResult<FileText> result;
  FileText& t = result.value;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    // An odd last byte is no unit: dropped, as Windows' import drops it.
    t.encoding = Encoding::kUtf16Le;
    t.bom = true;
    TextView units;
    if constexpr (std::endian::native == std::endian::little) {
      // The caller's buffer is aligned for units (the editor sees to it).
      units = TextView(reinterpret_cast<const char16_t*>(bytes.data()) + 1, bytes.size() / 2 - 1);
    } else {
      swapped.resize(bytes.size() / 2 - 1);
      for (std::size_t i = 0; i < swapped.size(); ++i) {
        swapped[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i + 2]) |
                                           (static_cast<unsigned char>(bytes[2 * i + 3]) << 8));
      }
      units = swapped;
    }
    // A byte order mark written more than once, as Windows' import reads it.
    while (!units.empty() && units.front() == u'\uFEFF') units.remove_prefix(1);
    if (auto error = EndAtNul(units, FindEither(units, 0, u'\0', u'\0'), fileName)) return {{}, std::move(error)};
    const Header header = HeaderKind(units.substr(0, FindEither(units, 0, u'\r', u'\n')));
    if (auto fault = HeaderFault(header, false, fileName)) return {{}, std::move(fault)};
    t.header = header;
    t.units = units;
    return result;
  }
  while (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    t.bom = true;
  }
  if (auto error = EndAtNul(bytes, bytes.find('\0'), fileName, LooksUtf16(bytes))) return {{}, std::move(error)};
  const Header header = HeaderKind(FromUtf8(bytes.substr(0, FindLineEnd(bytes, 0))));
  if (auto fault = HeaderFault(header, t.bom, fileName)) return {{}, std::move(fault)};
  t.header = header;
  if (header == Header::kRegedit4) {
    t.encoding = Encoding::kAnsi;
  } else {
    // Text that is valid UTF-8 is read as UTF-8; Windows' import would read any 8-bit file as
    // Windows-1252, which a file that is not valid UTF-8 gets here too.
    const std::size_t bad = FirstInvalidUtf8(bytes);
    if (bad != std::string_view::npos && t.bom) {
      const auto [line, column] = Place(bytes, bad);
      return {{}, NotUtf8(fileName, line, column)};
    }
    t.encoding = bad == std::string_view::npos ? Encoding::kUtf8 : Encoding::kAnsi;
  }
  t.bytes = bytes;
  return result;
}

}  // namespace pelvanox::platform::regfile::detail
