// The stored form the tools write must come back from the library exactly, or be refused.
#include "admin/stored_form.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "cipher/kod.hpp"
#include "fake_registry.hpp"
#include "pelvanox.h"
#include "platform/codepage.hpp"

namespace pelvanox::testing {
namespace {

using admin::RefusalKind;

// Looks up the product's key byte in the same table the library exports index by row, so a row
// number picks the key here and the setting there. The row is not range checked.
std::uint8_t KeyOf(std::size_t row) { return umain::ProgrammTabelle[row].kodSchluessel; }

// The unit whose byte the shift of `row` turns into 0.
char16_t ZeroUnit(std::size_t row) {
  // The shift adds KodVersatz and the key byte modulo 256, so this is the byte that completes the
  // sum to a multiple of 256. If the two added up to 300, 256 - 300 is -44, masked to 212, and 212
  // + 300 = 512, which is 0 in a byte. Without the mask a sum above 256 would go negative.
  const auto byte = static_cast<char>((256 - cipher::KodVersatz - KeyOf(row)) & 0xFF);
  // The byte has to go through the code page, because a byte from 0x80 to 0x9F is not its own
  // unit: 0x80 is U+20AC in Windows-1252.
  return platform::Cp1252().FromAnsi(std::string(1, byte))[0];
}

Text Repeat(char16_t unit, std::size_t n) { return Text(n, unit); }

// Enciphers without the checks of EncipheredForm and without the marker. The tests put
// umain::kMarker in front themselves to build stored values that the tools would refuse to write.
Text KodOf(std::size_t row, TextView plain) { return admin::KodText(plain, cipher::Direction::kEncipher, KeyOf(row)); }

// A letter that no product's shift turns into 0.
char16_t SafeLetter() {
  // Needs no upper bound: each row rules out just one unit, so the search ends after at most one
  // more candidate than there are rows.
  for (char16_t c = u'a';; ++c) {
    bool safe = true;
    for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) safe = safe && c != ZeroUnit(row);
    if (safe) return c;
  }
}

// Puts a stored value into the fake registry and fetches it through the exported function, so that
// expectations rest on what the library returns and not on the admin code's own idea of it.
class StoredFormTest : public FakeRegistryTest {
 protected:
  // What a host gets through the export once `stored` is the product's setting.
  Text ThroughTheLibrary(std::size_t row, TextView stored) {
    SetSetting(row, stored);
    // The first call, with no buffer, only asks for the length; the second must report the same
    // length while filling the buffer.
    const std::int32_t n = HoleVerbindung(static_cast<std::int32_t>(row), nullptr, 0);
    EXPECT_GE(n, 0);
    // One zeroed unit more than the capacity passed on keeps the text terminated whatever the call
    // writes at the end. A negative result is recorded as a failure and still gets a buffer of one
    // unit.
    std::vector<char16_t> buffer(static_cast<std::size_t>(n < 0 ? 0 : n) + 1);
    EXPECT_EQ(HoleVerbindung(static_cast<std::int32_t>(row), buffer.data(), n), n);
    return Text(buffer.data());
  }
};

// The position is a zero-based index into the text, whereas the messages count characters from 1.
// Refusals of the text as a whole, such as empty or too long, have position 0.
struct RefusalCase {
  const char* what;
  Text text;
  RefusalKind kind;
  std::size_t position;
};

// Users must pass the length 11 (5 units, the U+0000, 5 more): built from the bare pointer, the
// text would end at "Uid=u" and the case would test nothing.
const char16_t kNulInside[] = u"Uid=u\0Pwd=p";

TEST_F(StoredFormTest, RefusesWhatWouldNotComeBackEnciphered) {
  const char16_t s = SafeLetter();
  // The overlong texts repeat a letter that no key shifts to 0, so length is the only reason left
  // to refuse them. 251 is the first length over the limit; 250 is accepted in a later test. Where
  // several characters are at fault, the first is reported: U+0141 at 4, not U+017A at 7.
  const RefusalCase cases[] = {
      {"empty", u"", RefusalKind::kEmpty, 0},
      {"U+0000 inside", Text(kNulInside, 11), RefusalKind::kNulUnit, 5},
      {"leading blank", u" Server=db", RefusalKind::kBlankAtEdge, 0},
      {"leading tab", u"\tServer=db", RefusalKind::kBlankAtEdge, 0},
      {"trailing newline", u"Server=db\n", RefusalKind::kBlankAtEdge, 9},
      {"trailing control character", u"Server=db\u0001", RefusalKind::kBlankAtEdge, 9},
      {"outside the code page", u"Pwd=\u0141\u00F3d\u017A", RefusalKind::kUnmapped, 4},
      {"best fit only", u"Uid=\u0100", RefusalKind::kUnmapped, 4},
      {"surrogate pair", u"Pwd=\U0001F600", RefusalKind::kUnmapped, 4},
      {"unit without any byte", u"Pwd=\u4E2D", RefusalKind::kUnmapped, 4},
      {"251 bytes", Repeat(s, 251), RefusalKind::kTooLong, 0},
      {"300 bytes", Repeat(s, 300), RefusalKind::kTooLong, 0},
      {"a stored form already", u"#:>lcp_l7R5Jq^7[", RefusalKind::kMarker, 0},
  };
  for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) {
    for (const auto& c : cases) {
      const auto form = admin::EncipheredForm(c.text, KeyOf(row));
      ASSERT_FALSE(form.ok()) << c.what << ", row " << row;
      EXPECT_EQ(form.refusal->kind, c.kind) << c.what;
      EXPECT_EQ(form.refusal->position, c.position) << c.what;
      // A refused form carries no value, so a caller that forgets to test ok() has no half-made
      // setting to write.
      EXPECT_EQ(form.value, u"") << c.what;
      EXPECT_EQ(form.refusal->message.find('\n'), std::string::npos) << c.what;
    }
  }
}

