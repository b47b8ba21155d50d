// The store lookup's ways of passing over lines (the parser alone, line by line, SSE2, AVX2) in one
// binary, each against the parser alone: lines made of the grammar's structural units, every one
// up to three or four units and seeded random ones beyond, inside value lines and key lines of the key
// asked for and of others, at every place of the 16-, 32- and 64-unit blocks and across the 64 KiB
// chunk's edge, in UTF-16, UTF-8 and Windows-1252 files, before and after the key asked for. Every
// path must give the same value, or the same refusal in the same words.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "line_paths.hpp"
#include "platform/text.hpp"
#include "platform/regfile/plain_lines.hpp"
#include "platform/regfile/regfile.hpp"
#include "platform/regfile/view.hpp"
#include "temp_dir.hpp"

namespace pelvanox::testing {
namespace {

using platform::regfile::LinePath;
using platform::regfile::LinePathName;

constexpr TextView kKey = u"SOFTWARE\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis";
constexpr TextView kName = u"SQLVerbindung";

// The units the grammar tells apart, and a letter, a blank, a non-ASCII unit and a surrogate half.
constexpr char16_t kUnits[] = {u'"', u'\\', u'=', u'\r', u'\n', u'\0', u'[', u']', u';', u'@', u'-', u' ', u'a', u'\u00E4', 0xD800};

enum class Encoding { kUtf16, kUtf8, kAnsi };
constexpr Encoding kEncodings[] = {Encoding::kUtf16, Encoding::kUtf8, Encoding::kAnsi};
const char* EncodingName(Encoding e) { return e == Encoding::kUtf16 ? "UTF-16" : e == Encoding::kUtf8 ? "UTF-8" : "REGEDIT4"; }

// The text's units as the file's bytes. In an 8-bit file the surrogate half becomes bytes that are
// not UTF-8 (a UTF-8 file is then read again as Windows-1252).
std::string Encode(TextView text, Encoding e) {
  std::string bytes;
  if (e == Encoding::kUtf16) {
    bytes = "\xFF\xFE";
    for (const char16_t u : text) {
      bytes += static_cast<char>(u & 0xFF);
      bytes += static_cast<char>(u >> 8);
    }
    return bytes;
  }
  for (const char16_t u : text) {
    if (u < 0x80) {
      bytes += static_cast<char>(u);
    } else if (u == 0xD800) {
      bytes += e == Encoding::kUtf8 ? "\xED\xA0\x80" : "\x81";
    } else if (e == Encoding::kUtf8) {
      bytes += ToUtf8(Text(1, u));
    } else {
      bytes += static_cast<char>(u);  // Latin-1 letters are Windows-1252's own
    }
  }
  return bytes;
}

// Where a case's lines stand among the others.
enum class Context {
  kOtherBefore,      // in another key, the key asked for after it setting the value again
  kOtherBeforeLast,  // in another key, nothing after it
  kKeyBefore,        // in the key asked for, the value set after it
  kKeyAfter,         // in the key asked for, the value set before it
  kOtherAfter,       // in another key after the one asked for
};
constexpr Context kContexts[] = {Context::kOtherBefore, Context::kOtherBeforeLast, Context::kKeyBefore, Context::kKeyAfter,
                                 Context::kOtherAfter};
const char* ContextName(Context c) {
  switch (c) {
    case Context::kOtherBefore: return "in another key before";
    case Context::kOtherBeforeLast: return "in another key, last";
    case Context::kKeyBefore: return "in the key before its value";
    case Context::kKeyAfter: return "in the key after its value";
    case Context::kOtherAfter: return "in another key after";
  }
  return "";
}

struct Place {
  Encoding encoding = Encoding::kUtf16;
  Context context = Context::kOtherBefore;
  std::size_t shift = 0;   // units of plain lines between the key line before and the case's lines
  bool chunkEdge = false;  // the case's lines start `shift` units before the first chunk's end
};

Text KeyLine(TextView path) { return u"[HKEY_LOCAL_MACHINE\\" + Text(path) + u"]\r\n"; }

// Plain lines of exactly n units (n != 1 in CR LF lines: one LF alone then).
void PlainFill(Text& text, std::size_t n) {
  for (; n >= 8; n -= std::min<std::size_t>(n, 30)) text += u"\"W\"=\"" + Text(std::min<std::size_t>(n, 30) - 8, u'x') + u"\"\r\n";
  for (; n >= 2; n -= 2) text += u"\r\n";
  if (n == 1) text += u"\n";
}

// The file around the case's lines (each ends in CR LF when the case has it so).
std::string FileAround(TextView lines, const Place& p) {
  Text text = Text(p.encoding == Encoding::kAnsi ? u"REGEDIT4" : u"Windows Registry Editor Version 5.00") + u"\r\n\r\n";
  if (p.context == Context::kKeyAfter || p.context == Context::kOtherAfter) text += KeyLine(kKey) + u"\"SQLVerbindung\"=\"v\"\r\n";
  if (p.context == Context::kKeyBefore) text += KeyLine(kKey);
  if (p.context == Context::kOtherBefore || p.context == Context::kOtherBeforeLast || p.context == Context::kOtherAfter) {
    text += KeyLine(u"SOFTWARE\\Other");
  }
  if (p.chunkEdge) {
    // The units before the first chunk's end: a UTF-16 file's first two bytes are its mark.
    const std::size_t edge = p.encoding == Encoding::kUtf16 ? ((std::size_t{64} << 10) - 2) / 2 : std::size_t{64} << 10;
    const std::size_t at = edge - p.shift;
    static const Text kFill = [] {
      Text fill;
      for (std::size_t i = 0; fill.size() < (std::size_t{64} << 10); ++i) fill += u"\"W" + FromUtf8(std::to_string(i)) + u"\"=\"x\"\r\n";
      return fill;
    }();
    text.append(kFill, 0, kFill.rfind(u'\n', at - text.size() - 40) + 1);
    PlainFill(text, at - text.size());
  } else {
    PlainFill(text, p.shift);
  }
  text += lines;
  for (int i = 0; i < 12; ++i) text += u"\"P" + Text(1, static_cast<char16_t>(u'a' + i)) + u"\"=\"y\"\r\n";
  if (p.context == Context::kOtherBefore) text += KeyLine(kKey);
  if (p.context == Context::kOtherBefore || p.context == Context::kKeyBefore) text += u"\"SQLVerbindung\"=\"z\"\r\n";
  return Encode(text, p.encoding);
}

struct Reading {
  bool ok = false;
  Text value;
  std::string message;
  bool operator==(const Reading&) const = default;
};
// Parts joined with append: GCC 12 warns falsely of overlapping copies in some chains of '+'.
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (const std::string_view p : parts) s.append(p);
  return s;
}
Text Cat(std::initializer_list<TextView> parts) {
  Text s;
  for (const TextView p : parts) s.append(p);
  return s;
}

std::string Shown(TextView units) {
  std::string s;
  for (const char16_t u : units) {
    if (u >= 0x20 && u < 0x7F && u != '\\') {
      s += static_cast<char>(u);
    } else {
      char hex[12];
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(u));
      s += hex;
    }
  }
  return s;
}

