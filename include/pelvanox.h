/* pelvanox: the SQL connection string of a product, as stored in the machine's settings.
 *
 * int32_t HoleVerbindung(int32_t Programm, pelvanox_char *Buffer, int32_t Size)
 *
 *   Programm  product number, counted from 0; a number that names no product (negative, or
 *             past the last) selects the last product.
 *   Buffer    caller-owned, may be NULL; receives the string and a terminating U+0000.
 *   Size      the longest string, in UTF-16 units and not counting the terminator, that Buffer
 *             takes: Buffer must hold Size + 1 units.
 *   Returns   the string's length in UTF-16 units (0 when none is set). The string is copied
 *             only when Size >= that length and Buffer is not NULL; otherwise nothing is written.
 *             On failure -1, nothing written; the reason is in GetLastError() on Windows
 *             (ERROR_INVALID_DATATYPE: the setting is not a string; ERROR_OUTOFMEMORY; or the
 *             registry's own code when the value changed while it was read) and in errno
 *             elsewhere (EINVAL: the setting is not a string, or the settings file is not a
 *             regular file; EBADMSG: it is not a registry file or has a line that cannot be
 *             parsed; EACCES: no right to read it; EISDIR: it is a folder; EFBIG: it is over
 *             64 MiB; ENOMEM; EIO otherwise).
 *
 * Outside Windows the settings are a registry file as `reg export` writes it, named by the
 * environment variable PELVANOX_REGISTRY or else the build's default, /etc/pelvanox/registry.reg.
 * A missing file reads as no setting stored (0); one that exists but cannot be read fails (-1).
 *
 * Ask for the length first, then for the text, and stop when the first call fails: README.md
 * ("Calling it") and examples/ show the calls.
 *
 * Calls may come from several threads at once; the settings are read anew on every call. The 32-bit
 * and the 64-bit pelvanox.dll both read the 32-bit view of the registry, so on 64-bit Windows
 * they see one and the same setting. pelvanox.hpp wraps this for C++: a std::wstring on Windows,
 * a std::u16string elsewhere.
 */
#ifndef PELVANOX_H
#define PELVANOX_H

#define PELVANOX_VERSION_MAJOR 1
#define PELVANOX_VERSION_MINOR 0
#define PELVANOX_VERSION_PATCH 0
#define PELVANOX_VERSION_STRING "1.0.0"

#ifndef GCC_WINDRES /* the resource compiler reads only the version above */

#include <stddef.h> /* wchar_t in C */
#include <stdint.h>

#if defined(_WIN32)
#define PELVANOX_CALL __stdcall
#if defined(PELVANOX_BUILDING)
#define PELVANOX_API
#else
#define PELVANOX_API __declspec(dllimport)
#endif
typedef wchar_t pelvanox_char;
#else
#define PELVANOX_CALL
#define PELVANOX_API __attribute__((visibility("default")))
#if defined(__cplusplus)
typedef char16_t pelvanox_char;
#else
typedef uint_least16_t pelvanox_char;
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

PELVANOX_API int32_t PELVANOX_CALL HoleVerbindung(int32_t Programm, pelvanox_char *Buffer, int32_t Size);

#ifdef __cplusplus
}
#endif

#endif /* GCC_WINDRES */
#endif /* PELVANOX_H */