// A character beyond U+FFFF is one character, named by its code point, not by half its pair.
TEST_F(StoredFormTest, RefusalsCountAndNameCharactersByCodePoint) {
  // In the second text the newline is the seventh unit but the sixth character, since the pair
  // counts once. That text also holds a character the code page lacks, so the case fixes the order
  // too: the edges are judged before the mapping.
  const struct {
    Text text;
    const char* phrase;
  } cases[] = {
      {u"Pwd=\U0001F600", "character 5 (U+1F600) has no byte of its own"},
      {u"P\U0001F600d=x\n", "character 6 (U+000A) is a blank or control character at the end"},
  };
  for (const auto& c : cases) {
    const auto form = admin::EncipheredForm(c.text, KeyOf(1));
    ASSERT_FALSE(form.ok()) << c.phrase;
    EXPECT_NE(form.refusal->message.find(c.phrase), std::string::npos) << form.refusal->message;
  }
}

// A "#:" form given as it is: kept unchanged when it deciphers to a clean text.
TEST_F(StoredFormTest, StoredAsGivenOnlyWhenItDeciphersToACleanText) {
  const Text plain = u"Driver=X;Pwd={a;}}b}";
  const Text good = admin::EncipheredForm(plain, KeyOf(2)).value;
  const admin::GivenForm taken = admin::StoredAsGiven(good, KeyOf(2));
  ASSERT_TRUE(taken.form.ok()) << taken.form.refusal->message;
  EXPECT_EQ(taken.form.value, good);
  EXPECT_EQ(taken.plain, plain);
  EXPECT_EQ(ThroughTheLibrary(2, taken.form.value), plain);

  // Deciphering this once gives a text that starts with the marker again, which is how a doubly
  // enciphered value is recognised.
  const Text twice = Text(umain::kMarker) + KodOf(2, good);
  const struct {
    const char* what;
    Text stored;
    RefusalKind kind;
  } refused[] = {
      {"no marker", plain, RefusalKind::kNoMarker},
      {"marker alone", u"#:", RefusalKind::kEmpty},
      {"U+0000 inside", good + u'\0' + u"x", RefusalKind::kNulUnit},
      {"enciphered twice", twice, RefusalKind::kMarker},
      {"a control character deciphered", Text(umain::kMarker) + KodOf(2, u"Server=db\u0001x"), RefusalKind::kNotClean},
  };
  // The control character case sits inside the text, where EncipheredForm would let it pass; a
  // form given ready-made is held to the stricter rule. The deciphered text is withheld on
  // refusal, even where deciphering worked.
  for (const auto& c : refused) {
    const admin::GivenForm r = admin::StoredAsGiven(c.stored, KeyOf(2));
    ASSERT_FALSE(r.form.ok()) << c.what;
    EXPECT_EQ(r.form.refusal->kind, c.kind) << c.what << ": " << r.form.refusal->message;
    EXPECT_EQ(r.plain, u"") << c.what;
  }
}

