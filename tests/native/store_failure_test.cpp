// The store file's faults that are not the file's text: memory that runs out at any allocation
// of a read, a read of the file that fails, and an address-space limit (ulimit -v) too low to hold
// the file. A host must get -1 with ENOMEM or EIO or the setting itself, never 0 ("nothing is
// stored") for a setting that is there. A program of its own: it replaces malloc, which the
// sanitizers' builds keep for themselves, and pread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ctl.hpp"
#include "hang_guard.hpp"
#include "pelvanox.h"
#include "setting.hpp"
#include "line_paths.hpp"
#include "temp_dir.hpp"
#include "platform/text.hpp"
#include "platform/regfile/regfile.hpp"

extern "C" void* __libc_malloc(std::size_t size);

namespace {
// Allocations left before the one that fails; 0 when none is to fail.
std::size_t gFailAfter = 0;
bool gFailed = false;
// Inside a larger program: allocations counted anew from each read's chunk buffer on (0 before
// the first), and the one of each read that fails (0 for none).
bool gCountFromChunk = false;
std::size_t gFromChunk = 0;
std::size_t gFailAt = 0;
constexpr std::size_t kChunkBytes = std::size_t{64} << 10;
}  // namespace

extern "C" void* malloc(std::size_t size) {
  if (gCountFromChunk) {
    if (size == kChunkBytes) gFromChunk = 0;
    if ((gFromChunk > 0 || size == kChunkBytes) && ++gFromChunk == gFailAt) {
      gFailed = true;
      return nullptr;
    }
  }
  if (gFailAfter != 0 && --gFailAfter == 0) {
    gFailed = true;
    return nullptr;
  }
  return __libc_malloc(size);
}

namespace {
// Reads from this offset of the file on fail with EIO; 0 when none does. The bytes read so far.
off_t gReadFailsFrom = 0;
std::size_t gBytesRead = 0;
}  // namespace

extern "C" ssize_t pread64(int fd, void* buffer, std::size_t n, off_t offset) {
  if (gReadFailsFrom != 0 && offset + static_cast<off_t>(n) > gReadFailsFrom) {
    errno = EIO;
    return -1;
  }
  const auto got = static_cast<ssize_t>(::syscall(SYS_pread64, fd, buffer, n, offset));
  if (got > 0) gBytesRead += static_cast<std::size_t>(got);
  return got;
}
extern "C" ssize_t pread(int fd, void* buffer, std::size_t n, off_t offset) { return pread64(fd, buffer, n, offset); }

