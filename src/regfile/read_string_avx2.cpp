// The plain-line run built with AVX2 and POPCNT: 32 units a compare. The lookup calls it
// only where the processor has them (this file is compiled with them; nothing else is).
#include "regfile/plain_lines.hpp"

namespace pelvanox::platform::regfile {

PlainLines PlainRunAvx2(const char16_t* u, std::size_t avail, std::size_t kept) { return PlainRun(u, avail, kept); }
PlainLines PlainRunAvx2(const unsigned char* u, std::size_t avail, std::size_t kept) { return PlainRun(u, avail, kept); }

}  // namespace pelvanox::platform::regfile
