/* The floor of a load that reads the setting: no C runtime, and an export of HoleVerbindung's
 * signature that makes the bare registry calls any reader must make, in the view the library
 * reads. The product table stays in the library: the host hands the key's path in Buffer, and
 * gets the stored value back there, as stored (no trim, no deciphering). */
#include <windows.h>
#include <stdint.h>

#ifdef _WIN64
#define VIEW KEY_WOW64_32KEY
#else
#define VIEW 0
#endif

enum { kUnits = 512 };

/* The stored value's length in units, its terminator included; 0 when the key cannot be opened. */
int32_t __stdcall Lies(int32_t Programm, wchar_t *Buffer, int32_t Size) {
  (void)Programm;
  HKEY key = NULL;
  wchar_t data[kUnits];
  DWORD size = 0;
  DWORD type = 0;
  if (Buffer == NULL || Size <= 0 ||
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, Buffer, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_READ | VIEW, NULL, &key,
                      NULL) != ERROR_SUCCESS) {
    return 0;
  }
  RegQueryValueExW(key, L"SQLVerbindung", NULL, NULL, NULL, &size);
  if (size > sizeof data) size = sizeof data;
  if (RegQueryValueExW(key, L"SQLVerbindung", NULL, &type, (BYTE *)data, &size) != ERROR_SUCCESS) size = 0;
  RegCloseKey(key);
  const int32_t units = (int32_t)(size / sizeof(wchar_t));
  /* A loop the compiler must not turn into memcpy: there is no C library to call. */
  for (int32_t i = 0; i < units && i < Size; ++i) Buffer[i] = data[i];
  return units;
}
