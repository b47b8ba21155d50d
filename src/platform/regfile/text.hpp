// How a registry file's bytes become text: the encoding rules, the header and their messages, and
// one line's 8-bit decoding, for the line sources of decode_lines.hpp, the reader's and the
// editor's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/codepage.hpp"
#include "platform/regfile/regfile.hpp"
#include "platform/regfile/view.hpp"

namespace pelvanox::platform::regfile::detail {

inline constexpr TextView kHeader5 = u"Windows Registry Editor Version 5.00";
inline constexpr TextView kHeader4 = u"REGEDIT4";
enum class Header { kNone, kVersion5, kRegedit4 };

// The first unit at or after `from` that is a or b, or s.size(); eight units at a time where the
// processor allows, as the store lookup scans every line of files of many megabytes.
[[gnu::always_inline]] inline std::size_t FindEither(TextView s, std::size_t from, char16_t a, char16_t b) {
  std::size_t i = from;
#ifdef __SSE2__
  const __m128i va = _mm_set1_epi16(static_cast<short>(a));
  const __m128i vb = _mm_set1_epi16(static_cast<short>(b));
  for (; i + 8 <= s.size(); i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(v, va), _mm_cmpeq_epi16(v, vb)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask))) / 2;
  }
#endif
  for (; i < s.size(); ++i) {
    if (s[i] == a || s[i] == b) return i;
  }
  return s.size();
}

inline bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// A line of Ctrl-Z, the end-of-file mark of old editors, which Windows' import passes over.
inline bool IsCtrlZ(TextView line) { return line.find_first_not_of(u'\x1A') == TextView::npos; }

inline TextView TrimBlanks(TextView s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The first byte at or after `from` that is CR or LF, or s.size().
inline std::size_t FindLineEnd(std::string_view s, std::size_t from) {
  std::size_t i = from;
#ifdef __SSE2__
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') return i;
  }
  return s.size();
}

// One line of an 8-bit file as text, into out: ASCII widened sixteen bytes a step, any other line
// decoded as Windows-1252 (ansi) or as UTF-8, firstInvalid (when given) then learning the first
// byte that is not valid UTF-8 (npos: none). False when memory ran out.
inline bool DecodeLine(std::string_view raw, bool ansi, TextBuffer& out, TextView* line, bool* ascii,
                       std::size_t* firstInvalid) noexcept {
  if (firstInvalid != nullptr) *firstInvalid = std::string_view::npos;
  const std::size_t n = raw.size();
  // Every byte makes at most one unit.
  if (!out.Reserve(n)) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
  char16_t* to = out.data();
  unsigned high = 0;
  std::size_t i = 0;
#ifdef __SSE2__
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    high |= static_cast<unsigned>(_mm_movemask_epi8(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_unpacklo_epi8(v, _mm_setzero_si128()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 8), _mm_unpackhi_epi8(v, _mm_setzero_si128()));
  }
  if (high != 0) high = 0x80;
#endif
  for (; i < n; ++i) {
    high |= b[i];
    to[i] = b[i];
  }
  *ascii = high < 0x80;
  if (*ascii) {
    *line = TextView(to, n);
  } else if (ansi) {
    *line = TextView(to, Cp1252().decode(Cp1252(), raw, to));
  } else {
    *line = TextView(to, DecodeUtf8(raw, to, firstInvalid));
  }
  return true;
}

// The header, after blanks that may lead it as Windows' import allows; none may trail it.
TextView HeaderOf(TextView firstLine);
StoreError NoHeader(std::string_view fileName);
// Which header a line is (HeaderOf), if any.
Header HeaderKind(TextView line);
// The fault of a file whose first line is `header`, or none: a file needs a header, and a
// REGEDIT4 file may be Windows-1252 or UTF-16 but not UTF-8 after a byte order mark (utf8Mark), as
// its hex(2) and hex(7) data would be code page bytes inside UTF-8 text. A REGEDIT4 file of 8 bits
// is Windows-1252 throughout; a 5.00 one is UTF-8 where all of it is valid UTF-8.
std::optional<StoreError> HeaderFault(Header header, bool utf8Mark, std::string_view fileName);
// A byte that is not valid UTF-8 in a file whose byte order mark says that it is.
StoreError NotUtf8(std::string_view fileName, std::size_t line, std::size_t column);
// What may follow the U+0000 that ends a file's text, as editors leave it: U+0000, Ctrl-Z, blanks,
// line ends. Windows' import stops reading at a U+0000, so one that hides more text is refused.
inline bool IsPadding(std::uint32_t c) { return c == 0 || c == 0x1A || c == '\r' || c == '\n' || c == ' ' || c == '\t'; }
// A U+0000 that hides text after it, at line and column (1-based); looksUtf16 when the file is
// 8-bit by its start but its first line is that of UTF-16 text without a byte order mark.
StoreError NulBeforeTheEnd(std::string_view fileName, std::size_t line, std::size_t column, bool looksUtf16);
// Whether an 8-bit file's first two bytes are one UTF-16 unit of text.
bool LooksUtf16(std::string_view bytes);

}  // namespace pelvanox::platform::regfile::detail
