// The registry as the settings reader sees it: three primitive calls under HKEY_LOCAL_MACHINE
// (implemented once over Win32 and once over the portable store), a move-only key owner, and
// the accessor that reads one text value. Failures are values: a status and the system's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/text.hpp"

#ifdef _WIN32
struct HKEY__;
#endif

namespace pelvanox::platform {

// Win32 status codes; the portable implementation speaks the same ones.
using RegStatus = std::int32_t;
namespace status {
inline constexpr RegStatus kSuccess = 0;
inline constexpr RegStatus kFileNotFound = 2;
inline constexpr RegStatus kAccessDenied = 5;
inline constexpr RegStatus kOutOfMemory = 14;
inline constexpr RegStatus kMoreData = 234;
inline constexpr RegStatus kBadDatabase = 1009;
inline constexpr RegStatus kRegistryCorrupt = 1015;
inline constexpr RegStatus kKeyDeleted = 1018;
inline constexpr RegStatus kInvalidDatatype = 1804;
// The portable store file exists but cannot be used. Bit 29 marks codes of an application's own,
// which no Windows call returns; the rest is the nearest Win32 code.
inline constexpr RegStatus kStoreNotRegular = 0x20000000 | 1;     // ERROR_INVALID_FUNCTION
inline constexpr RegStatus kStoreAccessDenied = 0x20000000 | 5;   // ERROR_ACCESS_DENIED
inline constexpr RegStatus kStoreUnreadable = 0x20000000 | 30;    // ERROR_READ_FAULT
inline constexpr RegStatus kStoreTooLarge = 0x20000000 | 223;     // ERROR_FILE_TOO_LARGE
inline constexpr RegStatus kStoreIsDirectory = 0x20000000 | 267;  // ERROR_DIRECTORY
}  // namespace status

namespace regtype {
inline constexpr std::uint32_t kNone = 0;
inline constexpr std::uint32_t kSz = 1;
inline constexpr std::uint32_t kExpandSz = 2;
inline constexpr std::uint32_t kBinary = 3;
inline constexpr std::uint32_t kDword = 4;
inline constexpr std::uint32_t kMultiSz = 7;
inline constexpr std::uint32_t kQword = 11;
}  // namespace regtype

// The system's messages for a failed read; "%s" is the value's name.
inline constexpr const char* kMsgInvalidType = "Ungültiger Datentyp für '%s'";
inline constexpr const char* kMsgReadFailed = "Fehler beim Holen der Daten für '%s'";

// Why a read failed: the status the caller gets as its last error, and the message with the
// name it is about. A store failure (portable build) has no pattern: StoreFailureMessage()
// holds its words.
struct Failure {
  RegStatus code = status::kSuccess;
  const char* pattern = nullptr;
  TextView name;
  explicit operator bool() const noexcept { return code != status::kSuccess; }
};

#ifdef _WIN32
using NativeKey = HKEY__*;
#else
struct PortableKey;
using NativeKey = PortableKey*;
#endif

// Opens HKEY_LOCAL_MACHINE\path for reading, creating what is missing (RegCreateKeyExW, KEY_READ).
RegStatus CreateKey(TextView path, NativeKey* out) noexcept;
// RegQueryValueExW: with data null, only the size is asked for; a type pointer may be null.
RegStatus QueryValue(NativeKey key, TextView name, std::uint32_t* type, std::byte* data,
                     std::uint32_t* size) noexcept;
void CloseKey(NativeKey key) noexcept;

// A CreateKey failure that is not "this key cannot be had" (which reads as empty) but the store
// itself being unusable: the portable store file unreadable or malformed. Never on Windows.
bool IsStoreFailure(RegStatus s) noexcept;
// The last store failure of this thread in words ("FILE:LINE: reason"), for tools; empty on
// Windows. Like errno, valid until the next call on the same thread.
std::string StoreFailureMessage();
// Hands a failure to the caller as the platform does: the last error on Windows, errno elsewhere.
void ReportFailure(RegStatus s) noexcept;

// Owns one open key; closes it exactly once.
class RegKey {
 public:
  RegKey() = default;
  explicit RegKey(NativeKey key) noexcept : key_(key) {}
  RegKey(RegKey&& other) noexcept : key_(other.release()) {}
  RegKey& operator=(RegKey&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() { reset(); }

  NativeKey get() const noexcept { return key_; }
  bool IsOpen() const noexcept { return key_ != nullptr; }
  void reset(NativeKey key = nullptr) noexcept {
    if (key_ != nullptr) CloseKey(key_);
    key_ = key;
  }
  NativeKey release() noexcept {
    NativeKey k = key_;
    key_ = nullptr;
    return k;
  }

 private:
  NativeKey key_ = nullptr;
};

// Read-only accessor over HKEY_LOCAL_MACHINE for one read; owns its key.
class TRegistry {
 public:
  // Opens (and, where allowed, creates) the key. A key that cannot be had is no failure (a
  // read then gives the empty text); only an unusable store is.
  Failure OpenKey(TextView path) noexcept;
  // The value as text into out, cut at its first U+0000; empty for a missing value or one of
  // size 0. Fails for a non-string value or a read that fails after the size query.
  Failure ReadString(TextView name, TextBuffer& out) const noexcept;

 private:
  RegKey key_;
};

}  // namespace pelvanox::platform
