#include "host.hpp"

#include "umain/umain.hpp"

namespace pelvanox::ctl {

// Reads once: length counts all units, text stops at the first U+0000, so four units "ab\0c" give
// 4 and "ab".
Connection Hole(std::size_t row) {
  const umain::Reading read = umain::ReadConnection(umain::ProgrammTabelle[row], platform::ProcessCodePage());
  if (!read.ok()) throw ReadFailure(read.result);
  const TextView text = read.text;
  return {static_cast<std::int32_t>(text.size()), Text(text.substr(0, text.find(u'\0'))), read.deciphered};
}

}  // namespace pelvanox::ctl
