#include "platform/result.hpp"

#include "platform/registry.hpp"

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
  return IsStoreFailure(code_) ? StoreFailureMessage() : std::string();
}

}  // namespace pelvanox::platform
