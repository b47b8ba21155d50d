#include <gtest/gtest.h>

#include <climits>

#include "cipher/kod.hpp"
#include "fake_registry.hpp"

namespace pelvanox::testing {
namespace {

using umain::AktVerbindung;
using umain::RegBasis;
using umain::TFM_Haupt;

// The stored form of a product's setting, enciphered with that product's key byte.
Text Enciphered(std::size_t row, TextView plain) {
  cipher::KodSchluessel = umain::ProgrammTabelle[row].kodSchluessel;
  Text stored = u"#:" + cipher::Kod(plain, true);
  cipher::KodSchluessel = 0;
  return stored;
}

class LoaderTest : public FakeRegistryTest {
 protected:
  Text Load(std::int32_t programm) {
    TFM_Haupt().ProgrammChange(programm);
    return AktVerbindung;
  }
};

TEST_F(LoaderTest, ProductNumberSelectsItsRow) {
  for (std::size_t row = 0; row < 4; ++row) SetSetting(row, u"product " + Text(1, static_cast<char16_t>(u'0' + row)));
  const struct {
    std::int32_t programm;
    std::size_t row;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {1000, 3}, {-1, 3}, {INT_MIN, 3}, {INT_MAX, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(Load(c.programm), u"product " + Text(1, static_cast<char16_t>(u'0' + c.row))) << c.programm;
    EXPECT_EQ(RegBasis, umain::ProgrammTabelle[c.row].regBasis);
    EXPECT_EQ(cipher::KodSchluessel, umain::ProgrammTabelle[c.row].kodSchluessel);
  }
}

TEST_F(LoaderTest, RowsHaveTheirKeyPaths) {
  EXPECT_EQ(umain::ProgrammTabelle[0].regBasis, u"Software\\Quendal-Software\\Vantora");
  EXPECT_EQ(umain::ProgrammTabelle[1].regBasis, u"Software\\Quendal-Software\\Pellino");
  EXPECT_EQ(umain::ProgrammTabelle[2].regBasis, u"Software\\Quendal-Software\\Ordexa");
  EXPECT_EQ(umain::ProgrammTabelle[3].regBasis, u"Software\\Quendal-Software\\Merkova");
}

TEST_F(LoaderTest, StoredTextBecomesTheConnectionString) {
  const struct {
    const char* what;
    Text stored;
    Text expected;
  } cases[] = {
      {"plain", u"Server=db;Uid=u", u"Server=db;Uid=u"},
      {"padded plain", u"  \tServer=db \r\n", u"Server=db"},
      {"only blanks", u"   ", u""},
      {"enciphered", Enciphered(2, u"Server=db;Pwd={p;ä}}x}"), u"Server=db;Pwd={p;ä}}x}"},
      {"trimmed after deciphering", Enciphered(2, u" \tServer=db  "), u"Server=db"},
      {"marker alone", u"#:", u""},
      {"blank before the marker keeps it plain", u" " + Enciphered(2, u"x"), Enciphered(2, u"x")},
      {"marker only in front counts", u"a#:b", u"a#:b"},
  };
  for (const auto& c : cases) {
    SetSetting(2, c.stored);
    EXPECT_EQ(Load(2), c.expected) << c.what;
  }
}

TEST_F(LoaderTest, AnotherProductsKeyGivesAnotherTextOfTheSameLength) {
  SetSetting(2, Enciphered(1, u"Server=db"));
  const Text wrong = Load(2);
  EXPECT_NE(wrong, u"Server=db");
  EXPECT_LE(wrong.size(), 9u);  // as long, less what the trim takes
}

TEST_F(LoaderTest, OnlyThe255UnitsAfterTheMarkerAreDeciphered) {
  // 300 enciphered units: the cipher sees 255 of them and keeps 250.
  cipher::KodSchluessel = umain::ProgrammTabelle[0].kodSchluessel;
  const Text stored = u"#:" + cipher::Kod(Text(200, u'a'), true) + cipher::Kod(Text(100, u'b'), true);
  SetSetting(0, stored);
  EXPECT_EQ(Load(0), Text(200, u'a') + Text(50, u'b'));
}

TEST_F(LoaderTest, GivenTextStandsInForTheStoredSetting) {
  SetSetting(1, u"stored");
  RegBasis = umain::ProgrammTabelle[1].regBasis;
  EXPECT_EQ(TFM_Haupt().LadenSQL_Connect(u" given "), u"given");
  EXPECT_EQ(TFM_Haupt().LadenSQL_Connect(u""), u"stored");
}

TEST_F(LoaderTest, FailedReadLeavesTheNewRowSelectedAndTheOldStringInPlace) {
  SetSetting(0, u"first");
  SetSetting(3, RawValue(platform::regtype::kDword, std::string(4, '\0')));
  ASSERT_EQ(Load(0), u"first");
  EXPECT_THROW(TFM_Haupt().ProgrammChange(3), platform::ERegistryException);
  EXPECT_EQ(RegBasis, umain::ProgrammTabelle[3].regBasis);
  EXPECT_EQ(cipher::KodSchluessel, umain::ProgrammTabelle[3].kodSchluessel);
  EXPECT_EQ(AktVerbindung, u"first");
}

}  // namespace
}  // namespace pelvanox::testing
