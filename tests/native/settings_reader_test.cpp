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

struct ReadCase {
  const char* what;
  std::uint32_t type;
  std::string bytes;  // raw value data, UTF-16LE for strings
  Text expected;
};

// Byte strings, UTF-16LE: "a" is "a\0".
const ReadCase kReadCases[] = {
    {"terminated string", regtype::kSz, std::string("a\0b\0\0\0", 6), u"ab"},
    {"unterminated string comes back whole", regtype::kSz, std::string("a\0b\0", 4), u"ab"},
    {"cut at an inner U+0000", regtype::kSz, std::string("a\0\0\0b\0\0\0", 8), u"a"},
    {"only U+0000", regtype::kSz, std::string("\0\0", 2), u""},
    {"odd size drops the last byte", regtype::kSz, std::string("a\0b\0c", 5), u"ab"},
    {"one byte", regtype::kSz, std::string("a", 1), u""},
    {"expand string stays unexpanded", regtype::kExpandSz, std::string("%\0P\0%\0\0\0", 8), u"%P%"},
    {"string of size 0", regtype::kSz, "", u""},
    {"binary of size 0 is not a type error", regtype::kBinary, "", u""},
    {"dword of size 0", regtype::kDword, "", u""},
    {"high unit kept", regtype::kSz, std::string("\xAC\x20\0\0", 4), u"\u20AC"},
};

class ReadValue : public SettingsReaderTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadValue, GivesTheStoredText) {
  SetSetting(1, RawValue(GetParam().type, GetParam().bytes));
  EXPECT_EQ(Read(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, ReadValue, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return CaseName(info.param.what); });

struct TypeCase {
  std::uint32_t type;
  std::string bytes;
};

const TypeCase kWrongTypes[] = {
    {regtype::kDword, std::string("\x01\0\0\0", 4)},
    {regtype::kMultiSz, std::string("a\0\0\0\0\0", 6)},
    {regtype::kBinary, "ab"},
    {regtype::kNone, "a"},
    {regtype::kQword, std::string(8, '\x01')},
    {0x12345, "ab"},
};

class WrongType : public SettingsReaderTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(WrongType, FailsWithTheInvalidTypeMessage) {
  SetSetting(1, RawValue(GetParam().type, GetParam().bytes));
  const umain::Reading r = ReadSetting(1);
  EXPECT_EQ(r.result.Code(), status::kInvalidDatatype) << "type " << GetParam().type;
  EXPECT_EQ(r.result.ErrorMessage(), "Ungültiger Datentyp für 'SQLVerbindung'");
  EXPECT_TRUE(r.text.empty());
}

INSTANTIATE_TEST_SUITE_P(Types, WrongType, ::testing::ValuesIn(kWrongTypes),
                         [](const auto& info) { return "type" + std::to_string(info.param.type); });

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

TEST_F(SettingsReaderTest, MissingValueReadsEmpty) {
  store->SetValue(SettingKey(1), u"Andere", StringValue(u"x"));
  EXPECT_EQ(Read(), u"");
}

TEST_F(SettingsReaderTest, NamesMatchWithoutRegardToCase) {
  store->SetValue(u"SOFTWARE\\QUENDAL-SOFTWARE\\PELLINO\\einstellungen\\VERZEICHNIS", u"sqlverbindung",
                  StringValue(u"x"));
  EXPECT_EQ(Read(), u"x");
}

TEST_F(SettingsReaderTest, ValueThatGrowsOrVanishesAfterTheSizeQueryFails) {
  const struct {
    std::function<void(platform::RegStore&)> change;
    platform::RegStatus code;
  } cases[] = {
      {[](platform::RegStore& s) { s.SetValue(SettingKey(1), kName, StringValue(u"longer text")); }, status::kMoreData},
      {[](platform::RegStore& s) { s.DeleteValue(SettingKey(1), kName); }, status::kFileNotFound},
  };
  for (const auto& c : cases) {
    SetSetting(1, u"short");
    store->afterSizeQuery = c.change;
    const umain::Reading r = ReadSetting(1);
    EXPECT_EQ(r.result.Code(), c.code);
    EXPECT_EQ(r.result.ErrorMessage(), "Fehler beim Holen der Daten für 'SQLVerbindung'");
    store->afterSizeQuery = nullptr;
  }
}

TEST_F(SettingsReaderTest, ValueThatShrinksAfterTheSizeQueryReadsWhatIsThere) {
  SetSetting(1, u"a longer text");
  store->afterSizeQuery = [](platform::RegStore& s) {
    s.SetValue(SettingKey(1), kName, RawValue(regtype::kSz, std::string("x\0", 2)));
  };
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
