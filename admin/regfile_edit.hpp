// What the tools, tests and fuzzers do with registry files beyond the library's one-value read:
// the whole tree, the line-keeping editor and the formatter.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "admin/regfile_format.hpp"
#include "platform/regfile/regfile.hpp"

namespace pelvanox::admin {

using platform::RegStore;
using platform::RegValue;
using platform::regfile::Encoding;
using platform::regfile::LineEnd;
using platform::regfile::StringData;

// A store that cannot be used, as the tools see it: the store's status, and what() is the store's
// words ("FILE: reason").
class ERegistryException : public std::runtime_error {
 public:
  ERegistryException(platform::RegStatus code, const std::string& message) : std::runtime_error(message), code_(code) {}
  platform::RegStatus code() const noexcept { return code_; }

 private:
  platform::RegStatus code_;
};

// A store file that cannot be read as a registry file. what() is "FILE:LINE:COLUMN: reason", the
// form tools show, and never quotes the file's text; line and column are 1-based, 0 when the
// fault is the file as a whole (or the line as a whole).
class ERegFileError : public ERegistryException {
 public:
  explicit ERegFileError(platform::StoreError error)
      : ERegistryException(error.status, error.Message()), error_(std::move(error)) {}
  const std::string& file() const noexcept { return error_.file; }
  std::size_t line() const noexcept { return error_.line; }
  std::size_t column() const noexcept { return error_.column; }
  const std::string& reason() const noexcept { return error_.reason; }

 private:
  platform::StoreError error_;
};

// The store's error as the admin library throws it: ERegFileError for a malformed file,
// std::bad_alloc for memory that ran out, else ERegistryException.
[[noreturn]] void ThrowStoreError(platform::StoreError error);
// The result's value, or its error thrown.
template <typename T>
T ValueOrThrow(platform::StoreResult<T> result) {
  if (result.error) ThrowStoreError(std::move(*result.error));
  return std::move(result.value);
}

// The store file's bytes as the library reads them (refused alike when it is not a regular file
// or too large, ERegistryException); null when there is no such file.
std::optional<std::string> ReadStoreBytes(const std::string& path);

// The HKEY_LOCAL_MACHINE part of a registry file (HKLM is the same root), paths relative to it;
// sections of other roots are checked and left out. Throws ERegFileError naming fileName.
RegStore Parse(std::string_view bytes, const std::string& fileName);

// Reads and parses a store file. Null when it is missing; ERegistryException when it cannot be
// read (a folder, not a regular file, too large, unreadable), ERegFileError when it is not a
// registry file.
std::optional<RegStore> Load(const std::string& path);

// The path that a 32-bit module reads for an HKEY_LOCAL_MACHINE-relative path: a store that has
// Software\Wow6432Node came from 64-bit Windows, where such a module reads below that key.
Text ViewPath(const RegStore& store, TextView path);
// The store as a 32-bit module sees it (ViewPath applied to every key).
RegStore View32(const RegStore& store);

// A registry file kept as its bytes, for changing values without losing anything else: other
// roots, comments, blank lines, the order, the encoding and the line ends stay byte for byte.
// The file is parsed once, when it is read; an edit reads only the lines of the key it changes.
class Document {
 public:
  // An empty file: "Windows Registry Editor Version 5.00", UTF-16LE, CR LF, as reg export writes.
  Document();
  Document(Encoding encoding, LineEnd lineEnd);
  static Document Parse(std::string_view bytes, const std::string& fileName);

  // Sets value `name` of HKEY_LOCAL_MACHINE\path (exact path, no view applied): replaces its
  // line in the key's last section, adds a line there, or adds a section at the end. Every other
  // value reads as before, or EEditRefused says why it could not and nothing changes.
  void SetValue(TextView path, TextView name, const RegValue& value);
  void SetString(TextView path, TextView name, TextView text) { SetValue(path, name, StringData(text)); }
  // Removes every line that sets or deletes value `name` in a section of HKEY_LOCAL_MACHINE\path,
  // so that no copy of the old data stays in the file; the sections stay. False when the value
  // was not there. EEditRefused as SetValue.
  bool DeleteValue(TextView path, TextView name);

  // admin::ViewPath(Store(), path), from the file's key lines alone.
  Text ViewPath(TextView path) const;
  RegStore Store() const;    // the HKEY_LOCAL_MACHINE part, as Parse gives it
  const std::string& Bytes() const noexcept { return bytes_; }  // the file, in its encoding
  Encoding encoding() const noexcept { return encoding_; }

 private:
  // A [key] line of HKEY_LOCAL_MACHINE: where it starts in the text, and what it names.
  struct KeyLine {
    std::size_t at;
    Text path;
    bool deletion;
  };

  template <typename F>
  auto WithText(F f) const;
  template <typename F>
  auto WithLines(std::size_t at, F f) const;
  char16_t UnitAt(std::size_t i) const;
  bool LineEndAt(std::size_t i) const;
  std::size_t LineEndBefore(std::size_t start) const;
  // The text's units [from, to) replaced by `with`, in the file's encoding.
  void Splice(std::size_t from, std::size_t to, TextView with);
  // The ranges of units [first, second), in order and apart, taken out in one pass.
  void Remove(const std::vector<std::pair<std::size_t, std::size_t>>& ranges);
  // Where lines added to the end of the file would be read as more of a value's hex data: the
  // start of the file's last section, and whether that section deletes a key. Null when they
  // would not.
  struct LastSection {
    std::size_t at;
    Text path;
    bool deletion;
  };
  std::optional<LastSection> OpenContinuation() const;
  // Whether an 8-bit file would be read as UTF-8 once `ranges` are replaced by `added`: it is
  // Windows-1252 only while it is not valid UTF-8.
  bool BecomesUtf8(const std::vector<std::pair<std::size_t, std::size_t>>& ranges, TextView added) const;
  // Applies `edit` to this file; where it would change how the file is decoded, only when the
  // tree then is `expected` (EEditRefused otherwise, the file as it was).
  template <typename Edit, typename Expect>
  void KeepReading(const std::vector<std::pair<std::size_t, std::size_t>>& ranges, TextView added, Expect expect, Edit edit);

  Encoding encoding_;
  LineEnd lineEnd_;
  bool bom_ = false;
  bool utf8Decides_ = false;  // an 8-bit "Version 5.00" file that is not valid UTF-8
  std::string fileName_;
  std::string bytes_;
  std::size_t textAt_ = 0;   // bytes before the text: its byte order marks
  std::size_t textEnd_ = 0;  // units of text, padding after it left out
  std::vector<KeyLine> keys_;
};

}  // namespace pelvanox::admin
