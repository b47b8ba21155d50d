// Registry files as Windows' own tools write and read them ("Windows Registry Editor Version
// 5.00" in UTF-16LE or UTF-8, and "REGEDIT4"): the settings store of builds without a registry.
// Reading fills a RegStore with the HKEY_LOCAL_MACHINE part; editing changes one value and keeps
// every other line of the file as it was.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The HKEY_LOCAL_MACHINE part of a registry file (HKLM is the same root), paths relative to it;
// sections of other roots are checked and left out. Throws ERegFileError naming fileName.
RegStore Parse(std::string_view bytes, const std::string& fileName);

// Reads and parses a store file. Null when it is missing or cannot be read (a missing key);
// ERegFileError when it is not a registry file.
std::optional<RegStore> Load(const std::string& path);

// The key at HKEY_LOCAL_MACHINE-relative `path` of View32(Parse(bytes)), alone with its values
// (its subkeys left out), found without building the tree; every line is still checked, so a
// file that Parse refuses is refused alike.
RegStore KeyOf(std::string_view bytes, const std::string& fileName, TextView path);
// KeyOf over a store file; null when it is missing or cannot be read.
std::optional<RegStore> LoadKey(const std::string& file, TextView path);

// The path that a 32-bit module reads for an HKEY_LOCAL_MACHINE-relative path: a store that has
// Software\Wow6432Node came from 64-bit Windows, where such a module reads below that key.
Text ViewPath(const RegStore& store, TextView path);
// The store as a 32-bit module sees it (ViewPath applied to every key).
RegStore View32(const RegStore& store);

// A string value as Windows stores it: UTF-16LE with its terminating U+0000.
RegValue StringData(TextView text, std::uint32_t type = regtype::kSz);

// A registry file kept line by line, for changing values without losing anything else: other
// roots, comments, blank lines, the order, the encoding and the line ends stay as they were.
class Document {
 public:
  // An empty file: "Windows Registry Editor Version 5.00", UTF-16LE, CR LF, as reg export writes.
  Document();
  Document(Encoding encoding, LineEnd lineEnd);
  static Document Parse(std::string_view bytes, const std::string& fileName);

  // Sets value `name` of HKEY_LOCAL_MACHINE\path (exact path, no view applied): replaces its
  // line in the key's last section, adds a line there, or adds a section at the end.
  void SetValue(TextView path, TextView name, const RegValue& value);
  void SetString(TextView path, TextView name, TextView text) { SetValue(path, name, StringData(text)); }

  RegStore Store() const;    // the HKEY_LOCAL_MACHINE part, as Parse gives it
  std::string Bytes() const;  // the file, in its encoding
  Encoding encoding() const noexcept { return encoding_; }

 private:
  Encoding encoding_;
  LineEnd lineEnd_;
  std::vector<Text> lines_;  // logical lines as in the file, continuations included
  std::string fileName_;
  bool bom_ = false;
};

// Sets one string value in a store file, at ViewPath(path) of its content, so that the library
// reads it; creates the file (mode 0644 and the folder's defaults) when it is missing. The file
// is replaced atomically: written beside it, flushed to disk, renamed over it, keeping its mode.
// Throws ERegFileError for a file that is not a registry file, std::system_error on I/O failure.
void SetStoreString(const std::string& file, TextView path, TextView name, TextView text);

// Replaces `file` by `bytes` atomically (temporary file in the same folder, fsync, rename),
// keeping the mode of the file it replaces; std::system_error on failure.
void WriteFileAtomically(const std::string& file, std::string_view bytes);

// A complete registry file that sets one value: the header, "[fullKeyPath]" and the value line.
// fullKeyPath names the root, e.g. "HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\...".
std::string FormatSetValue(TextView fullKeyPath, TextView name, const RegValue& value,
                           Encoding encoding = Encoding::kUtf16Le, LineEnd lineEnd = LineEnd::kCrLf);
// The value line alone, without a line end, as regedit writes it (long hex data wrapped with
// "\" continuations, joined by lineEnd).
Text FormatValueLine(TextView name, const RegValue& value, LineEnd lineEnd = LineEnd::kCrLf,
                     Encoding encoding = Encoding::kUtf16Le);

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
