/* Prints the connection string of each product named on the command line.
 * Linked against the import library (libpelvanox.dll.a or pelvanox.lib); pelvanox.dll must be
 * beside the program or on the PATH. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "pelvanox.h"

/* The two-call protocol: the length first, then the text. Returns a malloc'd string, or NULL
 * with the reason in *error. */
static wchar_t *connection_string(int32_t programm, DWORD *error) {
  int32_t n = HoleVerbindung(programm, NULL, 0);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (n < 0) {
      *error = GetLastError(); /* -1: nothing was written, the last error says why */
      return NULL;
    }
    wchar_t *text = calloc((size_t)n + 1, sizeof *text);
    if (text == NULL) {
      *error = ERROR_OUTOFMEMORY;
      return NULL;
    }
    int32_t again = HoleVerbindung(programm, text, n);
    if (again < 0) {
      *error = GetLastError();
      free(text);
      return NULL;
    }
    if (again <= n) return text; /* copied, also when it got shorter meanwhile */
    free(text);
    n = again; /* the setting grew between the two calls: ask again with its new length */
  }
  *error = ERROR_MORE_DATA;
  return NULL;
}

int main(int argc, char **argv) {
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    int32_t programm = (int32_t)atoi(argv[i]);
    DWORD error = 0;
    wchar_t *text = connection_string(programm, &error);
    if (text == NULL) {
      printf("product %d: failed, error %lu\n", (int)programm, (unsigned long)error);
      failed = 1;
      continue;
    }
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    char *utf8 = malloc(bytes > 0 ? (size_t)bytes : 1);
    if (utf8 != NULL && WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, bytes, NULL, NULL) > 0) {
      printf("product %d: %s\n", (int)programm, utf8);
    } else {
      failed = 1;
    }
    free(utf8);
    free(text);
  }
  return failed;
}
