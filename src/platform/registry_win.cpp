// The registry read over Win32.
#include <windows.h>

#include "platform/registry.hpp"

namespace pelvanox::platform {

static_assert(status::kMoreData == ERROR_MORE_DATA && status::kInvalidDatatype == ERROR_INVALID_DATATYPE &&
              status::kOutOfMemory == ERROR_OUTOFMEMORY && status::kFileNotFound == ERROR_FILE_NOT_FOUND);
static_assert(regtype::kSz == REG_SZ && regtype::kExpandSz == REG_EXPAND_SZ && regtype::kMultiSz == REG_MULTI_SZ);
static_assert(sizeof(wchar_t) == sizeof(char16_t));

namespace {
constexpr DWORD kReserved = 0;
constexpr LPWSTR kNoClass = nullptr;
constexpr LPSECURITY_ATTRIBUTES kNoSecurityAttributes = nullptr;
constexpr LPDWORD kDispositionUnused = nullptr;
constexpr LPDWORD kReservedPointer = nullptr;
#ifdef _WIN64
// The 64-bit twin reads the 32-bit view, so both libraries see one and the same setting.
constexpr REGSAM kAccess = KEY_READ | KEY_WOW64_32KEY;
#else
constexpr REGSAM kAccess = KEY_READ;
#endif

// The API wants terminated strings. Paths and names of settings fit in the buffer's own room, so
// a call allocates nothing for them. Null when memory ran out.
class Terminated {
 public:
  explicit Terminated(TextView s) noexcept {
    if (buffer_.Reserve(s.size() + 1) && buffer_.Assign(s) && buffer_.Append(TextView(u"", 1))) {
      text_ = reinterpret_cast<const wchar_t*>(buffer_.data());
    }
  }
  const wchar_t* c_str() const noexcept { return text_; }

 private:
  TextBuffer buffer_;
  const wchar_t* text_ = nullptr;
};


RegStatus QueryKey(void* key, TextView name, std::uint32_t* type, std::byte* data, std::uint32_t* size) noexcept {
  const Terminated terminated(name);
  if (terminated.c_str() == nullptr) return ERROR_OUTOFMEMORY;
  DWORD t = 0;
  DWORD n = *size;
  const LSTATUS s = RegQueryValueExW(static_cast<HKEY>(key), terminated.c_str(), kReservedPointer, &t,
                                     reinterpret_cast<BYTE*>(data), &n);
  if (type != nullptr) *type = t;
  *size = n;
  return s;
}

}  // namespace

RegResult ReadString(TextView path, TextView name, TextBuffer& out) noexcept {
  out.SetSize(0);
  const Terminated terminated(path);
  if (terminated.c_str() == nullptr) return OutOfMemory(name);
  HKEY key = nullptr;
  // Opened, and created where missing, as the settings reader always did; a key that cannot be
  // had reads as empty.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, terminated.c_str(), kReserved, kNoClass, REG_OPTION_NON_VOLATILE, kAccess,
                      kNoSecurityAttributes, &key, kDispositionUnused) != ERROR_SUCCESS) {
    return {};
  }
  const RegKey open(key);
  return ReadByQueries(QueryKey, open.get(), name, out);
}

void CloseKey(NativeKey key) noexcept { RegCloseKey(key); }

void ReportFailure(RegStatus s) noexcept { SetLastError(static_cast<DWORD>(s)); }

}  // namespace pelvanox::platform
