// pelvanoxctl's commands against a store file of the test's own, read back through the export.
#include "ctl.hpp"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "admin/mask.hpp"
#include "admin/stored_form.hpp"
#include "cipher/kod.hpp"
#include "fake_store.hpp"
#include "hang_guard.hpp"
#include "mask_cases.hpp"
#include "odbc_check.hpp"
#include "run_as.hpp"
#include "admin/regfile_edit.hpp"
#include "admin/store_writer.hpp"
#include "setting.hpp"
#include "umain/umain.hpp"

namespace pelvanox::ctl {
namespace {

namespace fs = std::filesystem;

// The row count of the library's own product table. The tests take out-of-range numbers and
// expected line counts from it, so a new row moves them along: the first number that is no product
// is kProducts itself, since rows run from 0 to kProducts - 1.
constexpr std::size_t kProducts = umain::ProgrammTabelle.size();

// check's lines for every product from `row` on, none of them set.
std::string AbsentFrom(std::size_t row) {
  // The by-value row doubles as the loop counter. A start at or past kProducts gives an empty
  // string, so appending AbsentFrom(4) to the lines of rows 0 to 3 adds nothing to a four-row
  // table and one line for each further row of a longer one.
  std::string lines;
  for (; row < kProducts; ++row) lines += std::to_string(row) + "  HKLM\\" + ToUtf8(SettingKey(row)) + "  absent  0\n";
  return lines;
}
namespace regfile = platform::regfile;

// What one run of the tool left behind. The two streams are kept apart because many tests check
// that an error's words reach standard error and that standard output stays empty.
struct Result {
  int code;
  std::string out;
  std::string err;
  // Set once the tool has called its input callback. It lets a test show that a bad command line
  // was turned down before anyone was asked for a connection string.
  bool readInput;
};

// Binary mode keeps CR LF and UTF-16 bytes as they are. A file that cannot be opened gives an
// empty string just as an empty file does, so where absence matters the tests ask fs::exists or
// list the folder.
std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates what was there. The temporary stream is closed at the end of this statement, so the
// bytes are in the file before the next line runs. A file created here gets mode 0600 under the
// umask that SetUp sets; an existing one keeps its mode.
void WriteBytes(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// Counts newline characters, not pieces of text: a message without its final newline counts as 0.
// A test that wants exactly 1 therefore also checks that the message ends its line.
std::size_t Lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// Gives each test a folder of its own and points the store variable at registry.reg in it.
// Commands run inside the test process, so the environment and the umask are shared with the tool;
// both are changed in SetUp and put back in TearDown.
class CtlTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in its argument in place, so pattern must be a writable array and dir
  // may be taken from it only after the call. If the folder cannot be made, the assertion ends
  // SetUp before any path is derived from it.
  void SetUp() override {
    char pattern[] = "/tmp/pelvanoxctl-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // Just the path: no file is created. Each test starts on a host without a store and makes the
    // state it needs with set, WriteBytes, StoreDocument or MakeStore.
    store = dir / "registry.reg";
    // Set for the whole process, so commands run in a forked child find the same store. Tests that
    // want another one pass --store or set the variable again.
    setenv(regfile::kStoreEnvironment, store.c_str(), 1);
    // Files the test writes are its owner's alone, as an administrator keeps a store; check
    // warns about any other.
    umaskBefore = ::umask(077);
  }
  // The variable goes before the folder does, so nothing that runs later can be led to a path that
  // has been deleted. remove_all also takes the lock files, links and subfolders that tests leave
  // beside the store.
  void TearDown() override {
    ::umask(umaskBefore);
    unsetenv(regfile::kStoreEnvironment);
    fs::remove_all(dir);
  }

  // Runs one command line in this process through the entry point the tool exposes, with streams
  // and input replaced. args is a copy because the program name is put in front of it; input is
  // handed over whole when the tool asks for it.
  Result Ctl(std::vector<std::string> args, const std::string& input = "", bool outIsTerminal = false) {
    args.insert(args.begin(), "pelvanoxctl");
    // Holds pointers into the strings of args, so they are collected after the insertion above: an
    // insertion later could move the strings and leave the pointers dangling.
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out;
    std::ostringstream err;
    bool read = false;
    // Handing the input over through a callback, not as a ready string, is what makes it visible
    // whether the tool asked for it at all.
    const auto readInput = [&] {
      read = true;
      return input;
    };
    // outIsTerminal is told to the tool, not detected: the output here is a string stream, yet
    // escaping for a terminal and the refusal to export to one can both be exercised.
    const int code = ctl::Run(static_cast<int>(argv.size()), argv.data(), {readInput, out, err, outIsTerminal});
    return {code, out.str(), err.str(), read};
  }

  // Fails the test unless the command failed with `code` and said so in one line, only there.
  void ExpectFailure(const Result& r, int code, const std::string& phrase, const std::string& what) {
    // All five are EXPECTs, so one wrong message reports its code, line count, prefix, phrase and
    // stray output together. The phrase is searched anywhere in the line, which leaves the wording
    // around it free to change.
    EXPECT_EQ(r.code, code) << what << ": " << r.err;
    EXPECT_EQ(Lines(r.err), 1u) << what << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("pelvanoxctl: ")) << what << ": " << r.err;
    EXPECT_NE(r.err.find(phrase), std::string::npos) << what << ": " << r.err;
    EXPECT_EQ(r.out, "") << what;
  }

  // Writes past the tool: no lock is taken and no lock file appears, and values can be stored that
  // set would refuse, such as a REG_DWORD or a string with control characters.
  void StoreDocument(const admin::Document& doc) { WriteBytes(store, doc.Bytes()); }

