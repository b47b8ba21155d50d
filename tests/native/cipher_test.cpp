#include <gtest/gtest.h>

#include "admin/stored_form.hpp"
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

Text KodMit(TextView s, bool art, std::uint8_t key, const platform::AnsiCodePage& page = Cp1252()) {
  return admin::KodText(s, art, key, page);
}

class KodTest : public ::testing::Test {};

TEST_F(KodTest, EmptyTextStaysEmptyBothWays) {
  EXPECT_EQ(KodMit(u"", true, 0x42), u"");
  EXPECT_EQ(KodMit(u"", false, 0x42), u"");
}

TEST_F(KodTest, EveryByteShiftsByOffsetAndKey) {
  const std::uint8_t key = 0xC4;
  const Text plain = RoundTripAlphabet();
  const std::string in = Ansi(plain.substr(0, 250));
  const std::string out = Ansi(KodMit(plain, true, key));
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(static_cast<unsigned char>(out[i]), (static_cast<unsigned char>(in[i]) + KodVersatz + key) & 0xFF)
        << "byte " << i;
  }
}

TEST_F(KodTest, DeciphersWhatItEnciphersUnderEveryKeyByte) {
  const Text alphabet = RoundTripAlphabet();
  for (int key = 0; key < 256; ++key) {
    const auto k = static_cast<std::uint8_t>(key);
    for (std::size_t at = 0; at < alphabet.size(); at += 200) {
      const Text plain = alphabet.substr(at, 200);
      ASSERT_EQ(KodMit(KodMit(plain, true, k), false, k), plain) << "key " << key << " from " << at;
    }
  }
}

TEST_F(KodTest, KeepsAtMost250Bytes) {
  const Text plain(300, u'x');
  EXPECT_EQ(KodMit(plain, true, 7).size(), 250u);
  EXPECT_EQ(KodMit(KodMit(plain, true, 7), false, 7), Text(250, u'x'));
}

TEST_F(KodTest, ChangedKeyOffsetsEveryByteAlike) {
  const Text stored = KodMit(u"Server=db;Pwd=geheim", true, 0x10);
  const std::string wrong = Ansi(KodMit(stored, false, 0x13));
  const std::string plain = Ansi(u"Server=db;Pwd=geheim");
  ASSERT_EQ(wrong.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ((static_cast<unsigned char>(plain[i]) - static_cast<unsigned char>(wrong[i])) & 0xFF, 3);
  }
}

TEST_F(KodTest, UnitsOutsideTheCodePageEnterAsBestFitOrDefault) {
  // U+0100 best-fits to "A"; U+4E00 has no byte and becomes "?".
  EXPECT_EQ(KodMit(KodMit(u"\u0100\u4E00", true, 9), false, 9), u"A?");
}

TEST_F(KodTest, DecipheredByteZeroStaysAsUnitZero) {
  const std::uint8_t key = 0x21;
  const auto shift = [&](char c) { return static_cast<char>((c + KodVersatz + key) & 0xFF); };
  const Text stored = Cp1252().FromAnsi(std::string{shift('a'), shift('\0'), shift('b')});
  EXPECT_EQ(KodMit(stored, false, key), Text(u"a\0b", 3));
}

TEST_F(KodTest, ConversionOver511BytesGivesNothing) {
  EXPECT_EQ(KodMit(Text(255, u'x'), true, 1, kThreeBytePage), u"");
  EXPECT_EQ(KodMit(Text(170, u'x'), true, 1, kThreeBytePage).size(), 250u);  // 510 bytes fit, 250 are kept
}

// The library's own form reads the key byte that selecting a product left behind.
TEST_F(KodTest, WithoutAKeyByteItUsesTheSelectedProducts) {
  umain::TFM_Haupt().ProgrammChange(2);
  const std::uint8_t key = umain::ProgrammTabelle[2].kodSchluessel;
  EXPECT_EQ(KodSchluessel, key);
  EXPECT_EQ(Text(Kod(u"Server=db", true).view()), KodMit(u"Server=db", true, key, platform::ProcessCodePage()));
}

}  // namespace
}  // namespace pelvanox::cipher
