// The portable build's stand-in for HKEY_LOCAL_MACHINE: a key tree whose key and value names
// compare without regard to case, as Windows compares them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/registry.hpp"

namespace pelvanox::platform {

struct RegValue {
  std::uint32_t type = regtype::kSz;
  std::vector<std::byte> data;
};

class RegStore {
 public:
  // Key paths are relative to HKEY_LOCAL_MACHINE, with "\" between keys.
  void CreateKey(TextView path);
  bool HasKey(TextView path) const;
  void DeleteKey(TextView path);  // and everything below it
  void SetValue(TextView path, TextView name, RegValue value);  // creates the key
  // A whole key's values at once, for a reader that has them each under a name of its own
  // already: `index` maps each value's folded name to its place in `values`. Replaces the key's
  // values; creates the key.
  void AdoptValues(TextView path, std::vector<std::pair<Text, RegValue>> values,
                   std::unordered_map<Text, std::size_t> index);
  void DeleteValue(TextView path, TextView name);
  const RegValue* FindValue(TextView path, TextView name) const;
  // Names of the keys directly below path (all top-level keys for an empty path), as first written.
  std::vector<Text> SubKeys(TextView path) const;
  // Values of a key, as first written, in the order they were written.
  std::vector<std::pair<Text, RegValue>> Values(TextView path) const;

  // Windows' case-insensitive comparison key for a name or path.
  static Text Fold(TextView name);
  // Fold(a) == Fold(b), without making either.
  static bool SameFolded(TextView a, TextView b);

 private:
  struct Key {
    Text path;  // as first written
    std::vector<std::pair<Text, RegValue>> values;
    std::unordered_map<Text, std::size_t> index;  // folded name to its place in values
  };
  Key* Find(TextView path);
  const Key* Find(TextView path) const;
  // The key, created with every key on its way when missing; null for an empty path.
  Key* Ensure(TextView path);
  std::map<Text, Key, std::less<>> keys_;  // by folded path
};

// Why a store cannot be used, as a value: the status a read hands on and where the fault is
// (line and column 1-based, 0 for the file or the line as a whole); the words only when asked.
struct StoreError {
  RegStatus status = status::kRegistryCorrupt;
  std::string file;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string reason;
  // "FILE:LINE:COLUMN: reason" (without what is 0), the form tools show; never the file's text.
  std::string Message() const;
};

// A value, or why the store could not give it; the value is left empty then.
template <typename T>
struct StoreResult {
  T value{};
  std::optional<StoreError> error;
  bool ok() const noexcept { return !error; }
};

// Where the portable registry reads its strings. Without one set, it reads the store file
// (regfile::StorePath()) once for every read.
class KeySource {
 public:
  virtual RegResult ReadString(TextView path, TextView name, TextBuffer& out) noexcept = 0;

 protected:
  ~KeySource() = default;
};
// Null goes back to the store file. The source must outlive every read of it; not to be changed
// while another thread reads.
void SetKeySource(KeySource* source) noexcept;

// The read of the store file itself: ReadString's portable road when no source is set.
RegResult ReadStoreFileString(TextView path, TextView name, TextBuffer& out) noexcept;

}  // namespace pelvanox::platform