  // The store in one of the states an administrator's machine may leave it in.
  enum class Kind { kNone, kFile, kFolder, kFifo };
  // Clears the path first, whatever kind of thing is there, so states can follow each other in one
  // loop. The lock file beside the store is left alone. The assertion on mkfifo returns from this
  // helper, not from the test that called it.
  void MakeStore(Kind kind, const std::string& content = {}) {
    fs::remove_all(store);
    switch (kind) {
      case Kind::kNone: break;
      case Kind::kFile: WriteBytes(store, content); break;
      case Kind::kFolder: fs::create_directory(store); break;
      // A blocking open of a FIFO for reading waits until someone opens it for writing, and nobody
      // does here. The loops that use this state create a HangGuard before they run the tool.
      case Kind::kFifo: ASSERT_EQ(mkfifo(store.c_str(), 0600), 0); break;
    }
  }
  // The names in the store's folder, sorted.
  std::vector<std::string> StoreFolder() const {
    // Hidden names such as the lock are listed too, and subfolders by name without their content.
    // The order in which a directory is iterated is unspecified, hence the sort before names are
    // compared with a fixed list.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir;
  fs::path store;
  mode_t umaskBefore = 0;
};

std::string Utf8(TextView s) { return ToUtf8(s); }

// A number must be spelled as the tool prints it: "01" and " 1" are refused though a lenient
// parser would read both as 1. A name must be complete, in any case: "Pell" matches nothing, and
// neither does a part of the key path that belongs to every product.
TEST(Products, NamedByNumberOrNameInAnyCase) {
  const struct {
    std::string name;
    std::optional<std::size_t> row;
  } cases[] = {{"0", 0},
               {"1", 1},
               {"2", 2},
               {"3", 3},
               {"vantora", 0},
               {"PELLINO", 1},
               {"Ordexa", 2},
               {"mErKoVa", 3},
               {std::to_string(kProducts), std::nullopt},
               {"-1", std::nullopt},
               {"01", std::nullopt},
               {"", std::nullopt},
               {"Pell", std::nullopt},
               {" 1", std::nullopt},
               {"Quendal-Software", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseProduct(c.name), c.row) << '"' << c.name << '"';
}

// One line end is taken off, either LF or CR LF, and a UTF-8 byte order mark in front. With
// "Server=db\n\n" one LF remains after that and the text counts as two lines. A CR without an LF
// is no line end, so "Server=db\r" is refused as well, and so is a UTF-8 sequence cut short, such
// as a lone C3.
TEST(Input, OneTrailingNewlineGoesAndNothingElse) {
  const struct {
    std::string bytes;
    std::optional<Text> text;  // none: refused
  } cases[] = {
      {"Server=db\n", u"Server=db"},        {"Server=db\r\n", u"Server=db"},
      {"Server=db", u"Server=db"},          {"\xEF\xBB\xBFServer=db\n", u"Server=db"},
      {"Server=db \n", u"Server=db "},  // for the stored-form rules to refuse
      {"\tServer=db\n", u"\tServer=db"},    {"Pwd=\xC3\xA4\xE2\x82\xAC\n", u"Pwd=\u00E4\u20AC"},
      {"Server=db\n\n", std::nullopt},      {"Server=db\r\n\r\n", std::nullopt},
      {"Server=db\nUid=u\n", std::nullopt}, {"Server=db\r", std::nullopt},
      {"Pwd=\xFF\n", std::nullopt},         {"Pwd=\xC3\n", std::nullopt},
  };
  // A row without a text expects an exception, not an empty result: an empty string would be a
  // value that the later checks could mistake for the user's input.
  for (const auto& c : cases) {
    if (c.text) {
      EXPECT_EQ(DecodeInput(c.bytes), *c.text) << c.bytes;
    } else {
      EXPECT_THROW(DecodeInput(c.bytes), ToolError) << c.bytes;
    }
  }
}

// Each line is given an input that would be accepted, so the refusal can come from the arguments
// alone. The rows cover a missing or unknown command, a missing, wrong or surplus argument, and
// options that do not belong to the command or lack their value or partner.
TEST_F(CtlTest, CommandLineMistakesAreUsageErrors) {
  const std::vector<std::string> cases[] = {
      {},
      {"frobnicate"},
      {"get"},
      {"get", std::to_string(kProducts)},
      {"get", "-1"},
      {"get", "Pell"},
      {"get", "1", "2"},
      {"encipher", "1", "Server=db"},  // a connection string on the command line is not taken
      {"set", "1", "--reveal"},
      {"export", "1", "--view", "48"},
      {"export", "1", "--format", "xml"},
      {"export", "1", "--format", "gpp", "--view", "32"},  // a gpp file holds both views
      {"check", std::to_string(kProducts + 3)},
      {"check", "--timeout", "5"},  // only with --connect
      {"check", "--connect", "--timeout", "0"},
      {"get", "1", "check"},
      {"gett", "1"},
      {"help", "gett"},
      {"get", "1", "--store"},
  };
  for (const auto& args : cases) {
    std::string what;
    for (const auto& a : args) what += a + " ";
    const Result r = Ctl(args, "Server=db\n");
    ExpectFailure(r, kUsage, "see --help", what);
    EXPECT_FALSE(r.readInput) << what;
  }
  // Some of the rows are set commands with a valid product. The file's absence after the loop
  // shows that a wrong option stops them before they write.
  EXPECT_FALSE(fs::exists(store));
}

// A suggestion is made from a near miss: one letter missing ("chek"), swapped or doubled.
// "frobnicate" is near nothing, so it is not repeated. The row with --store shows that the command
// is looked for after the option and its value, and not taken to be the first word.
TEST_F(CtlTest, MistakesNameTheNearestCommandOrProduct) {
  const struct {
    std::vector<std::string> args;
    std::string phrase;
  } cases[] = {
      {{"gett", "1"}, "unknown command \"gett\"; did you mean get?"},
      {{"chek"}, "did you mean check?"},
      {{"--store", "x.reg", "exprt", "1"}, "did you mean export?"},
      {{"help", "st"}, "did you mean set?"},
      {{"frobnicate"}, "unknown command (not shown: it may be a connection string"},
      {{"get", "pelino"},
       "unknown product \"pelino\" (0-" + std::to_string(kProducts - 1) + " or a product name); did you mean Pellino?"},
      {{"check", "1", "Merkowa"}, "did you mean Merkova?"},
      {{"set", "ord"}, "did you mean Ordexa?"},
  };
  for (const auto& c : cases) {
    const Result r = Ctl(c.args, "Server=db\n");
    ExpectFailure(r, kUsage, c.phrase, c.args.front());
    EXPECT_FALSE(r.readInput);
  }
}

// A connection string typed on the command line, where the product, a command or nothing belongs:
// the message says where the string goes and does not repeat it.
TEST_F(CtlTest, AnArgumentThatMayBeASecretIsNeverEchoed) {
  // The secret stands in each place an argument can take: as product, as command, as surplus
  // argument, as an option's name and as an option's value. The bare word has neither "=" nor ";",
  // so recognising the look of a connection string would not be enough to pass.
  const std::vector<std::string> cases[] = {
      {"set", "1", "Server=x;Pwd=geheim"},
      {"set", "1", "--plain", "Server=x;Pwd=geheim", "Uid=geheim"},
      {"set", "1", "--Pwd=geheim"},
      {"get", "Server=x;Pwd=geheim"},
      {"check", "1", "Server=x;Pwd=geheim"},
      {"Server=x;Pwd=geheim"},
      {"help", "Server=x;Pwd=geheim"},
      {"set", "geheim"},
      {"geheim"},
      {"check", "1", "--connect", "--timeout", "Pwd=geheim"},
      {"check", "1", "--connect", "--timeout=Server=x;Pwd=geheim"},
      {"export", "1", "--view", "geheim"},
  };
  for (const auto& args : cases) {
    const Result r = Ctl(args, "Server=db\n");
    const std::string what = args.back();
    // Every row must give the same advice, so the user learns where the string belongs whichever
    // slot it was typed into. The next check then looks for the password word in the message
    // itself.
    ExpectFailure(r, kUsage, "read from standard input, never from the command line", what);
    EXPECT_EQ(r.err.find("geheim"), std::string::npos) << r.err;
    EXPECT_FALSE(r.readInput);
  }
}

TEST_F(CtlTest, HelpOnEveryCommandAndVersion) {
  for (const char* flag : {"--version", "-V"}) {
    const Result version = Ctl({flag});
    EXPECT_EQ(version.code, kOk);
    // PELVANOX_EXPECTED_VERSION has to be defined by the build as a string literal, because it is
    // joined to its neighbours by literal concatenation. The expected version thus comes from
    // outside the tool's own output.
    EXPECT_EQ(version.out, "pelvanoxctl " PELVANOX_EXPECTED_VERSION "\n");
  }
  // None of these runs has a store file: help names the path in use and needs nothing to exist
  // there. The phrases are landmarks searched one by one, so the text between them may be reworded
  // freely.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> phrases;
  } cases[] = {
      {{"--help"},
       {"get", "encipher", "set", "export", "check", "Exit codes", "not encryption", "--store", "PELVANOX_REGISTRY",
        "/etc/pelvanox/registry.reg", "In use now: " + store.string(), "asked for twice"}},
      {{"help"}, {"get", "encipher", "set", "export", "check", "Exit codes", "In use now: " + store.string()}},
      {{"get", "--help"}, {"--reveal", "PRODUCT", "--store"}},
      {{"help", "get"}, {"--reveal", "PRODUCT", "--store"}},
      {{"encipher", "--help"}, {"standard input", "one trailing newline", "not encryption", "Exit codes"}},
      {{"set", "--help"}, {"--plain", "standard input", "not encryption"}},
      {{"export", "--help"}, {"--view", "WOW6432Node", "standard input", "--format", "gpp", "-o"}},
      {{"check", "--help"}, {"--json", "--timeout", "--connect", "Exit codes"}},
      {{"help", "check"}, {"--json", "--timeout"}},
  };
  for (const auto& c : cases) {
    const Result r = Ctl(c.args);
    EXPECT_EQ(r.code, kOk) << c.args.front();
    EXPECT_EQ(r.err, "");
    for (const std::string& phrase : c.phrases)
      EXPECT_NE(r.out.find(phrase), std::string::npos) << c.args.front() << ": " << phrase;
  }
}

// `help COMMAND` is COMMAND's own page, exactly as COMMAND --help shows it.
TEST_F(CtlTest, HelpCommandShowsTheCommandsOwnPage) {
  // Both spellings run and their pages are compared whole, so a page cannot drift from its twin.
  // The usage line is checked as well; without it two equal but wrong pages, such as the general
  // one twice, would pass.
  for (const char* command : {"get", "encipher", "set", "unset", "export", "check", "help"}) {
    const Result help = Ctl({"help", command});
    const Result own = Ctl({command, "--help"});
    EXPECT_EQ(help.code, kOk) << command;
    EXPECT_EQ(help.out, own.out) << command;
    EXPECT_NE(help.out.find(std::string("Usage: pelvanoxctl ") + command), std::string::npos) << help.out;
  }
  // The encipher command works from its input and the product's key byte alone. A page that
  // offered --store or the variable would promise an influence they do not have.
  for (const char* store : {"--store ", "PELVANOX_REGISTRY"}) {
    EXPECT_EQ(Ctl({"encipher", "--help"}).out.find(store), std::string::npos) << "encipher reads no store";
  }
  EXPECT_EQ(Ctl({"help"}).out, Ctl({"--help"}).out) << "help alone is the tool's page";
}

// help takes a command's name and nothing else: any option is a usage error, said in one line.
TEST_F(CtlTest, HelpWithAnOptionIsAUsageError) {
  // The rows put options before and after the word help, with and without a command name. The last
  // one has no option but a second name, which is refused in the same way. Note that --store after
  // help is an error, while --store before it selects the store the page names, as the next test
  // relies on.
  const std::vector<std::string> cases[] = {
      {"help", "-q"},   {"help", "--reveal"},      {"help", "-V"},         {"--json", "help"},
      {"help", "get", "-q"}, {"help", "--store", "x.reg"}, {"help", "--timeout=5"}, {"help", "get", "set"},
  };
  for (const auto& args : cases) {
    ExpectFailure(Ctl(args), kUsage, " (see --help)", args.back());
  }
}

// The page names the store the command would use: --store's, wherever it stands.
TEST_F(CtlTest, HelpNamesTheStoreThatStoreChose) {
  // This file is never created: the page names a path and does not open it.
  const std::string other = (dir / "other.reg").string();
  const std::vector<std::string> cases[] = {
      {"--store", other, "--help"},
      {"--help", "--store", other},
      {"get", "--store", other, "--help"},
      {"check", "--help", "--store", other},
      {"--store", other, "help"},
      {"--store", other, "help", "set"},
  };
  for (const auto& args : cases) {
    const Result r = Ctl(args);
    EXPECT_EQ(r.code, kOk) << args.front();
    EXPECT_NE(r.out.find("In use now: " + other + "\n"), std::string::npos) << args.front() << args.back() << r.out;
    // Finding the chosen path is not enough, as a page could show both. The store from the
    // variable must be absent while --store is in force.
    EXPECT_EQ(r.out.find("In use now: " + store.string()), std::string::npos) << args.front() << args.back();
  }
  // All runs share this process, so a store choice left in the environment would leak into the
  // next command. The variable is checked first, then the page of a run without the option.
  EXPECT_EQ(std::getenv(regfile::kStoreEnvironment), store.string()) << "--store holds for one command only";
  EXPECT_NE(Ctl({"--help"}).out.find("In use now: " + store.string() + "\n"), std::string::npos);
}

// -q: the exit code alone; what a command does is done all the same.
TEST_F(CtlTest, QuietPrintsNothingButErrors) {
  const fs::path file = dir / "out.reg";
  // The rows are one story told in order on one store: set gives product 1 a value, the reads find
  // it, product 2 has none, unset removes it, and the same get then fails. Moving a row changes
  // the codes the later ones should give.
  const struct {
    std::vector<std::string> args;
    std::string input;
    int code;
    bool err;
  } cases[] = {
      {{"-q", "set", "1"}, "Server=db;Pwd=geheim\n", kOk, false},
      {{"get", "1", "-q"}, "", kOk, false},
      {{"--quiet", "get", "1", "--reveal"}, "", kOk, false},
      {{"-q", "check"}, "", kOk, false},
      {{"-q", "check", "--json"}, "", kOk, false},
      {{"-q", "get", "2"}, "", kNoSetting, true},
      {{"-q", "export", "1", "-o", file.string()}, "Server=db\n", kOk, false},
      {{"-q", "unset", "1"}, "", kOk, false},
      {{"-q", "get", "1"}, "", kNoSetting, true},
      {{"-q", "set", "1"}, "\n", kRefused, true},
  };
  for (const auto& c : cases) {
    const Result r = Ctl(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << c.args[1] << r.err;
    EXPECT_EQ(r.out, "") << c.args[1];
    // Quiet drops reports, not errors: a failing row must still say its one line on standard
    // error, and a row that succeeds must leave both streams empty.
    EXPECT_EQ(Lines(r.err), c.err ? 1u : 0u) << c.args[1] << r.err;
  }
  // The export row printed nothing, so the file is the evidence that -q left the work itself
  // undisturbed.
  EXPECT_TRUE(fs::exists(file));
  // The file export writes to standard output is its work, not words about it.
  EXPECT_EQ(Ctl({"-q", "export", "1"}, "Server=db\n").out, Ctl({"export", "1"}, "Server=db\n").out);
}

TEST_F(CtlTest, RefusesEveryKindOfTextThatWouldNotReadBack) {
  // The limits are met from just outside: 251 one-byte characters against the 250 bytes a value
  // may have, and kMaxInput + 1 bytes with no newline at all. The rows differ in where they fail:
  // decoding the input, the rules for a stored text, or the shift of one product.
  const struct {
    const char* what;
    std::string input;
    const char* phrase;
  } cases[] = {
      {"empty", "\n", "is empty"},
      {"leading blank", " Server=db\n", "at the start"},
      {"trailing blank", "Server=db \n", "at the end"},
      {"trailing tab", "Server=db\t\n", "at the end"},
      {"outside code page 1252", "Pwd=\xC5\x81\n", "no byte of its own in code page 1252"},
      {"251 bytes", std::string(251, 'A') + "\n", "251 bytes in code page 1252"},
      {"shifted to 0 for Pellino", "Server=db\x0F;x\n", "becomes byte 0"},
      {"two lines", "Server=db\nUid=u\n", "more than one line"},
      {"not UTF-8", "Pwd=\xE4\n", "not UTF-8"},
      {"too much input", std::string(kMaxInput + 1, 'A'), "longer than"},
  };
  // encipher, set and export must share one set of rules. If one of them let a text through, a
  // value made with it would be stored or deployed although the library reads it back differently.
  // Product 1 is used throughout because one row depends on its key byte.
  for (const auto& c : cases) {
    for (const std::string command : {"encipher", "set", "export"}) {
      ExpectFailure(Ctl({command, "1"}, c.input), kRefused, c.phrase, std::string(command) + ": " + c.what);
    }
  }
  EXPECT_FALSE(fs::exists(store)) << "nothing is written for refused input";
  // In plain text only a leading "#:" and blank edges are refused.
  ExpectFailure(Ctl({"set", "1", "--plain"}, "#:Server=db\n"), kRefused, "\"#:\"", "marker");
  // A plain value is stored without the shift, so rules that come from enciphering do not apply.
  // The marker is refused because a plain text that begins with it would be taken for an
  // enciphered one when read.
  ExpectFailure(Ctl({"set", "1", "--plain"}, " x\n"), kRefused, "at the start", "plain blank");
  EXPECT_EQ(Ctl({"set", "1", "--plain"}, "Server=localhost\n").code, kOk);
}

TEST_F(CtlTest, EncipherPrintsWhatTheLibraryDeciphers) {
  for (std::size_t row = 0; row < kProducts; ++row) {
    // The text mixes what could go wrong on the way: backslashes, a quoted password with ";" and a
    // doubled brace, and two characters that take one byte in code page 1252 but two and three in
    // UTF-8.
    const Text plain = u"Driver=SQLite3;Database=C:\\db\\x.db;Pwd={p;\u00E4\u20AC}}x}";
    const Result r = Ctl({"encipher", std::to_string(row)}, Utf8(plain) + "\r\n");
    ASSERT_EQ(r.code, kOk) << r.err;
    ASSERT_TRUE(r.out.starts_with("#:") && r.out.ends_with("\n"));
    // Exactly one character is cut, the LF that the tool adds after the form. Trimming all white
    // space could eat a CR or LF that belongs to the form itself.
    const Text stored = FromUtf8(std::string_view(r.out).substr(0, r.out.size() - 1));
    // Every row is deciphered with its own key byte. A command that used one key for all products
    // would pass for one row at most if the keys differ, which is why the whole table is walked.
    EXPECT_EQ(admin::ReadBack(stored, umain::ProgrammTabelle[row].kodSchluessel), plain) << row;
  }
}

TEST_F(CtlTest, SetThenGetThroughTheLibrary) {
  const std::string secret = "Server=db;Uid=u;Pwd={ge;}}heim}";
  // The second round writes the plain form over the enciphered one of the first, in the same
  // store, so it also shows that the marker and the old form do not linger. The product is set by
  // name and read by number 3.
  for (const bool plain : {false, true}) {
    std::vector<std::string> args{"set", "Merkova"};
    if (plain) args.push_back("--plain");
    const Result set = Ctl(args, secret + "\n");
    ASSERT_EQ(set.code, kOk) << set.err;
    EXPECT_EQ(Lines(set.out), 1u);
    EXPECT_EQ(Ctl({"get", "3", "--reveal"}).out, secret + "\n");
    // The quoted password holds a ";" and a doubled "}", neither of which ends it. A masker that
    // stopped at the first ";" would print "}}heim}" after the stars; the next check looks for
    // that rest.
    const Result masked = Ctl({"get", "3"});
    EXPECT_EQ(masked.out, "Server=db;Uid=u;Pwd=****\n");
    EXPECT_EQ(masked.out.find("heim"), std::string::npos);
    const Result check = Ctl({"check"});
    EXPECT_EQ(check.code, kOk);
    EXPECT_TRUE(check.out.starts_with("store: the store file " + store.string() + "\n")) << check.out;
    // The number is the length of the deciphered text, so it is the same for both forms:
    // "Server=db;Uid=u;Pwd=" is 20 characters and "{ge;}}heim}" is 11, together 31.
    EXPECT_NE(check.out.find("3  HKLM\\Software\\Quendal-Software\\Merkova\\Einstellungen\\Verzeichnis  " +
                             std::string(plain ? "plain" : "enciphered") + "  31\n"),
              std::string::npos)
        << check.out;
  }
}

// A stored form taken for a string to encipher would reach hosts as that stored form.
TEST_F(CtlTest, AStoredFormIsNeverEncipheredAgain) {
  // Output of one command fed to the next, as a user would copy it. It starts with the marker and
  // ends in one LF, so it is a well-formed line in every other respect and is refused for its
  // marker alone.
  const std::string stored = Ctl({"encipher", "2"}, "Driver=X;Pwd=a\n").out;
  ASSERT_TRUE(stored.starts_with("#:")) << stored;
  for (const std::string command : {"set", "encipher", "export"}) {
    // The same run is made twice to look for two phrases in its one line: what is wrong with the
    // input, and which option takes it instead.
    ExpectFailure(Ctl({command, "2"}, stored), kRefused, "stored form already", command);
    ExpectFailure(Ctl({command, "2"}, stored), kRefused, "set --stored", command);
  }
  EXPECT_FALSE(fs::exists(store));

  const Result taken = Ctl({"set", "2", "--stored"}, stored);
  ASSERT_EQ(taken.code, kOk) << taken.err;
  // The sentence shows the deciphered text masked but counts it unmasked: "Driver=X;Pwd=a" has 8 +
  // 1 + 5 = 14 characters, while the masked text is longer.
  EXPECT_EQ(taken.out, "Ordexa (product 2): SQLVerbindung set to the stored form given in the store file " +
                           store.string() + "; it deciphers to Driver=X;Pwd=**** (14 characters)\n");
  EXPECT_EQ(Ctl({"get", "2", "--reveal"}).out, "Driver=X;Pwd=a\n");
  // The file is parsed directly and not read through get, because get deciphers: two different
  // stored forms could give the same text, and here the data itself must match the input without
  // its line end.
  const platform::RegStore file = admin::Parse(ReadBytes(store), "f");
  EXPECT_EQ(file.FindValue(SettingKey(2), kValueName)->data,
            regfile::StringData(FromUtf8(std::string_view(stored).substr(0, stored.size() - 1))).data)
      << "stored unchanged";

  const std::string before = ReadBytes(store);
  // The last row takes the whole form, marker included, as a plain text, enciphers it and puts a
  // second marker in front. Deciphered once, it yields a text that starts with the marker again,
  // and a host would receive that as its connection string.
  const struct {
    const char* what;
    std::string input;
    const char* phrase;
  } refused[] = {
      {"no marker", "Driver=X;Pwd=a\n", "a stored form starts with \"#:\""},
      {"marker alone", "#:\n", "deciphers it to an empty text"},
      {"enciphered twice", "#:" + Utf8(admin::KodText(FromUtf8(stored.substr(0, stored.size() - 1)), cipher::Direction::kEncipher,
                                                       umain::ProgrammTabelle[2].kodSchluessel)) + "\n",
       "enciphered twice"},
  };
  for (const auto& c : refused) {
    ExpectFailure(Ctl({"set", "2", "--stored"}, c.input), kRefused, c.phrase, c.what);
  }
  EXPECT_EQ(ReadBytes(store), before) << "nothing written for a refused form";
  ExpectFailure(Ctl({"set", "2", "--stored", "--plain"}, stored), kUsage, "excludes", "with --plain");

  // For Vantora, '#', '$' and '\'' encipher to tab, LF and CR: a stored form of several lines.
  const std::string lines = Ctl({"encipher", "0"}, "Pwd=a#b$c'd\n").out;
  // The case is worthless unless the form really contains a line break, so that is asserted first.
  // The final LF is left out of the search because the tool adds it to every form.
  ASSERT_NE(lines.substr(0, lines.size() - 1).find_first_of("\r\n"), std::string::npos);
  // Without --stored such input would normally be turned down as several lines. The message has to
  // point to --stored instead, since the line breaks are part of the form.
  ExpectFailure(Ctl({"set", "0"}, lines), kRefused, "set --stored", "a stored form of several lines");
  ASSERT_EQ(Ctl({"set", "0", "--stored"}, lines).code, kOk);
  EXPECT_EQ(Ctl({"get", "0", "--reveal"}).out, "Pwd=a#b$c'd\n");
}

// A stored form saved with CR LF line ends, as a Windows editor saves it: the CR may end the line
// or be the form's own last unit (with some key bytes the CR deciphers to a character the library
// reads, with others to a control character it refuses). Taken where only one reading is a form,
// refused where both are, never stored with the line end's CR.
TEST_F(CtlTest, AStoredFormEndingInCrLfIsTakenOnlyWhereItMeansOneThing) {
  const std::string plain = "Server=db;Uid=app;Pwd=geheim";
  // The answer depends on the key byte, so every product is tried and the expectation is worked
  // out for each, not listed.
  for (std::size_t n = 0; n < kProducts; ++n) {
    const std::string row = std::to_string(n);
    TextBuffer cr;
    // Deciphers a lone CR with the row's key to see what it would mean as the last unit of a form.
    // For product 0, '#' (0x23) enciphers to tab (0x09), a step of 0x1A downwards, so CR (0x0D)
    // goes back to 0x27, an apostrophe: a legitimate last character.
    cipher::Shift(u"\r", cipher::Direction::kDecipher, umain::ProgrammTabelle[n].kodSchluessel,
                  platform::ProcessCodePage(), cr);
    // If the CR deciphers to nothing or to a control character, the form cannot own it, the CR
    // must be part of the line end, and the input has one meaning. Otherwise both readings are
    // possible forms.
    const bool taken = cr.view().empty() || cr.view().front() < u' ' || cr.view().front() == 0x7F;
    // Starting each product without a file lets the check in the refused branch prove that the
    // refusal wrote nothing.
    fs::remove_all(store);
    const std::string form = Ctl({"encipher", row}, plain + "\n").out;
    // Swaps the LF that the tool printed for CR LF, which is what an editor does on saving. The
    // form itself is untouched.
    const std::string crlf = form.substr(0, form.size() - 1) + "\r\n";
    if (taken) {
      ASSERT_EQ(Ctl({"set", row, "--stored"}, crlf).code, kOk) << row;
      EXPECT_EQ(Ctl({"get", row, "--reveal"}).out, plain + "\n") << row;
    } else {
      ExpectFailure(Ctl({"set", row, "--stored"}, crlf), kRefused, "ends in CR LF", row);
      EXPECT_FALSE(fs::exists(store)) << row;
      // The way out for the user: the same form with a plain LF has one reading and is taken.
      ASSERT_EQ(Ctl({"set", row, "--stored"}, form).code, kOk) << row << ": LF alone";
      EXPECT_EQ(Ctl({"get", row, "--reveal"}).out, plain + "\n") << row;
    }
  }
  // A form that ends in its own CR ('\'' for Vantora) keeps it when given with no line end.
  const std::string apostrophe = Ctl({"encipher", "0"}, "Pwd=a'\n").out;
  // Here the CR is the form's own and only the LF comes from the tool, yet the bytes look the same
  // as an editor's CR LF. The tool cannot tell and refuses; without the LF the CR can only belong
  // to the form.
  ASSERT_TRUE(apostrophe.ends_with("\r\n"));
  ExpectFailure(Ctl({"set", "0", "--stored"}, apostrophe), kRefused, "ends in CR LF", "its own CR and an LF");
  ASSERT_EQ(Ctl({"set", "0", "--stored"}, apostrophe.substr(0, apostrophe.size() - 1)).code, kOk);
  EXPECT_EQ(Ctl({"get", "0", "--reveal"}).out, "Pwd=a'\n");
}

// What an 8-bit store cannot take is refused input, and an edit never changes how another value
// of the file reads: a Windows-1252 file that would become valid UTF-8 is read as UTF-8.
TEST_F(CtlTest, AnEightBitStoreTakesOnlyWhatKeepsEveryValue) {
  // The opening part of a key line; the path and the closing bracket are added where it is used.
  const std::string key = "[HKEY_LOCAL_MACHINE\\";
  // The byte FC in product 1's value is not valid UTF-8, and it alone makes the whole file read as
  // Windows-1252. Product 0 holds C3 A9, which is two characters there but a single one in UTF-8.
  const std::string file = std::string("Windows Registry Editor Version 5.00\r\n\r\n") + key + Utf8(SettingKey(0)) +
                           "]\r\n\"SQLVerbindung\"=\"Server=x;Pwd=\xC3\xA9x\"\r\n\r\n" + key + Utf8(SettingKey(1)) +
                           "]\r\n\"SQLVerbindung\"=\"Server=M\xFC" "ller\"\r\n";
  MakeStore(Kind::kFile, file);
  // Replacing or removing product 1's value would take away the FC byte. What remains is valid
  // UTF-8, so product 0's password would silently change from two characters to one although
  // nobody edited it.
  ExpectFailure(Ctl({"set", "1", "--plain"}, "Server=db\n"), kRefused, "valid UTF-8", "set");
  ExpectFailure(Ctl({"unset", "1"}), kRefused, "valid UTF-8", "unset");
  ExpectFailure(Ctl({"set", "2", "--plain"}, "Server=\xCE\xA9\n"), kRefused, "Windows-1252 cannot hold", "Omega");
  EXPECT_EQ(ReadBytes(store), file);
  // The bytes C3 A9 read as two Windows-1252 characters, U+00C3 and U+00E9's neighbour U+00A9;
  // printed in UTF-8 they are C3 83 and C2 A9. A UTF-8 reading would have printed C3 A9 instead.
  EXPECT_EQ(Ctl({"get", "0", "--reveal"}).out, "Server=x;Pwd=\xC3\x83\xC2\xA9x\n") << "still Windows-1252";
  // Where nothing else would read otherwise, the file may become UTF-8.
  ASSERT_EQ(Ctl({"set", "0", "--plain"}, "Server=y\n").code, kOk);
  // The order matters: once product 0's value is plain ASCII, no remaining byte reads differently
  // in the two encodings, and the edit refused above goes through.
  ASSERT_EQ(Ctl({"set", "1", "--plain"}, "Server=db\n").code, kOk);
  EXPECT_EQ(Ctl({"get", "0", "--reveal"}).out, "Server=y\n");
}

// Exports joined with cat, and a stray byte after a UTF-16 store, read as Windows' import reads
// them: check says what it passed over, naming the line, and succeeds; set works, and every
// other product reads as before.
TEST_F(CtlTest, JoinedExportsAndAStrayByteAreReadWithAWarning) {
  // Makes a complete export with its own header line, so joining several repeats the header in the
  // middle as cat would. The value is not escaped, so it must hold no quote or backslash.
  const auto section = [](std::size_t row, const std::string& value) {
    return "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\" + Utf8(SettingKey(row)) +
           "]\r\n\"SQLVerbindung\"=\"" + value + "\"\r\n";
  };
  const struct {
    const char* what;
    std::string bytes;
    const char* warning;
  } stores[] = {
      {"joined", section(0, "Server=a") + section(1, "Server=b") + section(0, "Server=c"), "registry.reg:5: the first of 2 lines that joining files leaves"},
      {"a stray byte", "\xFF\xFE" + Utf16LeBytes(FromUtf8(section(0, "Server=c") + section(1, "Server=b"))) + "\n",
       "a stray byte after the UTF-16 text"},
  };
  for (const auto& c : stores) {
    SCOPED_TRACE(c.what);
    MakeStore(Kind::kFile, c.bytes);
    const Result check = Ctl({"check"});
    EXPECT_EQ(check.code, kOk) << check.err;
    EXPECT_NE(check.err.find("pelvanoxctl: warning: "), std::string::npos) << check.err;
    EXPECT_NE(check.err.find(c.warning), std::string::npos) << check.err;
    EXPECT_EQ(Ctl({"-q", "check"}).err, "");
    EXPECT_EQ(Ctl({"get", "0", "--reveal"}).out, "Server=c\n");
    // An edit rewrites the file from what was read, so all three products are read again
    // afterwards: the warning must not stand for content that is lost on the first write.
    ASSERT_EQ(Ctl({"set", "2", "--plain"}, "Server=d\n").code, kOk);
    EXPECT_EQ(Ctl({"get", "0", "--reveal"}).out, "Server=c\n");
    EXPECT_EQ(Ctl({"get", "1", "--reveal"}).out, "Server=b\n");
    EXPECT_EQ(Ctl({"get", "2", "--reveal"}).out, "Server=d\n");
  }
}

// A stored value can drive a terminal (title, clear screen) or forge a line; a pipe gets it exact.
TEST_F(CtlTest, ControlCharactersReachATerminalEscaped) {
  // Holds a title sequence ended by BEL, a clear-screen sequence, a line feed and U+009B, a
  // control character above the ASCII range that terminals may take as the start of a sequence.
  // Backslash and quote are there to show that the escaped form stays unambiguous.
  const Text hostile = u"Driver=x;A=\x1B]0;pwned\x07\x1B[2J;B=l1\nl2;C=\u009B;D=a\\b\"c";
  admin::Document doc;
  // Written through the document because set takes a single line and this value contains a line
  // feed.
  doc.SetString(SettingKey(1), kValueName, hostile + u";Pwd=geheim");
  StoreDocument(doc);
  // What a terminal gets: the whole text in quotes, controls as escapes, and the backslash and the
  // quote escaped as well, so that a real "\n" in a value and a line feed look different.
  const std::string escaped = "\"Driver=x;A=\\x1B]0;pwned\\x07\\x1B[2J;B=l1\\nl2;C=\\u009B;D=a\\\\b\\\"c;Pwd=";
  const struct {
    std::vector<std::string> args;
    bool terminal;
    std::string out;
  } cases[] = {
      {{"get", "1"}, true, escaped + "****\"\n"},
      {{"get", "1", "--reveal"}, true, escaped + "geheim\"\n"},
      {{"get", "1"}, false, Utf8(hostile) + ";Pwd=****\n"},
      {{"get", "1", "--reveal"}, false, Utf8(hostile) + ";Pwd=geheim\n"},
  };
  // The same value runs through both settings of the terminal flag. Masking and escaping are
  // independent: the mask follows --reveal, the escapes follow the terminal.
  for (const auto& c : cases) {
    const Result r = Ctl(c.args, "", c.terminal);
    EXPECT_EQ(r.code, kOk) << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.size() << " " << c.terminal;
  }
  // Text without control characters is shown as it is, backslashes and quotes too.
  ASSERT_EQ(Ctl({"set", "1"}, "Database=C:\\db\\\"x\".db\n").code, kOk);
  // Quotes and escapes appear only when a control character makes them necessary, so an ordinary
  // Windows path is not shown with doubled backslashes and can be copied as it stands.
  EXPECT_EQ(Ctl({"get", "1"}, "", true).out, "Database=C:\\db\\\"x\".db\n");
  // The stored form itself, whatever it holds.
  const Result form = Ctl({"encipher", "0"}, "Pwd=a#b$c'd\n", true);
  ASSERT_EQ(form.code, kOk);
  // This form contains a tab, an LF and a CR. The first raw control character found must be the
  // last character of the output, the tool's own line end, so the form's own ones were all
  // escaped.
  EXPECT_EQ(form.out.find_first_of("\t\n\r\x1B"), form.out.size() - 1) << form.out;
  EXPECT_TRUE(form.out.starts_with("\"#:")) << form.out;
}

TEST_F(CtlTest, SetKeepsTheRestOfTheStoreAndItsMode) {
  // Two neighbours that an edit could lose: a key that has nothing to do with the products, and
  // another value inside the very key that is edited.
  admin::Document doc;
  doc.SetString(u"Software\\Other\\Key", u"Keep", u"me");
  doc.SetString(SettingKey(2), u"Andere", u"bleibt");
  StoreDocument(doc);
  // 0640 is neither what the test's umask gives a new file nor the 0600 the tool gives a new
  // store, so finding it afterwards shows the mode was carried over.
  ASSERT_EQ(chmod(store.c_str(), 0640), 0);

  ASSERT_EQ(Ctl({"set", "2"}, "Server=db\n").code, kOk);
  const auto after = admin::Load(store.string());
  ASSERT_TRUE(after);
  EXPECT_NE(after->FindValue(u"Software\\Other\\Key", u"Keep"), nullptr);
  EXPECT_NE(after->FindValue(SettingKey(2), u"Andere"), nullptr);
  struct stat st {};
  ASSERT_EQ(stat(store.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the set-id and sticky bits, so the comparison also
  // fails if one of those were added.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(StoreFolder(), std::vector<std::string>({".registry.reg.lock", "registry.reg"})) << "no temporary file left";
}

TEST_F(CtlTest, SetRestoresWhatWasThereWhenTheLibraryReadsOtherwise) {
  // A first, successful set gives the failing one something to put back. It is plain and the next
  // is enciphered, so a half-done restore would show in the bytes.
  ASSERT_EQ(Ctl({"set", "1", "--plain"}, "Server=old\n").code, kOk);
  const std::string before = ReadBytes(store);
  // The library now sees another store than the one the tool writes.
  const pelvanox::testing::UseFakeStore other(std::make_shared<pelvanox::testing::FakeStore>());
  ExpectFailure(Ctl({"set", "1"}, "Server=new\n"), kRefused, "the value before is restored", "changed");
  EXPECT_EQ(ReadBytes(store), before);

  // With no file there before, putting the former state back means removing the new file, not
  // leaving an empty one.
  fs::remove(store);
  ExpectFailure(Ctl({"set", "1"}, "Server=new\n"), kRefused, "the value before is restored", "new file");
  EXPECT_FALSE(fs::exists(store));
}

TEST_F(CtlTest, AStoreThatIsALinkStaysALink) {
  const fs::path real = dir / "real.reg";
  ASSERT_EQ(Ctl({"set", "0", "--plain"}, "Server=old\n").code, kOk);
  // Turns the store into a link after the fact: the file that set made moves to another name and
  // the store path becomes a link to it.
  fs::rename(store, real);
  fs::create_symlink(real, store);
  ASSERT_EQ(Ctl({"set", "0"}, "Server=new\n").code, kOk);
  // New content is put in place under the target's name. Renaming it onto the store path itself
  // would replace the link with a file and leave the old target behind, still holding the former
  // password.
  EXPECT_TRUE(fs::is_symlink(store));
  EXPECT_EQ(Ctl({"get", "0", "--reveal"}).out, "Server=new\n");

  const std::string before = ReadBytes(real);
  const pelvanox::testing::UseFakeStore other(std::make_shared<pelvanox::testing::FakeStore>());
  // The undo has to follow the link too. Both are checked, the link and the bytes of the file it
  // leads to.
  ExpectFailure(Ctl({"set", "0"}, "Server=newer\n"), kRefused, "the value before is restored", "through the link");
  EXPECT_TRUE(fs::is_symlink(store));
  EXPECT_EQ(ReadBytes(real), before);
}

TEST_F(CtlTest, SetNeverHalfWritesAStoreItCannotParse) {
  // The key line lacks its closing bracket. The file must be parsed as a whole before anything is
  // written, since a writer that edited what it understood would drop or garble the rest.
  WriteBytes(store, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\nbroken\n");
  const std::string before = ReadBytes(store);
  const Result r = Ctl({"set", "1"}, "Server=db\n");
  ExpectFailure(r, kSystemError, store.string() + ":", "corrupt store");
  EXPECT_EQ(ReadBytes(store), before);
}

TEST_F(CtlTest, ExportedFileGivesTheStringBackInEitherView) {
  const Text plain = u"Driver=SQLite3;Database=C:\\db\\x.db;Pwd={p;\u00E4\u20AC}}x}";
  // Each view name is paired with the key path that the file should hold: the 32 view uses the
  // direct path and the 64 view the one below WOW6432Node.
  for (const auto& [view, path] :
       {std::pair{"32", u"Software\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis"},
        std::pair{"64", u"Software\\WOW6432Node\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis"}}) {
    const Result r = Ctl({"export", "pellino", "--view", view}, Utf8(plain) + "\n");
    ASSERT_EQ(r.code, kOk) << r.err;
    // UTF-16LE with its mark, as regedit writes; the text itself is ASCII.
    ASSERT_TRUE(r.out.starts_with("\xFF\xFE") && r.out.size() % 2 == 0);
    // Takes the low byte of each 16-bit unit after the two-byte mark and requires the high byte to
    // be 0. That is a complete conversion here, because non-ASCII characters of the value appear
    // as hex digits.
    std::string text;
    for (std::size_t i = 2; i < r.out.size(); i += 2) {
      ASSERT_EQ(r.out[i + 1], '\0');
      text += r.out[i];
    }
    EXPECT_TRUE(text.starts_with("Windows Registry Editor Version 5.00\r\n"));
    for (char c : text) ASSERT_TRUE(c > 0 && (c >= ' ' || c == '\r' || c == '\n')) << "ASCII only";
    // Hex data wrapped as reg export wraps it, which for this value name is at column 77 on every
    // line (the first one's bytes start at column 23, the others' at 2).
    for (std::size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
      // A trailing backslash marks a wrapped line, and its offset is checked. Each byte takes
      // three characters with its comma: the first line holds (77 - 23) / 3 = 18 bytes and the
      // others (77 - 2) / 3 = 25. The 23 is the length of the quoted value name, "=" and
      // "hex(1):".
      if (text[end - 1] == '\\') {
        EXPECT_EQ(end - 1 - at, 77u) << text.substr(at, end - at);
      }
    }
    // Parsed as a registry file, it holds exactly the stored form the library deciphers.
    const platform::RegStore parsed = admin::Parse(r.out, "export");
    // Looked up at the one path that belongs to the view, so an export that wrote the other view's
    // key fails here.
    const platform::RegValue* value = parsed.FindValue(path, kValueName);
    ASSERT_NE(value, nullptr) << view;
    EXPECT_EQ(value->type, platform::regtype::kSz);
    const auto expected = admin::EncipheredForm(plain, umain::ProgrammTabelle[1].kodSchluessel);
    EXPECT_EQ(value->data, regfile::StringData(expected.value).data);
    // And as the store file itself, the library reads it.
    WriteBytes(store, r.out);
    // Reading the file back as a store works for both paths, so a file exported for either view
    // can serve as the store file as it is.
    EXPECT_EQ(Ctl({"get", "1", "--reveal"}).out, Utf8(plain) + "\n") << view;
  }
  // An export without --view is byte for byte the one for the 64 view.
  EXPECT_EQ(Ctl({"export", "1"}, "Server=db\n").out, Ctl({"export", "1", "--view", "64"}, "Server=db\n").out);
}

TEST_F(CtlTest, CheckNamesTheReadersErrorAndFails) {
  // Three kinds of value side by side: plain text in product 0, a number of the wrong type in
  // product 2, and an enciphered text added to the same file by the tool for product 1.
  admin::Document doc;
  doc.SetString(SettingKey(0), kValueName, u"Server=plain");
  doc.SetValue(SettingKey(2), kValueName, platform::RegValue{platform::regtype::kDword, std::vector<std::byte>(4)});
  StoreDocument(doc);
  ASSERT_EQ(Ctl({"set", "1"}, "Server=db\n").code, kOk);

  const Result r = Ctl({"check"});
  // One unreadable product decides the exit code, yet the others are still listed with their own
  // state. The lengths are of the deciphered texts: "Server=plain" is 12 and "Server=db" 9.
  EXPECT_EQ(r.code, kUnreadable);
  EXPECT_EQ(r.out,
            "store: the store file " + store.string() +
            "\n"
            "0  HKLM\\Software\\Quendal-Software\\Vantora\\Einstellungen\\Verzeichnis  plain  12\n"
            "1  HKLM\\Software\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis  enciphered  9\n"
            "2  HKLM\\Software\\Quendal-Software\\Ordexa\\Einstellungen\\Verzeichnis  error: "
            "Ungültiger Datentyp für 'SQLVerbindung' (hosts get -1, errno 22: Invalid argument)\n"
            "3  HKLM\\Software\\Quendal-Software\\Merkova\\Einstellungen\\Verzeichnis  absent  0\n" +
            AbsentFrom(4));
  ExpectFailure(Ctl({"get", "2"}), kUnreadable,
                "Ordexa (product 2): Ungültiger Datentyp für 'SQLVerbindung' (hosts get -1, errno 22: Invalid argument)",
                "get");
  // Only those named, in the order named, each once.
  const Result some = Ctl({"check", "Merkova", "0", "3", "merkova", "vantora"});
  EXPECT_EQ(some.code, kOk);
  EXPECT_EQ(some.out, "store: the store file " + store.string() +
                          "\n"
                          "3  HKLM\\Software\\Quendal-Software\\Merkova\\Einstellungen\\Verzeichnis  absent  0\n"
                          "0  HKLM\\Software\\Quendal-Software\\Vantora\\Einstellungen\\Verzeichnis  plain  12\n");

  WriteBytes(store, "not a registry file\n");
  const Result corrupt = Ctl({"check"});
  EXPECT_EQ(corrupt.code, kSystemError);
  // A file that cannot be parsed fails every product: the store's own line comes first, then one
  // error line for each row of the table.
  EXPECT_EQ(Lines(corrupt.out), 1 + kProducts);
  EXPECT_NE(corrupt.out.find("3  HKLM\\Software\\Quendal-Software\\Merkova\\Einstellungen\\Verzeichnis  error: " +
                             store.string() + ":"),
            std::string::npos)
      << corrupt.out;
}

// A misspelt or missing store would read as "no setting" everywhere; the tools say so.
TEST_F(CtlTest, MissingOrUnusableStoreIsReported) {
  // get and check must give the same sentence, including the two ways to name another store, since
  // a mistyped path is the likely cause.
  const std::string missing = "the store file " + store.string() +
                              " does not exist (name the store with --store FILE or $PELVANOX_REGISTRY)";
  ExpectFailure(Ctl({"check"}), kSystemError, missing, "check");
  ExpectFailure(Ctl({"get", "0"}), kSystemError, missing, "get");
  EXPECT_FALSE(fs::exists(store)) << "reading creates nothing";

  fs::create_directory(store);
  const Result folder = Ctl({"check"});
  // A folder at the store's path exists, so this is no missing store: check lists the error under
  // each product on standard output, while get and set report it as their one error line.
  EXPECT_EQ(folder.code, kSystemError);
  EXPECT_NE(folder.out.find("error: " + store.string() + ": a folder"), std::string::npos) << folder.out;
  ExpectFailure(Ctl({"get", "0"}), kSystemError, store.string() + ": a folder", "get");
  ExpectFailure(Ctl({"set", "0"}, "Server=db\n"), kSystemError, store.string() + ": a folder", "set");
}

TEST_F(CtlTest, NewStoreIsForItsOwnerOnly) {
  // Under the loosest umask, so that only the tool's own mode can keep others out.
  const mode_t before = ::umask(0);
  // Only the exit code is kept, and the umask is restored before the first assertion: a failing
  // ASSERT returns at once and would otherwise leave the loose umask in force for what runs next.
  const int code = Ctl({"set", "0"}, "Server=db;Pwd=geheim\n").code;
  ::umask(before);
  ASSERT_EQ(code, kOk);
  struct stat st {};
  ASSERT_EQ(stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(CtlTest, ALinkToAStoreNotYetThereStaysALink) {
  fs::create_directory(dir / "real");
  // The target is relative, so it counts from the folder of the link and not from the current
  // directory. It does not exist yet, so the tool has to work out where the link leads without
  // opening anything there.
  fs::create_symlink("real/store.reg", store);
  ASSERT_EQ(Ctl({"set", "0", "--plain"}, "Server=db\n").code, kOk);
  EXPECT_TRUE(fs::is_symlink(store));
  EXPECT_TRUE(fs::is_regular_file(dir / "real" / "store.reg"));
  EXPECT_EQ(Ctl({"get", "0"}).out, "Server=db\n");
}

// Two runs at once, each in a process of its own: neither's change is lost, whichever order the
// lock gives them.
TEST_F(CtlTest, SetsAtOnceLoseNoUpdate) {
  // Whether two runs collide is up to the scheduler, so the attempt is repeated. A new value in
  // each round makes a lost change visible as the value of the round before.
  for (int round = 0; round < 40; ++round) {
    const std::string value = "Server=r" + std::to_string(round);
    std::vector<pid_t> children;
    for (const char* product : {"0", "2"}) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      // _exit ends the child without the test framework's teardown, which would delete the folder
      // the other processes still use, and without flushing stream buffers copied from the parent.
      // The command's exit code is all the parent needs.
      if (child == 0) _exit(Ctl({"set", product, "--plain"}, value + "\n").code);
      children.push_back(child);
    }
    // Both children are waited for before anything is read. A child killed by a signal fails the
    // WIFEXITED test, so a crash is not taken for a code.
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kOk) << "round " << round;
    }
    // Each run reads the whole file, changes its own product and writes the whole file. Without
    // the lock around all three steps, the later writer would put back the other product's old
    // value.
    ASSERT_EQ(Ctl({"get", "0"}).out, value + "\n") << "round " << round;
    ASSERT_EQ(Ctl({"get", "2"}).out, value + "\n") << "round " << round;
  }
}

// The password leaves the file with the value; the key and the other products stay.
TEST_F(CtlTest, UnsetRemovesTheValueKeepsTheKeyAndReadsBackZero) {
  // Product 0 keeps the same password in enciphered form. That form does not contain the word in
  // clear, so the searches below look for product 2's value alone.
  ASSERT_EQ(Ctl({"set", "0"}, "Server=a;Pwd=geheim\n").code, kOk);
  ASSERT_EQ(Ctl({"set", "2", "--plain"}, "Server=b;Pwd=geheim\n").code, kOk);
  const Result r = Ctl({"unset", "Ordexa"});
  ASSERT_EQ(r.code, kOk) << r.err;
  EXPECT_EQ(r.out, "Ordexa (product 2): SQLVerbindung removed from the store file " + store.string() + "; hosts get 0\n");
  const std::string after = ReadBytes(store);
  // The word is searched in both encodings the file might have, as UTF-16 bytes here and as single
  // bytes next; one search alone would find nothing in a file of the other kind.
  EXPECT_EQ(after.find(Utf16LeBytes(u"geheim")), std::string::npos) << "the plain one is gone";
  EXPECT_EQ(after.find("geheim"), std::string::npos);
  const platform::RegStore left = admin::Parse(after, "f");
  // The key stays although its value is gone: an unset undoes the setting, not the product's
  // registry structure.
  EXPECT_TRUE(left.HasKey(SettingKey(2)));
  EXPECT_EQ(left.FindValue(SettingKey(2), kValueName), nullptr);
  EXPECT_EQ(Ctl({"get", "0", "--reveal"}).out, "Server=a;Pwd=geheim\n");
  // A second unset is an error of its own kind, with its own exit code, and leaves the bytes as
  // they are.
  ExpectFailure(Ctl({"unset", "2"}), kNoSetting, "no setting is stored", "again");
  EXPECT_EQ(ReadBytes(store), after) << "nothing written when nothing was removed";
}

// A freshly installed host has no store file, perhaps not even its folder: with --missing-ok,
// unset finds nothing stored there and creates nothing; without it, the missing file is named.
TEST_F(CtlTest, UnsetMissingOkOnAHostWithoutAStoreIsUnchanged) {
  const struct {
    const char* what;
    fs::path store;
  } cases[] = {
      {"no store file", dir / "registry.reg"},
      {"no folder", dir / "pelvanox" / "registry.reg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the path from SetUp for this round; TearDown removes the variable whatever it holds
    // by then.
    setenv(regfile::kStoreEnvironment, c.store.c_str(), 1);
    const Result plain = Ctl({"unset", "1", "--missing-ok"});
    EXPECT_EQ(plain.code, kOk) << plain.err;
    EXPECT_EQ(plain.out, "Pellino (product 1): SQLVerbindung unchanged: no setting is stored in the store file " +
                             c.store.string() + "\n");
    const Result json = Ctl({"unset", "1", "--missing-ok", "--json"});
    ASSERT_EQ(json.code, kOk) << json.err;
    EXPECT_EQ(nlohmann::json::parse(json.out)["changed"], false);
    ExpectFailure(Ctl({"unset", "1"}), kSystemError, "does not exist", "without --missing-ok");
    // The folder listed is the test's own, which holds both paths. It would show a new store, a
    // lock file or the missing subfolder if any of the commands had created one.
    EXPECT_TRUE(StoreFolder().empty()) << "nothing created";
  }
}

// What a configuration engine relies on: a change that finds the store as it would leave it
// touches nothing, not even the lock, and says so.
struct FileState {
  std::string bytes;
  // Writing by a new file and a rename changes this number even if the bytes come out equal, so it
  // shows a rewrite that a comparison of contents would miss.
  ino_t inode;
  // In nanoseconds, since two runs follow each other well within a second.
  std::int64_t mtime;
  // Shows a lock or temporary file that a run has left beside the store.
  std::vector<std::string> folder;
};

TEST_F(CtlTest, SetAndUnsetThatChangeNothingWriteNothing) {
  const auto state = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(store.c_str(), &st), 0);
    // Seconds are multiplied as a 64-bit number and the nanosecond part is added, which gives one
    // value that can be compared exactly.
    return FileState{ReadBytes(store), st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                     StoreFolder()};
  };
  const std::string secret = "Server=db;Uid=u;Pwd={ge;}}heim}";
  // The form is made by the tool itself, so the --stored round gives set exactly what an
  // enciphering set would store.
  const std::string enciphered = Ctl({"encipher", "1"}, secret + "\n").out;
  const struct {
    std::vector<std::string> args;
    std::string input;
    const char* form;
  } forms[] = {
      {{"set", "1"}, secret + "\n", "enciphered"},
      {{"set", "Pellino", "--plain"}, secret + "\n", "plain"},
      {{"set", "1", "--stored"}, enciphered, "enciphered"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.args.back());
    // Puts a different value in first, so that the first run of each form is a real change and
    // must not call itself unchanged.
    ASSERT_EQ(Ctl({"set", "1", "--plain"}, "Server=other\n").code, kOk);
    const Result first = Ctl(f.args, f.input);
    ASSERT_EQ(first.code, kOk) << first.err;
    EXPECT_EQ(first.out.find("unchanged"), std::string::npos) << first.out;
    const FileState before = state();
    // Held here, the lock would stop any run that takes it: one that changes nothing does not.
    const admin::UniqueFd lock(open((dir / ".registry.reg.lock").c_str(), O_RDWR | O_CLOEXEC));
    // flock ties a lock to the open file description, so a second open of the same file conflicts
    // even within this process. The file exists because the set commands above created it.
    ASSERT_EQ(flock(lock.get(), LOCK_EX), 0);
    std::vector<std::string> again = f.args;
    // With no waiting time, a run that tried to take the lock would fail at once. Success
    // therefore shows that the comparison was made before locking and that nothing had to be
    // written.
    again.insert(again.end(), {"--timeout", "0"});
    const Result second = Ctl(again, f.input);
    ASSERT_EQ(second.code, kOk) << second.err;
    EXPECT_NE(second.out.find("unchanged"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find(std::string(f.form)), std::string::npos) << second.out;
    // The same request once more as JSON: changed must be false, while form still names the form
    // the store holds.
    std::vector<std::string> json = again;
    json.push_back("--json");
    const nlohmann::json line = nlohmann::json::parse(Ctl(json, f.input).out);
    EXPECT_EQ(line["changed"], false);
    EXPECT_EQ(line["form"], f.form);
    const FileState after = state();
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.mtime, before.mtime);
    EXPECT_EQ(after.folder, before.folder) << "no temporary file";
  }

  ASSERT_EQ(Ctl({"unset", "1"}).code, kOk);
  // Taken after a real unset, when the key is there and the value is not. Both runs below, the one
  // that fails and the one that is told a missing value is fine, must leave this state as it is.
  const FileState before = state();
  ExpectFailure(Ctl({"unset", "1"}), kNoSetting, "no setting is stored", "without --missing-ok");
  const Result absent = Ctl({"unset", "1", "--missing-ok", "--timeout", "0"});
  EXPECT_EQ(absent.code, kOk) << absent.err;
  EXPECT_NE(absent.out.find("unchanged"), std::string::npos) << absent.out;
  const FileState after = state();
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_EQ(after.mtime, before.mtime);
}

// The same text in another type or another form is another store: it is written.
TEST_F(CtlTest, SetRewritesWhatOnlyReadsTheSame) {
  const std::string key = "[HKEY_LOCAL_MACHINE\\Software\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis]\n";
  // "Server=db" as REG_EXPAND_SZ, whose bytes a file in UTF-8 holds in the code page: hosts read it the same.
  const std::string expand = "\"SQLVerbindung\"=hex(2):53,65,72,76,65,72,3d,64,62,00\n";
  // All three stores give the text "Server=db" to a reader and still differ from what set would
  // write: in the value's type, in its form, or in two trailing blanks that reading drops.
  const struct {
    const char* name;
    std::string store;
    std::vector<std::string> args;
  } cases[] = {
      {"REG_EXPAND_SZ", "Windows Registry Editor Version 5.00\n\n" + key + expand, {"set", "1", "--plain"}},
      {"plain for enciphered", "", {"set", "1"}},
      {"padded", "Windows Registry Editor Version 5.00\n\n" + key + "\"SQLVerbindung\"=\"Server=db  \"\n",
       {"set", "1", "--plain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty content means the state is made with the tool itself; the other two cannot be,
    // since set stores neither that type nor trailing blanks.
    if (c.store.empty()) {
      ASSERT_EQ(Ctl({"set", "1", "--plain"}, "Server=db\n").code, kOk);
    } else {
      WriteBytes(store, c.store);
    }
    // Confirms the premise first: judged by what get prints, there would be nothing to do.
    ASSERT_EQ(Ctl({"get", "1"}).out, "Server=db\n");
    const std::string before = ReadBytes(store);
    // The dry run must foresee the change that the real run then makes, and the file must be the
    // same after it.
    std::vector<std::string> dry = c.args;
    dry.insert(dry.end(), {"--dry-run", "--json"});
    const Result would = Ctl(dry, "Server=db\n");
    ASSERT_EQ(would.code, kOk) << would.err;
    const nlohmann::json line = nlohmann::json::parse(would.out);
    EXPECT_EQ(line["changed"], true);
    EXPECT_EQ(line["dry_run"], true);
    EXPECT_EQ(ReadBytes(store), before) << "a dry run writes nothing";
    const Result set = Ctl(c.args, "Server=db\n");
    ASSERT_EQ(set.code, kOk) << set.err;
    EXPECT_EQ(set.out.find("unchanged"), std::string::npos) << set.out;
    EXPECT_NE(ReadBytes(store), before);
    // The third run finds its own result and reports it as unchanged. If it did not, a
    // configuration engine would see a change on every pass.
    EXPECT_NE(Ctl(c.args, "Server=db\n").out.find("unchanged"), std::string::npos);
  }
}

TEST_F(CtlTest, DryRunTouchesNoFileAndSaysWhatWouldChange) {
  // Run on a host with no store at all, where an ordinary set creates both the store and its lock.
  // An empty folder afterwards rules out either.
  const Result set = Ctl({"set", "1", "-n"}, "Server=db;Pwd=geheim\n");
  ASSERT_EQ(set.code, kOk) << set.err;
  EXPECT_EQ(set.out, "Pellino (product 1): SQLVerbindung would be set enciphered in the store file " + store.string() +
                         " (--dry-run: nothing written)\n");
  EXPECT_TRUE(StoreFolder().empty()) << "no store, no lock";
  ASSERT_EQ(Ctl({"set", "1"}, "Server=db;Pwd=geheim\n").code, kOk);
  const std::string before = ReadBytes(store);
  // The same for a removal, now with a value in place. The file's bytes and the value read back
  // both show that it is still there.
  const Result unset = Ctl({"unset", "1", "--dry-run"});
  ASSERT_EQ(unset.code, kOk) << unset.err;
  EXPECT_NE(unset.out.find("would be removed"), std::string::npos) << unset.out;
  EXPECT_EQ(ReadBytes(store), before);
  EXPECT_EQ(Ctl({"get", "1", "--reveal"}).out, "Server=db;Pwd=geheim\n");
}

// An engine reads one line: what changed and where, the diff masked as get masks, never the value.
TEST_F(CtlTest, SetAndUnsetJsonNeverCarryTheValue) {
  const std::string secret = "Server=db;Uid=u;Pwd=geheim";
  // Runs a command that must succeed and give one line, checks that the password word is not in
  // it, and returns the parsed object. Each call below thus repeats the secrecy check on its own
  // output.
  const auto line = [&](const std::vector<std::string>& args, const std::string& input = "") {
    const Result r = Ctl(args, input);
    EXPECT_EQ(r.code, kOk) << r.err;
    EXPECT_EQ(Lines(r.out), 1u) << r.out;
    EXPECT_EQ(r.out.find("geheim"), std::string::npos) << r.out;
    return nlohmann::json::parse(r.out);
  };
  const nlohmann::json set = line({"set", "2", "--json", "--diff"}, secret + "\n");
  const std::string checkOut = Ctl({"check", "2", "--json"}).out;
  // check prints a record for the store first and one per product after it; the cut at the first
  // newline takes the store record. Its store object must equal the one in set's line, so that a
  // program can match the two.
  const nlohmann::json check = nlohmann::json::parse(checkOut.substr(0, checkOut.find('\n')));
  EXPECT_EQ(set["record"], "set");
  EXPECT_EQ(set["product"], 2);
  EXPECT_EQ(set["name"], "Ordexa");
  EXPECT_EQ(set["changed"], true);
  EXPECT_EQ(set["state"], "set");
  EXPECT_EQ(set["form"], "enciphered");
  EXPECT_EQ(set["store"], check["store"]);
  // Nothing was stored before, so this side is null. The other side carries the masked text, and
  // the password is replaced whatever the form.
  EXPECT_EQ(set["diff"]["before"], nullptr);
  EXPECT_EQ(set["diff"]["after"], (nlohmann::json{{"form", "enciphered"}, {"text", "Server=db;Uid=u;Pwd=****"}}));
  EXPECT_FALSE(set.contains("value"));

  // The text is the same as before and only its storage differs, which counts as a change. Both
  // sides of the diff would show the same masked text, so the form is what tells them apart.
  const nlohmann::json plain = line({"set", "2", "--plain", "--json", "--diff"}, secret + "\n");
  EXPECT_EQ(plain["changed"], true) << "the form changed";
  EXPECT_EQ(plain["diff"]["before"]["form"], "enciphered");
  EXPECT_EQ(plain["diff"]["after"]["form"], "plain");

  const nlohmann::json unset = line({"unset", "2", "--json", "--diff"});
  EXPECT_EQ(unset["record"], "unset");
  EXPECT_EQ(unset["changed"], true);
  EXPECT_EQ(unset["state"], "absent");
  EXPECT_EQ(unset["form"], nullptr);
  EXPECT_EQ(unset["diff"]["after"], nullptr);
  EXPECT_EQ(line({"unset", "2", "--json", "--missing-ok"})["changed"], false);
  // --diff adds a field to the JSON line, so without --json there is no place for it and the
  // command line is refused.
  ExpectFailure(Ctl({"set", "2", "--diff"}, secret + "\n"), kUsage, "--json", "--diff alone");
}

// Every command in every state of the store, as monitoring sees it: exit code, and where the
// words go. Rows for further states go here.
TEST_F(CtlTest, ExitCodesMeanOneThingForEveryCommand) {
  // Builds a store with one key, product 1's, and the given value lines in it. The rows that ask
  // for product 0 or 2 rely on those being absent.
  const auto storeWith = [](const std::string& lines) {
    return "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis]\n" +
           lines + "\n";
  };
  struct State {
    const char* name;
    Kind kind;
    std::string content;
  };
  const State noFile{"no file", Kind::kNone, {}};
  const State folder{"a folder", Kind::kFolder, {}};
  const State fifo{"a FIFO", Kind::kFifo, {}};
  const State plain{"plain", Kind::kFile, storeWith("\"SQLVerbindung\"=\"Server=db;Pwd=geheim\"")};
  const State dword{"REG_DWORD", Kind::kFile, storeWith("\"SQLVerbindung\"=dword:00000007")};
  const State blank{"blank", Kind::kFile, storeWith("\"SQLVerbindung\"=\"   \"")};
  const State corrupt{"corrupt", Kind::kFile, "not a registry file\n\"Pwd\"=\"geheim\n"};
  // state refers to the named constants above, so they must outlive this table. The phrase "W" for
  // the export row is one byte, because the output is UTF-16 and a longer word would not be found
  // in it.
  const struct {
    const State& state;
    std::vector<std::string> args;
    int code;
    const char* out;  // a phrase of standard output, or "" for none at all
    const char* err;  // a phrase of the one line on standard error, or "" for none at all
  } cases[] = {
      {noFile, {"get", "1"}, kSystemError, "", "does not exist"},
      {noFile, {"check"}, kSystemError, "", "does not exist"},
      {noFile, {"check", "1", "--json"}, kSystemError, "\"state\":\"missing\"", "does not exist"},
      {noFile, {"encipher", "1"}, kOk, "#:", ""},
      {noFile, {"export", "1"}, kOk, "W", ""},
      {noFile, {"set", "1"}, kOk, "reads back as given", ""},
      {noFile, {"unset", "1"}, kSystemError, "", "does not exist"},
      {folder, {"get", "1"}, kSystemError, "", "a folder"},
      {folder, {"check", "1"}, kSystemError, "error: ", ""},
      {folder, {"set", "1"}, kSystemError, "", "a folder"},
      {folder, {"unset", "1"}, kSystemError, "", "a folder"},
      {fifo, {"get", "1"}, kSystemError, "", "registry.reg"},
      {fifo, {"check", "1", "--json"}, kSystemError, "\"state\":\"error\"", ""},
      {fifo, {"set", "1"}, kSystemError, "", "registry.reg"},
      {plain, {"get", "1"}, kOk, "Server=db;Pwd=****", ""},
      {plain, {"get", "1", "--reveal"}, kOk, "Pwd=geheim", ""},
      {plain, {"get", "2"}, kNoSetting, "", "Ordexa (product 2): no setting is stored"},
      {plain, {"check"}, kOk, "Pellino\\Einstellungen\\Verzeichnis  plain  20", ""},
      {plain, {"set", "1"}, kOk, "reads back as given", ""},
      {plain, {"unset", "1"}, kOk, "removed", ""},
      {plain, {"unset", "2"}, kNoSetting, "", "Ordexa (product 2): no setting is stored"},
      {blank, {"get", "1"}, kNoSetting, "", "no setting is stored"},
      {blank, {"check", "1"}, kOk, "absent  0", ""},
      {blank, {"unset", "1"}, kOk, "removed", ""},
      {dword, {"get", "1"}, kUnreadable, "", "Ungültiger Datentyp"},
      {dword, {"check"}, kUnreadable, "error: Ungültiger Datentyp", ""},
      {dword, {"check", "0"}, kOk, "absent  0", ""},
      {dword, {"check", "1", "--json"}, kUnreadable, "\"state\":\"error\"", ""},
      {dword, {"set", "1"}, kOk, "reads back as given", ""},
      {dword, {"unset", "1"}, kOk, "removed", ""},
      {corrupt, {"get", "1"}, kSystemError, "", "registry.reg:1:"},
      {corrupt, {"check", "3"}, kSystemError, "error: ", ""},
      {corrupt, {"set", "1"}, kSystemError, "", "registry.reg:1:"},
      {corrupt, {"unset", "1"}, kSystemError, "", "registry.reg:1:"},
      {plain, {"set", "1"}, kRefused, "", "is empty"},  // input: see below
      {plain, {"export", "1", "--format", "gpp"}, kRefused, "", "cannot carry"},
  };
  for (const auto& c : cases) {
    // The state is built anew for every row, as set and unset change the file and later rows use
    // the same state again.
    MakeStore(c.state.kind, c.state.content);
    const std::string what =
        std::string(c.state.name) + ": " + c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    const bool refusal = c.code == kRefused;
    const pelvanox::testing::HangGuard guard;
    // The input follows from the expected code. A refused set gets an empty line. The refused gpp
    // export gets "Pwd=a b": for product 1 the blank enciphers to a control character that XML
    // cannot hold. All other rows get a text that is acceptable.
    const Result r = Ctl(c.args, refusal && c.args.front() == "set" ? "\n" : refusal ? "Pwd=a b\n" : "Server=db\n");
    EXPECT_EQ(r.code, c.code) << what << "\n" << r.out << r.err;
    if (*c.out == '\0') {
      EXPECT_EQ(r.out, "") << what;
    } else {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << what << ": " << r.out;
    }
    if (*c.err == '\0') {
      EXPECT_EQ(r.err, "") << what;
    } else {
      EXPECT_EQ(Lines(r.err), 1u) << what << ": " << r.err;
      EXPECT_NE(r.err.find(c.err), std::string::npos) << what << ": " << r.err;
    }
    // A row with --reveal may show the password on standard output and nowhere else, so its output
    // is left out of the search while its error text is not.
    const bool revealed = std::find(c.args.begin(), c.args.end(), "--reveal") != c.args.end();
    EXPECT_EQ((r.err + (revealed ? "" : r.out)).find("geheim"), std::string::npos) << what << ": " << r.out << r.err;
  }
  fs::remove_all(store);
}

// Splits the output into lines and parses each by itself. parse throws on a line that is not a
// complete JSON value, so stray words among the objects fail the test that calls this.
std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::istringstream lines(out);
  std::vector<nlohmann::json> objects;
  for (std::string line; std::getline(lines, line);) objects.push_back(nlohmann::json::parse(line));
  return objects;
}

TEST_F(CtlTest, CheckJsonIsOneObjectPerProductWithStableFields) {
  admin::Document doc;
  doc.SetString(SettingKey(0), kValueName, u"Server=plain;Pwd=geheim");
  doc.SetValue(SettingKey(2), kValueName, platform::RegValue{platform::regtype::kDword, std::vector<std::byte>(4)});
  StoreDocument(doc);
  ASSERT_EQ(Ctl({"set", "1"}, "Server=db\n").code, kOk);

  const Result r = Ctl({"check", "--json"});
  EXPECT_EQ(r.code, kUnreadable);
  const std::vector<nlohmann::json> objects = JsonLines(r.out);
  ASSERT_EQ(objects.size(), 1 + kProducts) << r.out;
  // The same description of the store is expected in the store record and in every product's line.
  // A file has no registry view, so that field is null and not left out.
  const nlohmann::json file = {{"kind", "file"}, {"path", store.string()}, {"view", nullptr}};
  EXPECT_EQ(objects[0].at("record"), "store");
  EXPECT_EQ(objects[0].at("store"), file);
  EXPECT_EQ(objects[0].at("state"), "ok");
  struct Expected {
    const char* state;
    nlohmann::json form;
    nlohmann::json length;
  };
  // The first three rows in table order, the rest being absent. "Server=plain;Pwd=geheim" is 12 +
  // 1 + 10 = 23 characters. An unreadable value has no length at all, while an absent one has
  // length 0.
  const Expected stored[] = {{"set", "plain", 23}, {"set", "enciphered", 9}, {"error", nullptr, nullptr}};
  const Expected absent{"absent", nullptr, 0};
  for (std::size_t row = 0; row < kProducts; ++row) {
    const Expected& expected = row < std::size(stored) ? stored[row] : absent;
    const nlohmann::json& o = objects[row + 1];
    // The eleven fields are the ones looked up below: record, product, name, key, store, state,
    // form, length, connect, error and access. The count catches a field that was added, which the
    // single lookups would not notice.
    EXPECT_EQ(o.size(), 11u) << o;
    EXPECT_EQ(o.at("record"), "product");
    EXPECT_EQ(o.at("product"), row);
    EXPECT_EQ(o.at("name"), ProductName(row));
    EXPECT_EQ(o.at("key"), "HKLM\\" + Utf8(SettingKey(row)));
    EXPECT_EQ(o.at("store"), file);
    EXPECT_EQ(o.at("state"), expected.state) << o;
    EXPECT_EQ(o.at("form"), expected.form) << o;
    EXPECT_EQ(o.at("length"), expected.length) << o;
    EXPECT_EQ(o.at("connect"), nullptr);
    EXPECT_EQ(o.at("error").is_null(), row != 2) << o;
    EXPECT_EQ(o.at("access").at("others"), nlohmann::json::array()) << o;
  }
  // The number a host gets as errno, the system's words for it, and the library's own message.
  EXPECT_EQ(objects[3].at("error"), nlohmann::json({{"number", EINVAL},
                                                    {"message", std::strerror(EINVAL)},
                                                    {"library", "Ungültiger Datentyp für 'SQLVerbindung'"}}));
  EXPECT_EQ(r.out.find("geheim"), std::string::npos);
}

// Monitoring reads a store line in every state of the store, then the products' lines.
TEST_F(CtlTest, CheckJsonIsJsonLinesInEveryStateOfTheStore) {
  const std::string header = "Windows Registry Editor Version 5.00\n\n";
  // A missing file gives the store record and no product lines, hence 0 in its row. A store that
  // exists but cannot be used still gives a line for each product, each with the state "error". An
  // empty file counts as a usable store without settings.
  const struct {
    const char* name;
    Kind kind;
    std::string content;
    const char* state;
    nlohmann::json number;  // of the store's error
    int code;
    std::size_t products;
  } cases[] = {
      {"no file", Kind::kNone, "", "missing", ENOENT, kSystemError, 0},
      {"a folder", Kind::kFolder, "", "unusable", EISDIR, kSystemError, kProducts},
      {"a FIFO", Kind::kFifo, "", "unusable", EINVAL, kSystemError, kProducts},
      {"corrupt", Kind::kFile, "not a registry file\n\"Pwd\"=\"geheim\n", "unusable", EBADMSG, kSystemError, kProducts},
      {"empty file", Kind::kFile, "", "ok", nullptr, kOk, kProducts},
      {"header only", Kind::kFile, header, "ok", nullptr, kOk, kProducts},
      {"a value", Kind::kFile,
       header + "[HKEY_LOCAL_MACHINE\\Software\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis]\n"
                "\"SQLVerbindung\"=\"Server=db;Pwd=\\\"geheim\"\n",
       "ok", nullptr, kOk, kProducts},
  };
  for (const auto& c : cases) {
    MakeStore(c.kind, c.content);
    const pelvanox::testing::HangGuard guard;
    const Result r = Ctl({"check", "--json"});
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    std::vector<nlohmann::json> lines;
    // Parsing is wrapped so that output which is not JSON is reported with the name of the state
    // and the text, and does not end the test with a bare exception.
    ASSERT_NO_THROW(lines = JsonLines(r.out)) << c.name << ": " << r.out;
    ASSERT_EQ(lines.size(), 1 + c.products) << c.name << ": " << r.out;
    const nlohmann::json& s = lines[0];
    EXPECT_EQ(s.at("record"), "store") << c.name;
    EXPECT_EQ(s.at("store").at("kind"), "file") << c.name;
    EXPECT_EQ(s.at("store").at("path"), store.string()) << c.name;
    EXPECT_EQ(s.at("state"), c.state) << c.name;
    if (c.number.is_null()) {
      EXPECT_EQ(s.at("error"), nullptr) << c.name;
    } else {
      EXPECT_EQ(s.at("error").at("number"), c.number) << c.name << ": " << s;
      EXPECT_TRUE(s.at("error").at("message").is_string()) << c.name;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].at("record"), "product") << c.name;
      EXPECT_EQ(lines[i].at("product"), i - 1) << c.name;
      EXPECT_EQ(lines[i].at("state"), c.code == kOk ? (i == 2 && c.content.size() > header.size() ? "set" : "absent")
                                                    : "error")
          << c.name << ": " << lines[i];
    }
    EXPECT_EQ(r.out.find("geheim"), std::string::npos) << c.name;
  }
  fs::remove_all(store);
}

// The "#:" form does not protect the string: a store others may read is named, the rest stays.
TEST_F(CtlTest, CheckWarnsWhenOthersMayReadTheStore) {
  ASSERT_EQ(Ctl({"set", "1"}, "Server=db\n").code, kOk);
  // The modes separate the group from everyone else: 0640 lets the group read and gives no
  // warning, 0604 shuts the group out and still gives one, because the read bit for others is what
  // counts.
  for (const mode_t mode : {0600, 0640, 0644, 0604}) {
    ASSERT_EQ(chmod(store.c_str(), mode), 0);
    const bool others = (mode & S_IROTH) != 0;
    const Result text = Ctl({"check", "1"});
    EXPECT_EQ(text.code, kOk) << mode;
    EXPECT_NE(text.out.find("enciphered  9"), std::string::npos);
    if (others) {
      EXPECT_EQ(Lines(text.err), 1u) << text.err;
      EXPECT_NE(text.err.find("pelvanoxctl: warning: the store file " + store.string() + " may be read by every user"),
                std::string::npos)
          << text.err;
      EXPECT_NE(text.err.find("does not protect"), std::string::npos);
    } else {
      EXPECT_EQ(text.err, "") << mode;
    }
    const Result json = Ctl({"check", "--json"});
    EXPECT_EQ(json.code, kOk);
    // The JSON lines carry the warning as a field, in the store's record and in each product's,
    // for programs that do not look at standard error. The list of others is empty when there is
    // nothing to warn about.
    for (const nlohmann::json& line : JsonLines(json.out)) {
      EXPECT_EQ(line.at("access").at("others"), others ? nlohmann::json({"every user"}) : nlohmann::json::array());
      EXPECT_EQ(line.at("access").at("warning").is_string(), others) << line;
    }
    EXPECT_EQ(Lines(json.err), others ? 1u : 0u) << "one warning for the one store";
    EXPECT_EQ(Ctl({"-q", "check"}).err, "") << "-q: not even a warning";
  }
}

TEST_F(CtlTest, StoreOptionWinsOverTheVariableForOneCommand) {
  const fs::path other = dir / "other.reg";
  // The option stands last here and in front of the command further down; both must choose the
  // same file. Meanwhile the store named by the variable is not created.
  ASSERT_EQ(Ctl({"set", "1", "--plain", "--store", other.string()}, "Server=other\n").code, kOk);
  EXPECT_FALSE(fs::exists(store));
  EXPECT_EQ(Ctl({"--store", other.string(), "get", "1"}).out, "Server=other\n");
  EXPECT_EQ(Ctl({"get", "1", "--store", other.string()}).out, "Server=other\n");
  const Result check = Ctl({"check", "1", "--store", other.string()});
  EXPECT_TRUE(check.out.starts_with("store: the store file " + other.string() + "\n")) << check.out;
  // The variable is back as it was: the next command reads the test's own store.
  WriteBytes(store, "Windows Registry Editor Version 5.00\n");
  // A file with nothing but the header gives the answer "no setting". Had the option still been in
  // force, this get would have found the other file's value instead.
  EXPECT_EQ(Ctl({"get", "1"}).code, kNoSetting);
  EXPECT_STREQ(std::getenv(regfile::kStoreEnvironment), store.c_str());
}

TEST_F(CtlTest, ExportRefusesATerminalAndWritesAFileOfItsOwnerAlone) {
  // The terminal is refused before the input is read: a user should not type in a password for a
  // command that cannot deliver its result.
  const Result terminal = Ctl({"export", "2"}, "Server=db\n", true);
  ExpectFailure(terminal, kUsage, "not text for a terminal: give -o FILE", "terminal");
  EXPECT_FALSE(terminal.readInput) << "nothing is asked for first";
  ExpectFailure(Ctl({"export", "2", "--format", "gpp"}, "Server=db\n", true), kUsage, "-o Registry.xml", "gpp");

  const fs::path file = dir / "ordexa.reg";
  // With -o the file goes to disk, so a terminal as standard output is no obstacle and receives a
  // short report instead. The file's bytes must equal what the same export writes to a pipe.
  const Result written = Ctl({"export", "2", "-o", file.string()}, "Server=db\n", true);
  ASSERT_EQ(written.code, kOk) << written.err;
  EXPECT_EQ(written.out, "Ordexa (product 2): wrote " + file.string() + "\n");
  EXPECT_EQ(ReadBytes(file), Ctl({"export", "2"}, "Server=db\n").out);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The file holds a connection string, so it is readable by its owner alone, like a new store.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ExpectFailure(Ctl({"export", "2", "-o", (dir / "none" / "x.reg").string()}, "Server=db\n"), kSystemError,
                "cannot write", "no folder");
}

// A Registry.xml as a real XML parser reads it: each item's attributes, those of its
// Properties and of its one targeting filter.
struct GppItem {
  // Attributes by name, taken from the three levels of an item. The parser below adds the tag's
  // own name to item and filter under "element", so that the kind of element can be checked in the
  // same way as an attribute.
  std::map<std::string, std::string> item, properties, filter;
};

// Returns the items in document order and gives the root's tag and clsid through root. Text that
// is not well-formed XML gives an empty list and leaves root as it was, which the caller notices
// by the number of items.
std::vector<GppItem> ParseGpp(const std::string& xml, std::string& root) {
  using Doc = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;
  // The smart pointer frees the whole tree on every return, so the node pointers used below must
  // not outlive this function. XML_PARSE_NONET keeps the parser from fetching anything over the
  // network.
  const Doc doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "Registry.xml", nullptr, XML_PARSE_NONET),
                &xmlFreeDoc);
  if (!doc) return {};
  const auto attributes = [](xmlNode* node) {
    std::map<std::string, std::string> all;
    for (xmlAttr* a = node->properties; a != nullptr; a = a->next) {
      // libxml2 resolves character references here and hands back an allocated copy, which is
      // freed after it has been copied into the map. An attribute with an empty value can give a
      // null pointer, taken as an empty string.
      xmlChar* v = xmlNodeListGetString(node->doc, a->children, 1);
      all[reinterpret_cast<const char*>(a->name)] = v ? reinterpret_cast<const char*>(v) : "";
      xmlFree(v);
    }
    return all;
  };
  const auto elements = [](xmlNode* parent) {
    std::vector<xmlNode*> out;
    // The children of a node include the white space between the tags as text nodes; only elements
    // are of interest.
    for (xmlNode* n = parent->children; n != nullptr; n = n->next) {
      if (n->type == XML_ELEMENT_NODE) out.push_back(n);
    }
    return out;
  };
  xmlNode* top = xmlDocGetRootElement(doc.get());
  root = reinterpret_cast<const char*>(top->name) + std::string(" ") + attributes(top)["clsid"];
  std::vector<GppItem> items;
  for (xmlNode* registry : elements(top)) {
    GppItem item{attributes(registry), {}, {}};
    item.item["element"] = reinterpret_cast<const char*>(registry->name);
    for (xmlNode* child : elements(registry)) {
      const std::string name = reinterpret_cast<const char*>(child->name);
      if (name == "Properties") item.properties = attributes(child);
      if (name == "Filters") {
        for (xmlNode* f : elements(child)) {
          item.filter = attributes(f);
          item.filter["element"] = reinterpret_cast<const char*>(f->name);
        }
      }
    }
    items.push_back(item);
  }
  return items;
}

TEST_F(CtlTest, GppFileHasAnItemForEachBitnessThatCarriesTheValueExactly) {
  // For Vantora, '#', '$' and '\'' encipher to tab, LF and CR: references must keep them.
  const struct {
    std::size_t row;
    std::string text;
    bool plain;
  } cases[] = {{0, "Server=db;Pwd=a#b$c'd", false}, {1, "Server=db", false}, {3, "Server=db;Pwd=a b 1.5", true}};
  for (const auto& c : cases) {
    std::vector<std::string> args{"export", std::to_string(c.row), "--format", "gpp"};
    if (c.plain) args.push_back("--plain");
    const Result r = Ctl(args, c.text + "\n");
    ASSERT_EQ(r.code, kOk) << r.err;
    std::string root;
    const std::vector<GppItem> items = ParseGpp(r.out, root);
    ASSERT_EQ(items.size(), 2u) << r.out;
    EXPECT_EQ(root, "RegistrySettings {A3CCFC41-DFDB-43a5-8D26-0FE8B954DA51}");
    // The expected value is computed from the cipher and compared with what a real parser returns,
    // not with the file's text, so any correct way of writing the references passes.
    const Text stored = c.plain ? FromUtf8(c.text)
                                : admin::EncipheredForm(FromUtf8(c.text), umain::ProgrammTabelle[c.row].kodSchluessel).value;
    if (c.row == 0) {
      // Guards the case itself. An XML parser turns a literal tab, LF or CR in an attribute into a
      // blank, and if the form held none of them the comparison below could not show that this was
      // avoided.
      ASSERT_NE(stored.find_first_of(u"\t\n\r"), Text::npos) << "the case must hold them";
    }
    for (std::size_t i = 0; i < 2; ++i) {
      const GppItem& item = items[i];
      // The first item is meant for machines that have the WOW6432Node key and writes below it;
      // the second is for those that do not. The filters test the same key with opposite "not"
      // values, so exactly one of the two applies on a given machine.
      const bool wow64 = i == 0;
      EXPECT_EQ(item.item.at("element"), "Registry");
      EXPECT_EQ(item.item.at("clsid"), "{9CD4B2F4-923D-47f5-A062-E897DD1DAD50}");
      EXPECT_EQ(item.item.at("name"), "SQLVerbindung");
      EXPECT_TRUE(std::regex_match(item.item.at("uid"), std::regex("\\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\}")));
      EXPECT_TRUE(std::regex_match(item.item.at("changed"), std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));
      EXPECT_NE(item.item.at("desc").find(c.plain ? "plain text" : "obfuscation, not encryption"), std::string::npos);
      EXPECT_EQ(item.properties.at("action"), "U");
      EXPECT_EQ(item.properties.at("hive"), "HKEY_LOCAL_MACHINE");
      EXPECT_EQ(item.properties.at("key"), Utf8(ViewKeyPath(c.row, wow64 ? View::k64 : View::k32)));
      EXPECT_EQ(item.properties.at("name"), "SQLVerbindung");
      EXPECT_EQ(item.properties.at("type"), "REG_SZ");
      EXPECT_EQ(FromUtf8(item.properties.at("value")), stored) << c.text;
      EXPECT_EQ(item.filter.at("element"), "FilterRegistry");
      EXPECT_EQ(item.filter.at("type"), "KEYEXISTS");
      EXPECT_EQ(item.filter.at("hive"), "HKEY_LOCAL_MACHINE");
      EXPECT_EQ(item.filter.at("key"), "SOFTWARE\\WOW6432Node");
      EXPECT_EQ(item.filter.at("not"), wow64 ? "0" : "1");
    }
    // The two items need different identifiers. Their format is checked above but not their value,
    // so nothing here depends on how they are made.
    EXPECT_NE(items[0].item.at("uid"), items[1].item.at("uid"));
  }
  // A control character XML cannot carry is refused, naming what does carry it.
  // A blank enciphers to a control character: every "Driver=PostgreSQL Unicode;..." is refused.
  const std::string deploy = "deploy it with the .reg file instead (pelvanoxctl export PRODUCT -o setting.reg; it "
                             "carries the value as hex(1)), imported on each machine by a computer start-up script";
  // The first input fails because its blank enciphers to a control character. The second is stored
  // plain and brings a control character of its own, which shows that the refusal is about the
  // stored text and not about the shift.
  for (const auto& [args, input] :
       {std::pair{std::vector<std::string>{"export", "1", "--format", "gpp"}, "Driver=PostgreSQL Unicode;Pwd=a\n"},
        std::pair{std::vector<std::string>{"export", "1", "--format", "gpp", "--plain"}, "Server=db;\x01x\n"}}) {
    const Result r = Ctl(args, input);
    ExpectFailure(r, kRefused, "XML file cannot carry", input);
    EXPECT_NE(r.err.find(deploy), std::string::npos) << r.err;
  }
}


// What set, unset and export -o write, and only that: their own files, in folders that exist,
// never another user's, never waiting for ever.

// Temporary files of a run killed mid-write may hold the new password: the next run removes
// them, and nothing else beside the store, not even names that look like them.
TEST_F(CtlTest, SetRemovesItsOwnTemporaryFilesOfRunsThatDiedAndNothingElse) {
  // The two leftovers have the pattern to be removed: the store's name, "pelvanox-", six letters
  // or digits, and ".tmp".
  WriteBytes(dir / ".registry.reg.pelvanox-a1B2c3.tmp", "Pwd=geheim");
  WriteBytes(dir / ".registry.reg.pelvanox-zzzzzz.tmp", "Pwd=geheim");
  // Each name misses the pattern in one respect: another ending, another store's name, something
  // after ".tmp", or a "-" among the six characters.
  std::vector<std::string> kept = {
      ".registry.reg.backup",  ".registry.reg.201912", ".registry.reg.a.lock",  // a user's, another store's lock
      ".registry.reg.a.pelvanox-a1B2c3.tmp",                                     // another store's
      ".registry.reg.pelvanox-a1B2c3.tmp.old", ".registry.reg.pelvanox-a1-2c3.tmp", ".other.reg.pelvanox-a1B2c3.tmp",
  };
  for (const std::string& name : kept) WriteBytes(dir / name, "a user's");
  // This name does fit the pattern, but it is a folder and must stay: the tool's own leftovers are
  // files.
  fs::create_directory(dir / ".registry.reg.pelvanox-folder.tmp");
  ASSERT_EQ(Ctl({"set", "1"}, "Server=db\n").code, kOk);
  kept.insert(kept.end(), {".registry.reg.lock", "registry.reg", ".registry.reg.pelvanox-folder.tmp"});
  // StoreFolder returns its names sorted, so the expected list is sorted in the same way before
  // the comparison.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(StoreFolder(), kept);
}

// Runs at once, each in a process of its own, on two stores whose names share a prefix: neither
// touches the other's lock or files, and no change is lost, whichever order the locks give.
TEST_F(CtlTest, SetsAtOnceOnStoresWhoseNamesSharePrefixLoseNoUpdate) {
  // One file name is the start of the other, so a search for leftovers or a lock by prefix alone
  // would reach into the neighbour's files.
  const fs::path stores[] = {store, dir / "registry.reg.a"};
  for (int round = 0; round < 40; ++round) {
    const std::string value = "Server=r" + std::to_string(round);
    std::vector<pid_t> children;
    for (const fs::path& file : stores) {
      // Four children run in each round, two for each store. The pairs on one store must wait for
      // each other, while those on different stores have separate locks.
      for (const char* product : {"0", "2"}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(Ctl({"--store", file.string(), "set", product, "--plain"}, value + "\n").code);
        children.push_back(child);
      }
    }
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kOk) << "round " << round;
    }
    for (const fs::path& file : stores) {
      for (const char* product : {"0", "2"}) {
        ASSERT_EQ(Ctl({"--store", file.string(), "get", product}).out, value + "\n") << file << " round " << round;
      }
    }
  }
}

