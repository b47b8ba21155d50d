#include "host.hpp"

#include "umain/umain.hpp"
#ifndef _WIN32
#include "platform/regfile/regfile.hpp"
#endif

namespace pelvanox::ctl {

// Reads once: length counts all units, text stops at the first U+0000, so four units "ab\0c" give
// 4 and "ab".
Connection Hole(std::size_t row) {
  const umain::Reading read = umain::ReadConnection(umain::ProgrammTabelle[row], platform::ProcessCodePage());
  if (!read.ok()) throw ReadFailure(read.result);
  const TextView text = read.text;
  return {static_cast<std::int32_t>(text.size()), Text(text.substr(0, text.find(u'\0'))), read.deciphered};
}

std::vector<std::string> StoreWarnings() {
  std::vector<std::string> warnings;
#ifndef _WIN32
  const std::string file = platform::regfile::StorePath();
  platform::regfile::PassedOver passed;
  if (!platform::regfile::ReadStoreValue(file, u"", u"", &passed).ok()) return warnings;
  if (passed.joinedLines > 0) {
    const bool one = passed.joinedLines == 1;
    warnings.push_back(file + ":" + std::to_string(passed.firstJoined) + ": " +
                       (one ? "a line" : "the first of " + std::to_string(passed.joinedLines) + " lines") +
                       " that joining files leaves (the header again, or byte order marks alone), passed over as "
                       "Windows' import passes " + (one ? "it" : "them") + " over");
  }
  if (passed.strayByte) {
    warnings.push_back(file + ": a stray byte after the UTF-16 text (as `echo >> FILE` leaves it), dropped as "
                       "Windows' import drops it");
  }
#endif
  return warnings;
}

}  // namespace pelvanox::ctl
