// The library's one export. A thin no-throw shell: an exception crossing a stdcall C boundary
// would bring the host down, so every failure becomes -1 and a last-error code.
#include "pelvanox.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "platform/registry.hpp"
#include "umain/umain.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using pelvanox::platform::RegStatus;
namespace status = pelvanox::platform::status;

// The process-wide texts are shared by every call, so calls take turns.
#ifdef _WIN32
// A slim lock needs no initialisation or clean-up, and std::mutex would link the thread library
// into the DLL.
class CallLock {
 public:
  void lock() noexcept { AcquireSRWLockExclusive(&lock_); }
  void unlock() noexcept { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};
CallLock gCallLock;
#else
std::mutex gCallLock;
#endif

}  // namespace

extern "C" int32_t PELVANOX_CALL HoleVerbindung(int32_t Programm, pelvanox_char* Buffer, int32_t Size) {
  try {
    const std::lock_guard lock(gCallLock);
    {
      pelvanox::umain::TFM_Haupt loader;
      loader.ProgrammChange(Programm);
    }
    // Read in place: the lock keeps every other call away from it until we return.
    const pelvanox::Text& verbindung = pelvanox::umain::AktVerbindung;
    const int32_t n = pelvanox::CheckedLength(verbindung.size());
    if (Buffer != nullptr && Size >= n) {
      // Text after a U+0000 unit inside the string is not copied, but still counted.
      const auto end = std::find(verbindung.begin(), verbindung.end(), u'\0');
      pelvanox_char* out = std::copy(verbindung.begin(), end, Buffer);
      *out = 0;
    }
    return n;
  } catch (const pelvanox::platform::ERegistryException& e) {
    pelvanox::platform::ReportFailure(e.code());
  } catch (const std::bad_alloc&) {
    pelvanox::platform::ReportFailure(status::kOutOfMemory);
  } catch (...) {
    pelvanox::platform::ReportFailure(status::kBadDatabase);
  }
  return -1;
}

#ifdef _WIN32
// The process-wide texts go with the library, as its settings must not outlive it in memory.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) pelvanox::umain::ClearProcessTexts();
  return TRUE;
}
#endif
