// The store's writer: what set and unset do to the file, its folder and its links.
#include "admin/store_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "admin/regfile_edit.hpp"

namespace pelvanox::testing {
namespace {

namespace regfile = platform::regfile;
using platform::RegStore;

constexpr const char* kV5 = "Windows Registry Editor Version 5.00";

// The data a value of the text has.
std::vector<std::byte> Data(TextView text) { return regfile::StringData(text).data; }

class StoreWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pelvanox-writer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir;
};

TEST_F(StoreWriterTest, AtomicWriteReplacesContentKeepsModeAndLeavesNoTemporaryFile) {
  const auto file = dir / "registry.reg";
  std::ofstream(file) << "old";
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  admin::WriteFileAtomically(file, "new content");
  EXPECT_EQ(Read(file), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(StoreWriterTest, AtomicWriteIntoAMissingFolderFailsWithoutAFile) {
  EXPECT_THROW(admin::WriteFileAtomically(dir / "no" / "f.reg", "x"), std::system_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

TEST_F(StoreWriterTest, SetStoreStringCreatesTheFileAndThenEditsItInItsView) {
  const auto file = dir / "etc" / "registry.reg";
  admin::SetStoreString(file, u"Software\\Q", u"N", u"eins");
  EXPECT_EQ(regfile::Load(file)->FindValue(u"Software\\Q", u"N")->data, Data(u"eins"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An export of 64-bit Windows: the value goes where a 32-bit reader looks.
  regfile::Document wow;
  wow.SetString(u"SOFTWARE\\WOW6432Node\\Q", u"N", u"alt");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << wow.Bytes();
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  admin::SetStoreString(file, u"Software\\Q", u"N", u"zwei");
  const RegStore view = regfile::View32(*regfile::Load(file));
  EXPECT_EQ(view.FindValue(u"Software\\Q", u"N")->data, Data(u"zwei"));
  EXPECT_TRUE(Read(file).starts_with("\xFF\xFE")) << "stays UTF-16";
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreWriterTest, SetStoreStringLeavesAMalformedFileAlone) {
  const auto file = dir / "registry.reg";
  std::ofstream(file) << "not a registry file\n";
  EXPECT_THROW(admin::SetStoreString(file, u"S", u"N", u"x"), regfile::ERegFileError);
  EXPECT_EQ(Read(file), "not a registry file\n");
}

TEST_F(StoreWriterTest, SetStoreStringRefusesAFileItCannotReadAndKeepsALink) {
  std::filesystem::create_directory(dir / "folder.reg");
  EXPECT_THROW(admin::SetStoreString(dir / "folder.reg", u"S", u"N", u"x"), platform::ERegistryException);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.reg"));

  std::ofstream(dir / "real.reg") << kV5 << "\n";
  std::filesystem::create_symlink("real.reg", dir / "link.reg");
  admin::SetStoreString(dir / "link.reg", u"S", u"N", u"x");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.reg"));
  EXPECT_NE(regfile::Load(dir / "real.reg")->FindValue(u"S", u"N"), nullptr);
}

}  // namespace
}  // namespace pelvanox::testing
