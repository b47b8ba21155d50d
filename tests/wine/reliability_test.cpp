// The DLL under pressure: every registry type and awkward size against every class of product
// number, Size and buffer; many threads at once; and a long run that must not leak handles or
// memory.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "admin/stored_form.hpp"
#include "cipher/kod.hpp"
#include "platform/text.hpp"
#include "umain/umain.hpp"
#include "process_usage.hpp"
#include "wine_registry.hpp"

namespace pelvanox::wine {
namespace {

constexpr wchar_t kGuard = 0xBEEF;
constexpr std::size_t kPad = 16;

std::wstring Wide(TextView s) { return std::wstring(s.begin(), s.end()); }
Text Units(std::wstring_view s) { return Text(s.begin(), s.end()); }

// Letters without blanks, so that trimming leaves the text as it is.
std::wstring Pattern(std::size_t units) {
  std::wstring s(units, L'a');
  for (std::size_t i = 0; i < units; ++i) s[i] = static_cast<wchar_t>(L'a' + i % 26);
  return s;
}

std::wstring Enciphered(std::size_t row, std::wstring_view plain) {
  return L"#:" + Wide(admin::KodText(Units(plain), cipher::Direction::kEncipher, umain::ProgrammTabelle[row].kodSchluessel));
}

// A stored setting that a registry string keeps whole: no byte that the shift took to 0.
std::wstring StorableEnciphered(std::size_t row, std::wstring_view plain) {
  std::wstring stored = Enciphered(row, plain);
  if (stored.find(L'\0') != std::wstring::npos) throw std::logic_error("enciphered setting holds U+0000");
  return stored;
}

// What a call gives for the setting's raw data, by the reader's and the loader's rules.
struct Expected {
  std::int32_t result;
  DWORD error;  // last error when result is -1
  std::wstring text;
};

Expected Expect(DWORD type, const std::string& bytes, std::size_t row) {
  if (bytes.empty()) return {0, 0, {}};
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {-1, ERROR_INVALID_DATATYPE, {}};
  std::wstring text(bytes.size() / 2, L'\0');
  std::copy_n(bytes.data(), text.size() * 2, reinterpret_cast<char*>(text.data()));
  text.resize(std::min(text.size(), text.find(L'\0')));
  if (text.starts_with(L"#:")) {
    text = Wide(admin::KodText(Units(text).substr(2, cipher::kKodMaxUnits), cipher::Direction::kDecipher, umain::ProgrammTabelle[row].kodSchluessel));
  }
  return {static_cast<std::int32_t>(Trim(Units(text)).size()), 0, Wide(Trim(Units(text)))};
}

// One call with a null buffer or with Size + 1 units between guard units (for a Size beyond the
// string, as many units as the string needs, which is all the library may write).
struct Outcome {
  std::int32_t result;
  DWORD error;
  bool asRules;  // the buffer holds exactly what the rule allows, the guards are intact
};

Outcome Call(std::int32_t programm, std::int32_t size, bool realBuffer, const Expected& e) {
  const auto n = static_cast<std::size_t>(std::max(e.result, 0));
  const std::size_t capacity = size < 0 ? 0 : std::min(static_cast<std::size_t>(size), n + 1);
  std::vector<wchar_t> units(realBuffer ? capacity + 1 + 2 * kPad : 0, kGuard);
  SetLastError(0);
  const std::int32_t result = LoadHoleVerbindung()(programm, realBuffer ? units.data() + kPad : nullptr, size);
  const DWORD error = GetLastError();
  std::vector<wchar_t> want(units.size(), kGuard);
  if (realBuffer && result >= 0 && size >= result) {
    // Up to the first U+0000, which a deciphered text may hold, and one terminator.
    const std::size_t copied = std::min(e.text.size(), e.text.find(L'\0'));
    std::copy_n(e.text.begin(), copied, want.begin() + kPad);
    want[kPad + copied] = L'\0';
  }
  return {result, error, units == want};
}

std::vector<std::int32_t> SizeClasses(std::int32_t n) {
  std::set<std::int32_t> sizes{INT_MIN, INT_MIN + 1, -1, 0, 1, INT_MAX - 1, INT_MAX};
  for (std::int32_t d : {-1, 0, 1}) {
    if (n + d >= 0) sizes.insert(n + d);
  }
  return {sizes.begin(), sizes.end()};
}

class Reliability : public ::testing::Test {
 protected:
  void SetUp() override { DeleteAllProducts(); }
  void TearDown() override { DeleteAllProducts(); }
};

TEST_F(Reliability, BadInputSweep) {
  // Types 0 to 11 (REG_NONE to REG_QWORD) and one that no version defines.
  std::vector<DWORD> types;
  for (DWORD t = 0; t <= 11; ++t) types.push_back(t);
  types.push_back(0x4D2);
  const std::size_t dataSizes[] = {0, 1, 2, 3, 64 * 1024 + 1, 1024 * 1024};
  // One product number of each class: the three own rows, 3 and everything else for the last.
  const std::int32_t products[] = {0, 1, 2, 3, 4, 1000, INT_MAX, -1, INT_MIN};

  int combinations = 0;
  for (const DWORD type : types) {
    for (const std::size_t dataSize : dataSizes) {
      std::vector<std::string> contents{Bytes(Pattern(dataSize / 2 + 1)).substr(0, dataSize)};
      if (dataSize > 4 && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) {
          const std::wstring marked = Enciphered(row, Pattern(cipher::kKodMaxUnits + 10));
          contents.push_back((Bytes(marked) + contents[0]).substr(0, dataSize));
        }
      }
      for (const std::string& bytes : contents) {
        for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) WriteSetting(row, type, bytes);
        for (const std::int32_t programm : products) {
          const std::size_t row = umain::RowFor(programm);
          const Expected e = Expect(type, bytes, row);
          for (const std::int32_t size : SizeClasses(std::max(e.result, 0))) {
            for (const bool realBuffer : {false, true}) {
              const Outcome o = Call(programm, size, realBuffer, e);
              const auto where = ::testing::Message() << "type " << type << ", " << dataSize << " bytes, product "
                                                      << programm << ", Size " << size
                                                      << (realBuffer ? ", buffer" : ", null");
              EXPECT_EQ(o.result, e.result) << where;
              if (e.result < 0) {
                EXPECT_EQ(o.error, e.error) << where;
              }
              EXPECT_TRUE(o.asRules) << where;
              ++combinations;
            }
          }
        }
      }
    }
  }
  std::printf("bad-input sweep: %d combinations\n", combinations);
}

