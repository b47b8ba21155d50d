// The version resource as Explorer and installers read it: through the Translation entry.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "wine_registry.hpp"

namespace pelvanox::wine {
namespace {

// The loaded DLL, and the tool beside this test, which carries a resource of its own.
struct Binary {
  const wchar_t* file;
  // VFT_DLL or VFT_APP, compared with dwFileType of the resource.
  DWORD type;
};
constexpr Binary kBinaries[] = {{L"pelvanox.dll", VFT_DLL}, {L"pelvanoxctl.exe", VFT_APP}};

// Finds the binary in the directory of the loaded pelvanox.dll and reads its whole version
// resource; an empty vector stands for each failure, which the tests turn into a fatal assertion.
std::vector<BYTE> VersionInfoOf(const Binary& binary) {
  // GetModuleHandleW finds only modules already loaded, so the DLL has to be loaded first.
  LoadHoleVerbindung();
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(GetModuleHandleW(L"pelvanox.dll"), path, MAX_PATH);
  // A length of MAX_PATH means that the path was cut off.
  if (length == 0 || length == MAX_PATH) return {};
  std::wstring file(path, length);
  // Keeps the directory with its last separator; without a separator, npos + 1 wraps to 0 and the
  // bare file name remains.
  file = file.substr(0, file.find_last_of(L"\\/") + 1) + binary.file;
  DWORD ignored = 0;
  std::vector<BYTE> info(GetFileVersionInfoSizeW(file.c_str(), &ignored));
  if (info.empty() || !GetFileVersionInfoW(file.c_str(), 0, static_cast<DWORD>(info.size()), info.data())) return {};
  return info;
}

// The result points into info, so the vector must outlive it. A missing entry, or one too small
// for a T, gives null.
template <class T>
const T* Query(const std::vector<BYTE>& info, const std::wstring& what) {
  void* value = nullptr;
  UINT size = 0;
  if (!VerQueryValueW(info.data(), what.c_str(), &value, &size) || size < sizeof(T)) return nullptr;
  return static_cast<const T*>(value);
}

TEST(VersionResource, NumbersAndTypeFollowTheProjectVersion) {
  for (const Binary& binary : kBinaries) {
    SCOPED_TRACE(testing::Message() << binary.type);
    const std::vector<BYTE> info = VersionInfoOf(binary);
    ASSERT_FALSE(info.empty()) << "no version resource";
    const auto* fixed = Query<VS_FIXEDFILEINFO>(info, L"\\");
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // MAKELONG takes the low word first: version 2.5 becomes 0x00020005.
    const DWORD ms = MAKELONG(PELVANOX_EXPECTED_MINOR, PELVANOX_EXPECTED_MAJOR);
    const DWORD ls = MAKELONG(0, PELVANOX_EXPECTED_PATCH);
    EXPECT_EQ(fixed->dwFileVersionMS, ms);
    EXPECT_EQ(fixed->dwFileVersionLS, ls);
    EXPECT_EQ(fixed->dwProductVersionMS, ms);
    EXPECT_EQ(fixed->dwProductVersionLS, ls);
    EXPECT_EQ(fixed->dwFileType, binary.type);
  }
}

TEST(VersionResource, StringsAreFoundThroughTheTranslation) {
  for (const Binary& binary : kBinaries) {
    SCOPED_TRACE(testing::Message() << binary.type);
    const std::vector<BYTE> info = VersionInfoOf(binary);
    ASSERT_FALSE(info.empty()) << "no version resource";
    const auto* translation = Query<WORD[2]>(info, L"\\VarFileInfo\\Translation");
    ASSERT_NE(translation, nullptr);
    wchar_t block[9];
    // Names the string block by language, then code page, four hex digits each: 0x0409 and 0x04B0
    // give 040904b0, eight units and the terminator.
    std::swprintf(block, 9, L"%04x%04x", (*translation)[0], (*translation)[1]);
    const struct {
      const wchar_t* name;
      const wchar_t* expected;
    } cases[] = {
        {L"OriginalFilename", binary.file},
        {L"FileVersion", PELVANOX_EXPECTED_VERSION},
        {L"ProductVersion", PELVANOX_EXPECTED_VERSION},
    };
    for (const auto& c : cases) {
      const auto* text = Query<wchar_t>(info, std::wstring(L"\\StringFileInfo\\") + block + L"\\" + c.name);
      ASSERT_NE(text, nullptr) << "no " << c.name << " in block " << block;
      EXPECT_EQ(std::wstring(text), c.expected);
    }
  }
}

}  // namespace
}  // namespace pelvanox::wine
