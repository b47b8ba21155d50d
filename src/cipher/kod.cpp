/*
 * Enciphers or deciphers a setting by shifting each byte of its code page form and converting the
 * result back. Kod passes the process-wide key byte and code page to Shift, so KodSchluessel must
 * be set before Kod runs.
 */
#include "cipher/kod.hpp"

#include "pelvanox/key_bytes.hpp"

namespace pelvanox::cipher {

std::uint8_t KodSchluessel = 0;
const std::uint8_t KodVersatz = key::kKodVersatz;

void Shift(TextView s, Direction direction, std::uint8_t key, const platform::AnsiCodePage& page,
           TextBuffer& out) noexcept {
  static_assert(kKodMaxBytes < TextBuffer::kInlineUnits);
  // Emptied first, so the early return below leaves an empty result.
  out.SetSize(0);
  // The working form is a short string: at most 255 bytes out of a 511-byte conversion.
  char bytes[kKodConversionBytes];
  const TextView units(s.data(), s.size() < kKodMaxUnits ? s.size() : kKodMaxUnits);
  std::size_t n = units.empty() ? 0 : page.encode(page, units, bytes, sizeof bytes);
  if (n > kKodMaxBytes) n = kKodMaxBytes;
  if (n == 0) return;
  for (std::size_t i = 0; i < n; ++i) {
    const int b = static_cast<unsigned char>(bytes[i]);
    const int shifted = direction == Direction::kEncipher ? b + KodVersatz + key : b - KodVersatz - key;
    // Wrapping modulo 256 makes the directions inverse: with a total shift of 10, 250 becomes 260
    // and is kept as 4; 4 - 10 = -6 masks back to 250.
    bytes[i] = static_cast<char>(static_cast<unsigned char>(shifted & 0xFF));
  }
  out.SetSize(page.decode(page, std::string_view(bytes, n), out.data()));
}

TextBuffer Kod(TextView s, bool Art) noexcept {
  TextBuffer out;
  Shift(s, Art ? Direction::kEncipher : Direction::kDecipher, KodSchluessel, platform::ProcessCodePage(), out);
  return out;
}

}  // namespace pelvanox::cipher