// Another process holds the store's lock and does not let go: set and unset give up after
// --timeout, naming the lock and the holder, and leave the store as it was.
TEST_F(CtlTest, SetAndUnsetGiveUpOnALockHeldElsewhere) {
  // This first set also creates the lock file, which the child process below opens without
  // O_CREAT.
  ASSERT_EQ(Ctl({"set", "1", "--plain"}, "Server=db\n").code, kOk);
  const std::string before = ReadBytes(store);
  // Two pipes keep the processes in step without sleeping: through ready the child says that it
  // holds the lock, and on release it waits until the parent closes its end.
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    // The child must drop its own copy of the write end. Otherwise its read on release would not
    // see the end of the pipe when the parent closes, and it would hold the lock for ever.
    close(release[1]);
    const admin::UniqueFd lock(open((dir / ".registry.reg.lock").c_str(), O_RDWR | O_CLOEXEC));
    const bool locked = flock(lock.get(), LOCK_EX) == 0;
    char c = locked ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  // With the parent's copy of this end closed, the read below returns 0 if the child dies before
  // it has written, and the test fails where it would otherwise hang.
  close(ready[1]);
  close(release[0]);
  char locked = 0;
  ASSERT_EQ(read(ready[0], &locked, 1), 1);
  ASSERT_EQ(locked, 'y');
  const std::string lock = "the store's lock " + (dir / ".registry.reg.lock").string() + " is held by process " +
                           std::to_string(holder);
  // The wait is tried with one second and with none. Both must end in an error, and the message
  // names the process by number so that an administrator can look it up.
  ExpectFailure(Ctl({"set", "1", "--timeout", "1"}, "Server=other\n"), kSystemError, lock, "set");
  ExpectFailure(Ctl({"unset", "1", "--timeout", "0"}), kSystemError, "; gave up after 0 s", "unset");
  // Closing the last write end wakes the child, which then exits, and its lock goes with it. It is
  // waited for first, so the final unset cannot meet a lock that is still held.
  close(release[1]);
  close(ready[0]);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_EQ(ReadBytes(store), before);
  EXPECT_EQ(Ctl({"unset", "1"}).code, kOk) << "free again";
}

