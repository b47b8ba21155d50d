#include "platform/registry.hpp"

namespace pelvanox::platform {

RegResult ReadByQueries(ValueQuery query, void* key, TextView name, TextBuffer& out) noexcept {
  out.SetSize(0);
  std::uint32_t size = 0;
  if (query(key, name, nullptr, nullptr, &size) != status::kSuccess || size == 0) return {};
  // Read straight into the text, with room for every byte the size query reported, an odd last
  // one included; that byte is cut off below.
  const std::size_t units = size / sizeof(char16_t) + 1;
  if (!out.Reserve(units)) return OutOfMemory(name);
  std::uint32_t type = regtype::kNone;
  std::uint32_t got = size;
  const RegStatus read = query(key, name, &type, reinterpret_cast<std::byte*>(out.data()), &got);
  if (read != status::kSuccess) return {read, Message::kReadFailed, name};
  if (type != regtype::kSz && type != regtype::kExpandSz) return {status::kInvalidDatatype, Message::kInvalidType, name};
  // A value that shrank in between counts only the bytes actually read.
  std::size_t n = (got < size ? got : size) / sizeof(char16_t);
  const char16_t* units16 = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    if (units16[i] == u'\0') {
      n = i;
      break;
    }
  }
  out.SetSize(n);
  return {};
}

}  // namespace pelvanox::platform
