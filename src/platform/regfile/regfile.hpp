// Registry files as Windows' own tools write and read them ("Windows Registry Editor Version
// 5.00" in UTF-16LE or UTF-8, and "REGEDIT4"): the settings store of builds without a registry.
// The runtime reads one value, in one pass; the editor and writer are in admin/regfile_edit.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry_store.hpp"

namespace pelvanox::platform::regfile {

// Status of a store file that is not a registry file or has a line that cannot be parsed
// (ERROR_REGISTRY_CORRUPT).
inline constexpr RegStatus kStatusCorrupt = status::kRegistryCorrupt;

// A store file larger than this is refused: a settings store has no reason to come near it, and
// the editor holds the whole file in memory, several times over.
inline constexpr std::size_t kMaxStoreBytes = std::size_t{64} << 20;

enum class Encoding {
  kUtf16Le,  // with a byte order mark, as `reg export` and regedit write it
  kUtf8,     // "Windows Registry Editor Version 5.00" without or with a byte order mark
  kAnsi,     // "REGEDIT4": Windows-1252, also inside hex(2) and hex(7) data
};

enum class LineEnd { kCrLf, kLf };

// The string value `name` of the key at HKEY_LOCAL_MACHINE-relative `path` in the store file
// `file`, as a 32-bit module reads it (below Software\Wow6432Node when the file came from 64-bit
// Windows) and as platform::ReadString gives it: into out, cut at its first U+0000; empty when
// there is no such file, key or value. One pass over the file, a chunk at a time, every line
// checked; an 8-bit file that turns out not to be UTF-8 is read again from its start, as
// Windows-1252, as soon as a line shows it. A store that exists but cannot be used (unreadable, a
// folder, not a regular file, over kMaxStoreBytes, malformed) is a failure with its store status;
// memory that runs out is kOutOfMemory; a value that is not a string is kInvalidDatatype.
RegResult ReadStoreString(const char* file, TextView path, TextView name, TextBuffer& out);
inline RegResult ReadStoreString(const std::string& file, TextView path, TextView name, TextBuffer& out) {
  return ReadStoreString(file.c_str(), path, name, out);
}
// The same from a store file the caller has opened and keeps open, named `file` in errors: judged
// as the path form judges the file it opens, read from its first byte (the descriptor's offset is
// neither used nor moved).
RegResult ReadStoreString(int fd, std::string_view file, TextView path, TextView name, TextBuffer& out);

// What a read passed over as Windows' import passes it over, for a tool to say so.
struct PassedOver {
  // Lines that joining two files leaves (`cat`, `copy /b`): the file's header again, after byte
  // order marks or not, and lines of byte order marks only.
  std::size_t joinedLines = 0;
  std::size_t firstJoined = 0;  // the first of them, 1-based
  bool strayByte = false;       // a UTF-16 file's odd last byte, as `echo >> FILE` leaves it
};

// That value as it is stored (type and data), as the same one pass reads it, for a tool's report;
// none when there is no such file, key or value. Failures as ReadStoreString's, out of memory too
// (kOutOfMemory); the value's own data is allocated as containers allocate. `passed`, when given,
// learns what the read passed over.
StoreResult<std::optional<RegValue>> ReadStoreValue(const std::string& file, TextView path, TextView name,
                                                    PassedOver* passed = nullptr);
StoreResult<std::optional<RegValue>> ReadStoreValue(int fd, std::string_view file, TextView path, TextView name,
                                                    PassedOver* passed = nullptr);

// How ReadStoreString passes over the lines it need not parse: not at all (the parser takes every
// line), one line at a time, or many at a time from masks of 64 units built 16 (SSE2) or 32 (AVX2)
// units a compare. Each gives the same value, refusal and words; the fastest the processor has is
// chosen once at start-up.
enum class LinePath { kParser, kScalar, kSse2, kAvx2 };
inline constexpr LinePath kLinePaths[] = {LinePath::kParser, LinePath::kScalar, LinePath::kSse2, LinePath::kAvx2};
// Whether this build on this processor has it.
bool HasLinePath(LinePath path) noexcept;
// For tests and the benchmarks, which compare the paths in one binary: the path every later read
// takes; false, and nothing changes, for one the processor lacks. The library never calls it.
bool UseLinePath(LinePath path) noexcept;
LinePath CurrentLinePath() noexcept;
const char* LinePathName(LinePath path) noexcept;

// Whether data of this type is text (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ): UTF-16LE in a UTF-16
// file, Windows-1252 bytes in any 8-bit file, as Windows' import writes and reads hex(1), hex(2)
// and hex(7). The reader and the writer of the format both go by it.
constexpr bool IsTextType(std::uint32_t type) noexcept {
  return type == regtype::kSz || type == regtype::kExpandSz || type == regtype::kMultiSz;
}

// A string value as Windows stores it: UTF-16LE with its terminating U+0000.
RegValue StringData(TextView text, std::uint32_t type = regtype::kSz);

// Environment variable that names the store file.
inline constexpr const char* kStoreEnvironment = "PELVANOX_REGISTRY";
// The store file the library reads: $PELVANOX_REGISTRY when set and not empty (and the process
// is not set-user-ID or set-group-ID), else the build's default (CMake setting PELVANOX_REGISTRY_FILE).
std::string StorePath();
// The same without allocating, for the library's road; it holds until the environment changes.
const char* StoreFile() noexcept;
const char* DefaultStorePath() noexcept;

}  // namespace pelvanox::platform::regfile
