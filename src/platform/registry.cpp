#include "platform/registry.hpp"

#include <algorithm>

namespace pelvanox::platform {

bool TRegistry::OpenKey(TextView path) {
  NativeKey opened = nullptr;
  const RegStatus s = CreateKey(path, &opened);
  if (IsStoreFailure(s)) throw ERegistryException(s, StoreFailureMessage());
  if (s != status::kSuccess) return false;
  key_.reset(opened);
  return true;
}

Text TRegistry::ReadString(TextView name) const {
  std::uint32_t size = 0;
  if (!key_.IsOpen() || QueryValue(key_.get(), name, nullptr, nullptr, &size) != status::kSuccess ||
      size == 0) {
    return {};
  }
  // Read straight into the text, with room for every byte the size query reported, an odd last
  // one included; that byte is cut off below.
  Text text((size + 1) / sizeof(char16_t), u'\0');
  std::uint32_t type = regtype::kNone;
  std::uint32_t got = size;
  const RegStatus read = QueryValue(key_.get(), name, &type, reinterpret_cast<std::byte*>(text.data()), &got);
  if (read != status::kSuccess) throw ERegistryException(read, FormatMessage(kMsgReadFailed, name));
  if (type != regtype::kSz && type != regtype::kExpandSz) {
    throw ERegistryException(status::kInvalidDatatype, FormatMessage(kMsgInvalidType, name));
  }
  text.resize(std::min(got, size) / sizeof(char16_t));
  if (const auto nul = text.find(u'\0'); nul != Text::npos) text.resize(nul);
  return text;
}

}  // namespace pelvanox::platform
