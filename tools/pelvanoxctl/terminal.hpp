// What pelvanoxctl writes to a terminal or console, on either stream, passes here: a stored value,
// a driver's message or a path can hold characters that drive the terminal (retitle it, clear it,
// forge a line) or hide and reorder what it shows. A pipe gets the exact bytes.
#pragma once

#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace pelvanox::ctl {

// True for what a terminal must not get raw: C0 and C1 controls, DEL, the bidirectional controls
// (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), invisible format characters (U+200B-U+200D,
// U+2028, U+2029, U+2060-U+2064, U+FEFF, U+FFF9-U+FFFB, the tags U+E0000-U+E007F) and surrogates.
bool HiddenFromTerminal(char32_t c);

// A value as a terminal may show it: unchanged unless it holds such a character, then in double
// quotes with C escapes (\n, \x1B, \u009B, \u202E, \\, \"), as git quotes an unusual file name.
// Bytes that are not UTF-8 (or units that are not UTF-16) show as \xNN (\uD800).
std::string ForTerminal(TextView text);
std::string ForTerminal(std::string_view utf8);

// Whole lines of output as a terminal may show them: the same escapes, without quotes, line feeds
// kept. Applied to everything the process writes to a terminal.
std::string TerminalLines(std::string_view utf8);

}  // namespace pelvanox::ctl
