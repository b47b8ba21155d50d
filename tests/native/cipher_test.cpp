#include <gtest/gtest.h>

#include "cipher/kod.hpp"
#include "platform/codepage.hpp"
#include "umain/umain.hpp"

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
constexpr platform::AnsiCodePage kThreeBytePage{
    [](const platform::AnsiCodePage&, TextView units, char* out, std::size_t capacity) noexcept -> std::size_t {
      if (units.size() * 3 > capacity) return 0;
      for (char16_t u : units) {
        *out++ = '\x01';
        *out++ = '\x02';
        *out++ = static_cast<char>(u);
      }
      return units.size() * 3;
    },
    [](const platform::AnsiCodePage&, std::string_view bytes, char16_t* out) noexcept -> std::size_t {
      for (char b : bytes) *out++ = static_cast<unsigned char>(b);
      return bytes.size();
    },
    3};

constexpr Direction kEnc = Direction::kEncipher;
constexpr Direction kDec = Direction::kDecipher;

Text Shifted(TextView s, Direction direction, std::uint8_t key, const platform::AnsiCodePage& page = Cp1252()) {
  TextBuffer out;
  Shift(s, direction, key, page, out);
  return Text(out.view());
}

class KodTest : public ::testing::Test {};

TEST_F(KodTest, EmptyTextStaysEmptyBothWays) {
  EXPECT_EQ(Shifted(u"", kEnc, 0x42), u"");
  EXPECT_EQ(Shifted(u"", kDec, 0x42), u"");
}

// Shift and key byte together move every byte by 0x45, whatever shift the build chose: ';' wraps
// to the euro sign, "ä" past 255 to ')'.
TEST_F(KodTest, KnownAnswer) {
  const auto key = static_cast<std::uint8_t>((0x45 - KodVersatz) & 0xFF);
  const Text plain = u"Server=db;\u00e4\u20ac";
  const Text stored = u"\u02dc\u00aa\u00b7\u00bb\u00aa\u00b7\u201a\u00a9\u00a7\u20ac)\u00c5";
  EXPECT_EQ(Shifted(plain, kEnc, key), stored);
  EXPECT_EQ(Shifted(stored, kDec, key), plain);
}

TEST_F(KodTest, DeciphersWhatItEnciphersUnderEveryKeyByte) {
  const Text alphabet = RoundTripAlphabet();
  for (int key = 0; key < 256; ++key) {
    const auto k = static_cast<std::uint8_t>(key);
    for (std::size_t at = 0; at < alphabet.size(); at += 200) {
      const Text plain = alphabet.substr(at, 200);
      ASSERT_EQ(Shifted(Shifted(plain, kEnc, k), kDec, k), plain) << "key " << key << " from " << at;
    }
  }
}

// Only the first 255 units are converted, so a text longer than the 511-byte conversion keeps its
// first 250 bytes as a shorter one does.
TEST_F(KodTest, KeepsAtMost250Bytes) {
  for (const std::size_t units : {251u, 300u, 511u, 512u, 4000u}) {
    const Text plain(units, u'x');
    EXPECT_EQ(Shifted(plain, kEnc, 7).size(), 250u) << units;
    EXPECT_EQ(Shifted(Shifted(plain, kEnc, 7), kDec, 7), Text(250, u'x')) << units;
  }
}

TEST_F(KodTest, ChangedKeyOffsetsEveryByteAlike) {
  const Text stored = Shifted(u"Server=db;Pwd=geheim", kEnc, 0x10);
  const std::string wrong = Ansi(Shifted(stored, kDec, 0x13));
  const std::string plain = Ansi(u"Server=db;Pwd=geheim");
  ASSERT_EQ(wrong.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ((static_cast<unsigned char>(plain[i]) - static_cast<unsigned char>(wrong[i])) & 0xFF, 3);
  }
}

TEST_F(KodTest, UnitsOutsideTheCodePageEnterAsBestFitOrDefault) {
  // U+0100 best-fits to "A"; U+4E00 has no byte and becomes "?".
  EXPECT_EQ(Shifted(Shifted(u"\u0100\u4E00", kEnc, 9), kDec, 9), u"A?");
}

TEST_F(KodTest, DecipheredByteZeroStaysAsUnitZero) {
  const std::uint8_t key = 0x21;
  const auto shift = [&](char c) { return static_cast<char>((c + KodVersatz + key) & 0xFF); };
  const Text stored = Cp1252().FromAnsi(std::string{shift('a'), shift('\0'), shift('b')});
  EXPECT_EQ(Shifted(stored, kDec, key), Text(u"a\0b", 3));
}

TEST_F(KodTest, ConversionOver511BytesGivesNothing) {
  EXPECT_EQ(Shifted(Text(255, u'x'), kEnc, 1, kThreeBytePage), u"");
  EXPECT_EQ(Shifted(Text(170, u'x'), kEnc, 1, kThreeBytePage).size(), 250u);  // 510 bytes fit, 250 are kept
}

}  // namespace
}  // namespace pelvanox::cipher
