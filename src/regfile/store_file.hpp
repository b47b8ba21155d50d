// The store file's I/O: how the library reads the file it is given, refusing what it cannot
// read safely.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace pelvanox::platform::regfile::detail {

// The store file's bytes, in a buffer aligned for UTF-16 units; null when there is no such file.
// Anything else that keeps it from being read (not a regular file, opened without waiting; over
// kMaxStoreBytes; unreadable) throws ERegistryException with a store status and "FILE: reason".
std::optional<std::pair<std::unique_ptr<char16_t[]>, std::size_t>> ReadStore(const std::string& file);

}  // namespace pelvanox::platform::regfile::detail