// A mistyped --store makes no store that no host reads; an empty file (touch) is a store.
TEST_F(CtlTest, SetNeedsTheFolderAndTakesAnEmptyFileAsAStore) {
  // Two levels are missing, and the message names the folder that should hold the file. Creating
  // folders on the way would hide a mistyped path.
  const fs::path missing = dir / "no" / "etc";
  ExpectFailure(Ctl({"--store", (missing / "registry.reg").string(), "set", "1"}, "Server=db\n"), kSystemError,
                "the folder " + missing.string() + " does not exist", "missing folder");
  EXPECT_EQ(StoreFolder(), std::vector<std::string>{});

  WriteBytes(store, "");
  // An empty file is a usable store with nothing in it, so unset gives the answer "no setting" and
  // not the error for a corrupt or missing file.
  ExpectFailure(Ctl({"unset", "1"}), kNoSetting, "no setting is stored", "unset on an empty file");
  const Result set = Ctl({"set", "1"}, "Server=db\n");
  EXPECT_EQ(set.code, kOk) << set.err;
  EXPECT_EQ(Ctl({"get", "1"}).out, "Server=db\n");
}

// The previous export survives a failed one (a full disk, here a file size limit), the message
// says why, and nothing half-written is left.
TEST_F(CtlTest, ExportThatCannotWriteKeepsThePreviousFileAndNamesTheReason) {
  const fs::path file = dir / "ordexa.reg";
  ASSERT_EQ(Ctl({"export", "2", "-o", file.string()}, "Server=db\n").code, kOk);
  // A mode other than the 0600 of a new export, to show later that the old file is still the same
  // and was not replaced by a new one.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  const std::string before = ReadBytes(file);

  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the write fail with the error "File too large", which the tool can report.
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = was;
  // Sixteen bytes are far below the smallest export: its header line alone has 36 characters, 72
  // bytes in UTF-16. Only the soft limit is lowered, so it can be raised again without special
  // rights.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const Result full = Ctl({"export", "2", "-o", file.string()}, "Server=other\n");
  const Result fresh = Ctl({"export", "2", "-o", (dir / "new.reg").string()}, "Server=other\n");
  // Limit and handler are restored before the first check, because the limit holds for the whole
  // process and would also hit a report that the test framework writes to a file.
  setrlimit(RLIMIT_FSIZE, &was);
  signal(SIGXFSZ, oldHandler);

  ExpectFailure(full, kSystemError, "cannot write the new " + file.string() + ": File too large", "existing");
  ExpectFailure(fresh, kSystemError, "File too large", "new");
  EXPECT_EQ(ReadBytes(file), before);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "its mode kept";
  // Neither the temporary file of the failed replacement nor a piece of new.reg is left, only the
  // export from before.
  EXPECT_EQ(StoreFolder(), std::vector<std::string>{"ordexa.reg"});
}

