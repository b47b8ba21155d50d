// The tool's two ways into a machine's settings: reading through the library exactly as a host
// does, and writing the one value the library reads. One implementation per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "pelvanox.h"
#include "platform/text.hpp"

namespace pelvanox::ctl {

// HoleVerbindung failed for a product; what() is the settings reader's own message.
class ReadFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Connection {
  std::int32_t length;  // HoleVerbindung's result, every unit counted
  Text text;            // what it copied into the buffer
};

// What HoleVerbindung gives for the row. Throws ReadFailure when it fails, ToolError when the
// library cannot be had.
Connection Hole(std::size_t row);

// What the platform part provides for Hole: the export as a host reaches it, and the reason
// for its last failure.
using HoleFn = std::int32_t(PELVANOX_CALL*)(std::int32_t, pelvanox_char*, std::int32_t);
HoleFn LibraryEntry();
void ClearFailure();
std::string FailureText();

// Where settings are written, for messages: the registry view or the store file.
std::string StoreName();

// A value written by WriteSetting that can be put back as it was.
class WrittenSetting {
 public:
  virtual ~WrittenSetting() = default;
  // The value before, or no value if there was none. Throws ToolError.
  virtual void Restore() = 0;
};

// Writes the row's value "SQLVerbindung" as REG_SZ, keeping everything else. Throws ToolError.
std::unique_ptr<WrittenSetting> WriteSetting(std::size_t row, TextView stored);

}  // namespace pelvanox::ctl
