#include "host.hpp"

#include <vector>

#include "umain/umain.hpp"

namespace pelvanox::ctl {

namespace {

// The reader's message for a failed call: the same read, through the same code linked in here.
std::string ReaderMessage(std::size_t row) {
  const std::string code = FailureText();
  try {
    umain::TFM_Haupt().ProgrammChange(static_cast<std::int32_t>(row));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "the library failed: " + code;
}

}  // namespace

Connection Hole(std::size_t row) {
  const HoleFn hole = LibraryEntry();
  const auto programm = static_cast<std::int32_t>(row);
  // Length first, then the text; a value that changes in between is read again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ClearFailure();
    const std::int32_t n = hole(programm, nullptr, 0);
    if (n < 0) throw ReadFailure(ReaderMessage(row));
    std::vector<pelvanox_char> buffer(static_cast<std::size_t>(n) + 1);
    const std::int32_t again = hole(programm, buffer.data(), n);
    if (again < 0) throw ReadFailure(ReaderMessage(row));
    if (again == n) {
      const auto* units = reinterpret_cast<const char16_t*>(buffer.data());
      return {n, Text(units)};
    }
  }
  throw ReadFailure("the setting kept changing while it was read");
}

}  // namespace pelvanox::ctl
