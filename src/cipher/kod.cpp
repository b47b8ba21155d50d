#include "cipher/kod.hpp"

#include <algorithm>

#include "pelvanox/key_bytes.hpp"
#include "platform/codepage.hpp"

namespace pelvanox::cipher {

std::uint8_t KodSchluessel = 0;
const std::uint8_t KodVersatz = key::kKodVersatz;

Text Kod(TextView s, bool Art) {
  const auto& page = platform::ProcessCodePage();
  // The working form is a short string: at most 255 bytes out of a 511-byte conversion.
  std::string bytes = page.ToAnsi(s.substr(0, kKodMaxUnits), kKodConversionBytes).value_or(std::string());
  bytes.resize(std::min({bytes.size(), kKodMaxUnits, kKodMaxBytes}));
  if (bytes.empty()) return {};
  for (char& c : bytes) {
    const int b = static_cast<unsigned char>(c);
    const int shifted = Art ? b + KodVersatz + KodSchluessel : b - KodVersatz - KodSchluessel;
    c = static_cast<char>(static_cast<unsigned char>(shifted & 0xFF));
  }
  return page.FromAnsi(bytes);
}

}  // namespace pelvanox::cipher
