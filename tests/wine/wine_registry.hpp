// What a test host under Wine needs: the DLL loaded by name, as a host loads it, and raw
// registry values written through the registry API.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace pelvanox::wine {

using HoleVerbindungFn = std::int32_t(__stdcall*)(std::int32_t, wchar_t*, std::int32_t);

// The DLL beside the test program, loaded once for the process.
HoleVerbindungFn LoadHoleVerbindung();

// The key of a product's connection setting, below HKEY_LOCAL_MACHINE.
std::wstring SettingKey(std::size_t row);

// Writes the value "SQLVerbindung" (or another) of a product with raw data of any type.
void WriteSetting(std::size_t row, DWORD type, std::string_view bytes, const wchar_t* name = L"SQLVerbindung");
// A string as Windows stores it: UTF-16LE and its terminating U+0000.
void WriteString(std::size_t row, std::wstring_view text, DWORD type = REG_SZ);
// Removes every product's key, so that each test starts clean.
void DeleteAllProducts();
bool KeyExists(const std::wstring& path);

// UTF-16LE bytes of a text, without a terminator.
std::string Bytes(std::wstring_view text);

}  // namespace pelvanox::wine
