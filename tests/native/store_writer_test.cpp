// The store's writer: what set and unset do to the file, its folder, its links and its lock.
#include "admin/store_writer.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "admin/products.hpp"
#include "admin/regfile_edit.hpp"
#include "admin/store_edit.hpp"
#include "run_as.hpp"
#include "temp_dir.hpp"

namespace pelvanox::testing {
namespace {

namespace fs = std::filesystem;
namespace regfile = platform::regfile;
using platform::RegStore;

constexpr const char* kV5 = "Windows Registry Editor Version 5.00";
// An account that is neither root nor whoever runs the tests.
constexpr uid_t kOtherUser = 4242;
constexpr uid_t kMemberB = 4302;


// The data a value of the text has.
std::vector<std::byte> Data(TextView text) { return regfile::StringData(text).data; }

std::optional<std::string> Set(const fs::path& file, TextView text) {
  return admin::SetStoreString(admin::StoreLock(file), u"Software\\Q", u"N", text);
}

struct stat StatOf(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) ADD_FAILURE() << "no " << file;
  return st;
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
  // The administrators' folder of docs/pelvanoxctl.md, dir/shared (2775 root:admins), and its
  // store (0660 root:admins, empty).
  fs::path SharedStore() const {
    const fs::path folder = dir / "shared";
    fs::create_directories(folder);
    const fs::path file = folder / "registry.reg";
    std::ofstream(file) << kV5 << "\n";
    const bool made = ::chmod(dir.c_str(), 0755) == 0 && ::chown(folder.c_str(), 0, kAdmins) == 0 &&
                      ::chmod(folder.c_str(), 02775) == 0 && ::chown(file.c_str(), 0, kAdmins) == 0 &&
                      ::chmod(file.c_str(), 0660) == 0;
    if (!made) ADD_FAILURE() << "cannot make the shared folder " << folder;
    return file;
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

// What a set of `text` as `uid` says: "" when it was written.
std::string SetAs(uid_t uid, const fs::path& file, TextView text) {
  return RunAs(uid, kAdmins, [&]() -> std::string {
    try {
      Set(file, text);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  });
}

// An administrators' folder, 2775 root:admins, with its store 0660: root and each member set
// in turn, in any order. Each write keeps the group and mode; root keeps the owner, a member
// (who may not give files away) becomes it, and the next writer, root too, takes that store.
// The lock file follows the store's group and mode, so that nobody is locked out by who made it.
TEST_F(StoreWriterTest, AnAdministratorsGroupSharesAStoreInAnyOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the group's members";
  const std::vector<uid_t> orders[] = {{0, kMemberA, kMemberB, 0}, {kMemberA, 0, kMemberB, kMemberA}};
  for (const auto& order : orders) {
    fs::remove_all(dir);
    const fs::path file = SharedStore();
    const fs::path folder = file.parent_path();
    uid_t owner = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const uid_t writer = order[i];
      SCOPED_TRACE("write " + std::to_string(i) + " by uid " + std::to_string(writer));
      const Text text = u"by " + FromUtf8(std::to_string(writer)) + u" " + FromUtf8(std::to_string(i));
      ASSERT_EQ(SetAs(writer, file, text), "");
      if (writer != 0) owner = writer;
      EXPECT_EQ(admin::Load(file)->FindValue(u"Software\\Q", u"N")->data, Data(text));
      const struct stat st = StatOf(file);
      EXPECT_EQ(st.st_uid, owner);
      EXPECT_EQ(st.st_gid, kAdmins);
      EXPECT_EQ(st.st_mode & 07777, 0660u);
      const struct stat lock = StatOf(folder / ".registry.reg.lock");
      EXPECT_EQ(lock.st_gid, kAdmins);
      EXPECT_EQ(lock.st_mode & 07777, 0660u);
    }
  }
}

// The lock as the step that names it leaves it, for another member who opens it at once.
struct stat gLockAtItsName {};
fs::path gLockPath;
void SeeLock(std::string_view step) {
  if (step == "lock named" && ::lstat(gLockPath.c_str(), &gLockAtItsName) != 0) gLockAtItsName = {};
}

// A lock that the caller makes has the store's group and mode the moment it has its name, under
// any umask: made 0600 by a member whose umask is 077 and widened only after, it kept out the
// member who opened it in between, with a message to fix a lock that was right by then.
TEST_F(StoreWriterTest, ANewLockHasTheStoresGroupAndModeFromItsFirstMoment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the group's members";
  const fs::path file = SharedStore();
  gLockPath = file.parent_path() / ".registry.reg.lock";
  for (const uid_t maker : {kMemberA, uid_t{0}}) {
    SCOPED_TRACE("made by uid " + std::to_string(maker));
    fs::remove(gLockPath);
    admin::SetStepHookForTests(SeeLock);
    const std::string seen = RunAs(maker, kAdmins, [&] {
      ::umask(077);
      try {
        Set(file, u"x");
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
      char text[64];
      std::snprintf(text, sizeof text, "%04o %u", static_cast<unsigned>(gLockAtItsName.st_mode & 07777),
                    static_cast<unsigned>(gLockAtItsName.st_gid));
      return std::string(text);
    });
    admin::SetStepHookForTests(nullptr);
    EXPECT_EQ(seen, "0660 " + std::to_string(kAdmins));
  }
}

// A lock left 0600 by an earlier run (or made before the store was widened) is given the
// store's group and mode again by root, whose next set then lets the members in.
TEST_F(StoreWriterTest, RootGivesAnOldLockTheStoresGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the group's members";
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.c_str(), 0, kAdmins), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 02775), 0);
  const fs::path file = dir / "registry.reg";
  const fs::path lock = dir / ".registry.reg.lock";
  std::ofstream(file) << kV5 << "\n";
  std::ofstream{lock};
  ASSERT_EQ(::chown(file.c_str(), 0, kAdmins), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  const std::string refused = SetAs(kMemberA, file, u"x");
  EXPECT_NE(refused.find("cannot change the store " + file.string() + ": changing it needs root, or the store's "
                         "owner or group (user root (uid 0), gid 4300, mode 0640)"),
            std::string::npos)
      << refused;
  ASSERT_EQ(SetAs(0, file, u"root's"), "");
  EXPECT_EQ(StatOf(lock).st_gid, kAdmins);
  EXPECT_EQ(StatOf(lock).st_mode & 07777, 0640u);
  ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
  EXPECT_EQ(SetAs(kMemberA, file, u"a member's"), "");
}

// Every folder and link on the way is judged, not only the last: what another user could have
// put there, or can change, redirects root's write (the cases that give files away run as root). Each refusal names the component and its
// owner or mode, and nothing is written; export -o reasons the same.
TEST_F(StoreWriterTest, AFolderOrLinkOnTheWayThatAnotherUserControlsIsRefused) {
  struct Case {
    const char* what;
    bool asRoot;                     // gives a file to another user
    std::function<fs::path()> make;  // the path to write; root's store is dir/prod/registry.reg
    std::string phrase;              // of the refusal; empty: written
  };
  const fs::path prod = dir / "prod";
  // Owner and group 0: the caller's own, root or not.
  const auto folder = [&](const char* name, mode_t mode, uid_t owner, gid_t group) {
    fs::create_directory(dir / name);
    EXPECT_EQ(::chown((dir / name).c_str(), owner == 0 ? ::geteuid() : owner, group == 0 ? ::getegid() : group), 0);
    EXPECT_EQ(::chmod((dir / name).c_str(), mode), 0);
    return dir / name;
  };
  const std::string by4242 = " is owned by uid 4242, not by you or root";
  const Case cases[] = {
      {"another user's link in a sticky folder, on the way", true,
       [&] {
         const fs::path sticky = folder("sticky", 01777, 0, 0);
         fs::create_symlink(prod, sticky / "test");
         EXPECT_EQ(::lchown((sticky / "test").c_str(), kOtherUser, kOtherUser), 0);
         return sticky / "test" / "registry.reg";
       },
       "the link " + (dir / "sticky" / "test").string() + by4242},
      {"another user's folder on the way", true,
       [&] {
         fs::create_symlink(prod, folder("theirs", 0755, kOtherUser, kOtherUser) / "prod");
         return dir / "theirs" / "prod" / "registry.reg";
       },
       "the folder " + (dir / "theirs").string() + by4242},
      {"a folder every user may write, not sticky", false,
       [&] {
         fs::create_symlink(prod, folder("open", 0777, 0, 0) / "prod");
         return dir / "open" / "prod" / "registry.reg";
       },
       "the folder " + (dir / "open").string() + " (mode 0777) may be written by every user"},
      {"a folder another group may write", true,
       [&] {
         fs::create_symlink(prod, folder("group", 0775, 0, kAdmins) / "prod");
         return dir / "group" / "prod" / "registry.reg";
       },
       "the folder " + (dir / "group").string() + " (mode 0775) may be written by gid 4300, not the store's own group"},
      {"the caller's link through a sticky folder", false,
       [&] {
         fs::create_symlink(prod, folder("sticky", 01777, 0, 0) / "prod");
         return dir / "sticky" / "prod" / "registry.reg";
       },
       ""},
      {"root's link through a sticky folder another group may write", true,
       [&] {
         fs::create_symlink(prod, folder("sticky", 01775, 0, kAdmins) / "prod");
         return dir / "sticky" / "prod" / "registry.reg";
       },
       ""},
      {"a path with .. and . through the caller's folders", false,
       [&] {
         folder("sub", 0755, 0, 0);
         return dir / "sub" / ".." / "prod" / "." / "registry.reg";
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asRoot && ::geteuid() != 0) continue;
    fs::remove_all(dir);
    fs::create_directories(prod);
    const fs::path real = prod / "registry.reg";
    std::ofstream(real) << kV5 << "\n";
    const fs::path path = c.make();
    const std::string exported = Refusal([&] { admin::WriteFileAtomically(path, std::string(kV5) + "\n"); });
    const std::string message = Refusal([&] { Set(path, u"geheim"); });
    if (c.phrase.empty()) {
      EXPECT_EQ(message, "not refused");
      EXPECT_EQ(exported, "not refused");
      EXPECT_NE(admin::Load(real)->FindValue(u"Software\\Q", u"N"), nullptr);
      continue;
    }
    EXPECT_NE(message.find("refused to write " + path.string() + ": " + c.phrase), std::string::npos) << message;
    EXPECT_EQ(exported, message);
    EXPECT_EQ(Read(real), std::string(kV5) + "\n");
    EXPECT_FALSE(fs::exists(prod / ".registry.reg.lock"));
  }
}

// A lock file that another user put beside root's store in a sticky folder is refused at once,
// naming its owner; a lock held by a member of the store's group is waited for, naming the
// holder's user.
TEST_F(StoreWriterTest, ALockFileOfAUserWhoMayNotWriteTheStoreIsRefusedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  const fs::path file = dir / "registry.reg";
  const fs::path lock = dir / ".registry.reg.lock";
  std::ofstream(file) << kV5 << "\n";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  std::ofstream{lock};
  ASSERT_EQ(::chown(lock.c_str(), kOtherUser, kOtherUser), 0);
  const std::string message = Refusal([&] { admin::StoreLock(file, std::chrono::hours(1)); });
  EXPECT_NE(message.find("refused to change the store " + file.string() + ": its lock file " + lock.string() +
                         " belongs to uid 4242, who may not write the store"),
            std::string::npos)
      << message;
  EXPECT_EQ(Read(file), std::string(kV5) + "\n");

  fs::remove(lock);
  ASSERT_EQ(::chown(dir.c_str(), 0, kAdmins), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 02775), 0);
  ASSERT_EQ(::chown(file.c_str(), 0, kAdmins), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const gid_t groups[] = {kAdmins};
    char c = 'n';
    if (::setgroups(1, groups) == 0 && ::setgid(kMemberA) == 0 && ::setuid(kMemberA) == 0) {
      try {
        const admin::StoreLock held(file);
        c = 'y';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
      } catch (...) {
      }
    }
    (void)!::write(ready[1], &c, 1);
    ::_exit(0);
  }
  char locked = 0;
  ASSERT_EQ(::read(ready[0], &locked, 1), 1);
  ASSERT_EQ(locked, 'y');
  const std::string waited = Refusal([&] { admin::StoreLock(file, std::chrono::milliseconds(100)); });
  EXPECT_NE(waited.find("the store's lock " + lock.string() + " is held by process " + std::to_string(holder)),
            std::string::npos)
      << waited;
  EXPECT_NE(waited.find(" of uid 4301; gave up after 100 ms"), std::string::npos) << waited;
  (void)!::write(release[1], "x", 1);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  int status = 0;
  ::waitpid(holder, &status, 0);
}

}  // namespace
// Another user swapping the store with her link to a file only root may read, as the names are
// exchanged in one call (renameat2 RENAME_EXCHANGE), between the writer's steps: at `swap` the
// names are exchanged, at `back` exchanged again. Whatever the timing, the change reads and
// replaces the store it judged and nothing else: the linked file's bytes reach no file of the
// folder, not even through the restore, and the linked file is left as it was.
struct Exchange {
  const char* swap;
  const char* back;  // null: never
  fs::path a, b;
  int done = 0;  // each once: the first change's steps
};
Exchange exchange;

void ExchangeAt(std::string_view step) {
  if ((exchange.done == 0 && step == exchange.swap) || (exchange.done == 1 && exchange.back != nullptr && step == exchange.back)) {
    ++exchange.done;
    if (::renameat2(AT_FDCWD, exchange.a.c_str(), AT_FDCWD, exchange.b.c_str(), RENAME_EXCHANGE) != 0) {
      ADD_FAILURE() << "exchange at " << step << ": " << std::strerror(errno);
    }
  }
}

TEST_F(StoreWriterTest, AStoreExchangedWithALinkBetweenStepsIsNeitherReadNorReplaced) {
  const struct {
    const char* swap;
    const char* back;
    bool written;  // else refused, the store as it was
  } cases[] = {
      {"judged", nullptr, false},  // opened as a link: refused
      {"opened", "named", true},   // read through its descriptor, the store again when replaced
      {"opened", nullptr, false},  // the link is found in the store's place and put back
      {"named", nullptr, false},
  };
  const std::string store = std::string(kV5) + "\n\n[HKEY_LOCAL_MACHINE\\Software\\Q]\n\"Other\"=\"kept\"\n";
  const std::string secret = std::string(kV5) + "\n\n[HKEY_LOCAL_MACHINE\\Software\\Q]\n\"Pwd\"=\"TOPSECRET\"\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.swap) + " / " + (c.back != nullptr ? c.back : "never"));
    fs::remove_all(dir);
    fs::create_directories(dir / "shared");
    fs::create_directories(dir / "private");
    const fs::path file = dir / "shared" / "registry.reg";
    const fs::path link = dir / "shared" / "hers";
    const fs::path hidden = dir / "private" / "root-only.reg";
    std::ofstream(file, std::ios::binary) << store;
    std::ofstream(hidden, std::ios::binary) << secret;
    ASSERT_EQ(::chmod(hidden.c_str(), 0600), 0);
    fs::create_symlink(hidden, link);
    exchange = {c.swap, c.back, file, link, 0};
    admin::SetStepHookForTests(ExchangeAt);
    std::string outcome;
    try {
      const admin::StoreLock lock(file);
      const std::optional<std::string> before = admin::SetStoreString(lock, u"Software\\Q", u"N", u"x");
      EXPECT_EQ(before, store) << "the bytes before are the judged store's";
      // What a failed read-back does: the bytes before go back.
      admin::RestoreStore(lock, before);
      admin::SetStoreString(lock, u"Software\\Q", u"N", u"x");
    } catch (const admin::WriteRefused& e) {
      outcome = e.what();
    }
    admin::SetStepHookForTests(nullptr);
    EXPECT_EQ(outcome.empty(), c.written) << outcome;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "shared")) {
      if (!entry.is_symlink() && entry.is_regular_file()) {
        EXPECT_EQ(Read(entry.path()).find("TOPSECRET"), std::string::npos) << entry.path();
      }
    }
    EXPECT_EQ(Read(hidden), secret);
    EXPECT_EQ(StatOf(hidden).st_mode & 07777, 0600u);
    // The store is the one file of the folder that is not a link, besides its lock.
    std::string kept;
    for (const fs::path& p : {file, link}) {
      if (!fs::is_symlink(p)) kept = Read(p);
    }
    if (c.written) {
      const RegStore parsed = admin::Parse(kept, "f");
      const platform::RegValue* set = parsed.FindValue(u"Software\\Q", u"N");
      ASSERT_NE(set, nullptr);
      EXPECT_EQ(set->data, Data(u"x"));
      EXPECT_NE(kept.find("\"Other\"=\"kept\""), std::string::npos);
    } else {
      EXPECT_EQ(kept, store);
      EXPECT_NE(outcome.find("refused to write"), std::string::npos) << outcome;
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "shared")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, std::vector<std::string>({".registry.reg.lock", "hers", "registry.reg"})) << "no temporary file";
  }
}