TEST_F(StoredFormTest, RefusesTheUnitEachProductShiftsToZero) {
  for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) {
    // The unit stands at index 4, behind "Pwd=". With the key byte one higher the same unit shifts
    // to 1 instead of 0, so the refusal depends on the key and not on the character.
    const Text text = Text(u"Pwd=") + ZeroUnit(row) + u"x";
    const auto form = admin::EncipheredForm(text, KeyOf(row));
    ASSERT_FALSE(form.ok()) << row;
    EXPECT_EQ(form.refusal->kind, RefusalKind::kShiftsToZero) << row;
    EXPECT_EQ(form.refusal->position, 4u) << row;
    // The same text is safe for a product whose key byte differs.
    EXPECT_TRUE(admin::EncipheredForm(text, static_cast<std::uint8_t>(KeyOf(row) + 1)).ok()) << row;
    // Had the tool written it anyway, the reader would cut the value at that unit.
    Text unchecked(umain::kMarker);
    unchecked += KodOf(row, text);
    EXPECT_EQ(ThroughTheLibrary(row, unchecked), u"Pwd=") << row;
  }
}

TEST_F(StoredFormTest, RefusesPlainTextTheLibraryWouldChange) {
  const RefusalCase cases[] = {
      {"empty", u"", RefusalKind::kEmpty, 0},
      {"marker", u"#:Server=db", RefusalKind::kMarker, 0},
      {"trailing blank", u"Server=db ", RefusalKind::kBlankAtEdge, 9},
      {"U+0000 inside", Text(kNulInside, 11), RefusalKind::kNulUnit, 5},
  };
  // PlainForm takes no key, because a value without the marker is handed out as stored; its
  // refusals are therefore the same for each product.
  for (const auto& c : cases) {
    const auto form = admin::PlainForm(c.text);
    ASSERT_FALSE(form.ok()) << c.what;
    EXPECT_EQ(form.refusal->kind, c.kind) << c.what;
    EXPECT_EQ(form.refusal->position, c.position) << c.what;
  }
  // Plain settings have neither the cipher's length limit nor its alphabet.
  for (const Text& text : {Repeat(u'o', 2000), Text(u"Pwd=\u4E2D\U0001F600;x"), Text(u" #:")}) {
    if (text.front() == u' ') continue;
    const auto form = admin::PlainForm(text);
    ASSERT_TRUE(form.ok()) << form.refusal->message;
    EXPECT_EQ(ThroughTheLibrary(1, form.value), text);
  }
}

TEST_F(StoredFormTest, WhatItAcceptsTheLibraryReadsBackExactly) {
  for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) {
    // Every byte of the code page but 0 and the product's zero byte, in pieces of at most 250.
    Text alphabet;
    // Leaves at most 255 units, 254 where the zero byte is among them; the slices then start at 0,
    // 120 and 240.
    for (int b = 1; b < 256; ++b) {
      const char16_t unit = platform::Cp1252().FromAnsi(std::string(1, static_cast<char>(b)))[0];
      if (unit != ZeroUnit(row)) alphabet += unit;
    }
    for (std::size_t at = 0; at < alphabet.size(); at += 120) {
      // The brackets keep blanks and control characters off the edges, where they would be
      // refused. This relies on no product's key shifting a bracket to 0; a new row that does so
      // fails here.
      Text plain(u"[");
      plain += alphabet.substr(at, 120);
      plain += u']';
      const auto form = admin::EncipheredForm(plain, KeyOf(row));
      ASSERT_TRUE(form.ok()) << form.refusal->message;
      EXPECT_TRUE(form.value.starts_with(u"#:"));
      // The tool's own deciphering and the library's are compared with the same plain text, so the
      // two cannot drift apart unnoticed.
      EXPECT_EQ(admin::ReadBack(form.value, KeyOf(row)), plain) << row << " from " << at;
      EXPECT_EQ(ThroughTheLibrary(row, form.value), plain) << row << " from " << at;
    }
    const auto longest = admin::EncipheredForm(Repeat(SafeLetter(), 250), KeyOf(row));
    ASSERT_TRUE(longest.ok());
    EXPECT_EQ(ThroughTheLibrary(row, longest.value), Repeat(SafeLetter(), 250));
  }
}

