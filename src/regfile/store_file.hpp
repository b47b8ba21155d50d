// The store file's I/O: how the library reads the file it is given, refusing what it cannot
// read safely.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/registry_store.hpp"

namespace pelvanox::platform::regfile::detail {

// A buffer aligned for UTF-16 units, and how many bytes it holds.
using StoreBytes = std::pair<std::unique_ptr<char16_t[]>, std::size_t>;

// The store file's bytes; none when there is no such file. Anything else that keeps it from being
// read (not a regular file, opened without waiting; over kMaxStoreBytes; unreadable) is an error
// with a store status, the file and the reason.
StoreResult<std::optional<StoreBytes>> ReadStore(const std::string& file);

}  // namespace pelvanox::platform::regfile::detail
