// The key paths a fuzz target asks a parsed store about: the ones the file names, parents first.
#pragma once

#include <cstddef>
#include <vector>

#include "admin/regfile_edit.hpp"

namespace pelvanox::fuzzing {

// Up to `limit` key paths of a store, parents first.
inline void KeyPaths(const platform::RegStore& store, const Text& path, std::vector<Text>& out, std::size_t limit) {
  for (const Text& sub : store.SubKeys(path)) {
    if (out.size() >= limit) return;
    const Text child = path.empty() ? sub : path + u'\\' + sub;
    out.push_back(child);
    KeyPaths(store, child, out, limit);
  }
}

}  // namespace pelvanox::fuzzing