// A lock file that is another name of a file root owns: root's change would give that file the
// store's group and mode. Such a lock is refused, the file left as it was.
TEST_F(StoreWriterTest, AHardLinkedLockIsRefusedAndItsFileKeepsItsModeAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the store a group";
  fs::create_directories(dir / "private");
  const fs::path file = dir / "registry.reg";
  const fs::path lock = dir / ".registry.reg.lock";
  const fs::path hidden = dir / "private" / "shadow";
  std::ofstream(file) << kV5 << "\n";
  ASSERT_EQ(::chown(file.c_str(), 0, kAdmins), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
  std::ofstream(hidden) << "root's alone";
  ASSERT_EQ(::chmod(hidden.c_str(), 0600), 0);
  ASSERT_EQ(::link(hidden.c_str(), lock.c_str()), 0);
  const std::string message = Refusal([&] { Set(file, u"x"); });
  EXPECT_NE(message.find("refused to lock the store " + file.string() + ": its lock file " + lock.string() +
                         " has 2 links"),
            std::string::npos)
      << message;
  EXPECT_EQ(StatOf(hidden).st_mode & 07777, 0600u);
  EXPECT_EQ(StatOf(hidden).st_gid, 0u);
  EXPECT_EQ(Read(file), std::string(kV5) + "\n");
}

// A lock left 0600 by a run from before the store was shared keeps a member of the store's group
// out: the message names the lock, its owner and mode, and the fix; root's next set is that fix.
TEST_F(StoreWriterTest, AnOldLockThatKeepsAMemberOutIsNamedWithItsFix) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the group's members";
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.c_str(), 0, kAdmins), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 02770), 0);
  const fs::path file = dir / "registry.reg";
  const fs::path lock = dir / ".registry.reg.lock";
  std::ofstream(file) << kV5 << "\n";
  std::ofstream{lock};
  ASSERT_EQ(::chown(file.c_str(), 0, kAdmins), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
  ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  const std::string refused = SetAs(kMemberA, file, u"x");
  EXPECT_NE(refused.find("cannot change the store " + file.string() + ": its lock file " + lock.string() +
                         " (user root (uid 0), group root (gid 0), mode 0600) cannot be opened, although the store "
                         "is mode 0660 with gid 4300; root's next set gives the lock the store's group and mode, or "
                         "run chgrp 4300 " + lock.string() + " and chmod 0660 " + lock.string()),
            std::string::npos)
      << refused;
  ASSERT_EQ(SetAs(0, file, u"root's"), "");
  EXPECT_EQ(SetAs(kMemberA, file, u"a member's"), "");
}