std::ostream& operator<<(std::ostream& os, const Reading& r) {
  if (!r.ok) return os << "a refusal: " << r.message;
  return os << "the value \"" << Shown(r.value) << '"';
}

Reading ReadOn(LinePath path, const std::string& file, TextView key = kKey) {
  const LinePathChosen chosen(path);
  TextBuffer got;
  const platform::RegResult r = platform::regfile::ReadStoreString(file, key, kName, got);
  if (!r.IsOk()) return {false, Text(), r.ErrorMessage()};
  return {true, Text(got.view()), std::string()};
}

// One store file, rewritten for each case, read on every path.
class Paths : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string names;
    for (const LinePath p : LinePaths()) names += std::string(names.empty() ? "" : ", ") + LinePathName(p);
    std::cout << "line paths run: " << names << '\n';
    for (const LinePath p : platform::regfile::kLinePaths) {
      if (!platform::regfile::HasLinePath(p)) {
        std::cout << "line path not in this build or not on this processor, not run: " << LinePathName(p) << '\n';
      }
    }
  }

  void Write(const std::string& bytes) const {
    // Cut to its new size after the write, not to 0 before it: ext4 flushes a file truncated to 0
    // and written again when it is closed, which would make this test wait on the disk.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    ASSERT_EQ(::close(fd), 0);
  }

  // Every path against the parser alone; the parser's reading.
  Reading Agree(const std::string& bytes, const std::string& what) {
    Write(bytes);
    const Reading want = ReadOn(LinePath::kParser, file_);
    for (const LinePath p : paths_) {
      if (p == LinePath::kParser) continue;
      const Reading got = ReadOn(p, file_);
      if (got != want && ++faults_ <= 20) {
        ADD_FAILURE() << what << ": the path " << LinePathName(p) << " gives " << got << ", the parser alone " << want;
      }
    }
    return want;
  }
  Reading Agree(TextView lines, const Place& p, const std::string& what) {
    return Agree(FileAround(lines, p), what + " (" + EncodingName(p.encoding) + ", " + ContextName(p.context) + ", shift " +
                                           std::to_string(p.shift) + (p.chunkEdge ? " before the chunk's end" : "") + ")");
  }

  const std::vector<LinePath> paths_ = LinePaths();
  TempDir dir_{"pelvanox-paths"};
  std::string file_ = (dir_.path() / "store.reg").string();
  std::size_t faults_ = 0;
};

