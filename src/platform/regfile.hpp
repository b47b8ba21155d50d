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

// A store file that cannot be read as a registry file. what() is "FILE:LINE: reason", the form
// tools show; line is 1-based, 0 when the fault is the file as a whole.
class ERegFileError : public ERegistryException {
 public:
  ERegFileError(std::string file, std::size_t line, const std::string& reason);
  const std::string& file() const noexcept { return file_; }
  std::size_t line() const noexcept { return line_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string file_;
  std::size_t line_;
  std::string reason_;
};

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
// KeyOf over a store file; null when it is missing or cannot be read.
std::optional<RegStore> LoadKey(const std::string& file, TextView path);

// A string value as Windows stores it: UTF-16LE with its terminating U+0000.
RegValue StringData(TextView text, std::uint32_t type = regtype::kSz);

// Environment variable that names the store file.
inline constexpr const char* kStoreEnvironment = "PELVANOX_REGISTRY";
// The store file the library reads: $PELVANOX_REGISTRY when set and not empty, else the build's
// default (CMake setting PELVANOX_REGISTRY_FILE, /etc/pelvanox/registry.reg).
std::string StorePath();
const char* DefaultStorePath() noexcept;

// Makes the portable registry read StorePath() anew for every key it opens, refusing to create
// keys; a malformed file makes the open throw ERegFileError.
void UseStoreFile();

}  // namespace pelvanox::platform::regfile