// Accepting and refusing agree with the library for every unit of the first planes.
TEST_F(StoredFormTest, AcceptsExactlyWhatTheLibraryGivesBack) {
  for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) {
    // Takes each unit below 0x2200 and then samples: a step of 0x101 changes the high and the low
    // byte together, 0x2200, 0x2301, 0x2402. The counter is wider than char16_t because a 16-bit
    // one could never reach 0x10000 to end the loop.
    for (char32_t u = 1; u < 0x10000; u += (u < 0x2200 ? 1 : 0x101)) {
      const Text plain = Text(u"a") + static_cast<char16_t>(u) + u"a";
      const auto form = admin::EncipheredForm(plain, KeyOf(row));
      Text stored(umain::kMarker);
      stored += KodOf(row, plain);
      // The stored value is built without the checks, so the library alone decides what should be
      // accepted. A U+0000 in it counts as lost straight away, and the library is not asked.
      const bool comesBack = stored.find(u'\0') == Text::npos && ThroughTheLibrary(row, stored) == plain;
      ASSERT_EQ(form.ok(), comesBack) << "row " << row << " U+" << std::hex << static_cast<unsigned>(u);
    }
  }
}

// Bytes 0x80 and above read back as "?": every unit maps back alone, but not once shifted.
constexpr platform::AnsiCodePage kSevenBitPage{
    [](const platform::AnsiCodePage&, TextView units, char* out, std::size_t capacity) noexcept -> std::size_t {
      if (units.size() > capacity) return 0;
      for (char16_t u : units) *out++ = u < 0x80 ? static_cast<char>(u) : '?';
      return units.size();
    },
    [](const platform::AnsiCodePage&, std::string_view bytes, char16_t* out) noexcept -> std::size_t {
      // The cast matters where char is signed: byte 0x80 would be negative there, pass the
      // comparison and not become "?".
      for (char b : bytes) *out++ = static_cast<unsigned char>(b) < 0x80 ? static_cast<char16_t>(b) : u'?';
      return bytes.size();
    },
    20127};

TEST_F(StoredFormTest, RefusesWhatTheCodePageCannotCarryOnceShifted) {
  // The shift takes U+0001 past 0x7F under every default key byte.
  const auto form = admin::EncipheredForm(Text(u"Server=") + char16_t{0x01} + u"db", KeyOf(1), kSevenBitPage);
  // U+0001 maps to a byte and back on this page, so it is not unmapped; only its shifted byte is
  // lost. Hence the separate kind, whose message must give the page's number.
  ASSERT_FALSE(form.ok());
  EXPECT_EQ(form.refusal->kind, RefusalKind::kReadsBackOtherwise);
  EXPECT_NE(form.refusal->message.find("20127"), std::string::npos);
}

TEST_F(StoredFormTest, LeavesTheProcessTextsAlone) {
  SetSetting(0, u"stored");
  // Makes row 0 the current product. The calls below use the keys of rows 2 and 3, so a key
  // leaking into the process-wide texts would show wherever it differs from row 0's. The texts
  // outlive this temporary object.
  umain::TFM_Haupt().ProgrammChange(0);
  ASSERT_TRUE(admin::EncipheredForm(u"Server=db", KeyOf(2)).ok());
  admin::ReadBack(u"#:abc", KeyOf(3));
  const umain::ProcessTexts texts = umain::ReadProcessTexts();
  EXPECT_EQ(texts.kodSchluessel, KeyOf(0));
  EXPECT_EQ(texts.regBasis, umain::ProgrammTabelle[0].regBasis);
  EXPECT_EQ(Text(texts.aktVerbindung.view()), u"stored");
}

}  // namespace
}  // namespace pelvanox::testing
