// The editor changes the one value it is asked to: every other value of the file, in every key,
// reads as before, whatever the file's encoding, line ends and layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "admin/regfile_edit.hpp"
#include "platform/codepage.hpp"
#include "memory_file.hpp"
#include "platform/regfile/regfile.hpp"
#include "store_tree.hpp"

namespace pelvanox {
namespace {

namespace regfile = platform::regfile;
using platform::RegStore;
using platform::RegValue;

constexpr const char* kV5 = "Windows Registry Editor Version 5.00";

using testing::Flatten;

// Random store files of the shapes administrators and exports leave: UTF-16LE, UTF-8 with and
// without a byte order mark, Windows-1252 under either header; CR LF or LF; keys and values
// repeated in any case, deleted, in other roots; hex data over continuation lines with blank
// lines and comments between; escapes; hex data left open at the end.
class StoreMaker {
 public:
  explicit StoreMaker(unsigned seed) : rng_(seed) {}

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < percent; }

  enum class Kind { kUtf16, kUtf8, kUtf8Bom, kAnsi5, kAnsi4 };
  Kind kind = Kind::kUtf8;
  bool crlf = false;

  bool EightBit() const { return kind == Kind::kAnsi5 || kind == Kind::kAnsi4; }

  Text Path() {
    static const TextView kPaths[] = {u"Software\\Q", u"Software\\Q\\Sub", u"SOFTWARE\\q", u"Software\\Wow6432Node\\Q",
                                      u"Software\\Other", u"System\\X"};
    return Text(kPaths[Pick(6)]);
  }
  Text Name() {
    static const TextView kNames[] = {u"SQLVerbindung", u"sqlverbindung", u"A", u"b", u"Na;me", u"Q\"u"};
    return Text(kNames[Pick(6)]);
  }
  // Text of every kind the encodings hold; in an 8-bit file "Ã©" is valid UTF-8 for "é" and a
  // lone "ü" is not.
  Text Words() {
    static const TextView kWords[] = {u"Server=db", u";", u"\\", u"\"", u" ", u"Pwd=\u00C3\u00A9x", u"M\u00FCller",
                                      u"\u20AC", u"\u00E9", u"x", u"\u03A9"};
    Text out;
    for (int n = Pick(4); n >= 0; --n) {
      const int word = Pick(EightBit() ? 10 : 11);
      if (kind == Kind::kAnsi5 && word == 6 && !Chance(15)) continue;  // a file with one such value at most, often
      out += kWords[word];
    }
    return out;
  }

  Text Quoted(const Text& s) {
    Text out = u"\"";
    for (char16_t c : s) {
      if (c == u'\\' || c == u'"' || (c == u';' && Chance(30))) out += u'\\';
      out += c;
    }
    return out + u"\"";
  }

  Text Hex(const std::vector<unsigned>& bytes, bool leaveOpen) {
    const Text end = crlf ? u"\r\n" : u"\n";
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    Text out;
    const std::size_t wrap = 1 + Pick(6);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      out += kDigits[bytes[i] / 16];
      out += kDigits[bytes[i] % 16];
      if (i + 1 == bytes.size()) break;
      out += u',';
      if ((i + 1) % wrap == 0) {
        out += u'\\' + end;
        if (Chance(20)) out += end;
        if (Chance(20)) out += u"; between" + end;
        out += u"  ";
      }
    }
    if (leaveOpen) out += u",\\";
    return out;
  }

  std::vector<unsigned> TextBytes(const Text& s) {
    std::vector<unsigned> bytes;
    if (EightBit()) {
      const std::string ansi = *platform::Cp1252().ToAnsi(s, s.size());
      for (char c : ansi) bytes.push_back(static_cast<unsigned char>(c));
      bytes.push_back(0);
    } else {
      for (char16_t c : s + u'\0') {
        bytes.push_back(c & 0xFF);
        bytes.push_back(c >> 8);
      }
    }
    return bytes;
  }

  Text ValueLine(bool last) {
    const Text name = Chance(10) ? Text(u"@") : Quoted(Name());
    switch (Pick(7)) {
      case 0: return name + u"=-";
      case 1: return name + u"=dword:" + Text(Chance(50) ? u"0000002a" : u"1");
      case 2: {
        std::vector<unsigned> bytes;
        for (int n = Pick(12); n >= 0; --n) bytes.push_back(static_cast<unsigned>(Pick(256)));
        return name + u"=hex:" + Hex(bytes, last && Chance(40));
      }
      case 3: return name + u"=hex(1):" + Hex(TextBytes(Words()), last && Chance(40));
      default: return name + u"=" + Quoted(Words()) + (Chance(10) ? u" ; note" : u"");
    }
  }

