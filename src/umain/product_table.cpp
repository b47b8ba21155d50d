/*
 * Turns a product number into a table row; numbers outside 0 to 2 share row 3.
 */
#include "umain/umain.hpp"

namespace pelvanox::umain {

std::size_t ZeileFuer(std::int32_t programm) noexcept {
  return programm >= 0 && programm <= 2 ? static_cast<std::size_t>(programm) : 3;
}

}  // namespace pelvanox::umain