// In a shared folder another user may plant the target as a link or pre-create it readable:
// root's set and export write nothing there and name the owner.
TEST_F(CtlTest, SetAndExportRefuseAnotherUsersLinkOrFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  // Open to everyone with the sticky bit, like /tmp: any user can create names in it, but cannot
  // remove those of others.
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  fs::create_directory(dir / "root");
  fs::create_symlink(dir / "root" / "registry.reg", store);
  // lchown changes the owner of the link itself. chown would follow it, and here there is nothing
  // at its end yet.
  ASSERT_EQ(lchown(store.c_str(), 4242, 4242), 0);
  ExpectFailure(Ctl({"set", "1"}, "Server=db;Pwd=geheim\n"), kSystemError,
                "refused to write " + store.string() + ": the link " + store.string() + " is owned by uid 4242, not by you or root",
                "link");
  // The place the link leads to must stay empty: following the link would have let its owner
  // decide where root writes a password.
  EXPECT_FALSE(fs::exists(dir / "root" / "registry.reg"));

  const fs::path planted = dir / "out.reg";
  // An empty file that another user owns and everyone can read. Writing into it would keep that
  // owner and mode, so the password would be open to them.
  WriteBytes(planted, "");
  ASSERT_EQ(chown(planted.c_str(), 4242, 4242), 0);
  ASSERT_EQ(chmod(planted.c_str(), 0644), 0);
  ExpectFailure(Ctl({"export", "1", "-o", planted.string()}, "Server=db;Pwd=geheim\n"), kSystemError,
                "the file is owned by uid 4242", "export");
  EXPECT_EQ(ReadBytes(planted), "");
  EXPECT_EQ(StoreFolder(), std::vector<std::string>({"out.reg", "registry.reg", "root"}));
}