// A case's unit string inside each of the lines it may break.
struct Shape {
  const char16_t* before;
  const char16_t* after;
};
constexpr Shape kShapes[] = {
    {u"", u""},                                // the line alone
    {u"\"a\"=\"", u"\""},                      // a value's text
    {u"\"", u"\"=\"v\""},                      // a value's name
    {u"\"a\"=\"b\"", u""},                     // after a plain line
    {u"\"SQLVerbindung\"=\"", u"\""},          // the value asked for
    {u"\"a\"=\"b\"\r\n\"", u"\"=\"c\""},      // across two lines
    {u"\"h\"=hex:01,\\\r\n", u""},             // where hex data goes on
    {u"\"h\"=hex:01,\\\r\n\"a\"=\"", u"\""},  // a plain line where hex data goes on
};

Text InShape(const Shape& s, TextView units) { return Text(s.before) + Text(units) + s.after + u"\r\n"; }

// Seeded as CI runs it; PELVANOX_TEST_SEED and PELVANOX_TEST_CASES choose others for a longer run.
std::uint64_t Seed() {
  const char* s = std::getenv("PELVANOX_TEST_SEED");
  return s != nullptr ? std::strtoull(s, nullptr, 10) : 20270105;
}
std::size_t RandomCases() {
  const char* s = std::getenv("PELVANOX_TEST_CASES");
  return s != nullptr ? std::strtoull(s, nullptr, 10) : 4000;
}

// Every string of up to three units in every shape, and of four in a value's text, each at a place
// of its own, so that the places go round every shift of a block, every context and every encoding.
TEST_F(Paths, EveryShortLineOfTheGrammarsUnitsReadsAsTheParserAloneReadsIt) {
  constexpr std::size_t kCount = std::size(kUnits);
  std::size_t index = 0;
  for (std::size_t length = 0; length <= 4; ++length) {
    std::size_t combinations = 1;
    for (std::size_t i = 0; i < length; ++i) combinations *= kCount;
    for (std::size_t c = 0; c < combinations; ++c) {
      Text units;
      for (std::size_t i = 0, rest = c; i < length; ++i, rest /= kCount) units += kUnits[rest % kCount];
      for (const Shape& shape : length < 4 ? std::span(kShapes) : std::span(kShapes).subspan(1, 1)) {
        const Place p{kEncodings[index / 7 % 3], kContexts[index / 3 % 5], index % 64};
        ++index;
        Agree(InShape(shape, units), p, Cat({"\"", Shown(units), "\" in \"", Shown(shape.before), "...", Shown(shape.after), "\""}));
      }
    }
  }
}

// One or two units at every shift of a block in every shape, context and encoding: each unit
// meets each block edge, and a pair straddles it.
TEST_F(Paths, EveryUnitAndPairAtEveryPlaceOfABlock) {
  std::vector<Text> strings;
  for (const char16_t a : kUnits) {
    strings.push_back(Text(1, a));
    for (const char16_t b : {u'"', u'\\', u'\r', u'\n', u'='}) strings.push_back(Text{a, b});
  }
  for (const Encoding e : kEncodings) {
    for (const Context c : kContexts) {
      for (std::size_t shift = 0; shift < 64; ++shift) {
        for (std::size_t s = 0; s < strings.size(); ++s) {
          const Shape& shape = kShapes[(shift + s) % std::size(kShapes)];
          Agree(InShape(shape, strings[s]), Place{e, c, shift}, Cat({"\"", Shown(strings[s]), "\" in \"", Shown(shape.before), "...\""}));
        }
      }
    }
  }
}

