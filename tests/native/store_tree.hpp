// A tree of keys and values as one comparable value, for tests that check that a change left
// everything else as it was.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/registry_store.hpp"

namespace pelvanox::testing {

// Every key (with no value name) and every value, by folded key path and name.
using FlatTree = std::map<std::pair<Text, std::optional<Text>>, std::pair<std::uint32_t, std::vector<std::byte>>>;

inline void Flatten(const platform::RegStore& store, const Text& path, FlatTree& out) {
  using platform::RegStore;
  out[{RegStore::Fold(path), std::nullopt}] = {};
  for (const auto& [name, value] : store.Values(path)) out[{RegStore::Fold(path), RegStore::Fold(name)}] = {value.type, value.data};
  for (const Text& sub : store.SubKeys(path)) Flatten(store, path.empty() ? sub : path + u'\\' + sub, out);
}

inline FlatTree Flatten(const platform::RegStore& store) {
  FlatTree out;
  Flatten(store, Text(), out);
  return out;
}

}  // namespace pelvanox::testing
