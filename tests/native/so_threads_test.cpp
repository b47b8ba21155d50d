// Threads of one host calling libpelvanox.so at once while an administrator replaces the store
// file. The tree native-tsan builds it under ThreadSanitizer; the other native trees run it too.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "admin/stored_form.hpp"
#include "pelvanox.h"
#include "temp_dir.hpp"
#include "umain/umain.hpp"

namespace pelvanox::testing {
namespace {

// UTF-16LE data as a .reg file's hex(1) value, wrapped as the system's export wraps it; only a
// UTF-16 file carries hex(1) data as UTF-16.
std::string HexValue(TextView text) {
  // The two zero bytes end the string in UTF-16, so u"A" becomes hex(1):41,00,00,00.
  const std::string bytes = Utf16LeBytes(text) + std::string(2, '\0');
  std::string out = "hex(1):";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(bytes[i]));
    out += hex;
    // A comma follows each byte but the last; after 25 bytes (i = 24, 49, ...) a backslash and
    // line break continue the value.
    if (i + 1 < bytes.size()) out += (i % 25 == 24) ? ",\\\r\n  " : ",";
  }
  return out;
}

class SoThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::setenv("PELVANOX_REGISTRY", file.c_str(), 1), 0); }
  void TearDown() override { ::unsetenv("PELVANOX_REGISTRY"); }

  // dir is built from temp and file from dir, so this order of declaration must stay.
  TempDir temp{"pelvanox-threads"};
  const std::filesystem::path dir = temp.path();
  const std::filesystem::path file = dir / "registry.reg";
};

TEST_F(SoThreadsTest, EveryCallGetsItsOwnProductsStringWhileTheFileIsReplaced) {
  Text longText(3000, u'x');
  // A letter at each 11th place (a at 0, l at 11, w at 22) makes a shifted or mixed copy compare
  // unequal.
  for (std::size_t i = 0; i < longText.size(); i += 11) longText[i] = static_cast<char16_t>(u'a' + i % 26);
  // Rows 0 and 2 carry outer white space that the read must drop; row 1 is enciphered with its own
  // row's key.
  std::vector<Text> stored = {
      u"  Server=null;Uid=a\r\n",
      u"#:" + admin::KodText(u"Server=eins;Pwd=\u00e4\u20ac", cipher::Direction::kEncipher,
                             umain::ProgrammTabelle[1].kodSchluessel),
      u" " + longText,
      u"Server=drei",
  };
  std::vector<Text> expected = {u"Server=null;Uid=a", u"Server=eins;Pwd=\u00e4\u20ac", longText, u"Server=drei"};
  // Both lists need an entry for each table row, since they are indexed by row below; row 4 gets
  // Server=row4.
  while (stored.size() < umain::ProgrammTabelle.size()) {
    stored.push_back(u"Server=row" + Text(1, static_cast<char16_t>(u'0' + stored.size())));
    expected.push_back(stored.back());
  }
  std::string content = "Windows Registry Editor Version 5.00\r\n";
  for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) {
    content += "\r\n[HKEY_LOCAL_MACHINE\\" + ToUtf8(umain::ProgrammTabelle[row].regBasis) +
               "\\Einstellungen\\Verzeichnis]\r\n\"SQLVerbindung\"=" + HexValue(stored[row]) + "\r\n";
  }
  const auto publish = [&](const std::filesystem::path& temp) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // rename swaps it in: a reader opens the old or the new one.
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << "\xFF\xFE" << Utf16LeBytes(FromUtf8(content));
    std::filesystem::rename(temp, file);
  };
  publish(dir / "first.tmp");

  constexpr int kReaders = 8;
  constexpr int kCalls = 200;
  constexpr std::int32_t kProducts[] = {0, 1, 2, 3, -1, INT_MAX};
  // Eight readers and the replacing thread; a count above the arrivals would block them all.
  std::latch start(kReaders + 1);
  std::atomic<bool> reading{true};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      std::vector<char16_t> buffer;
      for (int i = 0; i < kCalls; ++i) {
        const std::int32_t programm = kProducts[(t + i) % std::size(kProducts)];
        const Text& want = expected[umain::RowFor(programm)];
        const std::int32_t n = HoleVerbindung(programm, nullptr, 0);
        // Filled with # and ended by the test's own zero, as the call is given only the text's
        // length: a short copy shows, and the comparison still finds an end.
        buffer.assign(want.size() + 1, u'#');
        buffer.back() = u'\0';
        const std::int32_t copied = HoleVerbindung(programm, buffer.data(), static_cast<std::int32_t>(want.size()));
        if (n != static_cast<std::int32_t>(want.size()) || copied != n || Text(buffer.data()) != want) ++wrong;
      }
    });
  }
  std::thread admin([&] {
    start.arrive_and_wait();
    while (reading.load()) publish(dir / "next.tmp");
  });
  // Readers finish first, then the flag stops the admin loop; joining admin before clearing it
  // would never return.
  for (int t = 0; t < kReaders; ++t) threads[static_cast<std::size_t>(t)].join();
  reading = false;
  admin.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << kReaders * kCalls << " calls";
}

}  // namespace
}  // namespace pelvanox::testing
