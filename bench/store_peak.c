/* Peak resident memory (KiB) that one call through the store file PELVANOX_REGISTRY names adds to a
 * fresh process that has loaded the library: its resident set after the call less before it, both
 * counted page by page (smaps_rollup), with the allocator told to keep every page it was given,
 * so that what the call held at its peak is still there to count. Counts the call's heap and stack
 * and the library's and runtimes' pages that the call is the first to touch. */
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pelvanox.h"

/* The "Rss:" line of /proc/self/smaps_rollup; -1 when missing. */
static long rss_kib(void) {
  FILE* rollup = fopen("/proc/self/smaps_rollup", "r");
  if (rollup == NULL) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, rollup) != NULL) {
    if (strncmp(line, "Rss:", 4) == 0) kib = strtol(line + 4, NULL, 10);
  }
  fclose(rollup);
  return kib;
}

int main(void) {
  /* Freed memory stays resident: no trimming of the heap, no block of its own mapping. */
  if (mallopt(M_TRIM_THRESHOLD, -1) != 1 || mallopt(M_MMAP_MAX, 0) != 1) return 1;
  pelvanox_char buffer[301];
  const long before = rss_kib();
  if (before < 0 || HoleVerbindung(1, buffer, 300) < 0) return 1;
  const long after = rss_kib();
  if (after < 0) return 1;
  printf("%ld\n", after - before);
  return 0;
}
