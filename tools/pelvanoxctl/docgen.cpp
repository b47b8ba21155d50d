// Writes pelvanoxctl's bash completion or man page: docgen completion|man FILE.
#include <fstream>
#include <iostream>
#include <string_view>

#include "ctl.hpp"

// Hands the file named by the second argument to the writer chosen by the first. Closing before
// the final test makes a failed open, write or flush exit 1, while misuse exits 2.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pelvanoxctl_docgen completion|man FILE\n";
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary);
  const std::string_view what = argv[1];
  if (what == "completion") {
    pelvanox::ctl::WriteBashCompletion(out);
  } else if (what == "man") {
    pelvanox::ctl::WriteManPage(out);
  } else {
    std::cerr << "pelvanoxctl_docgen: unknown page " << what << '\n';
    return 2;
  }
  out.close();
  return out ? 0 : 1;
}
