// Prints the connection string of each product named on the command line, through pelvanox.hpp.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pelvanox.hpp"

namespace {

std::string Utf8(const std::wstring& text) {
  const int wide = static_cast<int>(text.size());
  // The first call only measures. With an explicit length no terminator is counted or written: a
  // single ü is one unit in and two bytes out, so the string is exactly as long as its text.
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    const auto programm = static_cast<std::int32_t>(std::atoi(argv[i]));
    const pelvanox::Result result = pelvanox::ConnectionString(programm);
    // result.error is read only when the result tests false; a failed product sets the exit code,
    // and the loop goes on.
    if (result) {
      std::printf("product %d: %s\n", static_cast<int>(programm), Utf8(result.text).c_str());
    } else {
      std::printf("product %d: failed, error %lu\n", static_cast<int>(programm), result.error);
      failed = 1;
    }
  }
  return failed;
}
