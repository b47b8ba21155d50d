/* Peak resident memory (KiB) of a fresh process that makes one call through the store file that
 * PELVANOX_REGISTRY names, or, with "none", that makes none: the difference is what the call holds. */
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include "pelvanox.h"

int main(int argc, char** argv) {
  if (!(argc > 1 && strcmp(argv[1], "none") == 0)) {
    pelvanox_char buffer[301];
    if (HoleVerbindung(1, buffer, 300) < 0) return 1;
  }
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 1;
  printf("%ld\n", usage.ru_maxrss);
  return 0;
}