  // A file's bytes.
  std::string File() {
    kind = static_cast<Kind>(Pick(5));
    crlf = Chance(50);
    const Text end = crlf ? u"\r\n" : u"\n";
    Text text(kind == Kind::kAnsi4 ? u"REGEDIT4" : u"Windows Registry Editor Version 5.00");
    text += end;
    const int sections = 1 + Pick(5);
    for (int s = 0; s < sections; ++s) {
      text += end;
      if (Chance(15)) text += u"; a comment" + end;
      if (Chance(10)) {
        text += u"[-HKEY_LOCAL_MACHINE\\" + Path() + u"]" + end;
        continue;
      }
      text += Text(Chance(10) ? u"[HKEY_CURRENT_USER\\" : u"[HKEY_LOCAL_MACHINE\\") + Path() + u"]" + end;
      const int values = Pick(5);
      for (int v = 0; v < values; ++v) {
        const bool last = s + 1 == sections && v + 1 == values;
        text += ValueLine(last);
        if (!last || Chance(70)) text += end;
        if (Chance(10)) text += end;
      }
    }
    return Encode(text);
  }

  std::string Encode(const Text& text) {
    switch (kind) {
      case Kind::kUtf16: return "\xFF\xFE" + Utf16LeBytes(text);
      case Kind::kUtf8: return ToUtf8(text);
      case Kind::kUtf8Bom: return "\xEF\xBB\xBF" + ToUtf8(text);
      case Kind::kAnsi5:
      case Kind::kAnsi4: break;
    }
    return *platform::Cp1252().ToAnsi(text, text.size());
  }

 private:
  std::mt19937 rng_;
};

// A set or an unset of a random value, against the tree the file read as before: the one value
// changes and nothing else, or the edit is refused and the file stays as it was.
TEST(EditDifferential, EveryOtherValueReadsAsBefore) {
  StoreMaker maker(20261225);
  int refused = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string before = maker.File();
    SCOPED_TRACE("round " + std::to_string(round) + ": " + before);
    RegStore expected;
    admin::Document doc;
    try {
      expected = admin::Parse(before, "f");
      doc = admin::Document::Parse(before, "f");
    } catch (const admin::ERegFileError& e) {
      FAIL() << "the maker wrote a file the reader refuses: " << e.what();
    }
    const Text path = maker.Path();
    const Text name = maker.Name();
    try {
      if (maker.Chance(60)) {
        const Text text = maker.Words() + u"x";
        doc.SetString(path, name, text);
        expected.SetValue(path, name, regfile::StringData(text));
      } else {
        const bool had = expected.HasKey(path) && expected.FindValue(path, name) != nullptr;
        EXPECT_EQ(doc.DeleteValue(path, name), had);
        expected.DeleteValue(path, name);
      }
    } catch (const admin::EEditRefused&) {
      ++refused;
      EXPECT_EQ(doc.Bytes(), before) << "refused, and so unchanged";
      continue;
    }
    RegStore after;
    try {
      after = admin::Parse(doc.Bytes(), "f");
    } catch (const admin::ERegFileError& e) {
      FAIL() << "the edit left a file the reader refuses: " << e.what() << "\n" << doc.Bytes();
    }
    ASSERT_EQ(Flatten(after), Flatten(expected)) << doc.Bytes();
    ASSERT_EQ(Flatten(doc.Store()), Flatten(expected)) << "the document reads its own bytes as a fresh read does";
  }
  // The maker reaches the files an edit must refuse, not only the easy ones.
  EXPECT_GT(refused, 0);
}

std::string Lines(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* line : lines) out += std::string(line) + "\r\n";
  return out;
}

