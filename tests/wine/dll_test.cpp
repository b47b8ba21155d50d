// The DLL as a host sees it: loaded by name, reading values that the registry API wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "admin/stored_form.hpp"
#include "pelvanox/key_bytes.hpp"
#include "umain/umain.hpp"
#include "wine_registry.hpp"

namespace pelvanox::wine {
namespace {

constexpr wchar_t kGuard = 0xBEEF;
constexpr std::size_t kPad = 16;

// What one call gave: its result, the last error, the text, and whether anything was written
// outside the units the buffer rule allows.
struct Call {
  std::int32_t result;
  DWORD error;
  std::wstring text;
  bool untouched;
  bool overrun;
};

// Calls with a real buffer of `capacity` + 1 units between guard units.
Call HoleMit(std::int32_t programm, std::int32_t size, std::size_t capacity) {
  std::vector<wchar_t> units(capacity + 1 + 2 * kPad, kGuard);
  SetLastError(0);
  const std::int32_t result = LoadHoleVerbindung()(programm, units.data() + kPad, size);
  const DWORD error = GetLastError();
  const bool overrun = std::any_of(units.begin(), units.begin() + kPad, [](wchar_t u) { return u != kGuard; }) ||
                       std::any_of(units.end() - kPad, units.end(), [](wchar_t u) { return u != kGuard; });
  const bool untouched = std::all_of(units.begin(), units.end(), [](wchar_t u) { return u == kGuard; });
  return {result, error, untouched ? std::wstring() : std::wstring(units.data() + kPad), untouched, overrun};
}

Call Hole(std::int32_t programm, std::size_t capacity = 600) {
  return HoleMit(programm, static_cast<std::int32_t>(capacity), capacity);
}

std::wstring Wide(TextView s) { return std::wstring(s.begin(), s.end()); }

// The stored form of a setting, enciphered with the product's key byte by the project's cipher.
std::wstring Enciphered(std::size_t row, std::wstring_view plain) {
  const Text stored = admin::KodText(Text(plain.begin(), plain.end()), cipher::Direction::kEncipher, umain::ProgrammTabelle[row].kodSchluessel);
  return L"#:" + Wide(stored);
}

class Dll : public ::testing::Test {
 protected:
  void SetUp() override { DeleteAllProducts(); }
  void TearDown() override { DeleteAllProducts(); }
};

TEST_F(Dll, BufferRuleNeverWritesPastSizePlusOne) {
  const std::wstring text = L"Driver=SQLite3;Database=C:\\db\\x.db";
  const auto n = static_cast<std::int32_t>(text.size());
  WriteString(1, text);
  const struct {
    std::int32_t size;
    std::size_t capacity;
    bool copies;
  } cases[] = {
      {n, static_cast<std::size_t>(n), true},       {n + 1, static_cast<std::size_t>(n) + 1, true},
      {INT_MAX, static_cast<std::size_t>(n), true},  // the library writes n + 1 units, whatever Size claims
      {n - 1, static_cast<std::size_t>(n), false},  {0, 0, false},
      {-1, 0, false},                               {INT_MIN, 0, false},
  };
  for (const auto& c : cases) {
    const Call call = HoleMit(1, c.size, c.capacity);
    EXPECT_EQ(call.result, n) << c.size;
    EXPECT_FALSE(call.overrun) << c.size;
    if (c.copies) {
      EXPECT_EQ(call.text, text) << c.size;
    } else {
      EXPECT_TRUE(call.untouched) << c.size;
    }
  }
  EXPECT_EQ(LoadHoleVerbindung()(1, nullptr, 0), n);
  EXPECT_EQ(LoadHoleVerbindung()(1, nullptr, INT_MAX), n);
}

TEST_F(Dll, LengthFirstThenText) {
  WriteString(0, L"Server=db;Pwd={p;ä€}}x}");
  const std::int32_t n = LoadHoleVerbindung()(0, nullptr, 0);
  std::vector<wchar_t> buffer(static_cast<std::size_t>(n) + 1);
  ASSERT_EQ(LoadHoleVerbindung()(0, buffer.data(), n), n);
  EXPECT_EQ(std::wstring(buffer.data()), L"Server=db;Pwd={p;ä€}}x}");
}

TEST_F(Dll, EmptySettingGivesZeroAndATerminator) {
  const Call call = HoleMit(2, 0, 0);
  EXPECT_EQ(call.result, 0);
  EXPECT_FALSE(call.untouched);
  EXPECT_EQ(call.text, L"");
}

TEST_F(Dll, ProductNumbersSelectTheirKeys) {
  for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) WriteString(row, L"row " + std::to_wstring(row));
  const auto last = static_cast<std::int32_t>(umain::ProgrammTabelle.size() - 1);
  struct Case {
    std::int32_t programm;
    std::int32_t row;
  };
  std::vector<Case> cases = {{last + 1, last}, {1000, last}, {-1, last}, {INT_MIN, last}, {INT_MAX, last}};
  for (std::int32_t row = 0; row <= last; ++row) cases.push_back({row, row});
  for (const auto& c : cases) EXPECT_EQ(Hole(c.programm).text, L"row " + std::to_wstring(c.row)) << c.programm;
}

TEST_F(Dll, MissingKeyPathIsCreatedAndReadsEmpty) {
  ASSERT_FALSE(KeyExists(SettingKey(2)));
  EXPECT_EQ(Hole(2).result, 0);
  EXPECT_TRUE(KeyExists(SettingKey(2)));
}

TEST_F(Dll, EveryUnitOfTheCodePageSurvivesTheCipher) {
  if (GetACP() != 1252) GTEST_SKIP() << "code page " << GetACP();
  std::wstring alphabet;
  for (int b = 1; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    wchar_t unit = 0;
    MultiByteToWideChar(1252, 0, &byte, 1, &unit, 1);
    if (unit > L' ') alphabet += unit;
  }
  for (std::size_t at = 0; at < alphabet.size(); at += 120) {
    const std::wstring plain = alphabet.substr(at, 120);
    const std::wstring stored = Enciphered(0, plain);
    // A byte that the shift takes to 0 would cut a registry string.
    if (stored.find(L'\0') != std::wstring::npos) continue;
    WriteString(0, stored);
    EXPECT_EQ(Hole(0).text, plain) << "from " << at;
  }
}

// Runs with LC_ALL=ja_JP.UTF-8, where Wine's ANSI code page is 932 (double-byte).
TEST(CodePage932, DeciphersThroughTheDoubleByteCodePage) {
  if (GetACP() != 932) GTEST_SKIP() << "code page " << GetACP();
  DeleteAllProducts();
  const std::wstring candidates[] = {L"DB=日本;x", L"日本語", L"Server=東京", L"ab", L"Uid=テスト"};
  int checked = 0;
  for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) {
    for (const std::wstring& plain : candidates) {
      const std::wstring stored = Enciphered(row, plain);
      // Only texts whose enciphered bytes form valid double-byte text survive as a registry string.
      const Text back = admin::KodText(Text(stored.begin() + 2, stored.end()), cipher::Direction::kDecipher, umain::ProgrammTabelle[row].kodSchluessel);
      if (back != Text(plain.begin(), plain.end())) continue;
      WriteString(row, stored);
      EXPECT_EQ(Hole(static_cast<std::int32_t>(row)).text, plain) << row;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0) << "no candidate survives code page 932 with these key bytes";
  DeleteAllProducts();
}

}  // namespace
}  // namespace pelvanox::wine
