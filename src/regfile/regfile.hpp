// Registry files as Windows' own tools write and read them ("Windows Registry Editor Version
// 5.00" in UTF-16LE or UTF-8, and "REGEDIT4"): the settings store of builds without a registry.
// The runtime only looks one key up; the editor and writer are in admin/regfile_edit.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry_store.hpp"

namespace pelvanox::platform::regfile {

// Status of a store file that is not a registry file or has a line that cannot be parsed
// (ERROR_REGISTRY_CORRUPT).
inline constexpr RegStatus kStatusCorrupt = status::kRegistryCorrupt;

// A store file that cannot be read as a registry file. what() is "FILE:LINE:COLUMN: reason", the
// form tools show, and never quotes the file's text; line and column are 1-based, 0 when the
// fault is the file as a whole (or the line as a whole).
class ERegFileError : public ERegistryException {
 public:
  ERegFileError(std::string file, std::size_t line, std::size_t column, const std::string& reason);
  const std::string& file() const noexcept { return file_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string file_;
  std::size_t line_;
  std::size_t column_;
  std::string reason_;
};

// A store file larger than this is refused: a settings store has no reason to come near it, and
// a lookup holds the whole file in memory.
inline constexpr std::size_t kMaxStoreBytes = std::size_t{64} << 20;

enum class Encoding {
  kUtf16Le,  // with a byte order mark, as `reg export` and regedit write it
  kUtf8,     // "Windows Registry Editor Version 5.00" without or with a byte order mark
  kAnsi,     // "REGEDIT4": Windows-1252, also inside hex(2) and hex(7) data
};

enum class LineEnd { kCrLf, kLf };

// The key at HKEY_LOCAL_MACHINE-relative `path` of a registry file, as a 32-bit module reads it
// (below Software\Wow6432Node when the file came from 64-bit Windows), alone with its values
// (its subkeys left out), found without building the tree; every line is still checked.
RegStore KeyOf(std::string_view bytes, const std::string& fileName, TextView path);
// KeyOf over a store file; null when there is no such file. A store that exists but cannot be
// used (unreadable, a folder, not a regular file, over kMaxStoreBytes) throws ERegistryException
// with a status for which IsStoreFailure holds and "FILE: reason"; a malformed one ERegFileError.
std::optional<RegStore> LoadKey(const std::string& file, TextView path);
// The key as LoadKey finds it, its values found one name at a time from the file read once;
// no key when there is no such file or key; an error (never an exception) where LoadKey throws.
FoundKey FindKey(const std::string& file, TextView path) noexcept;

// A string value as Windows stores it: UTF-16LE with its terminating U+0000.
RegValue StringData(TextView text, std::uint32_t type = regtype::kSz);

// Environment variable that names the store file.
inline constexpr const char* kStoreEnvironment = "PELVANOX_REGISTRY";
// The store file the library reads: $PELVANOX_REGISTRY when set and not empty (and the process
// is not set-user-ID or set-group-ID), else the build's default (CMake setting PELVANOX_REGISTRY_FILE).
std::string StorePath();
const char* DefaultStorePath() noexcept;

// Makes the portable registry read StorePath() anew for every key it opens, refusing to create
// keys; a store that cannot be used makes the open fail with its status (see LoadKey).
void UseStoreFile();

}  // namespace pelvanox::platform::regfile
