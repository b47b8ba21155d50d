/* A pelvanox.dll that reads every setting differently from the real one, as one built with other
 * key bytes would: beside pelvanoxctl.exe it makes every read-back of `set` fail. */
#include <stdint.h>
#include <wchar.h>

int32_t __stdcall HoleVerbindung(int32_t Programm, wchar_t *Buffer, int32_t Size) {
  static const wchar_t other[] = L"not what was written";
  const int32_t n = (int32_t)(sizeof other / sizeof other[0]) - 1;
  (void)Programm;
  if (Buffer != 0 && Size >= n) wmemcpy(Buffer, other, (size_t)n + 1);
  return n;
}
