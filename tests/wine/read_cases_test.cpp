// The table of read cases over Wine's registry, read through the DLL as a host loads it.
#include <gtest/gtest.h>

#include "read_cases.hpp"
#include "umain/umain.hpp"
#include "wine_registry.hpp"

namespace pelvanox::testing {
namespace {

constexpr std::size_t kRow = 1;

Got Hole() {
  std::wstring buffer(1024, L'\xBEEF');
  SetLastError(0);
  const std::int32_t n = wine::LoadHoleVerbindung()(static_cast<std::int32_t>(kRow), buffer.data(), 1023);
  const DWORD error = GetLastError();
  const bool untouched = buffer == std::wstring(1024, L'\xBEEF');
  const std::wstring text = n < 0 ? L"" : buffer.substr(0, buffer.find(L'\0'));
  return {n, std::u16string(text.begin(), text.end()), static_cast<long>(error), untouched};
}

constexpr Errors kErrors{ERROR_INVALID_DATATYPE, ERROR_MORE_DATA};

class WineRegistry : public ::testing::Test {
 protected:
  void SetUp() override { wine::DeleteAllProducts(); }
  void TearDown() override { wine::DeleteAllProducts(); }

  // The DLL's size query and its read follow each other within one call: nothing outside the
  // registry can change the value between them.
  static bool Shows(const ReadCase& c) { return c.stored != Stored::kChanges; }

  static void Put(const ReadCase& c) {
    wine::DeleteAllProducts();
    if (c.stored == Stored::kNoValue) wine::WriteSetting(kRow, REG_SZ, std::string("x\0\0\0", 4), L"Andere");
    if (c.stored == Stored::kValue) wine::WriteSetting(kRow, c.type, c.bytes);
  }
};

TEST_F(WineRegistry, EachCaseReadsAsTheRulesSay) {
  for (const ReadCase& c : ReadCasesTable()) {
    if (!Shows(c)) continue;
    Put(c);
    ExpectAsTheCaseSays(c, Hole(), kErrors);
  }
}

TEST_F(WineRegistry, StoredTextBecomesTheConnectionString) {
  for (const DecodeCase& c : DecodeCasesTable()) {
    const std::u16string stored = StoredText(c, umain::ProgrammTabelle[kRow].kodSchluessel);
    wine::WriteString(kRow, std::wstring(stored.begin(), stored.end()));
    ExpectDecoded(c, Hole());
  }
}

}  // namespace
}  // namespace pelvanox::testing
