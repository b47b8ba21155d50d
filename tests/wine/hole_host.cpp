// A host for tests outside Wine: prints what HoleVerbindung gives for one product as UTF-8,
// with nothing added, or "failed N" with the last error and exit 1.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "platform/text.hpp"
#include "wine_registry.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hole_host PROGRAMM\n");
    return 2;
  }
  try {
    const auto hole = pelvanox::wine::LoadHoleVerbindung();
    const auto programm = static_cast<std::int32_t>(std::atoi(argv[1]));
    const std::int32_t n = hole(programm, nullptr, 0);
    std::vector<wchar_t> buffer(static_cast<std::size_t>(n < 0 ? 0 : n) + 1);
    if (n < 0 || hole(programm, buffer.data(), n) != n) {
      std::printf("failed %lu\n", static_cast<unsigned long>(GetLastError()));
      return 1;
    }
    const std::string text = pelvanox::ToUtf8(reinterpret_cast<const char16_t*>(buffer.data()));
    _setmode(_fileno(stdout), _O_BINARY);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