// What a run killed between naming its new content and putting it in place leaves: the next
// change, root's or a member's, removes it when it is this store's temporary name, a regular file
// with one link, owned as the store is (root gives the new content the store's owner before the
// rename); anything else of that name stays.
TEST_F(StoreWriterTest, ALeftoverOfAKilledRunIsRemovedByTheNextChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const struct {
    const char* what;
    uid_t owner;
    gid_t group;
    bool linked;  // a second name outside the folder
    bool removed;
  } cases[] = {
      {"root's", 0, 0, false, true},
      {"the store's owner's, given by root", kMemberA, kAdmins, false, true},
      {"another member's, of the store's group", kMemberB, kAdmins, false, true},
      {"another user's", kOtherUser, kOtherUser, false, false},
      {"with a second link", 0, 0, true, false},
  };
  for (const uid_t writer : {uid_t{0}, kMemberB}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", next change by uid " + std::to_string(writer));
      fs::remove_all(dir);
      fs::create_directories(dir / "shared");
      fs::create_directories(dir / "private");
      ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
      const fs::path folder = dir / "shared";
      ASSERT_EQ(::chown(folder.c_str(), 0, kAdmins), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 02770), 0);
      const fs::path file = folder / "registry.reg";
      const fs::path left = folder / ".registry.reg.pelvanox-k1lled.tmp";
      std::ofstream(file) << kV5 << "\n";
      ASSERT_EQ(::chown(file.c_str(), kMemberA, kAdmins), 0);
      ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
      std::ofstream(left) << "Pwd=geheim";
      ASSERT_EQ(::chown(left.c_str(), c.owner, c.group), 0);
      if (c.linked) {
        ASSERT_EQ(::link(left.c_str(), (dir / "private" / "other").c_str()), 0);
      }
      ASSERT_EQ(SetAs(writer, file, u"x"), "");
      EXPECT_EQ(fs::exists(left), !c.removed);
    }
  }
}

