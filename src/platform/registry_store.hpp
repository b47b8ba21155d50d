// The portable build's stand-in for HKEY_LOCAL_MACHINE: a key tree whose key and value names
// compare without regard to case, as Windows compares them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/registry.hpp"

namespace pelvanox::platform {

// A failure inside the portable store, carrying the status CreateKey hands on and the words
// that StoreFailureMessage() gives the tools.
class ERegistryException : public std::runtime_error {
 public:
  ERegistryException(RegStatus code, const std::string& message) : std::runtime_error(message), code_(code) {}
  RegStatus code() const noexcept { return code_; }

 private:
  RegStatus code_;
};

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

  // A store read from a file cannot create keys; the settings reader reads that as empty.
  bool allowCreate = true;
  // Runs after every size query, so that a test can make the following read disagree with it.
  std::function<void(RegStore&)> afterSizeQuery;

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

// Where the portable registry gets its store for each key it opens. With no source set, or one
// that yields null, every key is missing and cannot be created. A source may be told the path
// being opened, so that it need give only that key.
using StoreSource = std::function<std::shared_ptr<RegStore>()>;
using KeyStoreSource = std::function<std::shared_ptr<RegStore>(TextView path)>;
void SetStoreSource(StoreSource source);
void SetStoreSource(KeyStoreSource source);
void SetStoreSource(std::nullptr_t);

// Why a store cannot be used, as a value: the status CreateKey hands on and where the fault is
// (line and column 1-based, 0 for the file or the line as a whole); the words only when asked.
struct StoreError {
  RegStatus status = status::kRegistryCorrupt;
  std::string file;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string reason;
  // "FILE:LINE:COLUMN: reason" (without what is 0), the form tools show.
  std::string Message() const;
};

// A key opened in a store that gives its values one name at a time (null: no such value), so
// that a key of many values need not be held whole; it lives as long as the key is open.
using ValueFinder = std::function<std::optional<RegValue>(TextView name)>;
// What a value source found: the key (null: no such key, which cannot be created), or why the
// store cannot be used.
struct FoundKey {
  std::optional<ValueFinder> key;
  std::optional<StoreError> error;
};
// Where the portable registry gets each key it opens instead; replaces any store source.
using ValueSource = std::function<FoundKey(TextView path)>;
void SetValueSource(ValueSource source);

}  // namespace pelvanox::platform
