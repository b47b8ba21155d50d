/* A host as a developer would write one: load the library, ask for the length, then the text. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "pelvanox.h"

/* The calling convention must match the DLL's export: in a 32-bit build a __stdcall callee removes
   its own arguments from the stack. */
typedef int32_t(__stdcall *HoleVerbindungFn)(int32_t, wchar_t *, int32_t);

static int show(HoleVerbindungFn hole, int32_t programm) {
  int32_t n = hole(programm, NULL, 0);
  if (n < 0) {
    fprintf(stderr, "product %d: failed, error %lu\n", (int)programm, (unsigned long)GetLastError());
    return 1;
  }
  /* n leaves out the terminator, so a 40-unit string needs 41 elements, while the call below still
     passes 40. */
  wchar_t *text = malloc(((size_t)n + 1) * sizeof *text);
  if (text == NULL) return 1;
  int32_t again = hole(programm, text, n);
  /* A second call that fails with -1 lands here too; the fresh length query then reports the error
     if it persists. */
  if (again != n) { /* the setting changed between the two calls */
    free(text);
    return show(hole, programm);
  }
  char utf8[4096];
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, (int)sizeof utf8, NULL, NULL);
  printf("product %d: %d units: %s\n", (int)programm, (int)n, utf8);
  free(text);
  return 0;
}

int main(int argc, char **argv) {
  HMODULE dll = LoadLibraryW(L"pelvanox.dll");
  if (dll == NULL) {
    fprintf(stderr, "cannot load pelvanox.dll: error %lu\n", (unsigned long)GetLastError());
    return 1;
  }
  HoleVerbindungFn hole = (HoleVerbindungFn)(void (*)(void))GetProcAddress(dll, "HoleVerbindung");
  if (hole == NULL) {
    fprintf(stderr, "pelvanox.dll has no HoleVerbindung\n");
    return 1;
  }
  int failed = 0;
  /* The |= lets later products run after a failure and still makes the exit code 1. */
  for (int i = 1; i < argc; ++i) failed |= show(hole, (int32_t)atoi(argv[i]));
  FreeLibrary(dll);
  return failed;
}
