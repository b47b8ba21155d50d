/*
 * Runs HoleVerbindung against a fake registry and checks what it returns and what it writes. The
 * result is the string's length in units, even when the given size is too small and nothing is
 * copied; a failure gives -1 and errno. Each test stores settings first, then calls with a buffer
 * mostly prefilled with a guard value, so that a write outside the expected units shows up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "fake_registry.hpp"
#include "pelvanox.h"
#include "pelvanox/key_bytes.hpp"
#include "platform/codepage.hpp"

namespace pelvanox::testing {
namespace {

// Not zero, so a stray terminator is seen as well as a stray character.
constexpr char16_t kGuard = 0xBEEF;

// A caller's buffer of `size` + 1 units with guard units on both sides.
struct GuardedBuffer {
  explicit GuardedBuffer(std::int32_t size) : units(static_cast<std::size_t>(std::max(size, 0)) + 1 + 2 * kPad, kGuard) {}
  char16_t* data() { return units.data() + kPad; }
  // Reads up to the first zero unit, so call it only after a copy has written one: the guards
  // would not stop it.
  Text Text_() const { return Text(units.data() + kPad); }
  // `capacity` must be the size the buffer was built with. For 15 there are 8 + 16 + 8 units, and
  // the rear guards start at index 24.
  bool GuardsIntact(std::size_t capacity) const {
    for (std::size_t i = 0; i < kPad; ++i) {
      if (units[i] != kGuard || units[kPad + capacity + 1 + i] != kGuard) return false;
    }
    return true;
  }
  bool Untouched() const {
    return std::all_of(units.begin(), units.end(), [](char16_t u) { return u == kGuard; });
  }
  static constexpr std::size_t kPad = 8;
  std::vector<char16_t> units;
};

class EntryTest : public FakeRegistryTest {};

TEST_F(EntryTest, BufferRule) {
  // The size leaves out the terminator: 15 takes all 15 units and writes a sixteenth, and 0 is
  // enough for an empty string.
  const Text s = u"Server=db;Uid=u";  // 15 units
  const struct {
    Text stored;
    std::int32_t size;
    bool copies;
  } cases[] = {
      {s, 15, true}, {s, 16, true}, {s, 1000, true}, {s, 14, false}, {s, 0, false}, {s, -1, false}, {s, INT_MIN, false},
      {u"", 0, true}, {u"", 1, true}, {u"", -1, false},
  };
  for (const auto& c : cases) {
    SetSetting(1, c.stored);
    const auto n = static_cast<std::int32_t>(c.stored.size());
    // Room for the whole string even when the size is too small, so a wrong copy lands in the
    // buffer and fails the check.
    GuardedBuffer buffer(std::max(c.size, n));
    EXPECT_EQ(HoleVerbindung(1, buffer.data(), c.size), n) << c.size;
    if (c.copies) {
      EXPECT_EQ(buffer.Text_(), c.stored) << c.size;
      EXPECT_EQ(buffer.data()[n], u'\0');
      EXPECT_TRUE(buffer.GuardsIntact(static_cast<std::size_t>(std::max(c.size, n)))) << c.size;
      EXPECT_EQ(buffer.data()[n + 1], kGuard) << "nothing after the terminator";
    } else {
      EXPECT_TRUE(buffer.Untouched()) << c.size;
    }
  }
  EXPECT_EQ(HoleVerbindung(1, nullptr, 1000), 0);
}

// Texts longer than a buffer's own room live on the heap: in the read, the trim, AktVerbindung.
TEST_F(EntryTest, SettingsPastTheInlineRoomComeBackWhole) {
  for (const std::size_t units : {TextBuffer::kInlineUnits - 1, TextBuffer::kInlineUnits, std::size_t{5000}}) {
    Text plain(units, u'x');
    // Varying letters make a shifted or repeated block visible.
    for (std::size_t i = 0; i < units; i += 7) plain[i] = static_cast<char16_t>(u'a' + i % 26);
    // The four blanks around the text must be trimmed, so even the shortest case is stored longer
    // than the inline room.
    SetSetting(1, u" \t" + plain + u"\r\n");
    std::vector<char16_t> buffer(units + 1, kGuard);
    ASSERT_EQ(HoleVerbindung(1, buffer.data(), static_cast<std::int32_t>(units)), static_cast<std::int32_t>(units));
    EXPECT_EQ(Text(buffer.data()), plain) << units;
    EXPECT_EQ(Text(umain::ReadProcessTexts().aktVerbindung.view()), plain) << units;
  }
}

TEST_F(EntryTest, InnerUnitZeroEndsTheCopyButNotTheLength) {
  // "a", a byte that deciphers to 0, "b": the string is three units long.
  const std::uint8_t key = umain::ProgrammTabelle[1].kodSchluessel;
  Text stored = u"#:";
  for (char c : {'a', '\0', 'b'}) {
    stored += platform::Cp1252().FromAnsi(std::string(1, static_cast<char>((c + key::kKodVersatz + key) & 0xFF)));
  }
  SetSetting(1, stored);
  GuardedBuffer buffer(3);
  ASSERT_EQ(HoleVerbindung(1, buffer.data(), 3), 3);
  EXPECT_EQ(buffer.data()[0], u'a');
  EXPECT_EQ(buffer.data()[1], u'\0');
  // The copy stops at the zero unit, so 'b' never arrives although the result counts it.
  EXPECT_EQ(buffer.data()[2], kGuard);
}

TEST_F(EntryTest, FailureGivesMinusOneAndErrnoAndLeavesTheBuffer) {
  SetSetting(3, RawValue(platform::regtype::kMultiSz, std::string("a\0\0\0", 4)));
  GuardedBuffer buffer(100);
  errno = 0;
  EXPECT_EQ(HoleVerbindung(3, buffer.data(), 100), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(buffer.Untouched());

  SetSetting(3, u"x");
  // The value vanishes between the size query and the read, which must give EIO, not an empty
  // string.
  store->afterSizeQuery = [](platform::RegStore& s) { s.DeleteValue(SettingKey(3), umain::kWertSQLVerbindung); };
  errno = 0;
  EXPECT_EQ(HoleVerbindung(3, buffer.data(), 100), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(buffer.Untouched());
}

TEST_F(EntryTest, CallsInARowGiveEachProductItsOwnString) {
  SetSetting(0, u"null");
  SetSetting(umain::ProgrammTabelle.size() - 1, u"drei");
  char16_t buffer[16];
  EXPECT_EQ(HoleVerbindung(0, buffer, 15), 4);
  EXPECT_EQ(Text(buffer), u"null");
  // A number outside the table gets the last entry's string.
  EXPECT_EQ(HoleVerbindung(-7, buffer, 15), 4);
  EXPECT_EQ(Text(buffer), u"drei");
  EXPECT_EQ(HoleVerbindung(1, buffer, 15), 0);
  EXPECT_EQ(Text(buffer), u"");
}

}  // namespace
}  // namespace pelvanox::testing