// The settings that the thread test and the long run read, one per row: plain, enciphered, long,
// and enciphered with blanks around it; any further row plain.
struct Settings {
  std::vector<std::wstring> text = std::vector<std::wstring>(umain::ProgrammTabelle.size());
  Settings() {
    text[0] = L"Driver=SQLite3;Database=C:\\data\\vantora.db";
    text[1] = L"Server=PELLINO;Uid=p;Pwd={x;}}y}";
    text[2] = L"Server=ordexa;Database=" + Pattern(300);
    text[3] = L"Server=merkova;Pwd=\u00e4\u20ac";
    WriteString(0, text[0]);
    WriteString(1, StorableEnciphered(1, text[1]));
    WriteString(2, text[2]);
    WriteString(3, StorableEnciphered(3, L"  " + text[3] + L"\t"));
    for (std::size_t row = 4; row < text.size(); ++row) {
      text[row] = L"Server=row" + std::to_wstring(row);
      WriteString(row, text[row]);
    }
  }
};

TEST_F(Reliability, EightThreadsEachGetTheirOwnProduct) {
  const Settings settings;
  // Two threads per row, with product numbers of every class.
  const std::int32_t products[8] = {0, 1, 2, 3, 0, 1, 2, -1};
  constexpr int kCalls = 10000;
  std::atomic<int> wrong{0};
  // A manual-reset event starts them together: std::latch can miss its wake-up in this runtime.
  const HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(start, nullptr);
  std::vector<std::thread> threads;
  for (const std::int32_t programm : products) {
    threads.emplace_back([&, programm] {
      const std::wstring& want = settings.text[umain::RowFor(programm)];
      std::vector<wchar_t> buffer(want.size() + 1);
      WaitForSingleObject(start, INFINITE);
      for (int i = 0; i < kCalls; ++i) {
        const auto size = static_cast<std::int32_t>(buffer.size() - 1);
        // Every other call asks for the length only, as a host does first.
        const bool withBuffer = i % 2 == 0;
        const std::int32_t n = LoadHoleVerbindung()(programm, withBuffer ? buffer.data() : nullptr, size);
        if (n != static_cast<std::int32_t>(want.size()) || (withBuffer && want != buffer.data())) ++wrong;
      }
    });
  }
  SetEvent(start);
  for (std::thread& t : threads) t.join();
  CloseHandle(start);
  EXPECT_EQ(wrong.load(), 0) << "of " << 8 * kCalls << " calls";
}