// An unset variable in a script gives --store "": refused, not taken as the variable's store or
// the default one.
TEST_F(CtlTest, AnEmptyStorePathIsRefused) {
  ASSERT_EQ(Ctl({"set", "1", "--plain"}, "Server=db\n").code, kOk);
  const std::string before = ReadBytes(store);
  // The option is tried before and after the command and with each command that accepts a store,
  // the export included, which reads none. A valid store is in place, so a fall-back to the
  // variable would succeed and be noticed.
  const std::vector<std::string> commands[] = {
      {"--store", "", "get", "1"}, {"get", "1", "--store", ""},   {"set", "1", "--store", ""},
      {"unset", "1", "--store", ""}, {"check", "--store", ""},    {"export", "1", "--store", "", "-o", "x.reg"},
  };
  for (const auto& args : commands) {
    ExpectFailure(Ctl(args, "Server=other\n"), kUsage, "--store: an empty path names no store file", args[0]);
  }
  EXPECT_EQ(ReadBytes(store), before);
  EXPECT_EQ(StoreFolder(), std::vector<std::string>({".registry.reg.lock", "registry.reg"}));
}

// An export holds one product: written over the store in use, by any name, it would drop the
// other products, unlocked. Refused, naming set; the store stays as it was.
TEST_F(CtlTest, ExportOntoTheStoreInUseIsRefusedNamingSet) {
  ASSERT_EQ(Ctl({"set", "0", "--plain"}, "Server=vantora\n").code, kOk);
  ASSERT_EQ(Ctl({"set", "2"}, "Server=ordexa\n").code, kOk);
  const std::string before = ReadBytes(store);
  // Four ways to the same file: its own path, a symbolic link, a hard link and a path with "..".
  // Comparing the names as text would catch the first alone.
  fs::create_symlink(store, dir / "link.reg");
  fs::create_hard_link(store, dir / "hard.reg");
  fs::create_directory(dir / "sub");
  const std::string names[] = {store.string(), (dir / "link.reg").string(), (dir / "hard.reg").string(),
                               (dir / "sub" / ".." / "registry.reg").string()};
  for (const std::string& name : names) {
    ExpectFailure(Ctl({"export", "1", "-o", name}, "Server=pellino\n"), kUsage,
                  "refused to write " + name + ": it is the store in use", name);
    EXPECT_NE(Ctl({"export", "1", "-o", name}, "Server=pellino\n").err.find("use pelvanoxctl set PRODUCT"),
              std::string::npos);
  }
  EXPECT_EQ(ReadBytes(store), before);
  // Not there yet, it would become a store of one product all the same, through a link too.
  const fs::path fresh = dir / "fresh.reg";
  // These names lead to a store that does not exist yet, so there is no file whose identity could
  // be compared. The link is relative to its own folder, and the store is named by --store as
  // sub/fresh.reg.
  fs::create_symlink("sub/fresh.reg", dir / "to-fresh.reg");
  for (const fs::path& name : {dir / "sub" / "fresh.reg", dir / "to-fresh.reg"}) {
    ExpectFailure(Ctl({"--store", (dir / "sub" / "fresh.reg").string(), "export", "1", "-o", name.string()},
                      "Server=pellino\n"),
                  kUsage, "it is the store in use", name.string());
  }
  ExpectFailure(Ctl({"--store", fresh.string(), "export", "1", "-o", fresh.string()}, "Server=pellino\n"), kUsage,
                "it is the store in use", "new");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(dir / "sub" / "fresh.reg"));
  // The counter-check: a file beside the store that is not in use as one can be written as usual.
  ASSERT_EQ(Ctl({"export", "1", "-o", (dir / "other.reg").string()}, "Server=pellino\n").code, kOk);
}

