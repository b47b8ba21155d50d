// The library's one export. A thin shell that cannot fail past its boundary: every failure is a
// value that becomes -1 and the platform's last error (errno outside Windows).
#include "pelvanox.h"

#include "platform/codepage.hpp"
#include "platform/registry.hpp"
#include "umain/umain.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

extern "C" int32_t PELVANOX_CALL HoleVerbindung(int32_t Programm, pelvanox_char* Buffer, int32_t Size) {
  namespace umain = pelvanox::umain;
  const umain::ProductRow& row = umain::ProgrammTabelle[umain::RowFor(Programm)];
  // The call's own copy of what it published: another call may replace AktVerbindung meanwhile.
  umain::Reading connection = umain::ReadConnection(row, pelvanox::platform::ProcessCodePage());
  umain::Publish(row, connection);
  if (!connection.ok()) {
    pelvanox::platform::ReportFailure(connection.result.Code());
    return -1;
  }
  const pelvanox::TextView text = connection.text;
  // A registry value is at most 4 GiB, so half as many units always fit.
  const auto n = static_cast<int32_t>(text.size());
  if (Buffer != nullptr && Size >= n) {
    // Text after a U+0000 unit inside the string is not copied, but still counted.
    std::size_t i = 0;
    for (; i < text.size() && text[i] != u'\0'; ++i) Buffer[i] = text[i];
    Buffer[i] = 0;
  }
  return n;
}

#ifdef _WIN32
// The library's whole start-up and shut-down: it links no C runtime start-up code, so nothing
// else runs when it is loaded or unloaded.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) pelvanox::platform::FixProcessCodePage();
  // The process-wide texts go with the library, as its settings must not outlive it in memory.
  if (reason == DLL_PROCESS_DETACH) pelvanox::umain::ClearProcessTexts();
  return TRUE;
}
#endif