// A Version 5.00 file that is not valid UTF-8 is read as Windows-1252; an edit that takes away its
// last byte that is not UTF-8 would have it read as UTF-8. Allowed where that changes no value,
// refused (and the file kept) where another value, in any key, would read otherwise.
TEST(Document, KeepsAnEightBitFilesReadingOrRefuses) {
  const std::string mueller = "\"SQLVerbindung\"=\"Server=M\xFCller\"";
  const struct {
    const char* what;
    std::string other;  // another value, Windows-1252
    bool refused;
  } cases[] = {
      {"another key holds what reads as UTF-8", "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"x\"=\"Pwd=\xC3\xA9x\"", true},
      {"another product holds it", "[HKEY_LOCAL_MACHINE\\Software\\P0]\r\n\"SQLVerbindung\"=\"Pwd=\xC3\xA9x\"", true},
      // which are code page bytes in any 8-bit file
      {"as hex(1) bytes", "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"x\"=hex(1):c3,a9,00", false},
      {"the rest is ASCII", "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"x\"=\"Pwd=ex\"", false},
  };
  for (const auto& c : cases) {
    const std::string file = Lines({kV5, "", c.other.c_str(), "", "[HKEY_LOCAL_MACHINE\\Software\\P1]", mueller.c_str()});
    for (const bool unset : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (unset ? ", unset" : ", set"));
      admin::Document doc = admin::Document::Parse(file, "f");
      RegStore expected = admin::Parse(file, "f");
      const auto edit = [&] {
        if (unset) {
          doc.DeleteValue(u"Software\\P1", u"SQLVerbindung");
          expected.DeleteValue(u"Software\\P1", u"SQLVerbindung");
        } else {
          doc.SetString(u"Software\\P1", u"SQLVerbindung", u"Server=db");
          expected.SetValue(u"Software\\P1", u"SQLVerbindung", regfile::StringData(u"Server=db"));
        }
      };
      if (c.refused) {
        EXPECT_THROW(edit(), admin::EEditRefused);
        EXPECT_EQ(doc.Bytes(), file);
      } else {
        edit();
        EXPECT_EQ(Flatten(admin::Parse(doc.Bytes(), "f")), Flatten(expected));
        // Read as UTF-8 now, it takes text that Windows-1252 cannot hold.
        doc.SetString(u"Software\\Other", u"y", u"\u03A9");
        EXPECT_EQ(admin::Parse(doc.Bytes(), "f").FindValue(u"Software\\Other", u"y")->data,
                  regfile::StringData(u"\u03A9").data);
      }
    }
  }
}

