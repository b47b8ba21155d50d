// The tool's two ways into a machine's settings: reading through the library's own read path
// (the same core the library runs, linked once, so that what the tool shows is what hosts get),
// and writing the one value the library reads. Writing has one implementation per platform.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/registry.hpp"
#include "platform/text.hpp"

namespace pelvanox::ctl {

// HoleVerbindung failed for a product; what() is the settings reader's own message, code() the
// status a host would get as its last error, storeFailed() whether the store itself cannot be
// used (the portable store file unreadable or malformed) rather than this product's value.
class ReadFailure : public std::runtime_error {
 public:
  explicit ReadFailure(const platform::RegResult& result)
      : std::runtime_error(result.ErrorMessage()), code_(result.Code()), storeFailed_(result.StoreFailure() != nullptr) {}
  platform::RegStatus code() const noexcept { return code_; }
  bool storeFailed() const noexcept { return storeFailed_; }

 private:
  platform::RegStatus code_;
  bool storeFailed_;
};

struct Connection {
  std::int32_t length;  // what HoleVerbindung returns, every unit counted
  Text text;            // what it copies into the buffer: up to a U+0000 inside
  bool enciphered;      // the stored value carried the "#:" marker
};

// What HoleVerbindung gives for the row, read once. Throws ReadFailure with the reader's own
// message when the read fails.
Connection Hole(std::size_t row);

// What the store file holds that hosts read past, as Windows' import reads past it (lines that
// joined exports leave, a UTF-16 file's stray last byte): one warning each, naming the line. None
// on Windows, and none when the file cannot be read (the reads say why).
std::vector<std::string> StoreWarnings();

// Where settings live in a file (the native build), a missing file is the administrator's
// mistake, not "no setting": the message naming it. None on Windows.
std::optional<std::string> StoreMissing();
// Throws ToolError (exit 3) with StoreMissing()'s message.
void RequireStore();

// Where settings are written, for messages: the registry view or the store file.
std::string StoreName();

// Replaces `file` by `bytes`: a new file beside it, renamed over it once complete, so that a
// failed write leaves the previous file as it was. A new file is its owner's alone (0600) where
// the platform has file modes. Throws ToolError naming the system's reason.
void WriteOutputFile(const std::string& file, const std::string& bytes);

// The same, for machines: "file" and its path, or "registry", "HKEY_LOCAL_MACHINE" and the view.
struct StoreDescription {
  std::string kind;
  std::string path;
  std::optional<int> view;  // 32 or 64; none for a file
};
StoreDescription DescribeStore();

// A failed read as a host sees it: the number it gets (errno in the portable build, the last
// error on Windows) and the system's English words for that number.
struct HostError {
  std::int64_t number;
  std::string message;
};
HostError HostErrorOf(platform::RegStatus code);
// A failed read for a person: the library's message and what a host gets, -1 with that number
// ("errno 12: Cannot allocate memory", "last error 13: ..."), so that no failure reads as a
// setting that is missing.
std::string FailureWords(const ReadFailure& failure);
// The same for "the store file does not exist" (which a host reads as no setting).
HostError MissingStoreError();

// Who may read where a product's setting lives, beyond its owner (and a file's group): the
// store file's mode, or the registry key's access list. The "#:" form does not protect the
// string; only this does.
struct ReadAccess {
  bool known = true;                // false: the platform did not say
  std::string where;                // "the store file /etc/...", "HKLM\..."
  std::vector<std::string> others;  // who else may read it: "every user", "BUILTIN\Users"
  std::string detail;               // "mode 0644, owner root, group root", or why it is not known
};
ReadAccess AccessOf(std::size_t row);

// The row's value exactly as it is stored, so that a change can tell whether it would change
// anything: its type and bytes; none when there is no value (or no key, or no store file).
// Reads without taking the change lock: a store is replaced whole and a registry value in one
// call, so what is read is a state the store was in. Throws ToolError when it cannot be read.
struct StoredValue {
  std::uint32_t type;
  std::vector<std::byte> data;
};
std::optional<StoredValue> ReadStoredValue(std::size_t row);

// A value written by WriteSetting that can be put back as it was.
class WrittenSetting {
 public:
  virtual ~WrittenSetting() = default;
  // The value before, or no value if there was none. Throws ToolError.
  virtual void Restore() = 0;
};

// Writes the row's value "SQLVerbindung" as REG_SZ, keeping everything else; other runs' changes
// wait until the returned setting is gone. Waits up to lockWait for another run's change to end,
// then throws ToolError. Throws ToolError.
std::unique_ptr<WrittenSetting> WriteSetting(std::size_t row, TextView stored, std::chrono::seconds lockWait);
// Removes the row's value "SQLVerbindung", keeping its key and everything else. Null when there
// was no value (nothing was changed). Throws ToolError.
std::unique_ptr<WrittenSetting> RemoveSetting(std::size_t row, std::chrono::seconds lockWait);

}  // namespace pelvanox::ctl
