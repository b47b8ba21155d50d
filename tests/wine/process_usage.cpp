#include "process_usage.hpp"

#include <psapi.h>

#include <cstdint>

namespace pelvanox::wine {

namespace {

// Wine's GetProcessHandleCount reports 0; there the handles are counted by asking about each
// handle value in turn (Wine hands out the lowest free one, so a leak shows within this range).
DWORD HandleCount() {
  DWORD n = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &n) && n > 0) return n;
  for (std::uintptr_t value = 4; value < 4 * 16384; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++n;
  }
  return n;
}

// Wine's PrivateUsage reports 0 as well; there the committed private pages are summed.
SIZE_T PrivateBytes() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters) &&
      counters.PrivateUsage > 0) {
    return counters.PrivateUsage;
  }
  SIZE_T total = 0;
  MEMORY_BASIC_INFORMATION region{};
  for (const char* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
       at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
  }
  return total;
}

}  // namespace

Usage Measure() {
  Usage u;
  u.handles = HandleCount();
  u.privateBytes = PrivateBytes();
  return u;
}

DWORD LowestFreeTlsIndex() {
  const DWORD index = TlsAlloc();
  TlsFree(index);
  return index;
}

}  // namespace pelvanox::wine
