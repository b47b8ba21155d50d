/* The reference for the load cost: a DLL whose one export, of HoleVerbindung's signature, does
 * nothing. */
#include <stdint.h>

int32_t __stdcall Leer(int32_t Programm, wchar_t *Buffer, int32_t Size) {
  (void)Programm;
  (void)Buffer;
  (void)Size;
  return 0;
}