// Each pair of units that a quote, '\\', CR or LF begins or ends (the escapes \\, \", \0 and a '\\'
// before any other unit among them) with its first unit at every offset of a block, 16- and 32-unit
// groups included, in the lines where the masks decide: one file of 64 lines for each pair, shape
// and encoding, each line after a comment (where the masks start again from a line's start) and
// plain lines that bring its pair to the next offset. A refusal names only the first line broken,
// so a pair the parser refuses gets a file for each offset.
TEST_F(Paths, EveryPairAtEveryOffsetOfABlockInTheLinesTheMasksDecide) {
  struct PairShape {
    const char* what;
    const char16_t* before;
    const char16_t* after;
  };
  constexpr PairShape kPairShapes[] = {
      {"a value's text", u"\"a\"=\"", u"\""},
      {"a value's name", u"\"", u"\"=\"v\""},
      {"the text of the value asked for", u"\"SQLVerbindung\"=\"", u"\""},
      {"a name as long as the one asked for", u"\"", u"QLVerbindun\"=\"v\""},
  };
  std::vector<char16_t> units(std::begin(kUnits), std::end(kUnits));
  units.push_back(u'0');  // after a '\\', the escape the parser refuses
  const std::u16string_view structural = u"\"\\\r\n";
  std::vector<Text> pairs;
  for (const char16_t a : units) {
    for (const char16_t b : units) {
      if (structural.find(a) != TextView::npos || structural.find(b) != TextView::npos) pairs.push_back(Text{a, b});
    }
  }
  // The line whose pair stands at offset t of the block that starts after the comment.
  const auto lineAt = [](const PairShape& shape, TextView pair, std::size_t t) {
    Text line = u";\r\n";
    PlainFill(line, (t + 64 - Text(shape.before).size()) % 64);
    return line + shape.before + Text(pair) + shape.after + u"\r\n";
  };
  // UTF-16 and an 8-bit file for each, the two 8-bit encodings in turn: they share the masks.
  std::size_t index = 0, turn = 0;
  for (const PairShape& shape : kPairShapes) {
    for (const Text& pair : pairs) {
      for (const Encoding e : {Encoding::kUtf16, turn++ % 2 == 0 ? Encoding::kUtf8 : Encoding::kAnsi}) {
        const Context c = kContexts[index++ % std::size(kContexts)];
        const std::string what = Cat({"\"", Shown(pair), "\" in ", shape.what});
        Text lines;
        for (std::size_t t = 0; t < 64; ++t) lines += lineAt(shape, pair, t);
        if (Agree(lines, Place{e, c, 0}, what + " at every offset").ok) continue;
        for (std::size_t t = 0; t < 64; ++t) Agree(lineAt(shape, pair, t), Place{e, c, 0}, what + " at offset " + std::to_string(t));
      }
    }
  }
}

// Key lines of the key asked for with a unit, an empty name or a pair put in at every place of its
// path: the path's units are looked at sixteen at a time from the line's start.
TEST_F(Paths, KeyLinesWithAUnitAtEveryPlaceOfTheirPath) {
  std::vector<Text> inserts;
  for (const char16_t a : kUnits) inserts.push_back(Text(1, a));
  inserts.push_back(u"\\\\");
  inserts.push_back(u"\\a");
  std::size_t index = 0;
  for (std::size_t at = 0; at <= kKey.size(); ++at) {
    for (const Text& insert : inserts) {
      const Text path = Text(kKey.substr(0, at)) + insert + Text(kKey.substr(at));
      for (const Context c : {Context::kOtherBeforeLast, Context::kOtherBefore, Context::kKeyBefore}) {
        const Place p{kEncodings[index % 3], c, index * 5 % 64};
        ++index;
        Agree(KeyLine(path) + u"\"SQLVerbindung\"=\"k\"\r\n", p, Cat({"[", Shown(path), "]"}));
      }
    }
  }
}

