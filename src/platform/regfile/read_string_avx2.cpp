// The plain-line run built with AVX2, BMI, BMI2 and POPCNT: 32 units a compare. The lookup calls it
// only where the processor has them (this file is compiled with them; nothing else is).
#include "platform/regfile/plain_lines.hpp"

namespace pelvanox::platform::regfile {

PlainLines PlainLinesAvx2(const char16_t* u, std::size_t avail, std::size_t kept, const OtherKeys<char16_t>* others) {
  return PlainLinesOf(u, avail, kept, others);
}
PlainLines PlainLinesAvx2(const unsigned char* u, std::size_t avail, std::size_t kept, const OtherKeys<unsigned char>* others) {
  return PlainLinesOf(u, avail, kept, others);
}

}  // namespace pelvanox::platform::regfile
