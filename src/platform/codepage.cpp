/*
 * Converts between UTF-16 and Windows-1252, one unit to one byte, from constant tables. Encoding
 * takes low units from a direct table and searches the mapping for the rest; decoding indexes by
 * byte value. Callers reach both through the function pointers in the page that Cp1252 returns.
 */
#include "platform/codepage.hpp"

#include <array>
#include <iterator>

namespace pelvanox::platform {

namespace cp1252 {
#include "platform/cp1252_table.inc"
}  // namespace cp1252

namespace {

// Units below U+0100, nearly every unit of a connection string, from a direct table made of the
// same mapping; -1 where that mapping has no entry.
constexpr std::array<short, 256> kLowUnits = [] {
  std::array<short, 256> t{};
  // -1 lies outside the byte range, so a unit mapped to byte 0 still counts as mapped.
  t.fill(-1);
  for (const cp1252::UnitByte& e : cp1252::kFromUnicode) {
    if (e.unit < t.size()) t[e.unit] = e.byte;
  }
  return t;
}();

unsigned char Byte(char16_t unit) noexcept {
  if (unit < kLowUnits.size()) {
    return kLowUnits[unit] >= 0 ? static_cast<unsigned char>(kLowUnits[unit]) : static_cast<unsigned char>('?');
  }
  // The search relies on kFromUnicode being sorted by ascending unit.
  const auto* at = std::begin(cp1252::kFromUnicode);
  std::size_t count = std::size(cp1252::kFromUnicode);
  while (count > 0) {  // lower bound
    const std::size_t half = count / 2;
    if (at[half].unit < unit) {
      at += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  // A unit above every entry leaves at one past the table, so the end is tested before at is read.
  return at != std::end(cp1252::kFromUnicode) && at->unit == unit ? at->byte : static_cast<unsigned char>('?');
}

std::size_t Encode1252(const AnsiCodePage&, TextView units, char* out, std::size_t capacity) noexcept {
  if (units.size() > capacity) return 0;
  for (std::size_t i = 0; i < units.size(); ++i) out[i] = static_cast<char>(Byte(units[i]));
  return units.size();
}

std::size_t Decode1252(const AnsiCodePage&, std::string_view bytes, char16_t* out) noexcept {
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = cp1252::kToUnicode[static_cast<unsigned char>(bytes[i])];
  return bytes.size();
}

constexpr AnsiCodePage kCp1252{&Encode1252, &Decode1252, 1252};

}  // namespace

const AnsiCodePage& Cp1252() noexcept { return kCp1252; }

}  // namespace pelvanox::platform