// Lines and key lines straddling the first chunk's end at every unit.
TEST_F(Paths, LinesAcrossTheChunksEdge) {
  const Text lines[] = {
      u"\"a\"=\"b\"\r\"\r\n",      u"\"a\"=\"b\"\r\r\n",       u"\"a\"=\"b\\0\"\r\n", u"\"a\"=\"b\" \r\n",
      u"\"SQLVerbindung\"=\"w\"\r\n", u"\"a\\\\\"=\"b\"\r\n", u"\"N\"=hex:01,\\\r\n\"a\"=\"b\"\r\n",
      KeyLine(u"SOFTWARE\\Quendal-Software\\Pellino\\Einstellungen\\\\Verzeichnis") + u"\"SQLVerbindung\"=\"k\"\r\n",
      KeyLine(u"SOFTWARE\\Other\\\\Deeper") + u"\"SQLVerbindung\"=\"k\"\r\n",
  };
  for (const Text& line : lines) {
    for (const Encoding e : kEncodings) {
      for (std::size_t shift = 0; shift < 72; shift += (e == Encoding::kUtf16 ? 1 : 5)) {
        const Context c = kContexts[shift % 5];
        Agree(line, Place{e, c, shift, true}, Cat({"\"", Shown(line), "\""}));
      }
    }
  }
}

// Nearly plain lines: a plain line with one to three units changed or put in, seeded.
TEST_F(Paths, SeededLinesNearlyPlainReadAsTheParserAloneReadsThem) {
  std::mt19937_64 random(Seed());
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::size_t cases = RandomCases();
  for (std::size_t i = 0; i < cases; ++i) {
    Text line = Cat({u"\"", Text(pick(20), u'n'), u"\"=\"", Text(pick(90), u't'), u"\""});
    if (pick(4) == 0) line = u"\"SQLVerbindung\"=\"" + Text(pick(70), u't') + u"\"";
    for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
      const char16_t unit = kUnits[pick(std::size(kUnits))];
      const std::size_t at = pick(line.size() + 1);
      if (pick(2) == 0 && at < line.size()) {
        line[at] = unit;
      } else {
        line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), unit);
      }
    }
    const Place p{kEncodings[pick(3)], kContexts[pick(5)], pick(64), pick(16) == 0};
    Agree(line + u"\r\n", p, "seed " + std::to_string(Seed()) + " case " + std::to_string(i) + " \"" + Shown(line) + "\"");
  }
}

