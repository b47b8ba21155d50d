// What reaches a terminal: a value quoted with escapes, whole lines escaped in place.
#include "terminal.hpp"

#include <gtest/gtest.h>

namespace pelvanox::ctl {
namespace {

// One input and its two expected results. value gains surrounding quotes, and escapes for
// backslashes and quotes, as soon as one character needs an escape; lines gains no quotes, leaves
// backslashes alone and keeps a line feed as it is.
struct Case {
  const char* what;
  std::string in;     // UTF-8, or not
  std::string value;  // ForTerminal
  std::string lines;  // TerminalLines
};

// Some literals are split because a \x escape takes every hex digit that follows it: "\x9B2J"
// would read 9B2 as one number, and "\xAEfed" would swallow the whole word.
const Case kCases[] = {
    {"plain text unchanged", "Server=db;Uid=M\xC3\xBCller \xE2\x82\xAC", "Server=db;Uid=M\xC3\xBCller \xE2\x82\xAC",
     "Server=db;Uid=M\xC3\xBCller \xE2\x82\xAC"},
    {"backslash and quote kept when nothing else needs escaping", "a\\b\"c", "a\\b\"c", "a\\b\"c"},
    {"escape sequence", "a\x1B]0;x\x07z", "\"a\\x1B]0;x\\x07z\"", "a\\x1B]0;x\\x07z"},
    {"line breaks", "a\nb\r\tc", "\"a\\nb\\r\\tc\"", "a\nb\\r\\tc"},
    {"DEL and C1", "a\x7F\xC2\x9B" "2J", "\"a\\x7F\\u009B2J\"", "a\\x7F\\u009B2J"},
    {"quoted once escaped", "\x1B\\\"", "\"\\x1B\\\\\\\"\"", "\\x1B\\\""},
    {"bidi override and isolates", "abc\xE2\x80\xAE" "fed\xE2\x81\xA6x\xE2\x81\xA9",
     "\"abc\\u202Efed\\u2066x\\u2069\"", "abc\\u202Efed\\u2066x\\u2069"},
    {"bidi embeddings and marks", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\x8F\xD8\x9C",
     "\"\\u202A\\u202B\\u202C\\u202D\\u200F\\u061C\"", "\\u202A\\u202B\\u202C\\u202D\\u200F\\u061C"},
    {"invisible characters", "a\xE2\x80\x8B\xEF\xBB\xBF\xE2\x80\xA8\xF3\xA0\x80\x81", "\"a\\u200B\\uFEFF\\u2028\\U000E0001\"",
     "a\\u200B\\uFEFF\\u2028\\U000E0001"},
    // A byte that is not UTF-8 is not U+0080-U+00FF: \xNN, never \u00NN.
    {"bytes that are not UTF-8", "a\xFF\xC3(\xED\xA0\x80\xC0\xAF", "\"a\\xFF\\xC3(\\xED\\xA0\\x80\\xC0\\xAF\"",
     "a\\xFF\\xC3(\\xED\\xA0\\x80\\xC0\\xAF"},
    {"a cut sequence at the end", "a\xE2\x82", "\"a\\xE2\\x82\"", "a\\xE2\\x82"},
};

TEST(Terminal, EscapesWhatCouldDriveOrHideAndNothingElse) {
  for (const Case& c : kCases) {
    EXPECT_EQ(ForTerminal(std::string_view(c.in)), c.value) << c.what;
    EXPECT_EQ(TerminalLines(c.in), c.lines) << c.what;
  }
}

TEST(Terminal, Utf16ValuesShowTheSameAndALoneSurrogateAsItsUnit) {
  // U+202E alone forces the quotes; the letter and the emoji, a surrogate pair in UTF-16, come out
  // as plain UTF-8.
  EXPECT_EQ(ForTerminal(TextView(u"Pwd=\u202E\u00E4\U0001F600")), "\"Pwd=\\u202E\xC3\xA4\xF0\x9F\x98\x80\"");
  EXPECT_EQ(ForTerminal(TextView(u"plain \u00E4")), "plain \xC3\xA4");
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC01, 0};
  EXPECT_EQ(ForTerminal(TextView(lone)), "\"a\\uD800b\\uDC01\"");
}

}  // namespace
}  // namespace pelvanox::ctl
