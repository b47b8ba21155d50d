/*
 * Checks trimming, conversion between UTF-8 and UTF-16, and message formatting on fixed inputs.
 */
#include <gtest/gtest.h>

#include "platform/text.hpp"

namespace pelvanox {
namespace {

TEST(Trim, RemovesEveryUnitUpToBlankAtBothEndsOnly) {
  EXPECT_EQ(Trim(u" \t\r\n\x01 a b \x1F\x20"), u"a b");
  // The length is given because a pointer alone would end the text at the leading U+0000.
  EXPECT_EQ(Trim(Text(u"\0x\0", 3)), u"x");
  EXPECT_EQ(Trim(u"  \u00A0x\u00A0 "), u"\u00A0x\u00A0");  // no-break space is above U+0020
  EXPECT_EQ(Trim(u" \t "), u"");
  EXPECT_EQ(Trim(u""), u"");
}

TEST(Utf8, RoundTripsAndReplacesWhatIsNotText) {
  const Text text = u"Pwd={ä€}}x};\U0001F600";
  EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
  // A lone surrogate becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(FromUtf8("a\xC3"), u"a\uFFFD");
  EXPECT_EQ(FromUtf8("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
}

TEST(FormatMessage, PutsTheArgumentInPlaceOfPercentS) {
  EXPECT_EQ(FormatMessage("Ungültiger Datentyp für '%s'", u"SQLVerbindung"), "Ungültiger Datentyp für 'SQLVerbindung'");
}

}  // namespace
}  // namespace pelvanox
