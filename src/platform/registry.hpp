// The registry as the settings reader sees it: three primitive calls under HKEY_LOCAL_MACHINE
// (implemented once over Win32 and once over the portable store), a move-only key owner, and
// the accessor that reads one text value. Failures are RegResult values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/result.hpp"
#include "platform/text.hpp"

#ifdef _WIN32
struct HKEY__;
#endif

namespace pelvanox::platform {

namespace regtype {
inline constexpr std::uint32_t kNone = 0;
inline constexpr std::uint32_t kSz = 1;
inline constexpr std::uint32_t kExpandSz = 2;
inline constexpr std::uint32_t kBinary = 3;
inline constexpr std::uint32_t kDword = 4;
inline constexpr std::uint32_t kMultiSz = 7;
inline constexpr std::uint32_t kQword = 11;
}  // namespace regtype

#ifdef _WIN32
using NativeKey = HKEY__*;
#else
struct PortableKey;
using NativeKey = PortableKey*;
#endif

// Opens HKEY_LOCAL_MACHINE\path for reading. On Windows it creates what is missing
// (RegCreateKeyExW, KEY_READ); the portable store file is only read: a key it lacks is not
// created. A store that cannot be used fails with its StoreFailure().
RegResult CreateKey(TextView path, NativeKey* out) noexcept;
// RegQueryValueExW: with data null, only the size is asked for; a type pointer may be null.
RegStatus QueryValue(NativeKey key, TextView name, std::uint32_t* type, std::byte* data,
                     std::uint32_t* size) noexcept;
void CloseKey(NativeKey key) noexcept;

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
  RegResult OpenKey(TextView path) noexcept;
  // The value as text into out, cut at its first U+0000; empty for a missing value or one of
  // size 0. Fails for a non-string value or a read that fails after the size query.
  RegResult ReadString(TextView name, TextBuffer& out) const noexcept;

 private:
  RegKey key_;
};

}  // namespace pelvanox::platform