// A file's text ends at a U+0000 that only padding follows, and a UTF-16 file's odd last byte is
// no unit: an edit goes into the text, before what follows it, and the library reads the result.
TEST(Document, EditsGoIntoTheTextBeforeWhatFollowsIt) {
  const std::string body = std::string(kV5) + "\r\n\r\n[HKEY_LOCAL_MACHINE\\S\\K]\r\n\"A\"=\"1\"\r\n";
  const auto utf16 = [](const std::string& utf8) { return "\xFF\xFE" + Utf16LeBytes(FromUtf8(utf8)); };
  const struct {
    const char* what;
    std::string text, after;
  } cases[] = {
      {"UTF-8, U+0000 and padding", body, std::string("\0\0\x1A\r\n \t", 7)},
      {"UTF-8, U+0000 right after the last value", body.substr(0, body.size() - 2), std::string("\0", 1)},
      {"UTF-8 with a byte order mark, U+0000", "\xEF\xBB\xBF" + body, std::string("\0\n", 2)},
      {"Windows-1252, U+0000", body + "\"C\"=\"M\xFCller\"\r\n", std::string("\0", 1)},
      {"UTF-16, U+0000 and padding", utf16(body), std::string("\0\0\x1A\0\n\0", 6)},
      {"UTF-16, a stray last byte", utf16(body), "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    admin::Document doc = admin::Document::Parse(c.text + c.after, "f");
    doc.SetString(u"S\\K", u"B", u"2");
    doc.SetString(u"S\\K", u"A", u"3");
    doc.SetString(u"S\\New", u"C", u"4");  // a section of its own at the text's end
    EXPECT_TRUE(doc.Bytes().ends_with(c.after));
    const testing::MemoryFile file(doc.Bytes());
    for (const auto& [key, name, want] : {std::tuple{u"S\\K", u"A", u"3"}, {u"S\\K", u"B", u"2"}, {u"S\\New", u"C", u"4"}}) {
      TextBuffer got;
      const platform::RegResult r = regfile::ReadStoreString(file.get(), "f", key, name, got);
      ASSERT_TRUE(r.IsOk()) << r.ErrorMessage();
      EXPECT_EQ(Text(got.view()), Text(want));
    }
  }
}

// Hex data left open with '\' at the end of the file would take in lines added after it: the new
// lines go where they cannot be, and no other value's lines change, not even to a form that
// reads the same.
TEST(Document, HexDataOpenAtTheEndStaysAsItIs) {
  const std::string tail = "\"h\"=hex:01,02,\\";
  const struct {
    const char* what;
    std::string file;
    const char16_t* path;
    std::string expected;  // empty: refused
  } cases[] = {
      {"a value added to the open value's key",
       Lines({kV5, "", "[HKEY_LOCAL_MACHINE\\S]", "\"a\"=\"1\""}) + tail, u"S",
       Lines({kV5, "", "[HKEY_LOCAL_MACHINE\\S]", "\"N\"=\"v\"", "\"a\"=\"1\""}) + tail},
      {"a new key", Lines({kV5, "", "[HKEY_LOCAL_MACHINE\\S]"}) + tail, u"T",
       Lines({kV5, "", "[HKEY_LOCAL_MACHINE\\T]", "\"N\"=\"v\"", "", "[HKEY_LOCAL_MACHINE\\S]"}) + tail},
      {"a new key, another root's section open", Lines({kV5, "", "[HKEY_CURRENT_USER\\S]"}) + tail, u"T",
       Lines({kV5, "", "[HKEY_LOCAL_MACHINE\\T]", "\"N\"=\"v\"", "", "[HKEY_CURRENT_USER\\S]"}) + tail},
      {"a key of an earlier section", Lines({kV5, "", "[HKEY_LOCAL_MACHINE\\T]", "\"a\"=\"1\"", "", "[HKEY_LOCAL_MACHINE\\S]"}) + tail,
       u"T", Lines({kV5, "", "[HKEY_LOCAL_MACHINE\\T]", "\"a\"=\"1\"", "\"N\"=\"v\"", "", "[HKEY_LOCAL_MACHINE\\S]"}) + tail},
      {"the open value itself", Lines({kV5, "", "[HKEY_LOCAL_MACHINE\\S]", "\"a\"=\"1\""}) + "\"N\"=hex:01,\\", u"S",
       Lines({kV5, "", "[HKEY_LOCAL_MACHINE\\S]", "\"a\"=\"1\""}) + "\"N\"=\"v\""},
      {"a key its deletion section would delete", Lines({kV5, "", "[-HKEY_LOCAL_MACHINE\\T]"}) + tail, u"T\\U", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    admin::Document doc = admin::Document::Parse(c.file, "f");
    if (c.expected.empty()) {
      EXPECT_THROW(doc.SetString(c.path, u"N", u"v"), admin::EEditRefused);
      EXPECT_EQ(doc.Bytes(), c.file);
      continue;
    }
    doc.SetString(c.path, u"N", u"v");
    EXPECT_EQ(doc.Bytes(), c.expected);
    EXPECT_EQ(admin::Parse(doc.Bytes(), "f").FindValue(c.path, u"N")->data, regfile::StringData(u"v").data);
    // And the next edit finds the keys where they now stand.
    doc.SetString(c.path, u"N", u"w");
    doc.SetString(u"S", u"M", u"m");
    const RegStore store = admin::Parse(doc.Bytes(), "f");
    EXPECT_EQ(store.FindValue(c.path, u"N")->data, regfile::StringData(u"w").data);
    EXPECT_EQ(store.FindValue(u"S", u"M")->data, regfile::StringData(u"m").data);
  }
  // A last line that only looks continued is no hex data: the value goes at the end, as ever,
  // and the line keeps its escape.
  const std::string quoted = Lines({kV5, "", "[HKEY_LOCAL_MACHINE\\S]"}) + "\"a\"=\"a\\;b\"";
  admin::Document doc = admin::Document::Parse(quoted, "f");
  doc.SetString(u"S", u"N", u"v");
  EXPECT_EQ(doc.Bytes(), quoted + "\r\n\"N\"=\"v\"");
}

// Removing many definitions of a value takes them all, and every key line after them still
// leads its section.
TEST(Document, DeleteValueTakesEveryDefinitionAtOnce) {
  std::string file = Lines({kV5, ""});
  for (int i = 0; i < 50; ++i) {
    file += Lines({"[HKEY_LOCAL_MACHINE\\S]", "\"N\"=\"old\"", "\"k\"=\"keep\"", ""});
    file += Lines({"[HKEY_LOCAL_MACHINE\\T]", "\"N\"=\"other\""});
  }
  admin::Document doc = admin::Document::Parse(file, "f");
  EXPECT_TRUE(doc.DeleteValue(u"S", u"N"));
  EXPECT_EQ(doc.Bytes().find("old"), std::string::npos);
  doc.SetString(u"T", u"N", u"new");
  const RegStore store = admin::Parse(doc.Bytes(), "f");
  EXPECT_EQ(store.FindValue(u"S", u"N"), nullptr);
  EXPECT_EQ(store.FindValue(u"S", u"k")->data, regfile::StringData(u"keep").data);
  EXPECT_EQ(store.FindValue(u"T", u"N")->data, regfile::StringData(u"new").data);
  std::size_t others = 0;
  for (std::size_t at = 0; (at = doc.Bytes().find("\"N\"=\"other\"", at)) != std::string::npos; ++at) ++others;
  EXPECT_EQ(others, 49u) << "the earlier definitions of T's value stay";
}

}  // namespace
}  // namespace pelvanox
