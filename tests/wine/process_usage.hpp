// What a process holds, as a leak would change it: handles, committed private memory and the
// lowest free TLS index, measured in ways that work under Wine too.
#pragma once

#include <windows.h>

namespace pelvanox::wine {

struct Usage {
  DWORD handles = 0;
  SIZE_T privateBytes = 0;
};

Usage Measure();

// The lowest TLS index free: it climbs when a library takes an index that unloading never gives
// back (the system has about 1,088 of them per process).
DWORD LowestFreeTlsIndex();

}  // namespace pelvanox::wine
