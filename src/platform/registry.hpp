// The registry as the settings reader sees it: one call that reads a string value under
// HKEY_LOCAL_MACHINE, implemented once over Win32 and once over the portable store file.
// Failures are RegResult values.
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

// HKEY_LOCAL_MACHINE\path's value `name` as text into out, cut at its first U+0000; empty when
// nothing is stored (no such key or value, or a value of size 0). Fails for a value that is not
// a string, and for a store that fails (on Windows: a read that fails after the size query).
RegResult ReadString(TextView path, TextView name, TextBuffer& out) noexcept;

// Hands a failure to the caller as the platform does: the last error on Windows, errno elsewhere.
void ReportFailure(RegStatus s) noexcept;

// RegQueryValueExW of one open key: with data null, only the size is asked for; a type pointer
// may be null.
using ValueQuery = RegStatus (*)(void* key, TextView name, std::uint32_t* type, std::byte* data,
                                 std::uint32_t* size) noexcept;
// The read of one string value of an open key by its two queries, size then data, which is how
// the Windows registry is read: a failed size query means no value (empty text); a value that
// changes in between counts only the bytes the second query gave.
RegResult ReadByQueries(ValueQuery query, void* key, TextView name, TextBuffer& out) noexcept;

#ifdef _WIN32
using NativeKey = HKEY__*;
void CloseKey(NativeKey key) noexcept;

// Owns one open key; closes it exactly once. For the Windows tools and tests.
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
#endif

}  // namespace pelvanox::platform
