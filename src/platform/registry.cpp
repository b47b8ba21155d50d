#include "platform/registry.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace pelvanox::platform {

bool TRegistry::OpenKey(TextView path) {
  NativeKey opened = nullptr;
  if (CreateKey(path, &opened) != status::kSuccess) return false;
  key_.reset(opened);
  return true;
}

Text TRegistry::ReadString(TextView name) const {
  std::uint32_t size = 0;
  if (!key_.IsOpen() || QueryValue(key_.get(), name, nullptr, nullptr, &size) != status::kSuccess ||
      size == 0) {
    return {};
  }
  // Room for every byte the size query reported, an odd last one included.
  std::vector<std::byte> data(size);
  std::uint32_t type = regtype::kNone;
  std::uint32_t got = size;
  const RegStatus read = QueryValue(key_.get(), name, &type, data.data(), &got);
  if (read != status::kSuccess) throw ERegistryException(read, FormatMessage(kMsgReadFailed, name));
  if (type != regtype::kSz && type != regtype::kExpandSz) {
    throw ERegistryException(status::kInvalidDatatype, FormatMessage(kMsgInvalidType, name));
  }
  Text text(std::min(got, size) / sizeof(char16_t), u'\0');
  std::memcpy(text.data(), data.data(), text.size() * sizeof(char16_t));
  if (const auto nul = text.find(u'\0'); nul != Text::npos) text.resize(nul);
  return text;
}

}  // namespace pelvanox::platform
