// A GoogleTest name from a case's description: "one byte" is one_byte.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace pelvanox::testing {

inline std::string CaseName(std::string_view what) {
  std::string name;
  for (char c : what) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

}  // namespace pelvanox::testing
