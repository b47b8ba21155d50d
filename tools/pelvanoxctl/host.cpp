#include "host.hpp"

#include "umain/umain.hpp"

namespace pelvanox::ctl {

Connection Hole(std::size_t row) {
  UseStore();
  const umain::Lesung read = umain::LeseVerbindung(row);
  if (!read.ok()) {
    const platform::Failure& f = read.failure;
    throw ReadFailure(f.code, f.pattern != nullptr ? FormatMessage(f.pattern, f.name) : platform::StoreFailureMessage());
  }
  const TextView text = read.text;
  return {static_cast<std::int32_t>(text.size()), Text(text.substr(0, text.find(u'\0'))), read.entschluesselt};
}

}  // namespace pelvanox::ctl
