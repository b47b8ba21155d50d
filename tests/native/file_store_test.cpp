// The settings reader and the export over a store file, as libpelvanox.so reads it: every rule
// that holds over the registry holds over the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "admin/stored_form.hpp"
#include "fake_registry.hpp"
#include "hang_guard.hpp"
#include "temp_dir.hpp"
#include "pelvanox.h"
#include "admin/regfile_edit.hpp"

namespace pelvanox::testing {
namespace {

namespace regfile = platform::regfile;

constexpr const char* kKey =
    "[HKEY_LOCAL_MACHINE\\Software\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis]\r\n";

class FileStoreTest : public ::testing::Test {
 protected:
  // The variable names a file that does not exist yet; a test that writes nothing therefore reads
  // a missing store.
  void SetUp() override {
    ::setenv(regfile::kStoreEnvironment, file.c_str(), 1);
    umain::ClearProcessTexts();
  }
  void TearDown() override {
    ::unsetenv(regfile::kStoreEnvironment);
  }
  // The temporary stream closes at the end of the statement, so the whole text is in the file
  // before the next read.
  void Write(const std::string& text) const { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }
  // A v5 file whose product 1 setting is the given value line ("" for none), in UTF-16LE as reg
  // export writes it, where hex(1) data is UTF-16 too.
  void WriteSetting(const std::string& valueLine) const {
    // FF FE is the UTF-16LE byte order mark. The value line comes in as UTF-8 and is converted
    // with the rest, so cases can spell any character as UTF-8 bytes.
    Write("\xFF\xFE" + Utf16LeBytes(FromUtf8("Windows Registry Editor Version 5.00\r\n\r\n" + std::string(kKey) + valueLine + "\r\n")));
  }
  // Unlike FakeRegistryTest, this fixture sets no key source, so the same helper reads the file
  // here.
  static umain::Reading Setting() { return ReadSetting(1); }
  static Text Read() { return TextOf(Setting()); }

