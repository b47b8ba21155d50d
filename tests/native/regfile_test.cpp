// Registry files: what the parser makes of each construct, which lines it refuses, and that
// editing and formatting give files that read back as intended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "fake_registry.hpp"
#include "memory_file.hpp"
#include "store_tree.hpp"
#include "temp_dir.hpp"
#include "platform/codepage.hpp"
#include "admin/regfile_edit.hpp"

namespace pelvanox::testing {
namespace {

namespace regfile = platform::regfile;
namespace regtype = platform::regtype;
using platform::RegStore;
using platform::RegValue;
using regfile::Encoding;

// The one-pass reader's value as stored, from a file of these bytes; its fault thrown as the
// editor throws one, so that both compare alike.
std::optional<RegValue> StoredValue(std::string_view file, const std::string& fileName, TextView path, TextView name) {
  const MemoryFile memory(file);
  return admin::ValueOrThrow(regfile::ReadStoreValue(memory.get(), fileName, path, name));
}

constexpr const char* kV5 = "Windows Registry Editor Version 5.00";

std::string Utf16File(std::string_view utf8) { return "\xFF\xFE" + Utf16LeBytes(FromUtf8(utf8)); }

// Replaces the file's bytes, cut to their size after the write rather than to 0 before it: ext4
// flushes a file truncated to 0 and written again when it is closed, and a test that rewrites its
// file thousands of times would wait on the disk.
void Rewrite(const std::string& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
  ASSERT_EQ(::close(fd), 0);
}

// The file text with CR LF between lines, as reg export writes it.
std::string CrLf(std::string_view lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string Bytes(const RegValue& v) { return std::string(reinterpret_cast<const char*>(v.data.data()), v.data.size()); }

struct ParseCase {
  const char* what;
  std::string body;  // after the header line, "\n" between lines
  Text path;
  Text name;
  std::uint32_t type;
  std::string bytes;  // expected data; the value must be missing when type is ~0
  bool utf16Data = false;  // hex(1), hex(2), hex(7) bytes as a UTF-16 file reads them
};
constexpr std::uint32_t kMissing = ~0u;
const std::string kAbNul("a\0b\0\0\0", 6);

const ParseCase kParseCases[] = {
    {"string", "[HKEY_LOCAL_MACHINE\\S\\K]\n\"N\"=\"ab\"", u"S\\K", u"N", regtype::kSz, kAbNul},
    {"HKLM alias", "[HKLM\\S\\K]\n\"N\"=\"ab\"", u"S\\K", u"N", regtype::kSz, kAbNul},
    {"root in any case", "[hkey_local_machine\\S\\K]\n\"N\"=\"ab\"", u"S\\K", u"N", regtype::kSz, kAbNul},
    {"key and value names in any case", "[HKLM\\s\\k]\n\"n\"=\"ab\"", u"S\\K", u"N", regtype::kSz, kAbNul},
    {"default value", "[HKLM\\S\\K]\n@=\"ab\"", u"S\\K", u"", regtype::kSz, kAbNul},
    {"escapes", "[HKLM\\S]\n\"N\"=\"\\\\\\\"\"", u"S", u"N", regtype::kSz, std::string("\\\0\"\0\0\0", 6)},
    {"Wine's escapes", "[HKLM\\S]\n\"N\"=\"\\r\\n\"", u"S", u"N", regtype::kSz, std::string("\r\0\n\0\0\0", 6)},
    {"any other escaped unit stands for itself", "[HKLM\\S]\n\"N\"=\"\\t\\q\"", u"S", u"N", regtype::kSz, std::string("t\0q\0\0\0", 6)},
    {"comments after values", "[HKLM\\S]\n\"N\"=\"ab\";c\n\"D\"=dword:1234;5678\n\"H\"=hex:01,02 ;c\n\"N\"=- ;c\n\"N\"=\"ab\" ; c \"x\"", u"S", u"N", regtype::kSz, kAbNul},
    {"# comment lines", "[HKLM\\S]\n# c\n  #\"N\"=\"x\"\n\"N\"=\"ab\"", u"S", u"N", regtype::kSz, kAbNul},
    {"dword after comment", "[HKLM\\S]\n\"N\"=dword:\t1234 ;5678", u"S", u"N", regtype::kDword, std::string("\x34\x12\0\0", 4)},
    {"hex blanks after commas", "[HKLM\\S]\n\"N\"=hex: 1, 2,", u"S", u"N", regtype::kBinary, "\x01\x02"},
    {"comment and blank lines between continued lines", "[HKLM\\S]\n\"N\"=hex:01,\\\n; c\n\n  \n  ;c,\\\n  02,\\ ;c\n03", u"S", u"N", regtype::kBinary, "\x01\x02\x03"},
    {"continued value at the end of the file", "[HKLM\\S]\n\"N\"=hex:01,02,\\", u"S", u"N", regtype::kBinary, "\x01\x02"},
    {"continued value before blank lines at the end", "[HKLM\\S]\n\"N\"=hex:01,\\\n\n\n", u"S", u"N", regtype::kBinary, "\x01"},
    {"escaped name", "[HKLM\\S]\n\"a\\\"b\"=\"ab\"", u"S", u"a\"b", regtype::kSz, kAbNul},
    {"blanks around =", "[HKLM\\S]\n  \"N\" =\t\"ab\"  ", u"S", u"N", regtype::kSz, kAbNul},
    {"empty string", "[HKLM\\S]\n\"N\"=\"\"", u"S", u"N", regtype::kSz, std::string(2, '\0')},
    {"non-ASCII string", "[HKLM\\S]\n\"N\"=\"ä€\"", u"S", u"N", regtype::kSz, std::string("\xE4\0\xAC\x20\0\0", 6)},
    {"dword", "[HKLM\\S]\n\"N\"=dword:0001e240", u"S", u"N", regtype::kDword, std::string("\x40\xE2\x01\0", 4)},
    {"short dword", "[HKLM\\S]\n\"N\"=dword:Ff", u"S", u"N", regtype::kDword, std::string("\xFF\0\0\0", 4)},
    {"binary", "[HKLM\\S]\n\"N\"=hex:01,ff,7A", u"S", u"N", regtype::kBinary, "\x01\xFF\x7A"},
    {"binary of size 0", "[HKLM\\S]\n\"N\"=hex:", u"S", u"N", regtype::kBinary, ""},
    {"expand string keeps its bytes", "[HKLM\\S]\n\"N\"=hex(2):25,00,50,00,25,00,00,00", u"S", u"N", regtype::kExpandSz,
     std::string("%\0P\0%\0\0\0", 8), true},
    {"multi string", "[HKLM\\S]\n\"N\"=hex(7):61,00,00,00,62,00,00,00,00,00", u"S", u"N", regtype::kMultiSz,
     std::string("a\0\0\0b\0\0\0\0\0", 10), true},
    {"any other type", "[HKLM\\S]\n\"N\"=hex(12345):61", u"S", u"N", 0x12345, "a"},
    {"type none", "[HKLM\\S]\n\"N\"=hex(0):", u"S", u"N", regtype::kNone, ""},
    {"string as raw bytes, odd size", "[HKLM\\S]\n\"N\"=hex(1):61,00,62", u"S", u"N", regtype::kSz, std::string("a\0b", 3), true},
    {"continuation lines", "[HKLM\\S]\n\"N\"=hex:01,02,\\\n  03,\\\n\t04", u"S", u"N", regtype::kBinary, "\x01\x02\x03\x04"},
    {"comments and blank lines", "; top\n\n[HKLM\\S]\n  ; inside\n\"N\"=\"ab\"\n\n", u"S", u"N", regtype::kSz, kAbNul},
    {"later line wins", "[HKLM\\S]\n\"N\"=\"x\"\n[HKLM\\s]\n\"n\"=\"ab\"", u"S", u"N", regtype::kSz, kAbNul},
    {"value deletion", "[HKLM\\S]\n\"N\"=\"x\"\n\"N\"=-", u"S", u"N", kMissing, ""},
    {"key deletion takes subkeys", "[HKLM\\S\\K]\n\"N\"=\"x\"\n[-HKLM\\S]", u"S\\K", u"N", kMissing, ""},
    {"values of a deleted key go nowhere", "[-HKLM\\S]\n\"N\"=\"x\"", u"S", u"N", kMissing, ""},
    {"other roots are left out", "[HKEY_CURRENT_USER\\S]\n\"N\"=\"x\"", u"S", u"N", kMissing, ""},
    {"trailing backslash of a key", "[HKLM\\S\\]\n\"N\"=\"ab\"", u"S", u"N", regtype::kSz, kAbNul},
    {"text after the last ] of a key", "[HKLM\\S]#c\n\"N\"=\"ab\"\n[HKLM\\S] ;c\n[HKLM\\S];", u"S", u"N", regtype::kSz, kAbNul},
    {"key up to its last ]", "[HKLM\\S]x]\n\"N\"=\"ab\"", u"S]x", u"N", regtype::kSz, kAbNul},
    {"empty key name between two", "[HKLM\\S\\\\\\K]\n\"N\"=\"ab\"", u"S\\K", u"N", regtype::kSz, kAbNul},
    {"ignored deletions keep the value", "[HKLM\\S]\n\"N\"=\"ab\"\n\"N\"=-x\n\"N\"=-\"y\"\n\"N\"=- #c", u"S", u"N", regtype::kSz, kAbNul},
    {"blanks between the last comma and a continuation", "[HKLM\\S]\n\"N\"=hex:01, \t\\\n  02,  \\ ;c\n03", u"S", u"N", regtype::kBinary, "\x01\x02\x03"},
    {"continuation right after the colon", "[HKLM\\S]\n\"N\"=hex:\\\n  01,02", u"S", u"N", regtype::kBinary, "\x01\x02"},
    {"Ctrl-Z lines", "[HKLM\\S]\n\x1a\n \x1a\x1a\n\"N\"=\"ab\"\n\x1a", u"S", u"N", regtype::kSz, kAbNul},
    {"U+0000 and Ctrl-Z padding at the end", std::string("[HKLM\\S]\n\"N\"=\"ab\"\n\0\0\x1a\0\r\n\0", 25), u"S", u"N", regtype::kSz, kAbNul},
};

class ParseFile : public ::testing::TestWithParam<ParseCase> {};

// Past a handful of values a key finds them through its index: either way every value is found,
// in any case, and a deletion leaves the others where the index says.
TEST(RegStore, FindsEachValueInAnyCaseHoweverManyTheKeyHolds) {
  const auto name = [](std::size_t i, bool upper) {
    const std::string s = (upper ? "WERT" : "Wert") + std::to_string(i);
    return Text(s.begin(), s.end());
  };
  for (const std::size_t count : {1u, 8u, 9u, 40u}) {
    RegStore store;
    for (std::size_t i = 0; i < count; ++i) store.SetValue(u"Key\\Sub", name(i, false), StringValue(name(i, false)));
    const auto expectAll = [&](std::size_t from) {
      for (std::size_t i = from; i < count; ++i) {
        const RegValue* v = store.FindValue(u"KEY\\sub", name(i, true));
        ASSERT_NE(v, nullptr) << count << " values, #" << i;
        EXPECT_EQ(v->data, StringValue(name(i, false)).data) << count << " values, #" << i;
      }
    };
    expectAll(0);
    EXPECT_EQ(store.FindValue(u"Key\\Sub", u"Andere"), nullptr) << count;
    store.DeleteValue(u"Key\\Sub", name(0, true));
    EXPECT_EQ(store.FindValue(u"Key\\Sub", name(0, false)), nullptr) << count;
    expectAll(1);
  }
}

TEST_P(ParseFile, GivesTheValueInEveryEncoding) {
  const ParseCase& c = GetParam();
  const std::string text = std::string(kV5) + "\n" + c.body + "\n";
  for (const std::string& file : {text, CrLf(text), "\xEF\xBB\xBF" + text, Utf16File(CrLf(text))}) {
    if (c.utf16Data && !file.starts_with("\xFF\xFE")) continue;
    const RegStore store = admin::Parse(file, "t.reg");
    const RegValue* v = store.FindValue(c.path, c.name);
    if (c.type == kMissing) {
      EXPECT_EQ(v, nullptr);
      continue;
    }
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, c.type);
    EXPECT_EQ(Bytes(*v), c.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseFile, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return CaseName(info.param.what); });

TEST(ParseFile, SectionCreatesItsKeyAndEveryKeyAbove) {
  const RegStore store = admin::Parse(std::string(kV5) + "\n[HKLM\\A\\B\\C]\n", "t.reg");
  EXPECT_TRUE(store.HasKey(u"a\\b\\c"));
  EXPECT_TRUE(store.HasKey(u"A\\B"));
  EXPECT_TRUE(store.Values(u"A\\B\\C").empty());
}

// Windows' import decides by the byte order mark, not the header: in any 8-bit file hex(1),
// hex(2) and hex(7) hold Windows-1252 bytes.
TEST(ParseFile, EightBitFilesHoldTextDataInWindows1252WhateverTheirHeader) {
  // "ä€" in Windows-1252 is E4 80.
  const std::string body = "\r\n\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"N\"=\"\xE4\x80\"\r\n\"E\"=hex(2):25,e4,25,00\r\n"
                           "\"M\"=hex(7):61,00,62,00,00\r\n\"S\"=hex(1):61,62,80,00\r\n";
  const std::string utf8 = "\r\n\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"N\"=\"\xC3\xA4\xE2\x82\xAC\"\r\n\"E\"=hex(2):25,e4,25,00\r\n"
                           "\"M\"=hex(7):61,00,62,00,00\r\n\"S\"=hex(1):61,62,80,00\r\n";
  for (const std::string& file : {"REGEDIT4" + body, kV5 + body, kV5 + utf8, "\xEF\xBB\xBF" + (kV5 + utf8)}) {
    const RegStore store = admin::Parse(file, "t.reg");
    EXPECT_EQ(Bytes(*store.FindValue(u"S", u"N")), std::string("\xE4\0\xAC\x20\0\0", 6)) << file;
    EXPECT_EQ(Bytes(*store.FindValue(u"S", u"E")), std::string("%\0\xE4\0%\0\0\0", 8));
    EXPECT_EQ(Bytes(*store.FindValue(u"S", u"M")), std::string("a\0\0\0b\0\0\0\0\0", 10));
    EXPECT_EQ(Bytes(*store.FindValue(u"S", u"S")), std::string("a\0b\0\xAC\x20\0\0", 8));
    EXPECT_EQ(Bytes(*StoredValue(file, "t.reg", u"S", u"S")), std::string("a\0b\0\xAC\x20\0\0", 8));
  }
}

// A file that is not valid UTF-8 is Windows-1252 throughout, as Windows reads any 8-bit file; one
// that is, is UTF-8, which Windows would read as Windows-1252 too.
TEST(ParseFile, EightBitFileThatIsNotValidUtf8IsWindows1252Throughout) {
  const std::string file = std::string(kV5) + "\n[HKLM\\S]\n\"U\"=\"\xC3\xA4\"\n\"A\"=\"\xE4\"\n";
  const RegStore store = admin::Parse(file, "t.reg");
  EXPECT_EQ(Bytes(*store.FindValue(u"S", u"U")), std::string("\xC3\0\xA4\0\0\0", 6));
  EXPECT_EQ(Bytes(*store.FindValue(u"S", u"A")), std::string("\xE4\0\0\0", 4));
  EXPECT_EQ(Bytes(*StoredValue(file, "t.reg", u"S", u"U")), std::string("\xC3\0\xA4\0\0\0", 6));
  EXPECT_EQ(Bytes(*StoredValue(file, "t.reg", u"S", u"A")), std::string("\xE4\0\0\0", 4));
  const std::string valid = std::string(kV5) + "\n[HKLM\\S]\n\"U\"=\"\xC3\xA4\"\n";
  EXPECT_EQ(Bytes(*admin::Parse(valid, "t.reg").FindValue(u"S", u"U")), std::string("\xE4\0\0\0", 4));
}

struct BadCase {
  const char* what;
  std::string file;
  std::size_t line;
};

const BadCase kBadFiles[] = {
    {"no header", "[HKLM\\S]\n\"N\"=\"x\"\n", 1},
    {"other header", "Windows Registry Editor Version 4.00\n", 1},
    {"binary file", std::string("\x7F" "ELF\x02\x01\n\xFF\xFF\n", 9), 1},
    {"header with trailing blanks", std::string(kV5) + " \n", 1},
    {"REGEDIT4 with a UTF-8 byte order mark", "\xEF\xBB\xBFREGEDIT4\n", 1},
    {"another header in the middle", std::string(kV5) + "\n[HKLM\\S]\nREGEDIT4\n", 3},
    {"the header again with a trailing blank", std::string(kV5) + "\n" + kV5 + " \n", 2},
    {"a byte order mark before a key line", std::string(kV5) + "\n\xEF\xBB\xBF[HKLM\\S]\n", 2},
    {"invalid UTF-8 after a UTF-8 byte order mark", "\xEF\xBB\xBF" + std::string(kV5) + "\n[HKLM\\S]\n\"N\"=\"\xE4\"\n", 3},
    {"U+0000 that hides more text", std::string(kV5) + std::string("\n[HKLM\\S]\n\0\"N\"=\"x\"\n", 19), 3},
    {"U+0000 inside a value", std::string(kV5) + std::string("\n[HKLM\\S]\n\"N\"=\"a\0b\"\n", 20), 3},
    {"Ctrl-Z right after a value", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=\"x\"\x1a", 3},
    {"value before any key", std::string(kV5) + "\n\"N\"=\"x\"\n", 2},
    {"unclosed key", std::string(kV5) + "\n\n[HKLM\\S\n", 3},
    {"unknown root", std::string(kV5) + "\n[HKEY_NOWHERE\\S]\n", 2},
    {"empty first key name", std::string(kV5) + "\n[HKLM\\\\S]\n", 2},
    {"root deletion", std::string(kV5) + "\n[-HKLM]\n", 2},
    // The spelling of reg export, which the key line parse takes on a shorter road.
    {"empty first key name, the root spelt out", std::string(kV5) + "\n[HKEY_LOCAL_MACHINE\\\\S]\n", 2},
    {"root deletion, the root spelt out", std::string(kV5) + "\n[-HKEY_LOCAL_MACHINE\\]\n", 2},
    {"root spelt out, then more", std::string(kV5) + "\n[HKEY_LOCAL_MACHINEX\\S]\n", 2},
    {"root spelt out, then a blank", std::string(kV5) + "\n[HKEY_LOCAL_MACHINE \\S]\n", 2},
    {"stray text", std::string(kV5) + "\n[HKLM\\S]\nName=x\n", 3},
    {"no =", std::string(kV5) + "\n[HKLM\\S]\n\"N\" \"x\"\n", 3},
    {"unclosed string", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=\"x\n", 3},
    {"text after string", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=\"x\" y\n", 3},
    {"\\0 escape", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=\"a\\0b\"\n", 3},
    {"upper-case type", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=DWORD:1\n", 3},
    {"upper-case hex", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=HEX(2):41,00\n", 3},
    {"text after a dword", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=dword:12 34\n", 3},
    {"blank before a continuation", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=hex:01,02 \\\n  03\n", 3},
    {"blank between hex bytes", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=hex:01 ,02\n", 3},
    {"# between continued lines", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=hex:01,\\\n#c\n  02\n", 4},
    {"a line holding only \\", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=hex:01,\\\n\\\n  02\n", 4},
    {"value line after a blank line that a \\ continued", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=hex:01,\\\n\n\"M\"=\"x\"\n", 5},
    {"blank inside hex( )", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=hex( 2):41,00\n", 3},
    {"0x before a dword", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=dword:0x61\n", 3},
    {"unknown type", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=qword:1\n", 3},
    {"long dword", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=dword:123456789\n", 3},
    {"bad hex byte", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=hex:01,xy\n", 3},
    {"three-digit byte", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=hex:100\n", 3},
    {"empty byte", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=hex:01,,02\n", 3},
    {"bad byte on a continuation line", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=hex:01,\\\n  zz\n", 4},
    {"bad type number", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=hex(x):01\n", 3},
    {"bad line in another root", std::string(kV5) + "\n[HKCU\\S]\n\"N\"=bogus\n", 3},
};

class BadFile : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadFile, IsRefusedNamingFileAndLine) {
  try {
    admin::Parse(GetParam().file, "/etc/x.reg");
    FAIL() << "parsed";
  } catch (const admin::ERegFileError& e) {
    EXPECT_EQ(e.code(), platform::status::kRegistryCorrupt);
    EXPECT_EQ(e.file(), "/etc/x.reg");
    EXPECT_EQ(e.line(), GetParam().line) << e.what();
    const std::string prefix = GetParam().line > 0 ? "/etc/x.reg:" + std::to_string(GetParam().line) + ":" : "/etc/x.reg: ";
    EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << e.what();
    const std::string column = e.column() > 0 ? std::to_string(e.column()) + ": " : " ";
    if (GetParam().line > 0) {
      EXPECT_EQ(std::string(e.what()).substr(prefix.size(), column.size()), column) << e.what();
    }
    EXPECT_FALSE(e.reason().empty());
  }
}

TEST_P(BadFile, LineCountsTheSameWithCrLfAndUtf16) {
  const std::string& file = GetParam().file;
  if (file.starts_with("\xFF\xFE") || file.empty() || file.find('\n') == std::string::npos) GTEST_SKIP();
  for (const std::string& variant : {CrLf(file), Utf16File(CrLf(file))}) {
    // A UTF-8 byte order mark is no fault in UTF-16 text, where it is one written twice.
    if (variant.starts_with("\xFF\xFE") && file.starts_with("\xEF\xBB\xBF")) continue;
    try {
      admin::Parse(variant, "f");
      ADD_FAILURE() << "parsed";
    } catch (const admin::ERegFileError& e) {
      EXPECT_EQ(e.line(), GetParam().line) << e.what();
    }
  }
}

// The one-pass reader reads every line too: a fault anywhere, before or after the key it wants,
// is the same fault.
TEST_P(BadFile, IsRefusedAlikeByTheOnePassReader) {
  for (const Text path : {u"S", u"Software\\Other", u""}) {
    try {
      StoredValue(GetParam().file, "/etc/x.reg", path, u"N");
      ADD_FAILURE() << "read";
    } catch (const admin::ERegFileError& e) {
      EXPECT_EQ(e.file(), "/etc/x.reg");
      EXPECT_EQ(e.line(), GetParam().line) << e.what();
      try {
        admin::Parse(GetParam().file, "/etc/x.reg");
      } catch (const admin::ERegFileError& full) {
        EXPECT_EQ(e.reason(), full.reason());
      }
    }
  }
}

// An empty store file (from touch) is a store without keys for the library and the tools, while
// empty text is still no registry file.
TEST(EmptyStore, HoldsNoKeysButEmptyTextIsNoRegistryFile) {
  char pattern[] = "/tmp/pelvanox-empty-XXXXXX";
  const int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  ::close(fd);
  TextBuffer text;
  const platform::RegResult read = regfile::ReadStoreString(pattern, u"Software\\Other", u"N", text);
  const std::optional<RegStore> loaded = admin::Load(pattern);
  ::unlink(pattern);
  EXPECT_TRUE(read.IsOk());
  EXPECT_TRUE(text.empty());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->SubKeys(u"").empty());
  EXPECT_THROW(admin::Parse("", pattern), admin::ERegFileError);
}

// Exports joined as `cat` and `copy /b` join them, and a UTF-16 file with a stray last byte as
// `echo >> FILE` leaves it, read as Windows' import reads them: the header again (after byte order
// marks or not) and lines of byte order marks alone passed over, a later definition winning, the
// odd byte dropped. The editor and the one-pass reader agree, and the reader says what it passed.
TEST(JoinedFiles, ReadAsWindowsImportReadsThem) {
  const std::string v5 = std::string(kV5) + "\r\n\r\n";
  const std::string a = "[HKEY_LOCAL_MACHINE\\S\\K]\r\n\"N\"=\"a\"\r\n\"M\"=\"m\"\r\n";
  const std::string b = "[HKEY_LOCAL_MACHINE\\S\\K]\r\n\"N\"=\"b\"\r\n";
  const std::string bom8 = "\xEF\xBB\xBF";
  const struct {
    const char* what;
    std::string bytes;
    const char16_t* n;  // what N reads
    std::size_t joined, first;
    bool stray;
  } cases[] = {
      {"two UTF-8 exports", v5 + a + v5 + b, u"b", 1, 6, false},
      {"two UTF-8 exports with byte order marks", bom8 + v5 + a + bom8 + v5 + b, u"b", 1, 6, false},
      {"two UTF-16 exports", Utf16File(v5 + a) + Utf16File(v5 + b), u"b", 1, 6, false},
      {"two REGEDIT4 exports", "REGEDIT4\r\n\r\n" + a + "REGEDIT4\r\n\r\n" + b, u"b", 1, 6, false},
      {"a Windows-1252 file joined after a mark", v5 + a + "\"X\"=\"\xE4\"\r\n" + bom8 + v5 + b, u"b", 1, 7, false},
      {"lines of marks alone", v5 + bom8 + "\r\n" + a + bom8 + bom8 + "\r\n", u"a", 2, 3, false},
      {"a line of a mark alone, UTF-16", Utf16File(v5 + "\xEF\xBB\xBF\r\n" + a), u"a", 1, 3, false},
      {"the header again with leading blanks", v5 + a + "  " + v5 + b, u"b", 1, 6, false},
      {"a stray last byte", Utf16File(v5 + a) + "\n", u"a", 0, 0, true},
      {"joined, then a stray byte", Utf16File(v5 + a) + Utf16File(v5 + b) + "\n", u"b", 1, 6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RegStore tree = admin::Parse(c.bytes, "f");
    EXPECT_EQ(Bytes(*tree.FindValue(u"S\\K", u"N")), Bytes(regfile::StringData(c.n)));
    EXPECT_EQ(Bytes(*tree.FindValue(u"S\\K", u"M")), Bytes(regfile::StringData(u"m")));
    const MemoryFile memory(c.bytes);
    TextBuffer text;
    ASSERT_TRUE(regfile::ReadStoreString(memory.get(), "f", u"S\\K", u"N", text).IsOk());
    EXPECT_EQ(Text(text.view()), c.n);
    regfile::PassedOver passed;
    const auto stored = regfile::ReadStoreValue(memory.get(), "f", u"S\\K", u"M", &passed);
    ASSERT_TRUE(stored.ok() && stored.value);
    EXPECT_EQ(Bytes(*stored.value), Bytes(regfile::StringData(u"m")));
    EXPECT_EQ(passed.joinedLines, c.joined);
    EXPECT_EQ(passed.firstJoined, c.first);
    EXPECT_EQ(passed.strayByte, c.stray);
  }
}

// The reader from a descriptor judges what it is given as the path form judges what it opens, and
// reads a file from its first byte without moving the descriptor's offset.
TEST(StoreDescriptor, IsJudgedAndReadFromItsFirstByte) {
  const TempDir dir("pelvanox-fd");
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const struct {
    const char* what;
    int fd;
    platform::RegStatus status;
  } refused[] = {
      {"a folder", folder, platform::status::kStoreIsDirectory},
      {"a pipe", pipeFds[0], platform::status::kStoreNotRegular},
      {"a closed descriptor", pipeFds[0] + 1000, platform::status::kStoreUnreadable},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    TextBuffer text;
    EXPECT_EQ(regfile::ReadStoreString(c.fd, "f", u"S\\K", u"N", text).Code(), c.status);
    const auto stored = regfile::ReadStoreValue(c.fd, "f", u"S\\K", u"N");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error->status, c.status);
  }
  ::close(folder);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);

  const std::string bytes = std::string(kV5) + "\r\n[HKLM\\S\\K]\r\n\"N\"=\"abc\"\r\n\"D\"=dword:2a\r\n";
  const MemoryFile memory(bytes);
  for (int twice = 0; twice < 2; ++twice) {
    TextBuffer text;
    ASSERT_TRUE(regfile::ReadStoreString(memory.get(), "f", u"S\\K", u"N", text).IsOk());
    EXPECT_EQ(Text(text.view()), u"abc");
    const auto dword = regfile::ReadStoreValue(memory.get(), "f", u"S\\K", u"d");
    ASSERT_TRUE(dword.ok() && dword.value);
    EXPECT_EQ(dword.value->type, regtype::kDword);
    EXPECT_EQ(Bytes(*dword.value), std::string("\x2a\0\0\0", 4));
    EXPECT_EQ(::lseek(memory.get(), 0, SEEK_CUR), static_cast<off_t>(bytes.size()));
  }
}

// The library's road gives the fault as a value, the same fault and words.
TEST_P(BadFile, IsAnErrorValueOfTheLibrarysLookup) {
  char pattern[] = "/tmp/pelvanox-bad-XXXXXX";
  const int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(pattern, std::ios::binary | std::ios::trunc) << GetParam().file;
  TextBuffer text;
  const platform::RegResult read = regfile::ReadStoreString(pattern, u"Software\\Other", u"N", text);
  ::unlink(pattern);
  ASSERT_NE(read.StoreFailure(), nullptr);
  const platform::StoreError* error = read.StoreFailure();
  EXPECT_EQ(read.Code(), error->status);
  // From an open file the same, the string and the value as stored.
  const MemoryFile memory(GetParam().file);
  const platform::RegResult fromFd = regfile::ReadStoreString(memory.get(), pattern, u"Software\\Other", u"N", text);
  ASSERT_NE(fromFd.StoreFailure(), nullptr);
  EXPECT_EQ(fromFd.StoreFailure()->Message(), error->Message());
  const auto stored = regfile::ReadStoreValue(memory.get(), pattern, u"Software\\Other", u"N");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error->Message(), error->Message());
  try {
    admin::Parse(GetParam().file, pattern);
    ADD_FAILURE() << "parsed";
  } catch (const admin::ERegFileError& e) {
    EXPECT_EQ(error->status, e.code());
    EXPECT_EQ(error->file, pattern);
    EXPECT_EQ(error->line, e.line());
    EXPECT_EQ(error->column, e.column());
    EXPECT_EQ(error->Message(), e.what());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadFile, ::testing::ValuesIn(kBadFiles),
                         [](const auto& info) { return CaseName(info.param.what); });

// A malformed line may hold a password: the message names line, column and what was expected,
// and quotes nothing of it, whichever product's key the line is in.
TEST(BadFileMessage, QuotesNoValueData) {
  const char* const kLines[] = {
      "\"SQLVerbindung\"=Driver=X;Pwd=geheim",
      "\"SQLVerbindung\"=DRIVER=X;PWD=GEHEIM;SERVER=TCP:db",
      "\"SQLVerbindung\"=hex:01,Pwd=geheim",
      "\"SQLVerbindung\"=\"Pwd=geheim\" Pwd=geheim",
      "\"SQLVerbindung\"=\"Pwd=geheim\\0\"",
      "\"SQLVerbindung\"=\"Pwd=geheim",
      "\"SQLVerbindung\"=dword:Pwd=geheim",
      "\"SQLVerbindung\"=hex(Pwd=geheim):01",
      "\"Pwd=geheim\" Pwd=geheim",
      "Pwd=geheim",
      "[Pwd=geheim\\S]",
      "[HKLM\\\\Pwd=geheim\\S]",
  };
  for (const char* line : kLines) {
    const std::string file = std::string(kV5) + "\n[HKLM\\Other]\n" + line + "\n";
    try {
      StoredValue(file, "/etc/x.reg", u"Software\\Mine", u"SQLVerbindung");
      ADD_FAILURE() << "read: " << line;
    } catch (const admin::ERegFileError& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what.starts_with("/etc/x.reg:3:")) << what;
      EXPECT_EQ(what.find("eheim"), std::string::npos) << what;
      EXPECT_EQ(what.find("EHEIM"), std::string::npos) << what;
    }
  }
}

// Values that formatting must carry through a file unchanged.
const RegValue kFormatValues[] = {
    regfile::StringData(u"Server=db;Pwd=\"a\\b\""),
    regfile::StringData(u""),
    regfile::StringData(u"\u00e4\u20ac\U0001F600"),
    regfile::StringData(u"line\r\nbreak"),
    regfile::StringData(u"%TEMP%\\x", regtype::kExpandSz),
    RawValue(regtype::kSz, std::string("a\0\0\0b\0\0\0", 8)),
    RawValue(regtype::kSz, std::string("a\0b\0", 4)),
    RawValue(regtype::kSz, std::string("a\0b", 3)),
    RawValue(regtype::kSz, ""),
    RawValue(regtype::kDword, std::string("\x78\x56\x34\x12", 4)),
    RawValue(regtype::kDword, std::string("\x01\x02", 2)),
    RawValue(regtype::kBinary, std::string(200, '\xA5')),
    RawValue(regtype::kMultiSz, std::string("a\0\0\0\0\0", 6)),
    RawValue(0x12345, "xyz"),
};

TEST(FormatSetValue, ReadsBackAsTheSameValueInEachEncoding) {
  for (const Encoding encoding : {Encoding::kUtf16Le, Encoding::kUtf8}) {
    for (const RegValue& v : kFormatValues) {
      const bool text = v.type == regtype::kSz || v.type == regtype::kExpandSz || v.type == regtype::kMultiSz;
      if (encoding == Encoding::kUtf8 && text && v.data.size() % 2 != 0) {
        // An 8-bit file holds such data as code page bytes, one for each unit.
        EXPECT_THROW(admin::FormatSetValue(u"HKEY_LOCAL_MACHINE\\Q", u"N", v, encoding), std::invalid_argument);
        continue;
      }
      const std::string file = admin::FormatSetValue(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Q", u"Na\"me", v, encoding);
      const RegStore store = admin::Parse(file, "f");
      const RegValue* back = store.FindValue(u"Software\\Wow6432Node\\q", u"na\"me");
      ASSERT_NE(back, nullptr) << file;
      EXPECT_EQ(back->type, v.type);
      EXPECT_EQ(Bytes(*back), Bytes(v)) << file;
    }
  }
}

TEST(FormatSetValue, WritesWhatRegExportWrites) {
  const std::string file = admin::FormatSetValue(u"HKEY_LOCAL_MACHINE\\S", u"N", regfile::StringData(u"x"));
  EXPECT_EQ(file, Utf16File("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"N\"=\"x\"\r\n\r\n"));
  EXPECT_EQ(ToUtf8(admin::FormatValueLine(u"", RawValue(regtype::kDword, std::string("\x0A\0\0\0", 4)))), "@=dword:0000000a");
  EXPECT_EQ(ToUtf8(admin::FormatValueLine(u"N", RawValue(regtype::kExpandSz, std::string("%\0\0\0", 4)))), "\"N\"=hex(2):25,00,00,00");
}

// Lines as `reg export` (Wine 8) writes these values: the formatter wraps where it wraps.
TEST(FormatSetValue, WrapsHexDataAsRegExportDoes) {
  const struct {
    const char16_t* name;
    RegValue value;
    const char* lines;
  } cases[] = {
      {u"LongerNameForWrapping", RawValue(regtype::kExpandSz, [] {
         std::string data;
         for (int i = 0; i < 60; ++i) data += std::string("x\0", 2);
         return data + std::string("\0\0", 2);
       }()),
        "\"LongerNameForWrapping\"=hex(2):78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,\\\n"
        "  78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,\\\n"
        "  00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,\\\n"
        "  78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,\\\n"
        "  00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,\\\n"
        "  78,00,78,00,00,00\n"},
      {u"N", RawValue(regtype::kBinary, std::string(100, '\x11')),
        "\"N\"=hex:11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,\\\n"
        "  11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,\\\n"
        "  11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,\\\n"
        "  11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,\\\n"
        "  11,11\n"},
      {u"SQLVerbindung", RawValue(regtype::kBinary, std::string(100, '\x11')),
        "\"SQLVerbindung\"=hex:11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,\\\n"
        "  11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,\\\n"
        "  11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,\\\n"
        "  11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,\\\n"
        "  11,11,11,11,11,11\n"},
  };
  for (const auto& c : cases) {
    std::string expected = c.lines;
    expected.pop_back();  // the value line comes without its line end
    EXPECT_EQ(ToUtf8(admin::FormatValueLine(c.name, c.value, regfile::LineEnd::kLf)), expected);
  }
}

TEST(FormatSetValue, WrapsLongHexDataBelowEightyColumns) {
  const Text line = admin::FormatValueLine(u"SQLVerbindung", RawValue(regtype::kBinary, std::string(100, '\x11')), regfile::LineEnd::kLf);
  std::istringstream lines(ToUtf8(line));
  std::size_t count = 0;
  for (std::string l; std::getline(lines, l); ++count) {
    EXPECT_LE(l.size(), 80u) << l;
    if (count > 0) {
      EXPECT_TRUE(l.starts_with("  ")) << l;
    }
  }
  EXPECT_GT(count, 2u);
}

const char* const kEditFile =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; kept as it is\r\n"
    "[HKEY_CURRENT_USER\\Software\\Q]\r\n"
    "\"SQLVerbindung\"=\"user's own\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Q\\Einstellungen\\Verzeichnis]\r\n"
    "\"Vorher\"=dword:00000001\r\n"
    "\"sqlverbindung\"=hex(2):61,00,\\\r\n"
    "  62,00,00,00\r\n"
    "\"Nachher\"=\"bleibt\"\r\n"
    "\r\n";

TEST(Document, ReplacesTheValueAndKeepsEveryOtherLine) {
  for (const std::string& file : {Utf16File(kEditFile), std::string(kEditFile)}) {
    admin::Document doc = admin::Document::Parse(file, "f");
    doc.SetString(u"SOFTWARE\\q\\einstellungen\\verzeichnis", u"SQLVerbindung", u"neu \"x\"");
    std::string expected = kEditFile;
    const std::string old = "\"sqlverbindung\"=hex(2):61,00,\\\r\n  62,00,00,00\r\n";
    expected.replace(expected.find(old), old.size(), "\"SQLVerbindung\"=\"neu \\\"x\\\"\"\r\n");
    EXPECT_EQ(doc.Bytes(), file.starts_with("\xFF\xFE") ? Utf16File(expected) : expected);
    EXPECT_EQ(doc.encoding(), file.starts_with("\xFF\xFE") ? Encoding::kUtf16Le : Encoding::kUtf8);
  }
}

TEST(Document, AddsAValueToItsKeysSectionOrANewSection) {
  admin::Document doc = admin::Document::Parse(kEditFile, "f");
  doc.SetString(u"Software\\Q\\Einstellungen\\Verzeichnis", u"Neu", u"1");
  doc.SetString(u"Software\\R", u"SQLVerbindung", u"2");
  const std::string bytes = doc.Bytes();
  EXPECT_NE(bytes.find("\"Nachher\"=\"bleibt\"\r\n\"Neu\"=\"1\"\r\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\R]\r\n\"SQLVerbindung\"=\"2\"\r\n"), std::string::npos) << bytes;
  const RegStore store = admin::Parse(bytes, "f");
  EXPECT_EQ(store.FindValue(u"Software\\R", u"SQLVerbindung")->data, regfile::StringData(u"2").data);
  EXPECT_EQ(store.FindValue(u"Software\\Q\\Einstellungen\\Verzeichnis", u"Vorher")->type, regtype::kDword);
}

TEST(Document, WinsOverALaterDeletion) {
  admin::Document doc = admin::Document::Parse(
      std::string(kV5) + "\n[HKLM\\S]\n\"N\"=\"alt\"\n[-HKLM\\S]\n[HKLM\\T]\n\"N\"=\"x\"\n\"N\"=-\n", "f");
  doc.SetString(u"S", u"N", u"neu");
  doc.SetString(u"T", u"N", u"neu");
  const RegStore store = doc.Store();
  EXPECT_EQ(Bytes(*store.FindValue(u"S", u"N")), Bytes(regfile::StringData(u"neu")));
  EXPECT_EQ(Bytes(*store.FindValue(u"T", u"N")), Bytes(regfile::StringData(u"neu")));
}

// Every copy of the old data goes, in every section of the key, continuations included; the
// key, other roots' values of the same name and every other line stay.
TEST(Document, DeleteValueRemovesEveryLineOfItAndNothingElse) {
  std::string file = kEditFile;
  file += "[HKEY_LOCAL_MACHINE\\Software\\Q\\Einstellungen\\Verzeichnis]\r\n\"SQLVerbindung\"=\"Pwd=geheim\"\r\n";
  admin::Document doc = admin::Document::Parse(file, "f");
  EXPECT_TRUE(doc.DeleteValue(u"SOFTWARE\\q\\einstellungen\\verzeichnis", u"SQLVerbindung"));
  std::string expected = file;
  for (const std::string old : {"\"sqlverbindung\"=hex(2):61,00,\\\r\n  62,00,00,00\r\n", "\"SQLVerbindung\"=\"Pwd=geheim\"\r\n"}) {
    expected.erase(expected.find(old), old.size());
  }
  EXPECT_EQ(doc.Bytes(), expected);
  const RegStore store = doc.Store();
  EXPECT_TRUE(store.HasKey(u"Software\\Q\\Einstellungen\\Verzeichnis"));
  EXPECT_EQ(store.FindValue(u"Software\\Q\\Einstellungen\\Verzeichnis", u"SQLVerbindung"), nullptr);
  EXPECT_FALSE(doc.DeleteValue(u"Software\\Q\\Einstellungen\\Verzeichnis", u"SQLVerbindung")) << "gone already";
  EXPECT_FALSE(doc.DeleteValue(u"Software\\Q", u"SQLVerbindung")) << "another root's value is not this one";
  EXPECT_EQ(doc.Bytes(), expected);
}

// A Version 5.00 file that is not valid UTF-8 is Windows-1252 to the reader, and stays so.
TEST(Document, KeepsAnEightBitFileThatIsNotUtf8InWindows1252) {
  const std::string file = std::string(kV5) + "\r\n[HKLM\\S]\r\n\"A\"=\"\xE4\"\r\n";
  admin::Document doc = admin::Document::Parse(file, "f");
  doc.SetString(u"S", u"N", u"\u20ac\r\n");
  const std::string bytes = doc.Bytes();
  EXPECT_TRUE(bytes.starts_with(std::string(kV5) + "\r\n[HKLM\\S]\r\n\"A\"=\"\xE4\"\r\n\"N\"=hex(1):80,0d,0a,00")) << bytes;
  const RegStore store = admin::Parse(bytes, "f");
  EXPECT_EQ(Bytes(*store.FindValue(u"S", u"N")), std::string("\xAC\x20\r\0\n\0\0\0", 8));
  EXPECT_EQ(Bytes(*store.FindValue(u"S", u"A")), std::string("\xE4\0\0\0", 4));
  EXPECT_THROW(doc.SetString(u"S", u"M", u"\u0141\r"), std::invalid_argument);
}

TEST(Document, RefusesAMalformedFile) {
  EXPECT_THROW(admin::Document::Parse(std::string(kV5) + "\n[HKLM\\S]\nx\n", "f"), admin::ERegFileError);
}

TEST(Document, EmptyDocumentIsWhatRegExportWouldWrite) {
  admin::Document doc;
  doc.SetString(u"S", u"N", u"x");
  EXPECT_EQ(doc.Bytes(), Utf16File("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"N\"=\"x\"\r\n\r\n"));
}

// A file's lines as units, each with its own line end, so that a change of line end shows as a
// changed line; 8-bit files byte for byte, their byte order marks and padding in the first and
// last lines.
std::vector<Text> LinesOf(const std::string& file) {
  Text units;
  if (file.starts_with("\xFF\xFE")) {
    units.resize(file.size() / 2);
    std::memcpy(units.data(), file.data(), units.size() * 2);
  } else {
    for (const char c : file) units += static_cast<char16_t>(static_cast<unsigned char>(c));
  }
  std::vector<Text> lines(1);
  for (std::size_t i = 0; i < units.size(); ++i) {
    lines.back() += units[i];
    const bool crlf = units[i] == u'\r' && i + 1 < units.size() && units[i + 1] == u'\n';
    if (crlf) lines.back() += units[++i];
    if (units[i] == u'\r' || units[i] == u'\n') lines.emplace_back();
  }
  return lines;
}

TextView Trimmed(TextView s) {
  const std::size_t at = s.find_first_not_of(u" \t");
  return at == TextView::npos ? TextView() : s.substr(at);
}

using testing::Flatten;

struct OddFile {
  const char* what;
  std::string bytes;
};
const OddFile kOddFiles[] = {
    {"UTF-16, line ends of every kind, none at the end",
     Utf16File(std::string(kV5) + "\r\n\r\n[HKLM\\S]\n\"A\"=\"1\"\r\"n\"=\"alt\"\r\n; c\n[HKCU\\S]\r\n\"N\"=\"other\"")},
    {"UTF-16, two byte order marks, U+0000 padding",
     "\xFF\xFE" + Utf16File(std::string(kV5) + "\r\n[HKLM\\S]\r\n\"N\"=\"alt\"\r\n") + std::string(4, '\0')},
    {"UTF-8 with a byte order mark, U+0000 and Ctrl-Z padding",
     "\xEF\xBB\xBF" + std::string(kV5) + "\n[HKLM\\S]\n\"N\"=\"\xC3\xA4lt\"\n" + std::string("\0\0\x1A", 3)},
    {"REGEDIT4 in Windows-1252", "REGEDIT4\r\n\r\n[HKLM\\S]\r\n\"A\"=\"\xE4\"\r\n\"N\"=hex(2):e4,00\r\n"},
    {"Version 5.00 that is not UTF-8", std::string(kV5) + "\r\n[HKLM\\S]\r\n\"A\"=\"\xE4\"\r\n\"N\"=\"alt\"\r\n; \xE4 end"},
    {"key named again in other spellings after a deletion",
     std::string(kV5) + "\n[HKLM\\S]\n\"N\"=\"a\"\n[-HKEY_LOCAL_MACHINE\\S]\n[hklm\\s\\\\]\n\"n\"=hex:01,\\\n ; c\n  02\n\n[HKLM\\T]\n\"X\"=\"y\"\n"},
    {"key deleted after its last section", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=\"a\"\n[-HKLM\\s]\n; end\n"},
    {"value deleted and ignored deletions", std::string(kV5) + "\n[HKLM\\S]\n\"N\"=\"a\"\n\"N\"=-\n\"n\"=- ; kept\n\"N\"=-\"x\"\n"},
};

// An edit changes one run of lines, the old value's (continuations included) or none, and the
// file then reads as the tree with the change made: nothing else, not a line end, not the
// padding, not a byte order mark, changes.
TEST(Document, AChangeTouchesOnlyTheLinesOfTheValue) {
  struct Edit {
    const char* what;
    Text path, name;
    bool remove;
  };
  const Edit edits[] = {{"set", u"S", u"N", false}, {"add a value", u"s", u"Neu", false}, {"add a key", u"Z\\Y", u"N", false},
                        {"remove", u"S", u"N", true}};
  for (const OddFile& f : kOddFiles) {
    for (const Edit& e : edits) {
      SCOPED_TRACE(std::string(f.what) + ": " + e.what);
      admin::Document doc = admin::Document::Parse(f.bytes, "f");
      RegStore want = admin::Parse(f.bytes, "f");
      if (e.remove) {
        doc.DeleteValue(e.path, e.name);
        want.DeleteValue(e.path, e.name);
      } else {
        doc.SetString(e.path, e.name, u"neu");
        want.SetValue(e.path, e.name, regfile::StringData(u"neu"));
      }
      EXPECT_EQ(Flatten(admin::Parse(doc.Bytes(), "f")), Flatten(want));

      // Lines dropped are the value's (continuations start with a blank here); lines added are
      // its new line, its key's line and blank ones; the last line may get the line end it lacked.
      const Text section = u"[HKEY_LOCAL_MACHINE\\" + e.path + u"]";
      const auto dropped = [](const Text& l) { return RegStore::SameFolded(Trimmed(l).substr(0, 4), u"\"N\"=") || l.starts_with(u' '); };
      const auto added = [&](const Text& l) { return l.find(u"\"neu\"") != Text::npos || l.starts_with(section); };
      const auto blank = [](const Text& l) { return l.find_first_not_of(u"\r\n") == Text::npos; };
      const std::vector<Text> before = LinesOf(f.bytes), after = LinesOf(doc.Bytes());
      std::size_t i = 0, j = 0;
      while (i < before.size() || j < after.size()) {
        if (i < before.size() && j < after.size() && before[i] == after[j]) {
          ++i, ++j;
        } else if (i + 1 == before.size() && j < after.size() && !before[i].empty() && after[j].starts_with(before[i]) &&
                   after[j].find_first_not_of(u"\r\n", before[i].size()) == Text::npos) {
          ++i, ++j;
        } else if (j < after.size() && added(after[j])) {
          ++j;
        } else if (i < before.size() && dropped(before[i])) {
          ++i;
        } else if (j < after.size() && blank(after[j])) {
          ++j;
        } else {
          ADD_FAILURE() << "line " << i << " of the file became line " << j << " by the edit";
          break;
        }
      }
    }
  }
}

// Edits one after another: each finds its key where the ones before left it, in UTF-8 with
// characters of several bytes before it and in UTF-16.
TEST(Document, ChangesOneAfterAnotherFindTheirKeys) {
  const std::string file = std::string(kV5) + "\n[HKLM\\A]\n\"N\"=\"\xC3\xA4\"\n\n[HKLM\\B]\n\"N\"=\"b\"\n";
  const std::string expected = std::string(kV5) +
                               "\n[HKLM\\A]\n\"N\"=\"\xE2\x82\xAC\xE2\x82\xAC longer\"\n\"O\"=\"o\"\n\n[HKLM\\B]\n\"M\"=\"m\"\n"
                               "\n[HKEY_LOCAL_MACHINE\\C]\n\"N\"=\"c2\"\n\n";
  for (const bool utf16 : {false, true}) {
    admin::Document doc = admin::Document::Parse(utf16 ? Utf16File(file) : file, "f");
    doc.SetString(u"A", u"N", u"\u20ac\u20ac longer");
    doc.SetString(u"B", u"M", u"m");
    doc.SetString(u"C", u"N", u"c");
    doc.SetString(u"c", u"N", u"c2");
    EXPECT_TRUE(doc.DeleteValue(u"b", u"N"));
    doc.SetString(u"a", u"O", u"o");
    EXPECT_EQ(doc.Bytes(), utf16 ? Utf16File(expected) : expected);
  }
}

// A key of 100,000 values among other keys, as an export of a busy machine has it: the change is
// the one line, wherever the key stands.
TEST(Document, ALargeFileChangesByTheOneLine) {
  std::string head = std::string(kV5) + "\r\n\r\n";
  for (int k = 0; k < 100; ++k) head += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\V" + std::to_string(k) + "]\r\n\"P\"=\"x\"\r\n\r\n";
  head += "[HKEY_LOCAL_MACHINE\\Software\\Q\\Einstellungen\\Verzeichnis]\r\n";
  for (int v = 0; v < 100000; ++v) head += "\"Wert" + std::to_string(v) + "\"=\"x\"\r\n";
  const std::string old = "\"SQLVerbindung\"=\"alt\"";
  const std::string tail = "\r\n\r\n[HKEY_CURRENT_USER\\Software\\Q]\r\n\"SQLVerbindung\"=\"user\"\r\n";
  for (const bool utf16 : {true, false}) {
    const auto encode = [&](const std::string& s) { return utf16 ? Utf16LeBytes(FromUtf8(s)) : s; };
    const std::string bom = utf16 ? "\xFF\xFE" : "";
    admin::Document doc = admin::Document::Parse(bom + encode(head + old + tail), "f");
    doc.SetString(u"software\\q\\einstellungen\\verzeichnis", u"SQLVerbindung", u"neu");
    EXPECT_EQ(doc.Bytes(), bom + encode(head + "\"SQLVerbindung\"=\"neu\"" + tail));
    doc.SetString(u"Software\\Q\\Einstellungen\\Verzeichnis", u"Neu", u"1");
    EXPECT_EQ(doc.Bytes(), bom + encode(head + "\"SQLVerbindung\"=\"neu\"\r\n\"Neu\"=\"1\"" + tail));
  }
}

// Files whose sections name a key more than once, delete it or its values again, in other case
// or in a 64-bit view: the one key the lookup gives is View32(Parse(file))'s key.
struct LookupCase {
  const char* what;
  std::string body;  // after the header line, "\n" between lines
};
const LookupCase kLookupCases[] = {
    {"plain", "[HKLM\\A\\K]\n\"N\"=\"x\"\n\"M\"=dword:1"},
    {"section repeated, later line wins", "[HKLM\\A\\K]\n\"N\"=\"x\"\n[HKLM\\B]\n\"N\"=\"y\"\n[HKLM\\a\\k]\n\"n\"=\"z\"\n\"O\"=\"o\""},
    {"key deleted, then added again", "[HKLM\\A\\K]\n\"N\"=\"x\"\n\"M\"=\"m\"\n[-HKLM\\A\\K]\n[HKLM\\A\\K]\n\"N\"=\"y\""},
    {"key deleted at the end", "[HKLM\\A\\K]\n\"N\"=\"x\"\n[-HKLM\\a\\k]"},
    {"parent deleted", "[HKLM\\A\\K]\n\"N\"=\"x\"\n[-HKEY_LOCAL_MACHINE\\A]"},
    {"sibling with a longer name deleted", "[HKLM\\A\\K]\n\"N\"=\"x\"\n[-HKLM\\A\\KK]\n[-HKLM\\A\\K2]"},
    {"key made by a section below it", "[HKLM\\A\\K\\Sub]\n\"N\"=\"x\""},
    {"value deleted later", "[HKLM\\A\\K]\n\"N\"=\"x\"\n\"M\"=\"m\"\n[HKLM\\A\\K]\n\"n\"=-"},
    {"value deleted, then set again", "[HKLM\\A\\K]\n\"N\"=\"x\"\n\"N\"=-\n\"N\"=hex:01,02"},
    {"values of a deletion section go nowhere", "[-HKLM\\A\\K]\n\"N\"=\"x\""},
    {"values of another root go nowhere", "[HKCU\\A\\K]\n\"N\"=\"x\"\n[HKLM\\A]"},
    {"escapes in names and data", "[HKLM\\A\\K]\n\"N\\\"q\\\\\"=\"a\\\\b\\\"c\\nd\"\n@=\"default\""},
    {"hex continued", "[HKLM\\A\\K]\n\"N\"=hex(7):61,00,\\\n  00,00\n\"E\"=hex(2):"},
    {"64-bit view", "[HKLM\\Software\\A\\K]\n\"N\"=\"native\"\n[HKLM\\SOFTWARE\\Wow6432Node\\A\\K]\n\"N\"=\"wow\"\n[HKLM\\Software]\n\"S\"=\"s\""},
    {"64-bit view made at the end", "[HKLM\\Software\\A\\K]\n\"N\"=\"native\"\n[HKLM\\software\\wow6432node]"},
    {"64-bit view deleted again", "[HKLM\\Software\\Wow6432Node\\A\\K]\n\"N\"=\"wow\"\n[HKLM\\Software\\A\\K]\n\"N\"=\"native\"\n[-HKLM\\Software\\Wow6432Node]"},
    {"64-bit view made by a key below it", "[HKLM\\Software\\Wow6432Node\\Wow6432Node\\X]\n\"N\"=\"x\""},
    {"64-bit view named by a deletion below it", "[-HKLM\\Software\\Wow6432Node\\A]\n[HKLM\\Software\\A\\K]\n\"N\"=\"native\""},
    {"64-bit view named by a deletion alone", "[-HKLM\\Software\\Wow6432Node\\Q]"},
    {"64-bit view named by a deletion, then set", "[-HKLM\\SOFTWARE\\WOW6432NODE\\A\\K]\n[HKLM\\Software\\Wow6432Node\\A\\K]\n\"N\"=\"wow\""},
};
const Text kLookupPaths[] = {u"A\\K", u"a\\k\\sub", u"A", u"Software", u"Software\\A\\K", u"SOFTWARE\\a\\k",
                             u"Software\\Wow6432Node", u"Software\\Wow6432Node\\A\\K", u"Software\\Wow6432Node\\X",
                             u"A\\K\\", u"Missing"};

class LookupFile : public ::testing::TestWithParam<LookupCase> {};

TEST_P(LookupFile, GivesEachValueAsTheWholeTreeHasItAsA32BitModuleSeesIt) {
  const std::string lf = std::string(kV5) + "\n\n" + GetParam().body + "\n";
  for (const std::string& file : {lf, CrLf(lf), Utf16File(CrLf(lf))}) {
    const RegStore tree = admin::View32(admin::Parse(file, "f"));
    const MemoryFile fd(file);
    for (const Text& path : kLookupPaths) {
      SCOPED_TRACE(ToUtf8(path));
      for (const auto& [name, value] : tree.Values(path)) {
        // In the case the file does not spell it in.
        const auto stored = regfile::ReadStoreValue(fd.get(), "f", path, RegStore::Fold(name));
        ASSERT_TRUE(stored.ok() && stored.value.has_value()) << ToUtf8(name);
        EXPECT_EQ(stored.value->type, value.type);
        EXPECT_EQ(Bytes(*stored.value), Bytes(value)) << ToUtf8(name);
      }
      for (const Text name : {u"Missing", u"M", u"", u"N", u"n", u"O", u"S", u"E", u"N\"q\\"}) {
        const auto stored = regfile::ReadStoreValue(fd.get(), "f", path, name);
        ASSERT_TRUE(stored.ok());
        EXPECT_EQ(stored.value.has_value(), tree.FindValue(path, name) != nullptr) << ToUtf8(name);
      }
    }
  }
}

// The library's road: one string by key and name, as the whole tree has it and as the platform
// reads a string (empty when missing or of size 0, cut at its first U+0000, a non-string refused).
TEST_P(LookupFile, ReadsEachStringAsTheWholeTreeHasIt) {
  const std::string lf = std::string(kV5) + "\n\n" + GetParam().body + "\n";
  const TempDir dir("pelvanox-lookup");
  const std::string file = (dir.path() / "store.reg").string();
  for (const std::string& bytes : {lf, CrLf(lf), Utf16File(CrLf(lf))}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    const RegStore tree = admin::View32(admin::Parse(bytes, "f"));
    for (const Text& path : kLookupPaths) {
      for (const Text name : {u"N", u"n", u"M", u"O", u"E", u"S", u"", u"N\"q\\", u"Missing"}) {
        SCOPED_TRACE(ToUtf8(path) + " " + ToUtf8(name));
        const RegValue* want = tree.FindValue(path, name);
        TextBuffer got;
        const platform::RegResult read = regfile::ReadStoreString(file, path, name, got);
        if (want == nullptr || want->data.size() == 0) {
          EXPECT_TRUE(read.IsOk());
          EXPECT_TRUE(got.empty());
        } else if (want->type != regtype::kSz && want->type != regtype::kExpandSz) {
          EXPECT_EQ(read.Code(), platform::status::kInvalidDatatype);
        } else {
          ASSERT_TRUE(read.IsOk()) << read.ErrorMessage();
          Text text;
          for (std::size_t i = 0; i + 1 < want->data.size(); i += 2) {
            text += static_cast<char16_t>(std::to_integer<unsigned>(want->data[i]) | std::to_integer<unsigned>(want->data[i + 1]) << 8);
          }
          EXPECT_EQ(Text(got.view()), text.substr(0, text.find(u'\0')));
        }
      }
    }
  }
}

// The store file's SQLVerbindung in S\\K through the lookup against the editor's whole parse of
// the same bytes: the same value, or a refusal with the same words.
void ExpectLookupAsTheEditor(const std::string& file, const std::string& bytes, TextView name = u"SQLVerbindung") {
  TextBuffer got;
  const platform::RegResult read = regfile::ReadStoreString(file, u"S\\K", name, got);
  try {
    const RegStore tree = admin::Parse(bytes, file);
    ASSERT_TRUE(read.IsOk()) << read.ErrorMessage();
    const RegValue* want = tree.FindValue(u"S\\K", name);
    Text text;
    for (std::size_t i = 0; want != nullptr && i + 1 < want->data.size(); i += 2) {
      text += static_cast<char16_t>(std::to_integer<unsigned>(want->data[i]) | std::to_integer<unsigned>(want->data[i + 1]) << 8);
    }
    EXPECT_EQ(Text(got.view()), text.substr(0, text.find(u'\0')));
  } catch (const admin::ERegFileError& e) {
    ASSERT_NE(read.StoreFailure(), nullptr);
    EXPECT_EQ(read.StoreFailure()->Message(), e.what());
  }
}

// The read takes the file 64 KiB at a time and passes over plain value lines from masks of their
// units: around that edge and among many such lines, it refuses what the editor refuses, at the
// same place, and reads what the editor reads.
TEST(LookupChunks, AgreesWithTheEditorAcrossTheChunkEdgeAndAmongPlainLines) {
  const std::string key = "[HKEY_LOCAL_MACHINE\\S\\K]";
  const char* const kTails[] = {
      "\"SQLVerbindung\"=\"v\"",
      "\"SQLVerbindunG\"=\"w\"\n\"SQLVerbindung\"=-",
      "\"SQLVerbindung\"=\"v\"\t",
      "\"N\"=hex:01,\\\n\"a\"=\"b\"",          // a plain line where hex data continues
      "\"N\"=hex:01,\\\n; c\n\"a\"=\"b\"",  // after a comment between the parts
      "\"a\"=\"b\\0\"",
      "\"a\"=\"b\" x",
      "\"a\"=\"b",
      "\"a\"=\"b\"\x01",
      "\"SQLVerbindung\"=\"\xC3\xA4\xE2\x82\xAC\xC3\xA4\xE2\x82\xAC\"",  // UTF-8 sequences on the edge
      "\"SQLVerbindung\"=hex(2):41,00,\\\n  42,00,00,00",
  };
  const TempDir dir("pelvanox-chunks");
  const std::string file = (dir.path() / "store.reg").string();
  for (const bool utf16 : {false, true}) {
    for (const char* tail : kTails) {
      // The units before the first chunk's end (a UTF-16 file's first two bytes are its mark).
      const std::size_t edge = utf16 ? ((std::size_t{64} << 10) - 2) / 2 : std::size_t{64} << 10;
      for (std::size_t shift = 0; shift < 40; shift += 3) {
        // Plain lines up to just before the edge, then the tail from edge - shift on, across it.
        std::string text = std::string(kV5) + "\r\n\r\n" + key + "\r\n";
        for (std::size_t i = 0; text.size() + 20 < edge - shift; ++i) text += "\"W" + std::to_string(i % 10000) + "\"=\"x\"\r\n";
        text += std::string(edge - shift - text.size() - 2, ';') + "\r\n" + CrLf(tail) + "\r\n";
        const std::string bytes = utf16 ? Utf16File(text) : text;
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        SCOPED_TRACE(std::string(tail) + (utf16 ? " UTF-16" : " UTF-8") + " shift " + std::to_string(shift));
        ExpectLookupAsTheEditor(file, bytes);
      }
    }
  }
}

// Plain lines are checked a block of 64 units at a time, all lines of the block at once: lines
// that are nearly plain, at every place in a block among plain ones, in the key asked for and in
// another, are refused or read as the editor has them.
TEST(LookupBlocks, NearlyPlainLinesAgreeWithTheEditorAtEveryPlaceInABlock) {
  const char* const kLines[] = {
      "\"a\"=\"b\"",          "\"\"=\"\"",            "\"a\"=\"\"",              "\"\"=\"b\"",
      "\"a=b\"=\"c=d\"",      "\"a\"=\"=\"",          "\"a\"=\"=\"=\"",          "\"a\"=\"b\"=\"c\"",
      "\"=\"=\"x\"",          "\"a\"=\"b\"\"",        "\"a\"\"=\"b\"",           "\"a\"=\"b",
      "\"a\"",                "\"",                   "\"a\"=",                  "\"a\"= \"b\"",
      "\"a\"=\"b\" ",         "\"a\"=\"b\";c",        "\"a\"=\"b\"x",            "\"a\"=\\\"b\"",
      "\"a\"=\"b\\\\\"",      "\"a\\\"\"=\"b\"",      "\"a\"=\"b\\0\"",          "\"a\tb\"=\"c\"",
      "\"a\"=\"b\x0B\"",      "\"a\"=\"b\x1A\"",      "\"a\"=\"b\xC3\xA4\"",     "\"\xC3\xA4\"=\"b\"",
      "\"a\"=\"b\"\r",        "\"a\"=\"b\"\r\r",        "\"a\"=\"b\"\r\"=\"x\"",      "\"a\"=\"b\rc\"",          "\"a\"\r=\"b\"",
      "\"SQLVerbindung\"=\"w\"", "\"SQLVERBINDUNG\"=\"W\"", "\"SQLVerbindunX\"=\"x\"", "\"SQLVerbindung\"=-",
      "\"SQLVerbindung\"=hex:01,\\", "\"a\"=hex:01,\\",  "\"a\"=dword:1",           "@=\"b\"",
      "[HKEY_LOCAL_MACHINE\\S\\K]", "[HKEY_LOCAL_MACHINE\\S\\O]", "",           ";\"a\"=\"b\"",
      // Escapes in the text, and in the name, which may then be the one asked for.
      "\"a\"=\"C:\\\\x\\\\y\"",  "\"a\"=\"b\\\"c\"",  "\"a\"=\"b\\\"\"",  "\"a\"=\"\\\"",
      "\"a\"=\"\\\\0\"",        "\"a\"=\"\\\\\\0\"",  "\"a\"=\"b\\\\\\\"\"", "\"a\\b\"=\"c\"",
      "\"SQLVerbindun\\g\"=\"e\"", "\"SQLVerbindung\"=\"C:\\\\e\"", "\"a\"=\"b\\",    "\"a\"=\"\\n\\r\\t\"",
      // Key lines, each with the value asked for after it: of the key asked for or below it in
      // any case, of other keys as reg export writes them, and nearly so.
      "[HKEY_LOCAL_MACHINE\\S\\K\\Sub]\r\n\"SQLVerbindung\"=\"k\"",
      "[HKEY_LOCAL_MACHINE\\s\\k]\r\n\"SQLVerbindung\"=\"k\"",
      "[HKEY_LOCAL_MACHINE\\S\\KK]\r\n\"SQLVerbindung\"=\"k\"",
      "[HKEY_LOCAL_MACHINE\\S\\O\\\\P]\r\n\"SQLVerbindung\"=\"k\"",
      "[HKEY_LOCAL_MACHINE\\S\\\\K]\r\n\"SQLVerbindung\"=\"k\"",
      "[HKEY_LOCAL_MACHINE\\S\\K\\]\r\n\"SQLVerbindung\"=\"k\"",
      "[HKEY_LOCAL_MACHINE\\S\\O\\]\r\n\"SQLVerbindung\"=\"k\"",
      "[HKEY_LOCAL_MACHINE\\\\S\\O]\r\n\"SQLVerbindung\"=\"k\"",
      "[HKEY_LOCAL_MACHINE\\S\\O] \r\n\"SQLVerbindung\"=\"k\"",
      "[HKEY_LOCAL_MACHINE\\S\\O]x\r\n\"SQLVerbindung\"=\"k\"",
      "[HKEY_LOCAL_MACHINE\\S\\O]]\r\n\"SQLVerbindung\"=\"k\"",
      "[HKEY_LOCAL_MACHINE\\]\r\n\"SQLVerbindung\"=\"k\"",
      "[HKEY_LOCAL_MACHINE\\S[O]\r\n\"SQLVerbindung\"=\"k\"",
      "[HKEY_LOCAL_MACHINE\\S\\O\tP]\r\n\"SQLVerbindung\"=\"k\"",
      "[HKEY_LOCAL_MACHINE\\S\\\xC3\xA4]\r\n\"SQLVerbindung\"=\"k\"",
      "[hkey_local_machine\\S\\K]\r\n\"SQLVerbindung\"=\"k\"",
      "[-HKEY_LOCAL_MACHINE\\S\\K]\r\n\"SQLVerbindung\"=\"k\"",
      "[HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\S\\K]\r\n\"SQLVerbindung\"=\"k\"",
      "[HKEY_LOCAL_MACHINE\\S\\xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx]\r\n\"SQLVerbindung\"=\"k\"",
  };
  const TempDir dir("pelvanox-blocks");
  const std::string file = (dir.path() / "store.reg").string();
  for (const bool utf16 : {false, true}) {
    for (const char* other : {"", "[HKEY_LOCAL_MACHINE\\S\\O]\r\n"}) {
      for (const char* line : kLines) {
        for (std::size_t shift = 0; shift < 64; ++shift) {
          // Plain lines of `shift` units after the key line, then the line, then more plain lines
          // and the value asked for.
          std::string text = std::string(kV5) + "\r\n\r\n[HKEY_LOCAL_MACHINE\\S\\K]\r\n\"SQLVerbindung\"=\"v\"\r\n" + other;
          std::size_t left = shift;
          for (; left >= 8; left -= std::min<std::size_t>(left, 30)) {
            text += "\"W\"=\"" + std::string(std::min<std::size_t>(left, 30) - 8, 'x') + "\"\r\n";
          }
          for (; left >= 2; left -= 2) text += "\r\n";
          if (left == 1) text += "\n";
          text += std::string(line) + "\r\n";
          for (int i = 0; i < 12; ++i) text += "\"P" + std::to_string(i) + "\"=\"y\"\r\n";
          // With the value set again after them, and without.
          const std::string last = std::string(*other != '\0' ? "[HKEY_LOCAL_MACHINE\\S\\K]\r\n" : "") +
                                   "\"SQLVerbindung\"=\"z" + std::to_string(shift) + "\"\r\n";
          for (const std::string& end : {last, std::string()}) {
            const std::string bytes = utf16 ? Utf16File(text + end) : text + end;
            ASSERT_NO_FATAL_FAILURE(Rewrite(file, bytes));
            SCOPED_TRACE(std::string(line) + (utf16 ? " UTF-16" : " UTF-8") + (*other ? " other key" : "") + " shift " +
                         std::to_string(shift) + (end.empty() ? " last" : ""));
            ExpectLookupAsTheEditor(file, bytes);
          }
        }
      }
    }
  }
}

// A name asked for, of any length, among plain lines whose names are as long, at every place in
// a block and across the next: the line that sets it is never passed over.
TEST(LookupBlocks, TheValueAskedForIsFoundWhateverTheLengthOfItsName) {
  const TempDir dir("pelvanox-names");
  const std::string file = (dir.path() / "store.reg").string();
  for (const bool utf16 : {false, true}) {
    for (const std::size_t length : {1, 13, 61, 62, 63, 64, 65, 66, 100, 125, 126, 127, 128, 200}) {
      const std::string stem(length - 1, 'n');
      const Text asked = FromUtf8(std::string(length - 1, 'N') + "E");
      for (std::size_t shift = 0; shift < 64; ++shift) {
        std::string text = std::string(kV5) + "\r\n\r\n[HKEY_LOCAL_MACHINE\\S\\K]\r\n\"W\"=\"" + std::string(shift, 'x') + "\"\r\n";
        for (char c = 'a'; c < 'd'; ++c) text += "\"" + stem + c + "\"=\"other\"\r\n";
        text += "\"" + stem + "e\"=\"found " + std::to_string(shift) + "\"\r\n";
        for (int i = 0; i < 6; ++i) text += "\"P" + std::to_string(i) + "\"=\"y\"\r\n";
        const std::string bytes = utf16 ? Utf16File(text) : text;
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        SCOPED_TRACE(std::to_string(length) + (utf16 ? " UTF-16" : " UTF-8") + " shift " + std::to_string(shift));
        TextBuffer got;
        ASSERT_TRUE(regfile::ReadStoreString(file, u"S\\K", asked, got).IsOk());
        EXPECT_EQ(ToUtf8(Text(got.view())), "found " + std::to_string(shift));
      }
    }
  }
}

// A key line's empty names between two others are no key levels: in long paths, at every place
// of a group of sixteen units and across two, one or more empty names make the key of the path
// without them.
TEST(LookupKeyLines, EmptyNamesAtEveryPlaceOfALongPathAreNoKeyLevels) {
  const TempDir dir("pelvanox-keylines");
  const std::string file = (dir.path() / "store.reg").string();
  for (const std::string first : {"S", "Sx"}) {
    // One-letter names after the first: a '\\' at every other unit.
    std::string path = first;
    for (char c = 'a'; c <= 'z'; ++c) path += std::string("\\") + c;
    for (std::size_t at = first.size(); at < path.size(); at += 2) {
      for (const std::string extra : {"\\", "\\\\"}) {
        const std::string key = path.substr(0, at) + extra + path.substr(at);
        const std::string text = std::string(kV5) + "\r\n\r\n[HKEY_LOCAL_MACHINE\\" + key + "]\r\n\"SQLVerbindung\"=\"v\"\r\n";
        for (const std::string& bytes : {text, Utf16File(text)}) {
          std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
          SCOPED_TRACE(key + (bytes.starts_with("\xFF\xFE") ? " UTF-16" : " UTF-8"));
          TextBuffer got;
          const platform::RegResult read = regfile::ReadStoreString(file, FromUtf8(path), u"SQLVerbindung", got);
          ASSERT_TRUE(read.IsOk()) << read.ErrorMessage();
          EXPECT_EQ(Text(got.view()), u"v");
        }
      }
    }
  }
}

// An 8-bit file's lines become units sixteen bytes at a time: a letter beyond ASCII at every
// place of a long line, in the key line and in the value, as UTF-8 and as Windows-1252.
TEST(LookupKeyLines, EightBitLettersBeyondAsciiAtEveryPlaceOfALongLine) {
  const TempDir dir("pelvanox-eightbit");
  const std::string file = (dir.path() / "store.reg").string();
  for (const bool utf8 : {true, false}) {
    const std::string letter = utf8 ? "\xC3\xA4" : "\xE4";  // U+00E4 either way
    for (std::size_t at = 0; at < 40; ++at) {
      const std::string name = std::string(at, 'k') + letter + std::string(40 - at, 'k');
      const std::string value = std::string(at, 'v') + letter + std::string(40 - at, 'v');
      const std::string bytes = std::string(kV5) + "\r\n\r\n[HKEY_LOCAL_MACHINE\\S\\" + name + "]\r\n\"SQLVerbindung\"=\"" +
                                value + "\"\r\n";
      std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
      SCOPED_TRACE(std::to_string(at) + (utf8 ? " UTF-8" : " Windows-1252"));
      const Text wide = Text(at, u'k') + u'\u00E4' + Text(40 - at, u'k');
      TextBuffer got;
      const platform::RegResult read = regfile::ReadStoreString(file, u"S\\" + wide, u"SQLVerbindung", got);
      ASSERT_TRUE(read.IsOk()) << read.ErrorMessage();
      EXPECT_EQ(Text(got.view()), Text(at, u'v') + u'\u00E4' + Text(40 - at, u'v'));
    }
  }
}

// Names compare as their folded forms do, eight units at a time or one by one: ASCII letters of
// either case, the neighbours of letters that differ by the case bit alone, Latin-1 and
// Latin Extended-A, at every place in and across a group of eight.
TEST(SameFolded, AgreesWithTheFoldedFormsAtEveryPlace) {
  const Text kPairs[][2] = {
      {u"Software", u"SOFTWARE"}, {u"wow6432node", u"WOW6432Node"}, {u"@", u"`"},   {u"[", u"{"},
      {u"z", u"Z"},               {u"a", u"b"},                     {u"\\", u"|"}, {u"\u00E4", u"\u00C4"},
      {u"\u00FF", u"\u0178"},     {u"\u00F7", u"\u00D7"},           {u"\u0101", u"\u0100"}, {u"\u017E", u"\u017D"},
      {u"\u8000", u"\u8020"},     {u"\uFFFF", u"\uFFDF"},           {u"x", u"x\u00E4"}, {u"", u""},
  };
  for (const auto& [a, b] : kPairs) {
    for (std::size_t before = 0; before < 18; ++before) {
      for (const Text& after : {Text(), Text(u"tail"), Text(u"Tail-\u00E4")}) {
        const Text x = Text(before, u'k') + a + after, y = Text(before, u'K') + b + after;
        SCOPED_TRACE(ToUtf8(x) + " / " + ToUtf8(y));
        EXPECT_EQ(RegStore::SameFolded(x, y), RegStore::Fold(x) == RegStore::Fold(y));
        EXPECT_EQ(RegStore::SameFolded(y, x), RegStore::Fold(x) == RegStore::Fold(y));
      }
    }
  }
}

// The editor finds the view from the key lines alone, as the tree has it.
TEST_P(LookupFile, TheEditorsViewIsTheTreesView) {
  const std::string file = std::string(kV5) + "\n\n" + GetParam().body + "\n";
  const admin::Document doc = admin::Document::Parse(file, "f");
  const RegStore tree = admin::Parse(file, "f");
  for (const Text& path : kLookupPaths) EXPECT_EQ(doc.ViewPath(path), admin::ViewPath(tree, path)) << ToUtf8(path);
}

INSTANTIATE_TEST_SUITE_P(Cases, LookupFile, ::testing::ValuesIn(kLookupCases),
                         [](const auto& info) { return CaseName(info.param.what); });

TEST(LookupFile, RegEdit4AndUtf8WithByteOrderMarkDecodeAsTheTreeDoes) {
  const std::string body = "\n[HKLM\\A]\n\"N\"=\"\xE4\x80\"\n\"E\"=hex(2):e4,80,00\n";
  const std::string files[] = {"REGEDIT4" + body, std::string(kV5) + "\n[HKLM\\A]\n\"N\"=\"\xC3\xA4\xF0\x9F\x98\x80\"\n",
                               "\xEF\xBB\xBF" + std::string(kV5) + "\r\n[HKLM\\A]\r\n\"N\"=\"\xE2\x82\xAC\"\r\n"};
  for (const std::string& file : files) {
    const RegStore tree = admin::Parse(file, "f");
    for (const Text name : {u"N", u"E"}) {
      const RegValue* want = tree.FindValue(u"A", name);
      const std::optional<RegValue> got = StoredValue(file, "f", u"A", name);
      ASSERT_EQ(!got, want == nullptr);
      if (want != nullptr) {
        EXPECT_EQ(got->type, want->type);
        EXPECT_EQ(Bytes(*got), Bytes(*want));
      }
    }
  }
}

TEST(ViewPath, ReadsBelowWow6432NodeOnlyInAStoreFromSixtyFourBitWindows) {
  RegStore plain = admin::Parse(std::string(kV5) + "\n[HKLM\\Software\\Q]\n\"N\"=\"32\"\n", "f");
  EXPECT_EQ(admin::ViewPath(plain, u"Software\\Q"), u"Software\\Q");
  EXPECT_NE(admin::View32(plain).FindValue(u"Software\\Q", u"N"), nullptr);

  RegStore wow = admin::Parse(std::string(kV5) +
                                    "\n[HKLM\\Software\\Q]\n\"N\"=\"64\"\n[HKLM\\SOFTWARE\\WOW6432Node\\Q\\K]\n\"N\"=\"32\"\n"
                                    "[HKLM\\SYSTEM\\X]\n\"N\"=\"sys\"\n",
                                "f");
  EXPECT_EQ(admin::ViewPath(wow, u"software\\Q"), u"software\\WOW6432Node\\Q");
  EXPECT_EQ(admin::ViewPath(wow, u"Software\\Wow6432Node\\Q"), u"Software\\Wow6432Node\\Q");
  EXPECT_EQ(admin::ViewPath(wow, u"System\\X"), u"System\\X");
  const RegStore view = admin::View32(wow);
  EXPECT_EQ(Bytes(*view.FindValue(u"Software\\Q\\K", u"N")), Bytes(regfile::StringData(u"32")));
  EXPECT_EQ(view.FindValue(u"Software\\Q", u"N"), nullptr) << "the 64-bit view's values are not seen";
  EXPECT_NE(view.FindValue(u"System\\X", u"N"), nullptr);

  // 64-bit Windows' import of [-...\Wow6432Node\Q] deletes the 32-bit view's key: a 32-bit
  // module reads nothing of Software\Q\K, which that import puts in the 64-bit view.
  RegStore deletion = admin::Parse(std::string(kV5) + "\n[-HKLM\\Software\\Wow6432Node\\Q]\n[HKLM\\Software\\Q\\K]\n\"N\"=\"64\"\n", "f");
  EXPECT_EQ(admin::ViewPath(deletion, u"Software\\Q\\K"), u"Software\\WOW6432Node\\Q\\K");
  EXPECT_EQ(admin::View32(deletion).FindValue(u"Software\\Q\\K", u"N"), nullptr);
}

class StoreFileTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv(regfile::kStoreEnvironment); }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  TempDir temp{"pelvanox-regfile"};
  const std::filesystem::path dir = temp.path();
};

TEST_F(StoreFileTest, StorePathFollowsTheEnvironment) {
  ::unsetenv(regfile::kStoreEnvironment);
  EXPECT_EQ(regfile::StorePath(), regfile::DefaultStorePath());
  EXPECT_STREQ(regfile::DefaultStorePath(), PELVANOX_TEST_DEFAULT_STORE);
  ::setenv(regfile::kStoreEnvironment, "", 1);
  EXPECT_EQ(regfile::StorePath(), regfile::DefaultStorePath());
  ::setenv(regfile::kStoreEnvironment, "/srv/x.reg", 1);
  EXPECT_EQ(regfile::StorePath(), "/srv/x.reg");
}

TEST_F(StoreFileTest, LoadOfAMissingFileIsNullAndOfAFolderAnError) {
  EXPECT_FALSE(admin::Load(dir / "missing.reg"));
  EXPECT_THROW(admin::Load(dir), admin::ERegistryException) << "a folder cannot be read";
  std::ofstream(dir / "bad.reg") << kV5 << "\n[HKLM\n";
  EXPECT_THROW(admin::Load(dir / "bad.reg"), admin::ERegFileError);
}

}  // namespace
}  // namespace pelvanox::testing