// The long run's figures mean something only if a leak would move them.
TEST(Usage, SeesOneMoreHandleAndAMebibyte) {
  const Usage before = Measure();
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  std::vector<char> block(1 << 20, 'x');
  const Usage during = Measure();
  EXPECT_EQ(during.handles, before.handles + 1);
  EXPECT_GE(during.privateBytes, before.privateBytes + block.size());
  CloseHandle(event);
  EXPECT_EQ(Measure().handles, before.handles);
}

TEST_F(Reliability, LongRunKeepsHandlesAndMemory) {
  const Settings settings;
  WriteSetting(2, REG_DWORD, std::string("\x01\0\0\0", 4));  // a failure on every fourth call
  std::vector<wchar_t> buffer(512);
  const auto run = [&](int calls) {
    int wrong = 0;
    for (int i = 0; i < calls; ++i) {
      const std::int32_t programm = i % 4;
      const std::int32_t n = LoadHoleVerbindung()(programm, i % 8 < 4 ? buffer.data() : nullptr, 511);
      const std::int32_t want = programm == 2 ? -1 : static_cast<std::int32_t>(settings.text[programm].size());
      if (n != want) ++wrong;
    }
    return wrong;
  };
  ASSERT_EQ(run(2000), 0);  // warm-up: the heap and the registry's caches settle
  const Usage before = Measure();
  ASSERT_NE(before.handles, 0u);
  ASSERT_NE(before.privateBytes, 0u);
  EXPECT_EQ(run(100000), 0);
  const Usage after = Measure();
  std::printf("100000 calls: handles %lu -> %lu, private bytes %lu -> %lu\n",
              static_cast<unsigned long>(before.handles), static_cast<unsigned long>(after.handles),
              static_cast<unsigned long>(before.privateBytes), static_cast<unsigned long>(after.privateBytes));
  RecordProperty("handles_before", static_cast<int>(before.handles));
  RecordProperty("handles_after", static_cast<int>(after.handles));
  RecordProperty("private_bytes_before", static_cast<int>(before.privateBytes));
  RecordProperty("private_bytes_after", static_cast<int>(after.privateBytes));
  // A handle per call would add 100000, a byte per call about 100 KiB.
  EXPECT_LE(after.handles, before.handles + 2);
  EXPECT_LE(after.privateBytes, before.privateBytes + 256 * 1024);
}

// Plug-in and test hosts load and unload the library again and again: each unload must give back
// what the load took.
TEST_F(Reliability, LoadCallUnloadCyclesGiveEverythingBack) {
  ASSERT_EQ(GetModuleHandleW(L"pelvanox.dll"), nullptr) << "run this test in a process of its own";
  const Settings settings;
  const auto cycle = [&](int times) {
    int wrong = 0;
    for (int i = 0; i < times; ++i) {
      HMODULE dll = LoadLibraryW(L"pelvanox.dll");
      if (dll == nullptr) return -1;
      const auto hole = reinterpret_cast<HoleVerbindungFn>(reinterpret_cast<void*>(GetProcAddress(dll, "HoleVerbindung")));
      wchar_t buffer[512];
      const std::int32_t n = hole != nullptr ? hole(i % 4, buffer, 511) : -1;
      if (n != static_cast<std::int32_t>(settings.text[i % 4].size()) || settings.text[i % 4] != buffer) ++wrong;
      if (!FreeLibrary(dll) || GetModuleHandleW(L"pelvanox.dll") != nullptr) ++wrong;
    }
    return wrong;
  };
  ASSERT_EQ(cycle(50), 0);  // warm-up: the loader's and the registry's caches settle
  const DWORD tlsBefore = LowestFreeTlsIndex();
  const Usage before = Measure();
  // Past the system's cap of TLS indices, so that a library taking one per load would fail here.
  EXPECT_EQ(cycle(3000), 0);
  const Usage after = Measure();
  const DWORD tlsAfter = LowestFreeTlsIndex();
  std::printf("3000 load/call/unload cycles: TLS index %lu -> %lu, handles %lu -> %lu, private bytes %lu -> %lu\n",
              static_cast<unsigned long>(tlsBefore), static_cast<unsigned long>(tlsAfter),
              static_cast<unsigned long>(before.handles), static_cast<unsigned long>(after.handles),
              static_cast<unsigned long>(before.privateBytes), static_cast<unsigned long>(after.privateBytes));
  EXPECT_EQ(tlsAfter, tlsBefore);
  // Two handles per load would add 6,000, 19 KiB per load 57 MiB.
  EXPECT_LE(after.handles, before.handles + 2);
  EXPECT_LE(after.privateBytes, before.privateBytes + 256 * 1024);
}

}  // namespace
}  // namespace pelvanox::wine
