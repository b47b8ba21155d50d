// pelvanox.hpp outside Windows: the same two-call protocol, errno as the reason, and the real
// export over a store file.
#include "pelvanox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/regfile/regfile.hpp"
#include "platform/registry_store.hpp"

namespace {

TEST(WrapperNative, FailuresCarryErrno) {
  const auto failing = [](std::int32_t, pelvanox_char*, std::int32_t) {
    errno = EINVAL;
    return std::int32_t{-1};
  };
  const pelvanox::Result r = pelvanox::ConnectionString(1, failing);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error, static_cast<unsigned long>(EINVAL));
  try {
    r.value();
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::invalid_argument);
  }
  // Each call reports one unit more than the call before (1, 2, 3 and so on), so a buffer sized
  // from one answer is too short for the next, and the wrapper must give up with kKeptGrowing.
  std::int32_t length = 1;
  const auto growing = [&](std::int32_t, pelvanox_char*, std::int32_t) { return length++; };
  EXPECT_EQ(pelvanox::ConnectionString(1, growing).error, pelvanox::kKeptGrowing);
}

TEST(WrapperNative, ReadsTheStoreFileThroughTheExport) {
  const std::filesystem::path store = std::filesystem::temp_directory_path() / "pelvanox-wrapper-test.reg";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the export reads it.
  std::ofstream(store, std::ios::binary)
      << "Windows Registry Editor Version 5.00\n\n"
         "[HKEY_LOCAL_MACHINE\\Software\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis]\n"
         "\"SQLVerbindung\"=\"Server=db;Pwd=\xC3\xA4\"\n"
         "[HKEY_LOCAL_MACHINE\\Software\\Quendal-Software\\Ordexa\\Einstellungen\\Verzeichnis]\n"
         "\"SQLVerbindung\"=dword:00000001\n";
  // Product 1 reads the Pellino section and product 2 the Ordexa one, where a dword in place of a
  // string gives EINVAL. The variable is removed afterwards so that later tests in this process do
  // not read this store.
  setenv("PELVANOX_REGISTRY", store.c_str(), 1);
  EXPECT_EQ(pelvanox::ConnectionString(1).value(), u"Server=db;Pwd=\u00E4");
  EXPECT_EQ(pelvanox::ConnectionString(2).error, static_cast<unsigned long>(EINVAL));
  unsetenv("PELVANOX_REGISTRY");
  std::filesystem::remove(store);
}

}  // namespace