// Lines longer than a chunk, up to a few MiB: the buffer grows and keeps what it held, on every path.
TEST_F(Paths, LinesLongerThanAChunkReadWhole) {
  struct Long {
    const char* what;
    std::size_t units;
    bool value;  // the line is the value asked for, else one that comes before it
  };
  const Long cases[] = {{"a value of just over a chunk", 70'000, true}, {"a value of 3 MiB", 3u << 20, true},
                        {"a comment of 200 KiB before the value", 200'000, false}};
  for (const Long& c : cases) {
    for (const Encoding e : {Encoding::kUtf16, Encoding::kUtf8}) {
      Text text(c.units, u't');
      for (std::size_t i = 0; i < text.size(); i += 1000) text[i] = static_cast<char16_t>(u'a' + i / 1000 % 26);
      const Text line = c.value ? u"\"SQLVerbindung\"=\"" + text + u"\"\r\n" : u";" + text + u"\r\n\"SQLVerbindung\"=\"v2\"\r\n";
      const Reading r = Agree(line, Place{e, Context::kKeyAfter, 3}, std::string(c.what) + " " + EncodingName(e));
      EXPECT_TRUE(r.ok) << c.what << ": " << r.message;
      EXPECT_TRUE(r.value == (c.value ? text : Text(u"v2"))) << c.what << " " << EncodingName(e) << ": " << r.value.size() << " units";
    }
  }
  // A long line broken at its end is refused, at the same place on every path.
  const Reading broken = Agree(u"\"a\"=\"" + Text(100'000, u't') + u"\" x\r\n", Place{Encoding::kUtf16, Context::kKeyAfter, 0}, "broken");
  EXPECT_FALSE(broken.ok);
  EXPECT_NE(broken.message.find(":5:100008:"), std::string::npos) << broken.message;
}

// The byte order mark written more than once, as Windows' import reads it, and the header's
// encodings: the value as written, on every path.
TEST_F(Paths, ByteOrderMarksWrittenMoreThanOnceArePassedOver) {
  const std::string body = "\r\n\r\n[HKEY_LOCAL_MACHINE\\" + ToUtf8(Text(kKey)) + "]\r\n\"SQLVerbindung\"=\"v\"\r\n";
  const std::string v5 = "Windows Registry Editor Version 5.00";
  const std::string files[] = {
      Encode(FromUtf8(v5 + body), Encoding::kUtf16),
      "\xFF\xFE" + Encode(FromUtf8(v5 + body), Encoding::kUtf16),
      "\xFF\xFE\xFF\xFE" + Encode(FromUtf8(v5 + body), Encoding::kUtf16),
      v5 + body,
      "\xEF\xBB\xBF" + v5 + body,
      "\xEF\xBB\xBF\xEF\xBB\xBF" + v5 + body,
  };
  for (const std::string& bytes : files) {
    const Reading r = Agree(bytes, "marks " + std::to_string(bytes.find('W')));
    EXPECT_EQ(r, (Reading{true, u"v", ""})) << "the header at byte " << bytes.find('W');
  }
}

#ifdef __SSE2__
// How many lines from u's start the masks pass over, the name asked for being SQLVerbindung, and
// the key S\K followed.
template <typename Unit>
std::size_t PassedByMasks(const std::basic_string<Unit>& u) {
  using platform::regfile::KeyTracker;
  static const KeyTracker tracker(u"S\\K");
  const platform::regfile::OtherKeys<Unit> others{&tracker, [](const KeyTracker& t, const Unit* path, std::size_t n) {
                                                    return t.Follows(Text(path, path + n));
                                                  }};
  return platform::regfile::PlainLinesOf(u.data(), u.size(), kName.size(), &others).lines;
}

// Each rule of the lines passed over without the parser: the parser makes of its example what the
// table says, which is why the rule is there, and the masks leave the example to the parser.
TEST_F(Paths, EachRuleOfThePlainLinesIsWhatTheParserNeedsAndWhatTheMasksCheck) {
  using platform::regfile::ParserTakes;
  Text plain;
  for (int i = 0; i < 20; ++i) plain += u"\"P\"=\"y\"\r\n";
  // The masks do pass over plain lines and key lines of other keys (whole blocks of them).
  ASSERT_GE(PassedByMasks(u"\"a\"=\"b\"\r\n[HKEY_LOCAL_MACHINE\\S\\O]\r\n" + plain), 2u);
  for (const platform::regfile::LineRule& r : platform::regfile::kPlainLineRules) {
    const Text line = FromUtf8(r.breaks);
    for (const Encoding e : kEncodings) {
      if (r.eightBit && e == Encoding::kUtf16) continue;
      SCOPED_TRACE(Cat({r.rule, ": ", Shown(line), " ", EncodingName(e)}));
      const std::string bytes = Encode(line + u"\r\n" + plain, e);
      if (e == Encoding::kUtf16) {
        EXPECT_EQ(PassedByMasks(Text(line + u"\r\n" + plain)), 0u);
      } else {
        EXPECT_EQ(PassedByMasks(std::basic_string<unsigned char>(bytes.begin(), bytes.end())), 0u);
      }
      const Text header = e == Encoding::kAnsi ? u"REGEDIT4\r\n\r\n" : u"Windows Registry Editor Version 5.00\r\n\r\n";
      const Text text = r.keyLine ? Cat({header, KeyLine(u"S\\O"), line, u"\r\n\"SQLVerbindung\"=\"k\"\r\n", plain})
                                  : Cat({header, KeyLine(u"S\\K"), u"\"SQLVerbindung\"=\"v\"\r\n", line, u"\r\n", plain});
      Write(Encode(text, e));
      const Reading got = ReadOn(LinePath::kParser, file_, u"S\\K");
      const Text before = r.keyLine ? u"" : u"v";
      switch (r.parser) {
        case ParserTakes::kRefusal: EXPECT_FALSE(got.ok) << got; break;
        case ParserTakes::kNothing: EXPECT_EQ(got, (Reading{true, before, ""})); break;
        case ParserTakes::kValue: EXPECT_TRUE(got.ok && got.value != before) << got; break;
      }
    }
  }
}
#endif

}  // namespace
}  // namespace pelvanox::testing
