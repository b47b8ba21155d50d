// The store's writer: what set and unset do to the file, its folder, its links and its lock.
#include "admin/store_writer.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "admin/regfile_edit.hpp"
#include "temp_dir.hpp"

namespace pelvanox::testing {
namespace {

namespace fs = std::filesystem;
namespace regfile = platform::regfile;
using platform::RegStore;

constexpr const char* kV5 = "Windows Registry Editor Version 5.00";
// An account that is neither root nor whoever runs the tests.
constexpr uid_t kOtherUser = 4242;

// The data a value of the text has.
std::vector<std::byte> Data(TextView text) { return regfile::StringData(text).data; }

std::optional<std::string> Set(const fs::path& file, TextView text) {
  return admin::SetStoreString(admin::StoreLock(file), u"Software\\Q", u"N", text);
}

// The message of the WriteRefused that `f` throws, or why it did not.
std::string Refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const admin::WriteRefused& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("not refused but failed: ") + e.what();
  }
  return "not refused";
}

class StoreWriterTest : public ::testing::Test {
 protected:
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Folder() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir temp{"pelvanox-writer"};
  const fs::path dir = temp.path();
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
  EXPECT_EQ(Folder(), std::vector<std::string>{"registry.reg"});
}

// A mistyped path makes no store that no host reads: nothing is created, the folder is named.
TEST_F(StoreWriterTest, AMissingFolderIsRefusedAndNamed) {
  const fs::path missing = dir / "no" / "etc";
  const std::string phrase = "the folder " + missing.string() + " does not exist";
  EXPECT_NE(Refusal([&] { admin::WriteFileAtomically(missing / "f.reg", "x"); }).find(phrase), std::string::npos);
  EXPECT_NE(Refusal([&] { Set(missing / "registry.reg", u"x"); }).find(phrase), std::string::npos);
  fs::create_symlink("no/etc/registry.reg", dir / "link.reg");
  EXPECT_NE(Refusal([&] { Set(dir / "link.reg", u"x"); }).find(phrase), std::string::npos) << "the link's target";
  EXPECT_EQ(Folder(), std::vector<std::string>{"link.reg"});
}

