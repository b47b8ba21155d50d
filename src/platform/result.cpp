/*
 * Puts a failed read into words on request: the message kind picks a pattern for the value's name,
 * and only kNone goes on to the store's own message, or to an empty string.
 */
#include "platform/result.hpp"

#include "platform/registry.hpp"
#ifndef _WIN32
#include "platform/registry_store.hpp"
#endif

namespace pelvanox::platform {

std::string RegResult::ErrorMessage() const {
  switch (message_) {
    case Message::kInvalidType:
      return FormatMessage("Ungültiger Datentyp für '%s'", name_);
    case Message::kReadFailed:
      return FormatMessage("Fehler beim Holen der Daten für '%s'", name_);
    case Message::kNone:
      break;
  }
#ifndef _WIN32
  if (store_) return store_->Message();
#endif
  return {};
}

#ifndef _WIN32
// The store must not be null. code_ is declared before store_, so the status is read before the
// pointer is moved away.
RegResult::RegResult(std::shared_ptr<const StoreError> store) noexcept
    : code_(store->status), store_(std::move(store)) {}
#endif

}  // namespace pelvanox::platform
