#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "admin/stored_form.hpp"
#include "cipher/kod.hpp"
#include "fake_registry.hpp"
#include "pelvanox.h"

namespace pelvanox::testing {
namespace {

using umain::TFM_Haupt;

Text Kod(std::size_t row, TextView plain) {
  return admin::KodText(plain, cipher::Direction::kEncipher, umain::ProgrammTabelle[row].kodSchluessel, platform::Cp1252());
}

// The stored form of a product's setting, enciphered with that product's key byte.
Text Enciphered(std::size_t row, TextView plain) { return u"#:" + Kod(row, plain); }

class LoaderTest : public FakeRegistryTest {
 protected:
  // What a host's call gives, through the export; it must be what it left in AktVerbindung.
  Text Load(std::int32_t programm) {
    const std::int32_t n = HoleVerbindung(programm, nullptr, 0);
    EXPECT_GE(n, 0) << programm;
    Text got(static_cast<std::size_t>(n < 0 ? 0 : n) + 1, u'\0');
    EXPECT_EQ(HoleVerbindung(programm, got.data(), n), n);
    got.resize(got.find(u'\0'));
    EXPECT_EQ(Text(umain::ReadProcessTexts().aktVerbindung.view()), got);
    return got;
  }
};

// Installations keep their settings at these keys, written out here rather than taken from the
// table: the table may grow, but these never move.
TEST_F(LoaderTest, ProductsKeepTheKeysInstallationsUse) {
  const TextView keys[] = {
      u"Software\\Quendal-Software\\Vantora\\Einstellungen\\Verzeichnis",
      u"Software\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis",
      u"Software\\Quendal-Software\\Ordexa\\Einstellungen\\Verzeichnis",
      u"Software\\Quendal-Software\\Merkova\\Einstellungen\\Verzeichnis",
  };
  for (std::size_t row = 0; row < std::size(keys); ++row) {
    store->SetValue(keys[row], u"SQLVerbindung", StringValue(u"product " + Text(1, static_cast<char16_t>(u'0' + row))));
    EXPECT_EQ(Load(static_cast<std::int32_t>(row)), u"product " + Text(1, static_cast<char16_t>(u'0' + row)));
  }
}

TEST_F(LoaderTest, ProductNumberSelectsItsRowAndTheLastTakesTheRest) {
  const auto last = static_cast<std::int32_t>(umain::ProgrammTabelle.size() - 1);
  for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) {
    SetSetting(row, u"product " + Text(1, static_cast<char16_t>(u'0' + row)));
  }
  struct Case {
    std::int32_t programm;
    std::int32_t row;
  };
  std::vector<Case> cases = {{last + 1, last}, {1000, last}, {-1, last}, {INT_MIN, last}, {INT_MAX, last}};
  for (std::int32_t row = 0; row <= last; ++row) cases.push_back({row, row});
  for (const auto& c : cases) {
    EXPECT_EQ(Load(c.programm), u"product " + Text(1, static_cast<char16_t>(u'0' + c.row))) << c.programm;
    const umain::ProcessTexts texts = umain::ReadProcessTexts();
    EXPECT_EQ(texts.regBasis, umain::ProgrammTabelle[c.row].regBasis);
    EXPECT_EQ(texts.kodSchluessel, umain::ProgrammTabelle[c.row].kodSchluessel);
  }
}

// A string that cannot be kept as AktVerbindung makes the call a failure: a host must not be
// told of a string that is not there. Memory runs out in a child process whose address space is
// capped just above what it holds when the string is to be kept.
TEST_F(LoaderTest, StringThatCannotBeKeptFailsAsOutOfMemoryAndKeepsTheOldOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves address space of its own";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [] {
    const umain::ProductRow& row = umain::ProgrammTabelle[1];
    umain::Reading first;
    if (!first.text.Assign(u"old")) std::_Exit(2);
    umain::Publish(row, first);
    constexpr std::size_t kUnits = 8u << 20;
    umain::Reading big;
    if (!big.text.Reserve(kUnits)) std::_Exit(2);
    std::fill_n(big.text.data(), kUnits, u'x');
    big.text.SetSize(kUnits);
    unsigned long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) std::_Exit(2);
    std::fclose(statm);
    const rlim_t cap = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (1u << 20);
    const rlimit limit{cap, cap};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    umain::Publish(row, big);
    if (big.ok() || big.result.Code() != platform::status::kOutOfMemory) std::_Exit(3);
    if (umain::ReadProcessTexts().aktVerbindung.view() != u"old") std::_Exit(4);
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST_F(LoaderTest, AnotherProductsKeyGivesAnotherTextOfTheSameLength) {
  SetSetting(2, Enciphered(1, u"Server=db"));
  const Text wrong = Load(2);
  EXPECT_NE(wrong, u"Server=db");
  EXPECT_LE(wrong.size(), 9u);  // as long, less what the trim takes
}

TEST_F(LoaderTest, OnlyThe255UnitsAfterTheMarkerAreDeciphered) {
  // 300 enciphered units: the cipher sees 255 of them and keeps 250.
  const Text stored = u"#:" + Kod(0, Text(200, u'a')) + Kod(0, Text(100, u'b'));
  SetSetting(0, stored);
  EXPECT_EQ(Load(0), Text(200, u'a') + Text(50, u'b'));
}

// The routines of the library's own vocabulary stay shells over a host's read: each works below
// the product that selecting left behind, with its setting, its key path and its key byte.
TEST_F(LoaderTest, VocabularyRoutinesWorkBelowTheSelectedProduct) {
  using umain::LeseEinstellung, umain::LeseEinstellungDef, umain::LeseRegistry;
  static constexpr TextView kSection = umain::kAbschnittVerzeichnis;
  static constexpr TextView kName = umain::kWertSQLVerbindung;
  const struct {
    const char* what;
    std::size_t row;  // selected, with `stored` as its setting
    Text stored;
    Text (*call)();
    Text expected;
  } cases[] = {
      {"LeseEinstellung", 1, u"  text  ", [] { return TextOf(LeseEinstellung(kSection, kName)); }, u"  text  "},
      {"LeseEinstellung, another product", 2, u"zwei", [] { return TextOf(LeseEinstellung(kSection, kName)); }, u"zwei"},
      {"LeseEinstellung, a deeper section", 1, u"", [] { return TextOf(LeseEinstellung(u"A\\B", u"Wert")); }, u"tief"},
      {"LeseRegistry", 1, u"  text  ", [] { return TextOf(LeseRegistry(u"Einstellungen\\Verzeichnis", kName)); }, u"  text  "},
      {"LeseRegistry, a deeper key", 1, u"", [] { return TextOf(LeseRegistry(u"Einstellungen\\A\\B", u"Wert")); }, u"tief"},
      {"LeseEinstellungDef, blank value", 1, u" \t ", [] { return TextOf(LeseEinstellungDef(kSection, kName, u"vorgabe")); },
       u"vorgabe"},
      {"LeseEinstellungDef, empty value", 1, u"", [] { return TextOf(LeseEinstellungDef(kSection, kName, u"vorgabe")); },
       u"vorgabe"},
      {"LeseEinstellungDef, missing value", 1, u"x", [] { return TextOf(LeseEinstellungDef(kSection, u"Fehlt", u"vorgabe")); },
       u"vorgabe"},
      {"LeseEinstellungDef, value kept untrimmed", 1, u"  text  ",
       [] { return TextOf(LeseEinstellungDef(kSection, kName, u"vorgabe")); }, u"  text  "},
      {"LadenSQL_Connect, a given text stands in", 1, u"stored", [] { return TextOf(TFM_Haupt().LadenSQL_Connect(u" given ")); },
       u"given"},
      {"LadenSQL_Connect, none given", 1, u"stored", [] { return TextOf(TFM_Haupt().LadenSQL_Connect(u"")); }, u"stored"},
      {"LadenSQL_Connect, a given stored form", 1, u"",
       [] { return TextOf(TFM_Haupt().LadenSQL_Connect(Enciphered(1, u" x "))); }, u"x"},
      {"Kod, the selected key byte", 2, u"", [] { return Text(cipher::Kod(u"Server=db", true).view()); },
       admin::KodText(u"Server=db", cipher::Direction::kEncipher, umain::ProgrammTabelle[2].kodSchluessel,
                      platform::ProcessCodePage())},
  };
  for (const auto& c : cases) {
    SetSetting(c.row, c.stored);
    store->SetValue(Text(umain::ProgrammTabelle[c.row].regBasis) + u"\\Einstellungen\\A\\B", u"Wert", StringValue(u"tief"));
    TFM_Haupt().ProgrammChange(static_cast<std::int32_t>(c.row));
    EXPECT_EQ(c.call(), c.expected) << c.what;
  }
}

TEST_F(LoaderTest, FailedReadLeavesTheNewRowSelectedAndTheOldStringInPlace) {
  SetSetting(0, u"first");
  SetSetting(3, RawValue(platform::regtype::kDword, std::string(4, '\0')));
  ASSERT_EQ(Load(0), u"first");
  errno = 0;
  EXPECT_EQ(HoleVerbindung(3, nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  const umain::ProcessTexts texts = umain::ReadProcessTexts();
  EXPECT_EQ(texts.regBasis, umain::ProgrammTabelle[3].regBasis);
  EXPECT_EQ(texts.kodSchluessel, umain::ProgrammTabelle[3].kodSchluessel);
  EXPECT_EQ(Text(texts.aktVerbindung.view()), u"first");
}

}  // namespace
}  // namespace pelvanox::testing
