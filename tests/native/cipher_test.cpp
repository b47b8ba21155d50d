#include <gtest/gtest.h>

#include "cipher/kod.hpp"
#include "platform/codepage.hpp"

namespace pelvanox::cipher {
namespace {

using platform::Cp1252;

std::string Ansi(TextView s) { return Cp1252().ToAnsi(s, 1024).value(); }

// Every unit that code page 1252 maps to a byte and back unchanged: the cipher's whole alphabet.
Text RoundTripAlphabet() {
  Text units;
  for (int b = 0; b < 256; ++b) units += Cp1252().FromAnsi(std::string(1, static_cast<char>(b)));
  return units;
}

// Three bytes a unit, so that 255 units overflow the 511-byte conversion.
class ThreeBytePage final : public platform::AnsiCodePage {
 public:
  std::optional<std::string> ToAnsi(TextView units, std::size_t capacity) const override {
    if (units.size() * 3 > capacity) return std::nullopt;
    std::string out;
    for (char16_t u : units) out.append({'\x01', '\x02', static_cast<char>(u)});
    return out;
  }
  Text FromAnsi(std::string_view bytes) const override { return Text(bytes.begin(), bytes.end()); }
  unsigned Id() const override { return 3; }
};

class KodTest : public ::testing::Test {
 protected:
  void TearDown() override { KodSchluessel = 0; }
};

TEST_F(KodTest, EmptyTextStaysEmptyBothWays) {
  EXPECT_EQ(Kod(u"", true), u"");
  EXPECT_EQ(Kod(u"", false), u"");
}

TEST_F(KodTest, EveryByteShiftsByOffsetAndKey) {
  KodSchluessel = 0xC4;
  const Text plain = RoundTripAlphabet();
  const std::string in = Ansi(plain.substr(0, 250));
  const std::string out = Ansi(Kod(plain, true));
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(static_cast<unsigned char>(out[i]),
              (static_cast<unsigned char>(in[i]) + KodVersatz + KodSchluessel) & 0xFF) << "byte " << i;
  }
}

TEST_F(KodTest, DeciphersWhatItEnciphersUnderEveryKeyByte) {
  const Text alphabet = RoundTripAlphabet();
  for (int key = 0; key < 256; ++key) {
    KodSchluessel = static_cast<std::uint8_t>(key);
    for (std::size_t at = 0; at < alphabet.size(); at += 200) {
      const Text plain = alphabet.substr(at, 200);
      ASSERT_EQ(Kod(Kod(plain, true), false), plain) << "key " << key << " from " << at;
    }
  }
}

TEST_F(KodTest, KeepsAtMost250Bytes) {
  const Text plain(300, u'x');
  EXPECT_EQ(Kod(plain, true).size(), 250u);
  EXPECT_EQ(Kod(Kod(plain, true), false), Text(250, u'x'));
}

TEST_F(KodTest, ChangedKeyOffsetsEveryByteAlike) {
  KodSchluessel = 0x10;
  const Text stored = Kod(u"Server=db;Pwd=geheim", true);
  KodSchluessel = 0x13;
  const std::string wrong = Ansi(Kod(stored, false));
  const std::string plain = Ansi(u"Server=db;Pwd=geheim");
  ASSERT_EQ(wrong.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ((static_cast<unsigned char>(plain[i]) - static_cast<unsigned char>(wrong[i])) & 0xFF, 3);
  }
}

TEST_F(KodTest, UnitsOutsideTheCodePageEnterAsBestFitOrDefault) {
  // U+0100 best-fits to "A"; U+4E00 has no byte and becomes "?".
  EXPECT_EQ(Kod(Kod(u"\u0100\u4E00", true), false), u"A?");
}

TEST_F(KodTest, DecipheredByteZeroStaysAsUnitZero) {
  KodSchluessel = 0x21;
  const auto shift = [](char c) { return static_cast<char>((c + KodVersatz + KodSchluessel) & 0xFF); };
  const Text stored = Cp1252().FromAnsi(std::string{shift('a'), shift('\0'), shift('b')});
  EXPECT_EQ(Kod(stored, false), Text(u"a\0b", 3));
}

TEST_F(KodTest, ConversionOver511BytesGivesNothing) {
  const ThreeBytePage wide;
  const platform::ScopedCodePage scope(wide);
  EXPECT_EQ(Kod(Text(255, u'x'), true), u"");
  EXPECT_EQ(Kod(Text(170, u'x'), true).size(), 250u);  // 510 bytes fit, 250 of them are kept
}

}  // namespace
}  // namespace pelvanox::cipher
