#include <gtest/gtest.h>

#include "fake_registry.hpp"

namespace pelvanox::testing {
namespace {

namespace regtype = platform::regtype;
namespace status = platform::status;

constexpr TextView kSection = u"Verzeichnis";
constexpr TextView kName = u"SQLVerbindung";

class SettingsReaderTest : public FakeRegistryTest {
 protected:
  static constexpr TextView kBasis = umain::ProgrammTabelle[1].regBasis;
  Text Read() { return TextOf(ReadSetting(1)); }
};

// What each failure tells an administrator; which values fail is the shared table's.
TEST_F(SettingsReaderTest, FailuresCarryTheLibrarysMessage) {
  SetSetting(1, RawValue(regtype::kDword, std::string("\x01\0\0\0", 4)));
  umain::Reading r = ReadSetting(1);
  EXPECT_EQ(r.result.Code(), status::kInvalidDatatype);
  EXPECT_EQ(r.result.ErrorMessage(), "Ungültiger Datentyp für 'SQLVerbindung'");
  EXPECT_TRUE(r.text.empty());

  SetSetting(1, u"short");
  store->afterSizeQuery = [](platform::RegStore& s) { s.DeleteValue(SettingKey(1), kName); };
  r = ReadSetting(1);
  EXPECT_EQ(r.result.Code(), status::kFileNotFound);
  EXPECT_EQ(r.result.ErrorMessage(), "Fehler beim Holen der Daten für 'SQLVerbindung'");
}

TEST_F(SettingsReaderTest, MissingKeyIsCreatedAndReadsEmpty) {
  EXPECT_EQ(Read(), u"");
  EXPECT_TRUE(store->HasKey(SettingKey(1)));
  EXPECT_TRUE(store->HasKey(u"SOFTWARE\\quendal-software"));
}

TEST_F(SettingsReaderTest, RefusedCreationReadsEmptyWithoutError) {
  store->allowCreate = false;
  EXPECT_EQ(Read(), u"");
  EXPECT_FALSE(store->HasKey(SettingKey(1)));
}

TEST_F(SettingsReaderTest, NamesMatchWithoutRegardToCase) {
  store->SetValue(u"SOFTWARE\\QUENDAL-SOFTWARE\\PELLINO\\einstellungen\\VERZEICHNIS", u"sqlverbindung",
                  StringValue(u"x"));
  EXPECT_EQ(Read(), u"x");
}

// The routines of the library's vocabulary read below the product that selecting left behind.
TEST_F(SettingsReaderTest, ShellsReadBelowTheSelectedProduct) {
  umain::TFM_Haupt().ProgrammChange(1);
  const struct {
    Text stored;
    Text expected;
  } defaults[] = {
      {u" \t ", u"vorgabe"},
      {u"", u"vorgabe"},
      {u"  text  ", u"  text  "},
  };
  for (const auto& c : defaults) {
    SetSetting(1, c.stored);
    EXPECT_EQ(TextOf(umain::LeseEinstellungDef(kSection, kName, u"vorgabe")), c.expected) << ToUtf8(c.stored);
  }
  EXPECT_EQ(TextOf(umain::LeseEinstellungDef(kSection, u"Fehlt", u"vorgabe")), u"vorgabe");
  EXPECT_EQ(TextOf(umain::LeseEinstellung(kSection, kName)), u"  text  ");
  EXPECT_EQ(TextOf(umain::LeseRegistry(u"Einstellungen\\Verzeichnis", kName)), u"  text  ");

  store->SetValue(Text(kBasis) + u"\\Einstellungen\\A\\B", u"Wert", StringValue(u"tief"));
  EXPECT_EQ(TextOf(umain::LeseEinstellung(u"A\\B", u"Wert")), u"tief");
  EXPECT_EQ(TextOf(umain::LeseRegistry(u"Einstellungen\\A\\B", u"Wert")), u"tief");

  SetSetting(2, u"zwei");
  umain::TFM_Haupt().ProgrammChange(2);
  EXPECT_EQ(TextOf(umain::LeseEinstellung(kSection, kName)), u"zwei");
}

}  // namespace
}  // namespace pelvanox::testing
