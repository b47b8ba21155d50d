// The ANSI code page over Win32, fixed when the library is loaded.
#include <windows.h>

#include "platform/codepage.hpp"

namespace pelvanox::platform {

namespace {

std::size_t EncodeAcp(const AnsiCodePage& page, TextView units, char* out, std::size_t capacity) noexcept {
  if (units.empty() || units.size() > INT_MAX || capacity > INT_MAX) return 0;
  const int n = WideCharToMultiByte(page.id, 0, reinterpret_cast<LPCWCH>(units.data()), static_cast<int>(units.size()),
                                    out, static_cast<int>(capacity), nullptr, nullptr);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t DecodeAcp(const AnsiCodePage& page, std::string_view bytes, char16_t* out) noexcept {
  if (bytes.empty() || bytes.size() > INT_MAX) return 0;
  const int count = static_cast<int>(bytes.size());
  const int n = MultiByteToWideChar(page.id, 0, bytes.data(), count, reinterpret_cast<LPWSTR>(out), count);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Zero until fixed: a constant, so that it needs no start-up code.
AnsiCodePage gLoadTime{&EncodeAcp, &DecodeAcp, 0};

}  // namespace

void FixProcessCodePage() noexcept { gLoadTime.id = GetACP(); }

const AnsiCodePage& ProcessCodePage() noexcept {
  // The same value whichever thread writes it first.
  if (gLoadTime.id == 0) FixProcessCodePage();
  return gLoadTime;
}

}  // namespace pelvanox::platform
