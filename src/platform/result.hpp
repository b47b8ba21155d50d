// The one error value below the tool: a status code, and what is needed to put the failure in
// words, which happens only when someone asks (the DLL never does). No exceptions; no allocation
// but for the portable store's own failure, whose file and place it keeps.
#pragma once

#include <cstdint>
#include <string>
#ifndef _WIN32
#include <memory>
#endif

#include "platform/text.hpp"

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

// Which of the system's messages a failed read gets; their words are in result.cpp.
enum class Message : std::uint8_t {
  kNone,         // the store's own words, or no words at all
  kInvalidType,  // the value is not a string
  kReadFailed,   // the value changed between its two queries, or memory ran out
};

#ifndef _WIN32
struct StoreError;
#endif

class RegResult {
 public:
  constexpr RegResult() noexcept = default;
  // name is the value's name; it must outlive the result.
  constexpr RegResult(RegStatus code, Message message = Message::kNone, TextView name = {}) noexcept
      : name_(name), code_(code), message_(message) {}

  constexpr bool IsOk() const noexcept { return code_ == status::kSuccess; }
  constexpr RegStatus Code() const noexcept { return code_; }
  constexpr Message Kind() const noexcept { return message_; }
  constexpr TextView Name() const noexcept { return name_; }

#ifndef _WIN32
  // The portable store itself cannot be used (its file unreadable or malformed): not "this key
  // cannot be had", which reads as empty.
  explicit RegResult(std::shared_ptr<const StoreError> store) noexcept;
  const StoreError* StoreFailure() const noexcept { return store_.get(); }
#else
  static constexpr const void* StoreFailure() noexcept { return nullptr; }
#endif

  // The words a tool shows, in the system's German for a failed read; a store failure (portable
  // build) gives the store's words. In library pelvanox_text, which the DLL never links.
  std::string ErrorMessage() const;

 private:
  TextView name_;
  RegStatus code_ = status::kSuccess;
  Message message_ = Message::kNone;
#ifndef _WIN32
  std::shared_ptr<const StoreError> store_;
#endif
};

// A read that ran out of memory, as the system reports it.
inline RegResult OutOfMemory(TextView name) noexcept {
  return {status::kOutOfMemory, Message::kReadFailed, name};
}

}  // namespace pelvanox::platform
