/* The floor of a load: no C runtime, and one export of HoleVerbindung's signature that does
 * nothing. */
#include <windows.h>
#include <stdint.h>

int32_t __stdcall Leer(int32_t Programm, wchar_t *Buffer, int32_t Size) {
  (void)Programm;
  (void)Buffer;
  (void)Size;
  return 0;
}