// Where the new content is named: the first time another product's line is changed in it, so
// that the edit's check fails; the second time, the undo's, its name is taken away, so that the
// undo fails too.
fs::path gNamedIn;
// Counts the calls for the step "named". The hook is a plain function that receives the step's
// name and nothing else, so the folder and this counter have to be globals, and the test sets both
// before it installs the hook.
int gNamedSteps = 0;
void CheckThenUndoFail(std::string_view step) {
  if (step != "named") return;
  for (const auto& entry : fs::directory_iterator(gNamedIn)) {
    // The new content is still under its temporary name at this step, so it is found by the prefix
    // that the tool gives such files. Everything else in the folder is left alone.
    if (!entry.path().filename().string().starts_with(".registry.reg.pelvanox-")) continue;
    if (gNamedSteps == 0) {
      // Appended as another key section, so the file still parses. It now holds a value for
      // product 2 that the edit did not ask for, and that is what the check of the result trips
      // over.
      std::ofstream(entry.path(), std::ios::binary | std::ios::app)
          << "\r\n[HKEY_LOCAL_MACHINE\\" << ToUtf8(SettingKey(2)) << "]\r\n\"SQLVerbindung\"=\"Server=elsewhere\"\r\n";
    } else {
      // Without its temporary name the content of the undo cannot be moved into place, so the
      // former value does not come back.
      fs::remove(entry.path());
    }
  }
  ++gNamedSteps;
}

