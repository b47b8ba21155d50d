// pelvanox.hpp: the connection string as a std::basic_string<pelvanox_char>, for C++ hosts (C++17):
// a std::wstring on Windows, a std::u16string elsewhere. Header-only over pelvanox.h; link the
// import library (Windows) or libpelvanox.so as a C host does.
//
//   pelvanox::Result r = pelvanox::ConnectionString(1);
//   if (r) use(r.text); else report(r.error);   // GetLastError() on Windows, errno elsewhere
//   auto s = pelvanox::ConnectionString(1).value();   // or std::system_error
#ifndef PELVANOX_HPP
#define PELVANOX_HPP

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "pelvanox.h"

namespace pelvanox {

using String = std::basic_string<pelvanox_char>;

// Why the last call failed: the last error on Windows, errno elsewhere.
inline unsigned long LastError() noexcept {
#ifdef _WIN32
  return GetLastError();
#else
  return static_cast<unsigned long>(errno);
#endif
}

// What the wrapper reports when the setting kept growing between the two calls.
#ifdef _WIN32
inline constexpr unsigned long kKeptGrowing = ERROR_MORE_DATA;
#else
inline constexpr unsigned long kKeptGrowing = EAGAIN;
#endif

// One read's outcome: the connection string, or the error of the call that gave -1.
struct Result {
  String text;              // the connection string when error is 0
  unsigned long error = 0;  // LastError() after HoleVerbindung returned -1; 0 on success

  explicit operator bool() const noexcept { return error == 0; }
  const String& value() const {
    if (error != 0) {
#ifdef _WIN32
      throw std::system_error(static_cast<int>(error), std::system_category(), "HoleVerbindung");
#else
      throw std::system_error(static_cast<int>(error), std::generic_category(), "HoleVerbindung");
#endif
    }
    return text;
  }
};

// How often the length is asked for again when the setting grows between the two calls.
inline constexpr int kAttempts = 5;

// The two-call protocol over `hole`, a function with the export's signature (the export itself, or
// what GetProcAddress or dlsym gave): the length first, then the text into length + 1 units.
template <class Hole>
Result ConnectionString(std::int32_t programm, Hole&& hole) {
  std::int32_t n = hole(programm, nullptr, 0);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (n < 0) return {{}, LastError()};
    String text(static_cast<std::size_t>(n), pelvanox_char{});  // data() has room for the terminator too
    const std::int32_t copied = hole(programm, text.data(), n);
    if (copied < 0) return {{}, LastError()};
    if (copied <= n) {
      // Copied, also when the setting got shorter meanwhile; an inner U+0000 ends the copy.
      text.resize(std::char_traits<pelvanox_char>::length(text.c_str()));
      return {std::move(text), 0};
    }
    n = copied;  // it grew: nothing was written, ask with the new length
  }
  return {{}, kKeptGrowing};
}

inline Result ConnectionString(std::int32_t programm) { return ConnectionString(programm, ::HoleVerbindung); }

}  // namespace pelvanox

#endif  // PELVANOX_HPP