TEST_F(StoreWriterTest, SetStoreStringCreatesTheFileAndThenEditsItInItsView) {
  const auto file = dir / "registry.reg";
  EXPECT_EQ(Set(file, u"eins"), std::nullopt);
  EXPECT_EQ(admin::Load(file)->FindValue(u"Software\\Q", u"N")->data, Data(u"eins"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An export of 64-bit Windows: the value goes where a 32-bit reader looks.
  admin::Document wow;
  wow.SetString(u"SOFTWARE\\WOW6432Node\\Q", u"N", u"alt");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << wow.Bytes();
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(Set(file, u"zwei"), wow.Bytes()) << "the bytes before";
  const RegStore view = admin::View32(*admin::Load(file));
  EXPECT_EQ(view.FindValue(u"Software\\Q", u"N")->data, Data(u"zwei"));
  EXPECT_TRUE(Read(file).starts_with("\xFF\xFE")) << "stays UTF-16";
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// set and unset through the writer change the one line, in the view a 32-bit reader uses, and
// put back gives the file byte for byte: a second byte order mark, lone CR and LF line ends,
// another root's value of the same name and the padding stay.
TEST_F(StoreWriterTest, SetAndUnsetChangeOnlyTheValuesLineAndRestoreGivesTheFileBack) {
  const auto file = dir / "registry.reg";
  const auto utf16 = [](const std::string& text) {
    return "\xFF\xFE\xFF\xFE" + Utf16LeBytes(FromUtf8(text)) + std::string(4, '\0');
  };
  const std::string head = std::string(kV5) + "\r\n\r\n[HKLM\\Software\\Wow6432Node\\Q]\r";
  const std::string tail = "\n; c\r\n[HKCU\\Software\\Q]\r\n\"N\"=\"user\"\r\n";
  const std::string original = utf16(head + "\"N\"=\"alt\"" + tail);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << original;
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(Set(file, u"neu"), original);
  EXPECT_EQ(Read(file), utf16(head + "\"N\"=\"neu\"" + tail));
  const auto before = admin::RemoveStoreValue(admin::StoreLock(file), u"Software\\Q", u"N");
  EXPECT_EQ(Read(file), utf16(head + tail.substr(1)));
  ASSERT_TRUE(before.has_value());
  admin::RestoreStore(admin::StoreLock(file), before);
  EXPECT_EQ(Read(file), utf16(head + "\"N\"=\"neu\"" + tail));
  admin::RestoreStore(admin::StoreLock(file), original);
  EXPECT_EQ(Read(file), original);
}

// A file made by touch is a store without values, whose mode the administrator chose.
TEST_F(StoreWriterTest, AnEmptyFileIsAStoreWithoutValues) {
  const auto file = dir / "registry.reg";
  std::ofstream{file};
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  EXPECT_EQ(admin::RemoveStoreValue(admin::StoreLock(file), u"Software\\Q", u"N"), std::nullopt);
  EXPECT_EQ(Read(file), "") << "nothing to remove, nothing written";
  EXPECT_EQ(Set(file, u"eins"), "");
  EXPECT_EQ(admin::Load(file)->FindValue(u"Software\\Q", u"N")->data, Data(u"eins"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Put back as it was: empty again, not gone.
  admin::RestoreStore(admin::StoreLock(file), std::string());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(Read(file), "");
}

TEST_F(StoreWriterTest, SetStoreStringLeavesAMalformedFileAlone) {
  const auto file = dir / "registry.reg";
  std::ofstream(file) << "not a registry file\n";
  EXPECT_THROW(Set(file, u"x"), admin::ERegFileError);
  EXPECT_EQ(Read(file), "not a registry file\n");
}

TEST_F(StoreWriterTest, SetStoreStringRefusesAFileItCannotReadAndKeepsALink) {
  fs::create_directory(dir / "folder.reg");
  EXPECT_THROW(Set(dir / "folder.reg", u"x"), admin::ERegistryException);
  EXPECT_TRUE(fs::is_directory(dir / "folder.reg"));

  std::ofstream(dir / "real.reg") << kV5 << "\n";
  fs::create_symlink("real.reg", dir / "link.reg");
  Set(dir / "link.reg", u"x");
  EXPECT_TRUE(fs::is_symlink(dir / "link.reg"));
  EXPECT_NE(admin::Load(dir / "real.reg")->FindValue(u"Software\\Q", u"N"), nullptr);
}

// Hosts refuse a store over the limit: a change that would make one is refused before any byte
// is written, so that no reader ever sees it.
TEST_F(StoreWriterTest, AChangeThatWouldPassTheSizeLimitIsRefusedBeforeTheWrite) {
  const auto file = dir / "registry.reg";
  const std::string before =
      std::string(kV5) + "\n; " + std::string(platform::regfile::kMaxStoreBytes - 200, 'x') + "\n";
  std::ofstream(file, std::ios::binary) << before;
  struct stat was {};
  ASSERT_EQ(::stat(file.c_str(), &was), 0);
  try {
    Set(file, Text(300, u'a'));
    ADD_FAILURE() << "written";
  } catch (const admin::WriteRefused& e) {
    EXPECT_EQ(e.why(), admin::WriteRefused::Why::kTooLarge);
    EXPECT_NE(std::string(e.what()).find("more than the 64 MiB that readers take"), std::string::npos) << e.what();
  }
  struct stat now {};
  ASSERT_EQ(::stat(file.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino) << "never replaced";
  EXPECT_EQ(Read(file), before);
  EXPECT_EQ(Folder(), std::vector<std::string>({".registry.reg.lock", "registry.reg"}));
}

// Another process holds the lock: the wait ends, naming the lock and its holder.
TEST_F(StoreWriterTest, ALockHeldElsewhereIsWaitedForABoundedTime) {
  const auto file = dir / "registry.reg";
  const fs::path lockFile = dir / ".registry.reg.lock";
  const admin::UniqueFd held(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  const std::string message = Refusal([&] { admin::StoreLock(file, std::chrono::milliseconds(200)); });
  EXPECT_NE(message.find("the store's lock " + lockFile.string() + " is held by process " + std::to_string(::getpid())),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("gave up after 200 ms"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(file));
}

// What root writes through another user's link or into another user's file, that user can read
// (a store planted in a shared folder, or pre-created 0644): refused, naming the owner, before
// anything is written or locked. The caller's own links and root's are followed.
TEST_F(StoreWriterTest, ALinkOrFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  struct Case {
    const char* what;
    std::optional<uid_t> linkOwner;  // none: the store is the file itself
    uid_t fileOwner;
    bool refused;
  };
  const Case cases[] = {
      {"another user's file", std::nullopt, kOtherUser, true},
      {"another user's link to root's file", kOtherUser, 0, true},
      {"root's link to another user's file", 0, kOtherUser, true},
      {"root's link to root's file", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir / "home");
    const fs::path real = dir / "home" / "registry.reg";
    std::ofstream(real) << kV5 << "\n";
    ASSERT_EQ(::chown(real.c_str(), c.fileOwner, c.fileOwner), 0);
    fs::path store = real;
    if (c.linkOwner) {
      store = dir / "registry.reg";
      fs::create_symlink(real, store);
      ASSERT_EQ(::lchown(store.c_str(), *c.linkOwner, *c.linkOwner), 0);
    }
    const std::string message = Refusal([&] { Set(store, u"geheim"); });
    const std::string exported = Refusal([&] { admin::WriteFileAtomically(store, "geheim"); });
    if (!c.refused) {
      EXPECT_EQ(message, "not refused");
      continue;
    }
    EXPECT_NE(message.find("owned by uid 4242, not by you or root"), std::string::npos) << message;
    EXPECT_EQ(exported, message);
    EXPECT_EQ(Read(real), std::string(kV5) + "\n");
    EXPECT_FALSE(fs::exists(dir / "home" / ".registry.reg.lock")) << "not even a lock is made";
  }
}

}  // namespace
}  // namespace pelvanox::testing
