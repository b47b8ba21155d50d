// Kod and the code page layer over any units and any key byte, in both directions.
//
// Input: key byte, second key byte, mode byte, then UTF-16LE units (an odd last byte is ignored).
// The mode's low bit picks the direction; its next bits pick the code page: Windows-1252, or a
// stand-in that writes each unit as 2 or 3 bytes, so that the cipher's byte limits (255 units,
// 511 conversion bytes, 250 cipher bytes) are reached as a double-byte code page reaches them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "cipher/kod.hpp"
#include "platform/codepage.hpp"

namespace {

using pelvanox::Text;
using pelvanox::TextView;
using pelvanox::platform::AnsiCodePage;
using pelvanox::platform::Cp1252;
namespace cipher = pelvanox::cipher;

void Require(bool ok) {
  if (!ok) std::abort();
}

// Each unit becomes as many bytes as the page's number says (its low byte, repeated); each byte
// comes back as one unit.
std::size_t EncodeWide(const AnsiCodePage& page, TextView units, char* out, std::size_t capacity) noexcept {
  if (units.size() * page.id > capacity) return 0;
  for (char16_t u : units) {
    for (unsigned k = 0; k < page.id; ++k) *out++ = static_cast<char>(u & 0xFF);
  }
  return units.size() * page.id;
}
std::size_t DecodeWide(const AnsiCodePage&, std::string_view bytes, char16_t* out) noexcept {
  for (char b : bytes) *out++ = static_cast<char16_t>(static_cast<unsigned char>(b));
  return bytes.size();
}
constexpr AnsiCodePage kWide2{&EncodeWide, &DecodeWide, 2};
constexpr AnsiCodePage kWide3{&EncodeWide, &DecodeWide, 3};

Text Kod(TextView s, bool art, std::uint8_t key, const AnsiCodePage& page = Cp1252()) {
  pelvanox::TextBuffer out;
  cipher::Shift(s, art ? cipher::Direction::kEncipher : cipher::Direction::kDecipher, key, page, out);
  return Text(out.view());
}

std::string Ansi(TextView s) { return Cp1252().ToAnsi(s, s.size()).value(); }

void CheckCp1252(TextView s, bool art, std::uint8_t key, std::uint8_t key2) {
  const AnsiCodePage& page = Cp1252();
  const Text r = Kod(s, art, key);
  // One byte per unit: the result is the first 250 units' worth, nothing more, nothing less.
  Require(r.size() == std::min<std::size_t>(s.size(), cipher::kKodMaxBytes));

  // Every byte moves by the offset and the key, modulo 256.
  const std::string in = Ansi(s.substr(0, r.size()));
  const std::string out = Ansi(r);
  Require(out.size() == in.size());
  const int shift = art ? cipher::KodVersatz + key : -(cipher::KodVersatz + key);
  for (std::size_t i = 0; i < in.size(); ++i) {
    Require(static_cast<unsigned char>(out[i]) == ((static_cast<unsigned char>(in[i]) + shift) & 0xFF));
  }

  // Deciphering with another key leaves every byte off by the difference of the keys.
  const std::string wrong = Ansi(Kod(r, !art, key2));
  Require(wrong.size() == in.size());
  const int off = art ? key - key2 : key2 - key;
  for (std::size_t i = 0; i < in.size(); ++i) {
    Require(static_cast<unsigned char>(wrong[i]) == ((static_cast<unsigned char>(in[i]) + off) & 0xFF));
  }

  // The round trip holds for at most 250 units that the code page maps to a byte and back.
  bool mapsBack = s.size() <= cipher::kKodMaxBytes;
  for (std::size_t i = 0; mapsBack && i < s.size(); ++i) mapsBack = page.FromAnsi(Ansi(s.substr(i, 1)))[0] == s[i];
  if (mapsBack) Require(Kod(r, !art, key) == s);

  // The code page layer itself: every byte has a unit of its own that maps back to it.
  const std::string raw(reinterpret_cast<const char*>(s.data()), s.size() * sizeof(char16_t));
  const Text units = page.FromAnsi(raw);
  Require(units.size() == raw.size());
  Require(page.ToAnsi(units, raw.size()) == raw);
  if (!raw.empty()) Require(!page.ToAnsi(units, raw.size() - 1).has_value());
}

void CheckWide(TextView s, bool art, std::uint8_t key, const AnsiCodePage& page) {
  const std::size_t width = page.id;
  const Text r = Kod(s, art, key, page);
  const std::size_t units = std::min(s.size(), cipher::kKodMaxUnits);
  const std::size_t bytes = units * width;
  if (bytes > cipher::kKodConversionBytes) {
    Require(r.empty());  // the conversion does not fit: nothing to shift
  } else {
    Require(r.size() == std::min(bytes, cipher::kKodMaxBytes));
  }
  Require(r.size() <= cipher::kKodMaxBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t key = data[0];
  const std::uint8_t key2 = data[1];
  const std::uint8_t mode = data[2];
  Text s((size - 3) / 2, u'\0');
  std::memcpy(s.data(), data + 3, s.size() * sizeof(char16_t));

  const bool art = (mode & 1) != 0;
  switch ((mode >> 1) % 3) {
    case 0: CheckCp1252(s, art, key, key2); break;
    case 1: CheckWide(s, art, key, kWide2); break;
    default: CheckWide(s, art, key, kWide3); break;
  }
  return 0;
}
