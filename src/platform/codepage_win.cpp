// The ANSI code page over Win32, fixed when the library is loaded.
#include <windows.h>

#include "platform/codepage.hpp"

namespace pelvanox::platform {

namespace {

class WinCodePage final : public AnsiCodePage {
 public:
  explicit WinCodePage(UINT id) : id_(id) {}

  std::optional<std::string> ToAnsi(TextView units, std::size_t capacity) const override {
    if (units.empty()) return std::string();
    std::string bytes(capacity, '\0');
    const int n = WideCharToMultiByte(id_, 0, reinterpret_cast<LPCWCH>(units.data()), static_cast<int>(units.size()),
                                      bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
  }

  Text FromAnsi(std::string_view bytes) const override {
    if (bytes.empty()) return {};
    const int count = static_cast<int>(bytes.size());
    const int n = MultiByteToWideChar(id_, 0, bytes.data(), count, nullptr, 0);
    Text units(static_cast<std::size_t>(n > 0 ? n : 0), u'\0');
    if (n > 0) MultiByteToWideChar(id_, 0, bytes.data(), count, reinterpret_cast<LPWSTR>(units.data()), n);
    return units;
  }

  unsigned Id() const override { return id_; }

 private:
  UINT id_;
};

// Initialised while the library loads, so later changes to the thread's locale do not matter.
const WinCodePage gLoadTime{GetACP()};

}  // namespace

const AnsiCodePage& LoadTimeCodePage() { return gLoadTime; }

}  // namespace pelvanox::platform