  // The order of these three members matters: each is initialised from the one before it.
  TempDir temp{"pelvanox-store"};
  const std::filesystem::path dir = temp.path();
  const std::filesystem::path file = dir / "registry.reg";
};

// What only the file's own syntax can say; the reading rules are the shared table's.
struct ReadCase {
  const char* what;
  std::string line;
  Text expected;
};

// The hex case holds the units 0020 and 0009 without a terminator, and both must come back. In the
// deletion case the later line wins over the earlier "x", which leaves no value and so an empty
// text.
const ReadCase kReadCases[] = {
    {"string", "\"SQLVerbindung\"=\"ab\"", u"ab"},
    {"name in another case", "\"sqlVERBINDUNG\"=\"ab\"", u"ab"},
    {"blanks as hex", "\"SQLVerbindung\"=hex(1):20,00,09,00", u" \t"},
    {"high unit in a quoted string", "\"SQLVerbindung\"=\"\xE2\x82\xAC\"", u"\u20AC"},
    {"deleted value", "\"SQLVerbindung\"=\"x\"\r\n\"SQLVerbindung\"=-", u""},
    {"key only", "", u""},
};

class FileRead : public FileStoreTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(FileRead, GivesTheStoredText) {
  WriteSetting(GetParam().line);
  EXPECT_EQ(Read(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, FileRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return CaseName(info.param.what); });

// The type alone must decide: hex(7) and hex:61,62 carry bytes that could pass for text, and are
// refused all the same. The number in brackets is hexadecimal, so hex(b) is type 11.
const char* const kWrongTypes[] = {
    "dword:00000001", "hex(7):61,00,00,00,00,00", "hex:61,62", "hex(0):61", "hex(b):01,00,00,00,00,00,00,00", "hex(12345):61,62",
};

TEST_F(FileStoreTest, NonStringTypesFailWithTheInvalidTypeMessage) {
  for (const char* data : kWrongTypes) {
    WriteSetting(std::string("\"SQLVerbindung\"=") + data);
    const umain::Reading r = Setting();
    EXPECT_EQ(r.result.Code(), platform::status::kInvalidDatatype) << data;
    EXPECT_EQ(r.result.ErrorMessage(), "Ungültiger Datentyp für 'SQLVerbindung'");
  }
}

// Only a store that is not there at all reads as an empty registry; one that is there but cannot
// be used fails, so that monitoring sees it.
TEST_F(FileStoreTest, MissingFileReadsEmpty) {
  EXPECT_EQ(Read(), u"");
  EXPECT_EQ(HoleVerbindung(1, nullptr, 0), 0);
  // Opening a link whose target does not exist fails like a missing file, so it too must read as
  // empty.
  std::filesystem::create_symlink(dir / "nowhere.reg", file);
  EXPECT_EQ(HoleVerbindung(1, nullptr, 0), 0);
}

// One way to make the store unusable: make puts something at the store's path, and error is the
// errno the export must then leave.
struct UnusableCase {
  const char* what;
  void (*make)(const std::filesystem::path& file);
  int error;
};

const UnusableCase kUnusable[] = {
    {"folder", [](const std::filesystem::path& f) { std::filesystem::create_directory(f); }, EISDIR},
    // The open must not wait for a writer.
    {"FIFO", [](const std::filesystem::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, EINVAL},
    {"endless device", [](const std::filesystem::path& f) { std::filesystem::create_symlink("/dev/zero", f); }, EINVAL},
    {"over the size limit",
     [](const std::filesystem::path& f) {
       // The header is valid and the file is one byte over the limit, so that only the size can be
       // the reason for the refusal. Growing it by resize_file avoids writing all those bytes.
       std::ofstream(f) << "Windows Registry Editor Version 5.00\n";
       std::filesystem::resize_file(f, regfile::kMaxStoreBytes + 1);
     },
     EFBIG},
    {"malformed", [](const std::filesystem::path& f) { std::ofstream(f) << "REGEDIT9\n"; }, EBADMSG},
};

TEST_F(FileStoreTest, UnusableFileFailsWithErrno) {
  for (const UnusableCase& c : kUnusable) {
    // Clears what the previous case left, which may be a folder; of a symbolic link only the link
    // goes, not its target.
    std::filesystem::remove_all(file);
    c.make(file);
    // Made anew for each case, so each has the full time allowance.
    const HangGuard guard;
    // Cleared first, so that a value left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(HoleVerbindung(1, nullptr, 0), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
    const umain::Reading r = Setting();
    // Must hold before the next line follows the pointer.
    ASSERT_NE(r.result.StoreFailure(), nullptr) << c.what;
    EXPECT_EQ(r.result.StoreFailure()->status, r.result.Code()) << c.what;
    const std::string message = r.result.ErrorMessage();
    EXPECT_TRUE(message.starts_with(file.string() + ":")) << message;
  }
}

// Root reads any file, so the check runs as nobody in a child process.
TEST_F(FileStoreTest, UnreadableFileFailsWithEacces) {
  WriteSetting("\"SQLVerbindung\"=\"ab\"");
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  // Others must be able to enter the folder, so that the refusal comes from the file's own mode.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since a process that has given up root may no longer change it. A user
    // other than root needs no switch: mode 0 shuts out the owner too. Exit code 2 tells a failed
    // switch from a failed check.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    errno = 0;
    // A failed expectation in the child would not reach the parent's results, so the outcome
    // travels as the exit code. _exit also skips the child's exit handlers.
    const bool ok = HoleVerbindung(1, nullptr, 0) == -1 && errno == EACCES;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "not -1 with EACCES";
}

TEST_F(FileStoreTest, MissingKeyIsNotCreatedAndTheFileIsNeverWritten) {
  const std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Andere]\r\n";
  Write(text);
  // Root may write in spite of this mode, hence the checks of content, time and folder below.
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  const auto before = std::filesystem::last_write_time(file);
  EXPECT_EQ(Read(), u"");
  EXPECT_EQ(HoleVerbindung(1, nullptr, 0), 0);
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
  // The store file is the only entry, so no temporary or lock file was left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(FileStoreTest, FileIsReadAnewOnEveryCall) {
  char16_t buffer[32];
  WriteSetting("\"SQLVerbindung\"=\"eins\"");
  // The length passed leaves out the terminator: 31 for a buffer of 32. The result leaves it out
  // as well, so "eins" gives 4.
  EXPECT_EQ(HoleVerbindung(1, buffer, 31), 4);
  EXPECT_EQ(Text(buffer), u"eins");
  WriteSetting("\"SQLVerbindung\"=\"zweite\"");
  EXPECT_EQ(HoleVerbindung(1, buffer, 31), 6);
  EXPECT_EQ(Text(buffer), u"zweite");
  std::filesystem::remove(file);
  // With the file gone the result is 0, not the 6 of the call before.
  EXPECT_EQ(HoleVerbindung(1, buffer, 31), 0);
}

TEST_F(FileStoreTest, MalformedFileIsAnErrorNamingFileAndLine) {
  WriteSetting("\"SQLVerbindung\"=\"gut\"\r\n\"Kaputt\"=hex:zz");
  const umain::Reading r = Setting();
  EXPECT_EQ(r.result.Code(), platform::status::kRegistryCorrupt);
  const std::string message = r.result.ErrorMessage();
  // The three characters after the path are ":5:".
  EXPECT_EQ(message.substr(0, file.string().size() + 3), file.string() + ":5:") << message;
  char16_t buffer[8] = {u'x', 0};
  errno = 0;
  EXPECT_EQ(HoleVerbindung(1, buffer, 7), -1);
  EXPECT_EQ(errno, EBADMSG);
  // A failed call leaves the caller's buffer as it was.
  EXPECT_EQ(buffer[0], u'x');

  Write("this is not a registry file\n");
  errno = 0;
  EXPECT_EQ(HoleVerbindung(0, nullptr, 0), -1) << "also for a product whose key is elsewhere";
  EXPECT_EQ(errno, EBADMSG);
}

// The words travel with the reading: a later failure, on this thread or another, does not change
// what an earlier one says.
TEST_F(FileStoreTest, EachFailedReadingKeepsItsOwnWords) {
  WriteSetting("\"SQLVerbindung\"=hex:zz");
  const umain::Reading first = Setting();
  const std::filesystem::path other = dir / "other.reg";
  // A folder fails with another code and other words than a malformed file, so a mix-up between
  // readings would show.
  std::filesystem::create_directory(other);
  ::setenv(regfile::kStoreEnvironment, other.c_str(), 1);
  umain::Reading second;
  // The join ends the second read before the third begins, so the two do not overlap.
  std::thread([&] { second = Setting(); }).join();
  const umain::Reading third = Setting();

  EXPECT_EQ(first.result.ErrorMessage().substr(0, file.string().size() + 3), file.string() + ":4:");
  EXPECT_EQ(second.result.ErrorMessage(), other.string() + ": a folder, not a registry file");
  EXPECT_EQ(third.result.ErrorMessage(), second.result.ErrorMessage());
  EXPECT_EQ(first.result.Code(), platform::status::kRegistryCorrupt);
  EXPECT_EQ(second.result.Code(), platform::status::kStoreIsDirectory);
}

TEST_F(FileStoreTest, EveryProductReadsItsOwnKeyEnciphered) {
  // Uses the forms WriteSetting does not: a UTF-8 byte order mark, bare line feeds and the short
  // root name HKLM.
  std::string text = "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n";
  for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) {
    // Each text carries its row's digit and is enciphered with its row's key byte, so a read that
    // took another product's key or key byte would not give the expected text.
    const Text stored = u"#:" + admin::KodText(u"Server=db" + Text(1, static_cast<char16_t>(u'0' + row)) + u";Pwd=\u00e4\u20ac", cipher::Direction::kEncipher, umain::ProgrammTabelle[row].kodSchluessel);
    text += "\n[HKLM\\" + ToUtf8(SettingKey(row)) + "]\n" + ToUtf8(admin::FormatValueLine(u"SQLVerbindung", regfile::StringData(stored), regfile::LineEnd::kLf, regfile::Encoding::kUtf8)) + "\n";
  }
  Write(text);
  for (std::int32_t row = 0; row < static_cast<std::int32_t>(umain::ProgrammTabelle.size()); ++row) {
    char16_t buffer[64];
    // 17 units: 9 for "Server=db", 1 for the digit, 5 for ";Pwd=" and 2 for the last two
    // characters. The marker is not counted.
    ASSERT_EQ(HoleVerbindung(row, buffer, 63), 17) << text;
    EXPECT_EQ(Text(buffer), u"Server=db" + Text(1, static_cast<char16_t>(u'0' + row)) + u";Pwd=\u00e4\u20ac");
  }
}

}  // namespace
}  // namespace pelvanox::testing
