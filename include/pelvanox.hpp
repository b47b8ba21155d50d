// pelvanox.hpp: the connection string as a std::wstring, for C++ hosts on Windows (C++17).
// Header-only over pelvanox.h; link the import library as a C host does.
//
//   pelvanox::Result r = pelvanox::ConnectionString(1);
//   if (r) use(r.text); else report(r.error);      // r.error is GetLastError() of the failed call
//   std::wstring s = pelvanox::ConnectionString(1).value();   // or std::system_error
#ifndef PELVANOX_HPP
#define PELVANOX_HPP

#include <windows.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "pelvanox.h"

namespace pelvanox {

// One read's outcome: the connection string, or the last-error code of the call that gave -1.
struct Result {
  std::wstring text;        // the connection string when error is 0
  unsigned long error = 0;  // GetLastError() after HoleVerbindung returned -1; 0 on success

  explicit operator bool() const noexcept { return error == 0; }
  const std::wstring& value() const {
    if (error != 0) throw std::system_error(static_cast<int>(error), std::system_category(), "HoleVerbindung");
    return text;
  }
};

// How often the length is asked for again when the setting grows between the two calls.
inline constexpr int kAttempts = 5;

// The two-call protocol over `hole`, a function with the export's signature (the export itself, or
// what GetProcAddress gave): the length first, then the text into a buffer of length + 1 units.
template <class Hole>
Result ConnectionString(std::int32_t programm, Hole&& hole) {
  std::int32_t n = hole(programm, nullptr, 0);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (n < 0) return {{}, GetLastError()};
    std::wstring text(static_cast<std::size_t>(n), L'\0');  // data() has room for the terminator too
    const std::int32_t copied = hole(programm, text.data(), n);
    if (copied < 0) return {{}, GetLastError()};
    if (copied <= n) {
      // Copied, also when the setting got shorter meanwhile; an inner U+0000 ends the copy.
      text.resize(std::char_traits<wchar_t>::length(text.c_str()));
      return {std::move(text), 0};
    }
    n = copied;  // it grew: nothing was written, ask with the new length
  }
  return {{}, ERROR_MORE_DATA};
}

inline Result ConnectionString(std::int32_t programm) { return ConnectionString(programm, ::HoleVerbindung); }

}  // namespace pelvanox

#endif  // PELVANOX_HPP
