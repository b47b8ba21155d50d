// 100,000 calls in one process over every path of the entry, failures included: nothing may be
// left behind: the heap in use does not grow, and under AddressSanitizer LeakSanitizer finds no
// leak after the run.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <vector>

#include "admin/stored_form.hpp"
#include "fake_registry.hpp"
#include "pelvanox.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// The sanitizer runtime's count of bytes handed out and not yet freed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define PELVANOX_LSAN 1
#endif

namespace pelvanox::testing {
namespace {

std::size_t HeapInUse() {
#ifdef PELVANOX_LSAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

class LongRun : public FakeRegistryTest {};

TEST_F(LongRun, HundredThousandCallsLeaveNothingBehind) {
  const Text plain = u"Driver=SQLite3;Database=/data/vantora.db";
  const Text secret = u"Server=PELLINI;Pwd={x;}}y}";
  SetSetting(0, plain);
  SetSetting(1, u"#:" + admin::KodText(secret, cipher::Direction::kEncipher, umain::ProgrammTabelle[1].kodSchluessel));
  SetSetting(2, RawValue(platform::regtype::kDword, std::string("\x01\0\0\0", 4)));
  // Product 3's value swaps between a short and a long form after every size query of its own:
  // every other read finds it grown and fails.
  const Text shortForm = u"kurz";
  const Text longForm = u"eine viel laengere Verbindung";
  SetSetting(3, shortForm);
  std::int32_t programm = 0;
  store->afterSizeQuery = [&](platform::RegStore& s) {
    if (programm != 3) return;
    const auto* v = s.FindValue(SettingKey(3), umain::kWertSQLVerbindung);
    const bool isShort = v->data.size() == StringValue(shortForm).data.size();
    s.SetValue(SettingKey(3), umain::kWertSQLVerbindung, StringValue(isShort ? longForm : shortForm));
  };

  std::vector<char16_t> buffer(512);
  int calls3 = 0;
  const auto run = [&](int calls) {
    int wrong = 0;
    for (int i = 0; i < calls; ++i) {
      programm = i % 4;
      const std::int32_t n = HoleVerbindung(programm, i % 8 < 4 ? buffer.data() : nullptr, 511);
      std::int32_t want = programm == 0 ? static_cast<std::int32_t>(plain.size())
                          : programm == 1 ? static_cast<std::int32_t>(secret.size())
                                          : -1;
      if (programm == 3) want = calls3++ % 2 == 0 ? -1 : static_cast<std::int32_t>(shortForm.size());
      if (n != want) ++wrong;
    }
    return wrong;
  };
  ASSERT_EQ(run(2000), 0);
  const std::size_t before = HeapInUse();
  EXPECT_EQ(run(100000), 0);
  const std::size_t after = HeapInUse();
  std::printf("100000 calls: heap in use %zu -> %zu bytes\n", before, after);
  EXPECT_LE(after, before + 4096);
#ifdef PELVANOX_LSAN
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found leaks";
#endif
}

}  // namespace
}  // namespace pelvanox::testing