// A fault of the editor's, made where the new content is complete: another product's line
// changed in it. The edit's own check finds what hosts would read differently, puts the store
// back and refuses; without the fault the same edit is made.
fs::path corruptIn;
bool corruptOnce = false;

void ChangeAnotherProduct(std::string_view step) {
  if (step != "named" || !corruptOnce) return;
  corruptOnce = false;
  for (const auto& entry : fs::directory_iterator(corruptIn)) {
    if (!entry.path().filename().string().starts_with(".registry.reg.pelvanox-")) continue;
    std::ofstream(entry.path(), std::ios::binary | std::ios::app)
        << "\n[HKEY_LOCAL_MACHINE\\" << ToUtf8(admin::SettingKey(2)) << "]\n\"SQLVerbindung\"=\"Server=elsewhere\"\n";
  }
}

TEST_F(StoreWriterTest, AnEditThatChangesAnotherProductIsPutBackAndRefused) {
  const std::string key0 = "[HKEY_LOCAL_MACHINE\\" + ToUtf8(admin::SettingKey(0)) + "]\n";
  const std::string key1 = "[HKEY_LOCAL_MACHINE\\" + ToUtf8(admin::SettingKey(1)) + "]\n";
  const std::string key2 = "[HKEY_LOCAL_MACHINE\\" + ToUtf8(admin::SettingKey(2)) + "]\n";
  const std::string store = std::string(kV5) + "\n\n" + key0 + "\"SQLVerbindung\"=\"Server=a\"\n\n" + key1 +
                            "\"SQLVerbindung\"=\"Server=b\"\n\n" + key2 + "\"SQLVerbindung\"=\"Server=c\"\n";
  const fs::path file = dir / "registry.reg";
  corruptIn = dir;
  admin::SetStepHookForTests(ChangeAnotherProduct);
  for (const bool remove : {false, true}) {
    for (const bool fault : {true, false}) {
      SCOPED_TRACE(std::string(remove ? "remove" : "set") + (fault ? ", another product changed" : ""));
      std::ofstream(file, std::ios::binary) << store;
      corruptOnce = fault;
      std::string refused;
      try {
        admin::StoreEdit edit(file.string(), admin::kDefaultLockWait);
        if (remove) {
          EXPECT_TRUE(edit.Remove(1));
        } else {
          edit.Set(1, u"Server=new");
        }
      } catch (const admin::EEditRefused& e) {
        refused = e.what();
      }
      const std::string after = Read(file);
      const platform::RegStore now = admin::Parse(after, "f");
      const platform::RegValue* other = now.FindValue(admin::SettingKey(2), u"SQLVerbindung");
      ASSERT_NE(other, nullptr);
      EXPECT_EQ(other->data, Data(u"Server=c"));
      if (fault) {
        EXPECT_EQ(refused, "the change would make another product read differently");
        EXPECT_EQ(after, store);
      } else {
        EXPECT_EQ(refused, "");
        const platform::RegValue* own = now.FindValue(admin::SettingKey(1), u"SQLVerbindung");
        EXPECT_EQ(own == nullptr, remove);
        if (own != nullptr) {
          EXPECT_EQ(own->data, Data(u"Server=new"));
        }
      }
      EXPECT_EQ(Folder(), std::vector<std::string>({".registry.reg.lock", "registry.reg"}));
    }
  }
  admin::SetStepHookForTests(nullptr);
}

}  // namespace pelvanox::testing