namespace pelvanox::testing {
namespace {

constexpr char kKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis";

struct StoreCase {
  const char* what;
  std::string bytes;
  std::int32_t length;  // what the read gives
};

std::string Utf16(const std::string& ascii) { return "\xFF\xFE" + Utf16LeBytes(FromUtf8(ascii)); }

std::string Keys(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor" + std::to_string(i) + "]\r\n\"P\"=\"x\"\r\n";
  return text;
}

std::vector<StoreCase> Cases() {
  const std::string v5 = "Windows Registry Editor Version 5.00\r\n";
  const std::string longValue(700, 'L');
  return {
      {"UTF-16 export", Utf16(v5 + Keys(200) + "[" + kKey + "]\r\n\"SQLVerbindung\"=\"Server=db\"\r\n"), 9},
      {"UTF-8 with escapes and non-ASCII lines", v5 + Keys(20) + "[" + kKey + "]\r\n\"\\\"x\"=\"\xC3\xA4\"\r\n\"SQLVerbindung\"=\"Ser\\\\ver\"\r\n", 7},
      {"64-bit export", v5 + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis]\r\n"
                            "\"SQLVerbindung\"=\"wow\"\r\n",
       3},
      {"a value longer than the text's own room", v5 + "[" + kKey + "]\r\n\"SQLVerbindung\"=\"" + longValue + "\"\r\n", 700},
      {"hex(1) data", Utf16(v5 + "[" + std::string(kKey) + "]\r\n\"SQLVerbindung\"=hex(1):41,00,42,00,00,00\r\n"), 2},
      // The buffer grows for a line longer than a chunk: a growth that fails leaves the file half
      // checked, whatever was found before it.
      {"a line longer than a chunk after the value",
       Utf16(v5 + "[" + kKey + "]\r\n\"SQLVerbindung\"=\"Server=db\"\r\n;" + std::string(100'000, 'c') + "\r\n"), 9},
      {"a value of twice a chunk", v5 + "[" + kKey + "]\r\n\"SQLVerbindung\"=\"" + std::string(140'000, 'L') + "\"\r\n", 140'000},
  };
}

class StoreFailure : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(platform::regfile::kStoreEnvironment, file_.c_str(), 1); }
  void TearDown() override { ::unsetenv(platform::regfile::kStoreEnvironment); }
  void Write(const std::string& bytes) { std::ofstream(file_, std::ios::binary | std::ios::trunc) << bytes; }

  TempDir dir_{"pelvanox-failure"};
  std::string file_ = (dir_.path() / "store.reg").string();
};

TEST_F(StoreFailure, AnAllocationThatFailsAnywhereInTheReadIsOutOfMemory) {
  for (const platform::regfile::LinePath path : LinePaths()) {
    const LinePathChosen chosen(path);
    for (const StoreCase& c : Cases()) {
      SCOPED_TRACE(std::string(c.what) + ", " + platform::regfile::LinePathName(path));
      Write(c.bytes);
      pelvanox_char buffer[1024];
      ASSERT_EQ(HoleVerbindung(1, buffer, 1000), c.length);
      for (std::size_t n = 1;; ++n) {
        gFailed = false;
        gFailAfter = n;
        errno = 0;
        const std::int32_t got = HoleVerbindung(1, buffer, 1000);
        const int error = errno;
        const bool failed = gFailed;
        gFailAfter = 0;
        if (!failed) {
          // Past the read's last allocation: the whole read.
          EXPECT_EQ(got, c.length);
          break;
        }
        EXPECT_EQ(got, -1) << "allocation " << n;
        EXPECT_EQ(error, ENOMEM) << "allocation " << n;
      }
    }
  }
}

// A read of the file that fails after the value was found is the file's failure, not the value of
// a file read in part.
TEST_F(StoreFailure, AReadThatFailsPartWayIsUnreadableNeverTheValueFoundSoFar) {
  const std::string v5 = "Windows Registry Editor Version 5.00\r\n";
  const std::string value = std::string("[") + kKey + "]\r\n\"SQLVerbindung\"=\"Server=db\"\r\n";
  const struct {
    const char* what;
    std::string bytes;
    off_t failsFrom;
  } cases[] = {
      {"UTF-8, in the second chunk", v5 + value + Keys(3000), 100'000},
      {"UTF-16, in the second chunk", Utf16(v5 + value + Keys(3000)), 100'000},
      {"Windows-1252 under a 5.00 header, in its second reading", v5 + value + "\"x\"=\"\xE4\"\r\n" + Keys(3000), 100'000},
      {"the first read", v5 + value, 1},
  };
  for (const platform::regfile::LinePath path : LinePaths()) {
    const LinePathChosen chosen(path);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + platform::regfile::LinePathName(path));
      Write(c.bytes);
      pelvanox_char buffer[64];
      ASSERT_EQ(HoleVerbindung(1, buffer, 60), 9);
      gReadFailsFrom = c.failsFrom;
      errno = 0;
      // A read that keeps failing must not be asked again and again.
      std::int32_t got;
      {
        const HangGuard guard;
        got = HoleVerbindung(1, buffer, 60);
      }
      const int error = errno;
      gReadFailsFrom = 0;
      EXPECT_EQ(got, -1);
      EXPECT_EQ(error, EIO);
    }
  }
}

// An 8-bit file under a 5.00 header that is not UTF-8 is read again as Windows-1252 from where
// that shows, not after reading it to its end: what is read is the file and the chunk before.
TEST_F(StoreFailure, AFileFoundNotUtf8IsReadAgainAtOnce) {
  std::string text = "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\r\n\"x\"=\"\xE4\"\r\n";
  while (text.size() < (std::size_t{600} << 10)) text += Keys(100);
  text += std::string("[") + kKey + "]\r\n\"SQLVerbindung\"=\"Server=db\"\r\n";
  Write(text);
  pelvanox_char buffer[64];
  gBytesRead = 0;
  EXPECT_EQ(HoleVerbindung(1, buffer, 60), 9);
  EXPECT_GE(gBytesRead, text.size());
  EXPECT_LE(gBytesRead, text.size() + kChunkBytes);
}

// pelvanoxctl reads through the same road: memory that runs out at any allocation of its reads
// fails the command with ENOMEM, and no command says that nothing is stored.
TEST_F(StoreFailure, TheToolNeverTakesMemoryThatRanOutForAMissingSetting) {
  Write(Cases().front().bytes);
  // The read's allocations, from its chunk buffer on, as a host's call makes them.
  pelvanox_char buffer[64];
  gFromChunk = 0;
  gCountFromChunk = true;
  ASSERT_EQ(HoleVerbindung(1, buffer, 60), 9);
  gCountFromChunk = false;
  const std::size_t reads = gFromChunk;
  ASSERT_GT(reads, 0u) << "the read's chunk buffer was never asked for";

  const auto ctl = [](std::vector<std::string> args, int* code) {
    args.insert(args.begin(), "pelvanoxctl");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    *code = ctl::Run(static_cast<int>(argv.size()), argv.data(), {[] { return std::string(); }, out, err, false});
    return out.str() + err.str();
  };
  const struct {
    std::vector<std::string> args;
    const char* absent;  // what the command says when nothing is stored
    const char* error;   // how it names the failure
  } commands[] = {
      {{"get", "1", "--reveal"}, "no setting is stored", "(hosts get -1, errno 12: "},
      {{"check", "1"}, "absent", "error: Fehler beim Holen der Daten"},
      {{"check", "1", "--json"}, "\"absent\"", "\"number\":12,"},
  };
  static_assert(ENOMEM == 12);
  for (const auto& c : commands) {
    for (std::size_t n = 1; n <= reads; ++n) {
      SCOPED_TRACE(c.args.front() + (c.args.size() > 2 ? " " + c.args[2] : "") + ", allocation " + std::to_string(n));
      gFailed = false;
      gFromChunk = 0;
      gFailAt = n;
      gCountFromChunk = true;
      int code = -1;
      const std::string said = ctl(c.args, &code);
      gCountFromChunk = false;
      gFailAt = 0;
      ASSERT_TRUE(gFailed);
      EXPECT_NE(code, ctl::kOk) << said;
      EXPECT_NE(code, ctl::kNoSetting) << said;
      EXPECT_EQ(said.find(c.absent), std::string::npos) << said;
      EXPECT_NE(said.find(c.error), std::string::npos) << said;
    }
  }
}

// A set or unset first compares what is stored with what it would store: memory that runs out
// there decides nothing. It fails the command (exit 3, out of memory), and the store has the same
// bytes, never written anyway nor said to be set or missing; where the edit would change nothing,
// it is the very same file.
TEST_F(StoreFailure, AnEditWhoseComparisonRunsOutOfMemoryWritesNothing) {
  const std::string bytes = Cases().front().bytes;
  const struct {
    std::vector<std::string> args;
    const char* input;
    bool changes;  // else it writes nothing when memory does not run out
  } edits[] = {
      {{"set", "1", "--plain"}, "Server=db\n", false},  // the string stored
      {{"set", "1"}, "Server=other\n", true},          // a later failure restores the bytes
      {{"unset", "2", "--missing-ok"}, "", false},      // nothing stored
      {{"set", "1", "--plain", "--dry-run"}, "Server=other\n", false},
  };
  for (const auto& e : edits) {
    for (std::size_t n = 1;; ++n) {
      std::string what;
      for (const std::string& a : e.args) what += a + " ";
      SCOPED_TRACE(what + "allocation " + std::to_string(n) + " of each read");
      Write(bytes);
      struct stat before {};
      ASSERT_EQ(::stat(file_.c_str(), &before), 0);
      std::vector<const char*> argv{"pelvanoxctl"};
      for (const std::string& a : e.args) argv.push_back(a.c_str());
      std::ostringstream out, err;
      const std::string input = e.input;
      gFailed = false;
      gFromChunk = 0;
      gFailAt = n;
      gCountFromChunk = true;
      const int code = ctl::Run(static_cast<int>(argv.size()), argv.data(), {[&] { return input; }, out, err, false});
      gCountFromChunk = false;
      gFailAt = 0;
      if (!gFailed) break;  // past the comparison's last allocation
      struct stat after {};
      ASSERT_EQ(::stat(file_.c_str(), &after), 0);
      EXPECT_EQ(code, ctl::kSystemError) << out.str() << err.str();
      EXPECT_NE(err.str().find("out of memory"), std::string::npos) << err.str();
      if (!e.changes) {
        EXPECT_EQ(after.st_ino, before.st_ino) << "the store was written";
      }
      std::ifstream now(file_, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(now), {}), bytes);
    }
  }
}

// The current size of the address space, as ulimit -v counts it.
std::size_t AddressSpaceBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A 30 MiB store, the setting at its end, read by a child under a limit of its address space
// that leaves 16 MiB: room for the read, not for the file.
TEST_F(StoreFailure, AnAddressSpaceLimitBelowTheFileSizeIsNoMissingSetting) {
  std::string text = "Windows Registry Editor Version 5.00\r\n";
  const std::string keys = Keys(1000);
  while (text.size() < (std::size_t{30} << 20)) text += keys;
  text += std::string("[") + kKey + "]\r\n\"SQLVerbindung\"=\"Server=db\"\r\n";
  Write(text);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{AddressSpaceBytes() + (std::size_t{16} << 20), RLIM_INFINITY};
    int answer[2] = {-2, 0};
    if (::setrlimit(RLIMIT_AS, &limit) == 0) {
      pelvanox_char buffer[64];
      errno = 0;
      answer[0] = HoleVerbindung(1, buffer, 60);
      answer[1] = errno;
    }
    (void)!::write(pipeFds[1], answer, sizeof answer);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  int answer[2] = {-3, 0};
  EXPECT_EQ(::read(pipeFds[0], answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Either the setting, or a failure that says memory ran out.
  if (answer[0] != 9) {
    EXPECT_EQ(answer[0], -1);
    EXPECT_EQ(answer[1], ENOMEM);
  }
}

// What a host linked to the .so (crosscheck_reader) prints for the store `file` under an address
// space of `limit` bytes (ulimit -v), and how it ended: its exit status, or 128 + its signal.
struct HostRun {
  int ended = -1;
  std::string out;
};
HostRun RunHost(const std::string& file, rlim_t limit, bool loadOnly = false) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeFds[1], 1);
    // The loader's complaints below the lowest limit are no news.
    if (loadOnly) ::dup2(::open("/dev/null", O_WRONLY), 2);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    const rlimit space{limit, limit};
    if (::setrlimit(RLIMIT_AS, &space) != 0) ::_exit(100);
    ::setenv(platform::regfile::kStoreEnvironment, file.c_str(), 1);
    ::execl(PELVANOX_HOST_PROGRAM, PELVANOX_HOST_PROGRAM, loadOnly ? "--load" : static_cast<char*>(nullptr),
            static_cast<char*>(nullptr));
    ::_exit(101);
  }
  ::close(pipeFds[1]);
  HostRun run;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    run.out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeFds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return {};
  run.ended = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return run;
}

// ulimit -v in steps of a page, from the lowest limit at which the host loads up to where every
// read succeeds for a while: each product's line is what it is without a limit (its setting, 0
// without a store file, -1 EBADMSG for a malformed one) or -1 with ENOMEM, never a signal, never
// another answer.
TEST_F(StoreFailure, EveryAddressSpaceLimitGivesTheStringOrOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves address space of its own";
#else
  const auto loads = [&](rlim_t limit) { return RunHost(file_, limit, true).ended == 0; };
  rlim_t low = 0, high = rlim_t{256} << 20;
  ASSERT_TRUE(loads(high));
  const rlim_t page = static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  while (high - low > page) {
    const rlim_t mid = (low + high) / 2 / page * page;
    (loads(mid) ? high : low) = mid;
  }
  const struct {
    const char* what;
    std::string bytes;
    const char* p1;  // what product 1 reads without a limit
  } stores[] = {
      {"no store file", "", "P1 0"},
      {"UTF-16 export", Cases()[0].bytes, "P1 9 "},
      {"UTF-8 with escapes and non-ASCII lines", Cases()[1].bytes, "P1 7 "},
      {"Windows-1252 under a 5.00 header, read twice",
       "Windows Registry Editor Version 5.00\r\n" + Keys(50) + "[" + kKey + "]\r\n\"x\"=\"\xE4\"\r\n\"SQLVerbindung\"=\"Server=db\"\r\n",
       "P1 9 "},
      {"hex(1) data", Cases()[4].bytes, "P1 2 "},
      {"a malformed store, whose fault is put in words",
       "Windows Registry Editor Version 5.00\r\n" + Keys(50) + "[" + kKey + "]\r\nbroken line\r\n", "P1 -1 malformed-store"},
      // Its line grows the chunk buffer twice, which must keep what it holds.
      {"a value of 200 KiB with escapes, longer than a chunk",
       "Windows Registry Editor Version 5.00\r\n[" + std::string(kKey) + "]\r\n\"SQLVerbindung\"=\"" +
           std::string(100 << 10, 'x') + "\\\\" + std::string(100 << 10, 'y') + "\"\r\n",
       "P1 204801"},
  };
  for (const auto& store : stores) {
    SCOPED_TRACE(store.what);
    if (store.bytes.empty()) {
      std::filesystem::remove(file_);
    } else {
      Write(store.bytes);
    }
    const HostRun whole = RunHost(file_, RLIM_INFINITY);
    ASSERT_EQ(whole.ended, 0);
    std::vector<std::string> want;
    for (std::istringstream lines(whole.out); std::getline(lines, want.emplace_back());) {
    }
    want.pop_back();
    ASSERT_EQ(want.size(), static_cast<std::size_t>(PELVANOX_PRODUCT_COUNT));
    ASSERT_TRUE(want[1].starts_with(store.p1)) << want[1];
    std::size_t wholeInARow = 0, outOfMemory = 0;
    for (rlim_t limit = high; wholeInARow < 64 && limit < high + (rlim_t{64} << 20); limit += page) {
      const HostRun run = RunHost(file_, limit);
      ASSERT_EQ(run.ended, 0) << "limit " << limit / 1024 << " KiB: " << run.out;
      std::istringstream lines(run.out);
      std::string line;
      bool wholeRead = true;
      for (std::size_t p = 0; p < want.size(); ++p) {
        ASSERT_TRUE(std::getline(lines, line)) << "limit " << limit / 1024 << " KiB: " << run.out;
        if (line == want[p]) continue;
        wholeRead = false;
        ++outOfMemory;
        char failed[48];
        std::snprintf(failed, sizeof failed, "P%zu -1 out-of-memory", p);
        EXPECT_EQ(line, failed) << "limit " << limit / 1024 << " KiB";
      }
      wholeInARow = wholeRead ? wholeInARow + 1 : 0;
    }
    EXPECT_EQ(wholeInARow, 64u) << "reads still failing 64 MiB above the lowest limit";
    if (!store.bytes.empty()) {
      EXPECT_GT(outOfMemory, 0u) << "no limit was low enough for the read to run out";
    }
  }
#endif
}

}  // namespace
}  // namespace pelvanox::testing
