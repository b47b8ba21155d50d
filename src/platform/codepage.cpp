#include "platform/codepage.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace pelvanox::platform {

namespace cp1252 {
#include "platform/cp1252_table.inc"
}  // namespace cp1252

namespace {

class Cp1252Page final : public AnsiCodePage {
 public:
  std::optional<std::string> ToAnsi(TextView units, std::size_t capacity) const override {
    if (units.size() > capacity) return std::nullopt;
    std::string bytes(units.size(), '\0');
    std::transform(units.begin(), units.end(), bytes.begin(), [](char16_t u) { return static_cast<char>(Byte(u)); });
    return bytes;
  }
  Text FromAnsi(std::string_view bytes) const override {
    Text units(bytes.size(), u'\0');
    std::transform(bytes.begin(), bytes.end(), units.begin(),
                   [](char b) { return cp1252::kToUnicode[static_cast<unsigned char>(b)]; });
    return units;
  }
  unsigned Id() const override { return 1252; }

 private:
  // Units below U+0100, nearly every unit of a connection string, from a direct table made of
  // the same mapping; -1 where that mapping has no entry.
  static constexpr std::array<short, 256> kLowUnits = [] {
    std::array<short, 256> t{};
    t.fill(-1);
    for (const cp1252::UnitByte& e : cp1252::kFromUnicode) {
      if (e.unit < t.size()) t[e.unit] = e.byte;
    }
    return t;
  }();

  static unsigned char Byte(char16_t unit) {
    if (unit < kLowUnits.size()) {
      return kLowUnits[unit] >= 0 ? static_cast<unsigned char>(kLowUnits[unit]) : static_cast<unsigned char>('?');
    }
    const auto* begin = std::begin(cp1252::kFromUnicode);
    const auto* end = std::end(cp1252::kFromUnicode);
    const auto* at = std::lower_bound(begin, end, unit, [](const cp1252::UnitByte& e, char16_t u) { return e.unit < u; });
    return at != end && at->unit == unit ? at->byte : static_cast<unsigned char>('?');
  }
};

const AnsiCodePage* gOverride = nullptr;

// At namespace scope, so that no thread-safe static guard (and the thread library behind it) is
// linked into the DLL.
const Cp1252Page gCp1252;

}  // namespace

// Defined by the platform's implementation: the code page read when the library was loaded.
const AnsiCodePage& LoadTimeCodePage();

const AnsiCodePage& Cp1252() { return gCp1252; }

const AnsiCodePage& ProcessCodePage() { return gOverride != nullptr ? *gOverride : LoadTimeCodePage(); }

ScopedCodePage::ScopedCodePage(const AnsiCodePage& page) : previous_(gOverride) { gOverride = &page; }
ScopedCodePage::~ScopedCodePage() { gOverride = previous_; }

}  // namespace pelvanox::platform
