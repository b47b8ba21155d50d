// The library's text type (UTF-16, as the Windows API speaks it) and the few helpers on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelvanox {

using Text = std::u16string;
using TextView = std::u16string_view;

// Removes leading and trailing units <= U+0020 (blanks and control characters, U+0000 too).
Text Trim(TextView s);
// The same, as a view into s or in place, for callers that need no new text.
TextView TrimView(TextView s);
void TrimInPlace(Text& s);

// For messages and tools: UTF-16 to UTF-8 and back; unpaired surrogates become U+FFFD.
std::string ToUtf8(TextView s);
// firstInvalid, when given, receives the byte offset of the first sequence that became U+FFFD
// (npos when there was none).
Text FromUtf8(std::string_view s, std::size_t* firstInvalid = nullptr);

// Replaces the first "%s" of a message pattern, as the system's message table uses them.
std::string FormatMessage(std::string_view pattern, TextView argument);

// Lengths cross the C boundary as 32-bit signed integers; a larger one is an error, not a wrap.
std::int32_t CheckedLength(std::size_t units);

}  // namespace pelvanox
