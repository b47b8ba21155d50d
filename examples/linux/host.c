/* A Linux host of libpelvanox.so: prints the connection string of one product as UTF-8.
 *   host PRODUCT     reads the settings file named by PELVANOX_REGISTRY or the default one
 * Build: cc host.c $(pkg-config --cflags --libs pelvanox), or find_package(pelvanox). */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pelvanox.h>

/* UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD. */
static void put_utf8(const pelvanox_char *s, int32_t n) {
  for (int32_t i = 0; i < n && s[i] != 0; ++i) {
    unsigned long c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      putchar((int)c);
    } else if (c < 0x800) {
      putchar((int)(0xC0 | (c >> 6)));
      putchar((int)(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      putchar((int)(0xE0 | (c >> 12)));
      putchar((int)(0x80 | ((c >> 6) & 0x3F)));
      putchar((int)(0x80 | (c & 0x3F)));
    } else {
      putchar((int)(0xF0 | (c >> 18)));
      putchar((int)(0x80 | ((c >> 12) & 0x3F)));
      putchar((int)(0x80 | ((c >> 6) & 0x3F)));
      putchar((int)(0x80 | (c & 0x3F)));
    }
  }
}

int main(int argc, char **argv) {
  const int32_t product = argc > 1 ? (int32_t)strtol(argv[1], NULL, 10) : 0;
  /* Length first, then the text; the setting may change in between, so ask until it fits. */
  for (;;) {
    const int32_t n = HoleVerbindung(product, NULL, 0);
    if (n < 0) {
      fprintf(stderr, "host: no connection string for product %d: %s\n", (int)product, strerror(errno));
      return 1;
    }
    if (n == 0) {
      fprintf(stderr, "host: no connection string stored for product %d\n", (int)product);
      return 1;
    }
    pelvanox_char *s = malloc(((size_t)n + 1) * sizeof *s);
    if (s == NULL) return 1;
    const int32_t got = HoleVerbindung(product, s, n);
    if (got == n) {
      put_utf8(s, n);
      putchar('\n');
      free(s);
      return 0;
    }
    free(s);
    if (got < 0) {
      fprintf(stderr, "host: no connection string for product %d: %s\n", (int)product, strerror(errno));
      return 1;
    }
  }
}
