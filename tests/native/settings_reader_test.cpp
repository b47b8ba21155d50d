/*
 * Checks, against a fake registry store, what a read of setting 1 gives for a value of the wrong
 * type, one deleted during the read, a key that cannot be created and names in another case.
 */
#include <gtest/gtest.h>

#include "fake_registry.hpp"

namespace pelvanox::testing {
namespace {

namespace regtype = platform::regtype;
namespace status = platform::status;

constexpr TextView kName = u"SQLVerbindung";

class SettingsReaderTest : public FakeRegistryTest {
 protected:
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
  // The value is there when the read begins and the hook deletes it before its data is fetched, so
  // the read ends in not found instead of u"short".
  store->afterSizeQuery = [](platform::RegStore& s) { s.DeleteValue(SettingKey(1), kName); };
  r = ReadSetting(1);
  EXPECT_EQ(r.result.Code(), status::kFileNotFound);
  EXPECT_EQ(r.result.ErrorMessage(), "Fehler beim Holen der Daten für 'SQLVerbindung'");
}

TEST_F(SettingsReaderTest, RefusedCreationReadsEmptyWithoutError) {
  store->allowCreate = false;
  EXPECT_EQ(Read(), u"");
  // The refused read must leave no key behind.
  EXPECT_FALSE(store->HasKey(SettingKey(1)));
}

TEST_F(SettingsReaderTest, NamesMatchWithoutRegardToCase) {
  store->SetValue(u"SOFTWARE\\QUENDAL-SOFTWARE\\PELLINO\\einstellungen\\VERZEICHNIS", u"sqlverbindung",
                  StringValue(u"x"));
  EXPECT_EQ(Read(), u"x");
}

}  // namespace
}  // namespace pelvanox::testing