// A change whose check failed and whose undo failed too is in the store: the error says so,
// never that the store is unchanged.
TEST_F(CtlTest, AChangeThatCouldNotBeUndoneIsNeverReportedAsNotMade) {
  ASSERT_EQ(Ctl({"set", "1"}, "Server=old\n").code, kOk);
  gNamedIn = dir;
  gNamedSteps = 0;
  admin::SetStepHookForTests(CheckThenUndoFail);
  const Result r = Ctl({"set", "1"}, "Server=new\n");
  // Taken out before any assertion, so that no later command in this process runs with the hook
  // installed.
  admin::SetStepHookForTests(nullptr);
  // Two steps, one for the change and one for the undo. Any other number would mean that the
  // failure came about in some other way than the one this test is about.
  EXPECT_EQ(gNamedSteps, 2);
  EXPECT_EQ(r.code, kSystemError) << r.err;
  EXPECT_NE(r.err.find("; the change is in the store, and the value before could not be put back"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("unchanged"), std::string::npos) << r.err;
  // As the error says: the change, fault included, is what the store holds.
  EXPECT_NE(ReadBytes(store).find("Server=elsewhere"), std::string::npos);
}

// A set that runs out of memory says so, and that the store is as it was.
TEST_F(CtlTest, SetOutOfMemorySaysWhatRanOutAndLeavesTheStore) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
#else
  // The file is filled to at least 40 MiB with comment lines of 1004 bytes each, so that reading
  // it takes a lot of memory while it stays a valid store without settings.
  std::string bytes = "Windows Registry Editor Version 5.00\r\n\r\n";
  const std::string line = "; " + std::string(1000, 'x') + "\r\n";
  while (bytes.size() < (40u << 20)) bytes += line;
  WriteBytes(store, bytes);
  const std::string outcome = testing::RunAs(0, 0, [&] {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    // The first field of statm is the size of the process's address space in pages. The limit is
    // set from it because a fixed number would depend on how much the test program has already
    // mapped.
    statm >> pages;
    // Leaves 48 MiB on top of what is in use: enough for the tool to start and report, but too
    // little to hold the 40 MiB file together with what is made from it.
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (48u << 20);
    const rlimit space{limit, limit};
    if (setrlimit(RLIMIT_AS, &space) != 0) return std::string("no limit");
    const Result r = Ctl({"set", "1"}, "Server=db\n");
    return std::to_string(r.code) + " " + r.err;
  });
  // The 3 in front is the exit code that the callback put before the error text, so one string
  // carries both.
  EXPECT_TRUE(outcome.starts_with("3 pelvanoxctl: out of memory: ")) << outcome;
  EXPECT_NE(outcome.find("the store file"), std::string::npos) << outcome;
  EXPECT_NE(outcome.find("it is unchanged\n"), std::string::npos) << outcome;
  // Compared inside EXPECT_TRUE so that a difference does not print two files of 40 MiB.
  EXPECT_TRUE(ReadBytes(store) == bytes);
#endif
}

// What a case's masked form hid: the pieces of its input where the masked one shows "****".
std::vector<std::string> HiddenPieces(const std::string& in, const std::string& out) {
  // The stretches of the masked text between the masks, so there is one more of them than there
  // are masks. Example: "Uid=u;Pwd=****;A=b" gives "Uid=u;Pwd=" and ";A=b".
  std::vector<std::string> literals;
  for (std::size_t at = 0;;) {
    const std::size_t mask = out.find(admin::kMasked, at);
    literals.push_back(out.substr(at, mask == std::string::npos ? std::string::npos : mask - at));
    if (mask == std::string::npos) break;
    at = mask + admin::kMasked.size();
  }
  std::vector<std::string> pieces;
  std::size_t at = literals.front().size();
  for (std::size_t k = 1; k < literals.size(); ++k) {
    // Each hidden piece ends where the next literal begins; the last literal is measured from the
    // end, because its text might also occur inside a secret. For "Uid=u;Pwd=x;A=b" the first
    // literal ends at 10, the last starts at 15 - 4 = 11, and the piece is "x".
    const std::size_t next = k + 1 == literals.size() ? in.size() - literals[k].size() : in.find(literals[k], at);
    pieces.push_back(in.substr(at, next - at));
    at = next + literals[k].size();
  }
  return pieces;
}

// The masker's whole table through every output that shows a value: get, set --stored's
// sentence, --json --diff before and after, and a driver's message that quotes the string.
TEST_F(CtlTest, EveryOutputThatShowsAValueMasksItsCredentials) {
  for (const testing::MaskCase& c : testing::kMaskCases) {
    const std::string in = Utf8(c.in);
    const std::string masked = Utf8(c.out);
    // Every case starts without a store, so a value left from the case before cannot answer for
    // one that was refused.
    MakeStore(Kind::kNone);
    const Result set = Ctl({"set", "1", "--plain"}, in + "\n");
    // Only an empty string, or one with a blank at an edge, is not stored as it is.
    const bool edges = in.empty() || in.front() == ' ' || in.back() == ' ';
    ASSERT_TRUE(set.code == kOk || edges) << c.what << ": " << set.err;
    // A refused text is in no store, so there is nothing to show. The assertion above makes sure
    // that this shortcut is taken for the known reasons only.
    if (set.code != kOk) continue;

    EXPECT_EQ(Ctl({"get", "1"}).out, masked + "\n") << c.what;
    // Runs a command with --json --diff and returns the text of one side. A side that is null has
    // no text to fetch and makes the call throw, so a missing side cannot pass for an empty one.
    const auto diff = [&](const std::vector<std::string>& args, const char* side) {
      const Result r = Ctl(args, in + "\n");
      EXPECT_EQ(r.code, kOk) << c.what << ": " << r.err;
      return nlohmann::json::parse(r.out)["diff"][side]["text"].get<std::string>();
    };
    EXPECT_EQ(diff({"set", "2", "--plain", "--json", "--diff"}, "after"), masked) << c.what;
    // This removes product 1's value, which the get above still needed. The before side is read
    // from the store, while the after side of the set on product 2 comes from the input.
    EXPECT_EQ(diff({"unset", "1", "--json", "--diff"}, "before"), masked) << c.what;

    const Result form = Ctl({"encipher", "1"}, in + "\n");
    // Some cases cannot be enciphered for product 1, for instance when a character shifts to byte
    // 0 or the text is too long; those are left out of this one output.
    if (form.code == kOk) {
      const Result stored = Ctl({"set", "1", "--stored"}, form.out);
      EXPECT_NE(stored.out.find("it deciphers to " + masked + " ("), std::string::npos) << c.what << ": " << stored.out << stored.err;
    }

    const std::string said = odbc::WithoutSecrets("[driver] cannot use " + in + " now", c.in);
    // The driver's sentence is checked piece by piece and not against a fixed text, since the
    // replacement may cover more than the secret. Empty pieces are skipped because an empty string
    // is found in any text.
    for (const std::string& piece : HiddenPieces(in, masked)) {
      EXPECT_TRUE(piece.empty() || said.find(piece) == std::string::npos) << c.what << ": " << said;
    }
  }
}

// A user who may not change the store is told which store, and who may.
TEST_F(CtlTest, SetWithoutTheRightToLockNamesTheStoreAndWhoMayChangeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // mkdtemp makes the folder with mode 0700. Without this the other user could not even reach the
  // store, and the error would be about the folder and not about the right to change the file.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  WriteBytes(store, "Windows Registry Editor Version 5.00\r\n");
  ASSERT_EQ(chmod(store.c_str(), 0644), 0);
  // Runs the command as a user that is neither the owner nor in the group. The callback returns
  // the exit code and the error text as one string.
  const std::string outcome = testing::RunAs(4242, 4242, [&] {
    const Result r = Ctl({"set", "1"}, "Server=db\n");
    return std::to_string(r.code) + " " + r.err;
  });
  EXPECT_TRUE(outcome.starts_with("3 pelvanoxctl: cannot change the store " + store.string() +
                                  ": changing it needs root, or the store's owner or group (user root (uid 0), "
                                  "group root (gid 0), mode 0644)"))
      << outcome;
  EXPECT_NE(outcome.find("Permission denied"), std::string::npos) << outcome;

  // With a lock that anyone may open, the folder is what it lacks.
  ASSERT_EQ(chmod(store.c_str(), 0666), 0);
  // Now the store and its lock are writable by everyone and the folder is not. New content is
  // first written to a file beside the store, so the right to write the store alone is not enough,
  // and the message has to name the folder.
  WriteBytes(dir / ".registry.reg.lock", "");
  ASSERT_EQ(chmod((dir / ".registry.reg.lock").c_str(), 0666), 0);
  const std::string folder = testing::RunAs(4242, 4242, [&] {
    const Result r = Ctl({"set", "1"}, "Server=db\n");
    return std::to_string(r.code) + " " + r.err;
  });
  EXPECT_TRUE(folder.starts_with("3 pelvanoxctl: cannot change " + store.string() + ": you may not write its folder " +
                                 dir.string() + ", where the new content is made"))
      << folder;
  // Neither attempt changed a byte, although in the second one the file itself was open for
  // writing.
  EXPECT_EQ(ReadBytes(store), "Windows Registry Editor Version 5.00\r\n");
}

}  // namespace
}  // namespace pelvanox::ctl
