/* The Linux half of the store cross-check: prints what libpelvanox.so gives for every product
 * from the store file named by PELVANOX_REGISTRY, as tests/wine/crosscheck_host.cpp prints the
 * DLL's results under Wine. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "pelvanox.h"

int main(int argc, char** argv) {
  /* --load: loaded, nothing read; for the lowest address space the host runs in at all. */
  if (argc > 1 && strcmp(argv[1], "--load") == 0) return 0;
  for (int32_t product = 0; product < PELVANOX_PRODUCT_COUNT; ++product) {
    pelvanox_char buffer[1024];
    for (size_t i = 0; i < sizeof buffer / sizeof *buffer; ++i) buffer[i] = 0xBEEF;
    errno = 0;
    const int32_t n = HoleVerbindung(product, buffer, 1023);
    printf("P%d %d", (int)product, (int)n);
    if (n < 0) {
      printf(" %s\n", errno == EINVAL ? "invalid-datatype" : errno == ENOMEM ? "out-of-memory"
                      : errno == EBADMSG ? "malformed-store" : "other");
      continue;
    }
    for (size_t i = 0; i < sizeof buffer / sizeof *buffer && buffer[i] != 0; ++i) printf(" %04X", (unsigned)buffer[i]);
    printf("\n");
  }
  return 0;
}
