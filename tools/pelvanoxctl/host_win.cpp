// Windows: values are written in the 32-bit view, where the 32-bit library reads.
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "host.hpp"
#include "platform/registry.hpp"
#include "setting.hpp"

namespace pelvanox::ctl {

namespace {

constexpr DWORD kReserved = 0;
constexpr LPWSTR kNoClass = nullptr;
constexpr LPSECURITY_ATTRIBUTES kNoSecurityAttributes = nullptr;
constexpr LPDWORD kDispositionUnused = nullptr;
constexpr REGSAM kWriteAccess = KEY_WOW64_32KEY | KEY_SET_VALUE | KEY_QUERY_VALUE;

std::wstring Wide(TextView s) { return std::wstring(s.begin(), s.end()); }

std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::u16string message = n > 0 ? std::u16string(reinterpret_cast<char16_t*>(text), n) : std::u16string();
  LocalFree(text);
  message = Trim(message);
  return (message.empty() ? "error" : ToUtf8(message)) + " (" + std::to_string(code) + ")";
}

// A handle with one owner.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  HANDLE get() const noexcept { return h_; }
  bool IsOpen() const noexcept { return h_ != INVALID_HANDLE_VALUE; }
  // Closes now, so that a failing close is seen.
  bool Close() {
    const bool ok = !IsOpen() || CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

// The new file beside the old one, removed unless it replaced it: made before the handle, so
// that the handle is closed first.
class TempOutput {
 public:
  TempOutput() = default;
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;
  ~TempOutput() {
    if (!path_.empty()) DeleteFileA(path_.c_str());
  }
  void Own(std::string path) { path_ = std::move(path); }
  void Kept() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

void WriteOutputFile(const std::string& file, const std::string& bytes) {
  const auto fail = [&](const char* what) {
    throw ToolError(kSystemError, std::string(what) + " " + file + ": " + SystemMessage(GetLastError()));
  };
  // Names as the command line gave them, in the ANSI code page.
  const std::string tempName = file + "." + std::to_string(GetCurrentProcessId()) + ".pelvanox.tmp";
  TempOutput temp;
  Handle out(CreateFileA(tempName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.IsOpen()) fail("cannot write");
  temp.Own(tempName);
  for (std::size_t done = 0; done < bytes.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    DWORD wrote = 0;
    if (!WriteFile(out.get(), bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) fail("cannot write the new");
    done += wrote;
  }
  if (!FlushFileBuffers(out.get())) fail("cannot flush the new");
  if (!out.Close()) fail("cannot close the new");
  if (!MoveFileExA(tempName.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail("cannot replace");
  }
  temp.Kept();
}

void UseStore() {}
void RequireStore() {}

namespace {

class RegistrySetting final : public WrittenSetting {
 public:
  // The value as it was, so that Restore can put it back byte for byte.
  RegistrySetting(platform::RegKey key, std::size_t row) : key_(std::move(key)), path_(SettingKey(row)) {
    DWORD size = 0;
    LSTATUS s = RegQueryValueExW(key_.get(), Wide(kValueName).c_str(), nullptr, &oldType_, nullptr, &size);
    if (s == ERROR_SUCCESS) {
      oldData_.resize(size);
      s = RegQueryValueExW(key_.get(), Wide(kValueName).c_str(), nullptr, &oldType_, oldData_.data(), &size);
      oldData_.resize(size);
      hadValue_ = true;
    }
    if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) Fail("cannot read", s);
  }

  void Write(TextView stored) {
    const std::wstring text = Wide(stored);
    Set(REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), (text.size() + 1) * sizeof(wchar_t));
  }
  // False when there was nothing to remove.
  bool Remove() {
    if (!hadValue_) return false;
    if (const LSTATUS s = RegDeleteValueW(key_.get(), Wide(kValueName).c_str()); s != ERROR_SUCCESS) {
      Fail("cannot remove", s);
    }
    return true;
  }

  void Restore() override {
    if (hadValue_) {
      Set(oldType_, oldData_.data(), oldData_.size());
    } else if (const LSTATUS s = RegDeleteValueW(key_.get(), Wide(kValueName).c_str()); s != ERROR_SUCCESS) {
      Fail("cannot remove", s);
    }
  }

 private:
  void Set(DWORD type, const BYTE* data, std::size_t size) {
    const LSTATUS s =
        RegSetValueExW(key_.get(), Wide(kValueName).c_str(), kReserved, type, data, static_cast<DWORD>(size));
    if (s != ERROR_SUCCESS) Fail("cannot write", s);
  }

  [[noreturn]] void Fail(const char* what, LSTATUS s) const {
    throw ToolError(kSystemError, std::string(what) + " " + ToUtf8(kValueName) + " in HKEY_LOCAL_MACHINE\\" +
                                      ToUtf8(path_) + ": " + SystemMessage(static_cast<DWORD>(s)));
  }

  platform::RegKey key_;
  Text path_;
  bool hadValue_ = false;
  DWORD oldType_ = REG_NONE;
  std::vector<BYTE> oldData_;
};

[[noreturn]] void CannotOpen(std::size_t row, LSTATUS s) {
  throw ToolError(kSystemError, "cannot open HKEY_LOCAL_MACHINE\\" + ToUtf8(SettingKey(row)) +
                                    " for writing: " + SystemMessage(static_cast<DWORD>(s)));
}

}  // namespace

std::string StoreName() { return "the registry (32-bit view)"; }

std::unique_ptr<WrittenSetting> WriteSetting(std::size_t row, TextView stored, std::chrono::seconds /*lockWait*/) {
  HKEY h = nullptr;
  const LSTATUS s =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(SettingKey(row)).c_str(), kReserved, kNoClass, REG_OPTION_NON_VOLATILE,
                      kWriteAccess, kNoSecurityAttributes, &h, kDispositionUnused);
  if (s != ERROR_SUCCESS) CannotOpen(row, s);
  auto setting = std::make_unique<RegistrySetting>(platform::RegKey(h), row);
  setting->Write(stored);
  return setting;
}

std::unique_ptr<WrittenSetting> RemoveSetting(std::size_t row, std::chrono::seconds /*lockWait*/) {
  HKEY h = nullptr;
  const LSTATUS s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(SettingKey(row)).c_str(), kReserved, kWriteAccess, &h);
  if (s == ERROR_FILE_NOT_FOUND) return nullptr;
  if (s != ERROR_SUCCESS) CannotOpen(row, s);
  auto setting = std::make_unique<RegistrySetting>(platform::RegKey(h), row);
  if (!setting->Remove()) return nullptr;
  return setting;
}

}  // namespace pelvanox::ctl
