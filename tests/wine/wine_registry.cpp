/*
 * Gives the tests the DLL's export and raw access to the product settings below
 * HKEY_LOCAL_MACHINE. WriteString turns text into terminated bytes and hands them to WriteSetting,
 * which creates the key where needed; DeleteAllProducts removes the whole tree again. The registry
 * code passes kView when it opens or creates a key, so writing, looking and deleting meet in the
 * same registry view. Failures to load or write are thrown as std::runtime_error.
 */
#include "wine_registry.hpp"

#include <stdexcept>

#include "admin/products.hpp"
#include "platform/registry.hpp"
#include "umain/umain.hpp"

namespace pelvanox::wine {

namespace {
#ifdef _WIN64
// The library reads the 32-bit view, so the tests write and look there too.
constexpr REGSAM kView = KEY_WOW64_32KEY;
#else
constexpr REGSAM kView = 0;
#endif
constexpr wchar_t kMaker[] = L"Software\\Quendal-Software";

void Check(LSTATUS s, const char* what) {
  if (s != ERROR_SUCCESS) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(s));
}
}  // namespace

HoleVerbindungFn LoadHoleVerbindung() {
  // Initialised once even when threads race here; if the lambda throws, the next call tries again.
  // The library reference is kept, so the pointer stays valid.
  static const HoleVerbindungFn fn = [] {
    HMODULE dll = LoadLibraryW(L"pelvanox.dll");
    if (dll == nullptr) throw std::runtime_error("LoadLibraryW(pelvanox.dll) failed");
    auto proc = GetProcAddress(dll, "HoleVerbindung");
    if (proc == nullptr) throw std::runtime_error("no export HoleVerbindung");
    return reinterpret_cast<HoleVerbindungFn>(reinterpret_cast<void*>(proc));
  }();
  return fn;
}

std::wstring SettingKey(std::size_t row) {
  const Text key = admin::SettingKey(row);
  return std::wstring(key.begin(), key.end());
}

void WriteSetting(std::size_t row, DWORD type, std::string_view bytes, const wchar_t* name) {
  HKEY h = nullptr;
  Check(RegCreateKeyExW(HKEY_LOCAL_MACHINE, SettingKey(row).c_str(), 0, nullptr, 0, KEY_SET_VALUE | kView, nullptr, &h,
                        nullptr),
        "RegCreateKeyExW");
  const platform::RegKey key(h);
  Check(RegSetValueExW(h, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                       static_cast<DWORD>(bytes.size())),
        "RegSetValueExW");
}

void WriteString(std::size_t row, std::wstring_view text, DWORD type) {
  // "ab" is stored as 6 bytes: two per unit and two for the terminator.
  WriteSetting(row, type, Bytes(text) + std::string(2, '\0'));
}

void DeleteAllProducts() {
  HKEY h = nullptr;
  const LSTATUS s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMaker, 0, KEY_ALL_ACCESS | kView, &h);
  if (s == ERROR_FILE_NOT_FOUND) return;
  Check(s, "RegOpenKeyExW");
  {
    const platform::RegKey key(h);
    // With a null subkey this empties the key but leaves the key itself, which RegDeleteKeyExW
    // then removes.
    Check(RegDeleteTreeW(h, nullptr), "RegDeleteTreeW");
  }
  Check(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kMaker, kView, 0), "RegDeleteKeyExW");
}

bool KeyExists(const std::wstring& path) {
  HKEY h = nullptr;
  // Any failure to open counts as absent, a refused access too.
  const bool exists = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | kView, &h) == ERROR_SUCCESS;
  const platform::RegKey key(exists ? h : nullptr);
  return exists;
}

std::string Bytes(std::wstring_view text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

}  // namespace pelvanox::wine
