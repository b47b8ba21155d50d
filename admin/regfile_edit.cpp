#include "admin/regfile_edit.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "platform/codepage.hpp"
#include "platform/regfile/chunk_lines.hpp"
#include "platform/regfile/decode_lines.hpp"
#include "platform/regfile/parser.hpp"
#include "platform/regfile/store_file.hpp"
#include "platform/regfile/view.hpp"

namespace pelvanox::admin {

using namespace platform;
using namespace platform::regfile;
using namespace platform::regfile::detail;

namespace {

constexpr std::size_t kEditRoom = std::size_t{64} << 10;

// How the file's first line ends: LF alone, or CR LF (also for a lone CR or no line end).
template <typename View>
LineEnd LineEndOf(View text) {
  for (const auto c : text) {
    if (c == '\r') return LineEnd::kCrLf;
    if (c == '\n') return LineEnd::kLf;
  }
  return LineEnd::kCrLf;
}

// A line source that tells where its lines stand in the text: the last line's start and the end
// of its content (before its line end), and where the last value line began, so that an edit
// can replace a value's lines, continuations included.
struct Place {
  std::size_t start = 0, end = 0, valueStart = 0;
};
template <typename Lines, typename Raw>
class PlacedLines {
 public:
  PlacedLines(Lines lines, Raw raw, Place* place) : lines_(std::move(lines)), raw_(raw), place_(place) {}
  std::size_t Offset() const { return lines_.Offset(); }
  [[gnu::flatten]] bool Next(TextView* line) {
    const std::size_t start = lines_.Offset();
    if (!lines_.Next(line)) {
      Ended();
      return false;
    }
    std::size_t end = lines_.Offset();
    if (end > start && raw_[end - 1] == '\n') --end;
    if (end > start && raw_[end - 1] == '\r') --end;
    place_->start = start;
    place_->end = end;
    // A continuation of hex data never starts so.
    const TextView trimmed = TrimBlanks(*line);
    if (!trimmed.empty() && (trimmed.front() == u'"' || trimmed.front() == u'@')) place_->valueStart = start;
    return true;
  }

 private:
  // The decoder's lines end at a failure too, which is no end of the text.
  void Ended() const {
    if constexpr (requires { lines_.outOfMemory; }) {
      if (lines_.outOfMemory) throw std::bad_alloc();
    }
    // A source that does not own its decoder leaves its faults to the owner.
    if constexpr (requires { lines_.fault; }) {
      if (lines_.fault) ThrowStoreError(*lines_.fault);
      // The text was judged valid UTF-8 where it is read so, and every edit keeps it so.
      if (lines_.needAnsi) throw std::logic_error("a registry file's text that is no longer valid UTF-8");
    }
  }

  Lines lines_;
  Raw raw_;
  Place* place_;
};

// The editor's line sources: the reader's splitter and decoders over the text in memory, from a
// line's start, the header checked when the file was read. No line is passed over unparsed.
using EditUnits = UnitLines<Splitter<char16_t, MemoryChunks>>;
using EditBytes = ByteLines8<Splitter<unsigned char, MemoryChunks>>;

// How a whole file reads: where its text ends (in units, before the U+0000 that only padding
// follows), and for an 8-bit one whether it is Windows-1252 (ansi), found so because it is not
// valid UTF-8 (rewound).
struct Judged {
  std::size_t textEnd = 0;
  bool ansi = false, rewound = false;
};

// Reads the text after the byte order marks line by line as the lookup reads a store file, its
// faults in the same order and words, each key line given to onKey with where it starts; an
// 8-bit "5.00" file read again as Windows-1252 (restart first) as soon as a line is not UTF-8.
template <typename Unit, typename OnKey, typename Restart>
Judged JudgeWhole(std::string_view text, bool bom, bool looksUtf16, std::string_view fileName, OnKey onKey, Restart restart) {
  using Split = Splitter<Unit, MemoryChunks>;
  constexpr bool kUtf16 = std::is_same_v<Unit, char16_t>;
  using Raw = std::conditional_t<kUtf16, TextView, std::string_view>;
  const Raw raw = [&] {
    if constexpr (kUtf16) {
      return TextView(reinterpret_cast<const char16_t*>(text.data()), text.size() / 2);
    } else {
      return text;
    }
  }();
  Judged j;
  for (;;) {
    Split split(MemoryChunks(text.data(), text.size()));
    auto lines = [&] {
      if constexpr (kUtf16) {
        return UnitLines<Split&>(split, LinePath::kParser, fileName);
      } else {
        return ByteLines8<Split&>(split, LinePath::kParser, j.ansi, bom, fileName);
      }
    }();
    using Lines = decltype(lines);
    Place place;
    Parser parser(PlacedLines<LinesOf<Lines>, Raw>(LinesOf<Lines>{&lines}, raw, &place), !kUtf16, fileName);
    parser.skipping = true;
    const bool ok = parser.Run([&](const Section& s) { onKey(place.start, s); }, [](const ValueLine&) {});
    // The lines the parser did not take: a fault of the file as a whole may stand in them.
    TextView line;
    while (lines.Next(&line)) {
    }
    // Read again from the start at once: the second reading finds what the rest holds.
    bool again = false;
    if constexpr (!kUtf16) again = lines.needAnsi;
    if (!again) split.Finish();
    if constexpr (!kUtf16) {
      if (lines.outOfMemory) throw std::bad_alloc();
    }
    if (split.NulHidesText()) {
      ThrowStoreError(NulBeforeTheEnd(fileName, split.NulLine(), split.NulColumn(), looksUtf16 && split.NulLine() == 1));
    }
    if (lines.fault) ThrowStoreError(std::move(*lines.fault));
    if constexpr (!kUtf16) {
      if (lines.needAnsi) {
        j.ansi = j.rewound = true;
        restart();
        continue;
      }
      j.ansi = lines.ansi();
    }
    if (!ok) ThrowStoreError(*parser.error());
    j.textEnd = split.NulAt() != static_cast<std::size_t>(-1) ? split.NulAt() : raw.size();
    return j;
  }
}

// Applies a file's sections and values to a store of its HKEY_LOCAL_MACHINE part.
template <typename Lines>
RegStore Build(Lines lines, bool ansiData, const std::string& fileName) {
  RegStore store;
  // Values of other roots, of a deletion section or of the root itself go nowhere.
  std::optional<Text> target;
  Parser<Lines> parser(std::move(lines), ansiData, fileName);
  if (!parser.Run(
      [&](const Section& s) {
        target.reset();
        if (s.root != Root::kLocalMachine) return;
        if (s.deletion) {
          store.DeleteKey(s.path);
          // A deletion below Software\WOW6432Node is one in the 32-bit view of 64-bit Windows,
          // where that key is always there: the file is a 64-bit export.
          if (IsBelow(s.path, kWow64Software)) store.CreateKey(Text(kWow64Software));
        } else if (!s.path.empty()) {
          store.CreateKey(s.path);
          target = s.path;
        }
      },
      [&](const ValueLine& v) {
        if (!target || v.kind == ValueLine::Kind::kIgnored) return;
        if (!v.deletion()) {
          store.SetValue(*target, v.name, parser.Value(v));
        } else {
          store.DeleteValue(*target, v.name);
        }
      })) ThrowStoreError(*parser.error());
  return store;
}

void CopyTree(const RegStore& from, const Text& fromPath, RegStore& to, const Text& toPath) {
  to.CreateKey(toPath);
  for (const auto& [name, value] : from.Values(fromPath)) to.SetValue(toPath, name, value);
  for (const Text& sub : from.SubKeys(fromPath)) CopyTree(from, fromPath + u'\\' + sub, to, toPath + u'\\' + sub);
}

// Every key and value alike, names compared as Windows compares them.
bool SameTree(const RegStore& a, const RegStore& b, const Text& path) {
  const auto va = a.Values(path);
  if (va.size() != b.Values(path).size()) return false;
  for (const auto& [name, value] : va) {
    const RegValue* other = b.FindValue(path, name);
    if (other == nullptr || other->type != value.type || other->data != value.data) return false;
  }
  const std::vector<Text> sa = a.SubKeys(path);
  if (sa.size() != b.SubKeys(path).size()) return false;
  for (const Text& sub : sa) {
    const Text below = path.empty() ? sub : path + u'\\' + sub;
    if (!b.HasKey(below) || !SameTree(a, b, below)) return false;
  }
  return true;
}

// Where a '\' that continues hex data stands on a line: followed only by blanks, or by blanks
// and a comment. The first such '\': a comment may hold more.
template <typename View>
std::size_t ContinuationAt(View line) {
  for (std::size_t at = line.find('\\'); at != View::npos; at = line.find('\\', at + 1)) {
    std::size_t i = at + 1;
    while (i < line.size() && IsBlank(static_cast<char16_t>(line[i]))) ++i;
    if (i == line.size() || line[i] == ';') return at;
  }
  return View::npos;
}

}  // namespace

void ThrowStoreError(StoreError error) {
  // As the tools meet memory that runs out anywhere else.
  if (error.status == status::kOutOfMemory) throw std::bad_alloc();
  if (error.status == kStatusCorrupt) throw ERegFileError(std::move(error));
  const std::string message = error.Message();
  throw ERegistryException(error.status, message);
}

std::optional<std::string> ReadStoreBytes(const std::string& path) {
  const std::optional<OpenedStore> opened = ValueOrThrow(OpenStore(path.c_str()));
  if (!opened) return std::nullopt;
  // One byte to spare, so that a file that has grown since is seen to.
  std::string bytes(opened->size + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      if (done > kMaxStoreBytes) ThrowStoreError(TooLarge(path));
      bytes.resize(2 * bytes.size());
    }
    const ssize_t got = ::read(opened->fd.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ThrowStoreError(Unreadable(errno, path));
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done > kMaxStoreBytes) ThrowStoreError(TooLarge(path));
  bytes.resize(done);
  return bytes;
}

RegStore Parse(std::string_view bytes, const std::string& fileName) { return Document::Parse(bytes, fileName).Store(); }

std::optional<RegStore> Load(const std::string& path) {
  const auto bytes = ReadStoreBytes(path);
  if (!bytes) return std::nullopt;
  // An empty file, as touch leaves it, is a store without keys, as the library reads it.
  if (bytes->empty()) return RegStore();
  return Parse(*bytes, path);
}

Text ViewPath(const RegStore& store, TextView path) { return ViewedPath(store.HasKey(Text(kWow64Software)), path); }

RegStore View32(const RegStore& store) {
  if (!store.HasKey(Text(kWow64Software))) return store;
  RegStore view;
  for (const Text& top : store.SubKeys(u"")) {
    if (RegStore::SameFolded(top, u"Software")) {
      for (const auto& [name, value] : store.Values(top)) view.SetValue(top, name, value);
      for (const Text& sub : store.SubKeys(Wow64Path(top))) CopyTree(store, Wow64Path(top + u'\\' + sub), view, top + u'\\' + sub);
      view.CreateKey(top);
    } else {
      CopyTree(store, top, view, top);
    }
  }
  return view;
}

Document::Document() : Document(Encoding::kUtf16Le, LineEnd::kCrLf) {}

Document::Document(Encoding encoding, LineEnd lineEnd) : encoding_(encoding), lineEnd_(lineEnd) {
  Text text(encoding == Encoding::kAnsi ? kHeader4 : kHeader5);
  text += lineEnd == LineEnd::kCrLf ? u"\r\n" : u"\n";
  bytes_ = ByteOrderMark(encoding, false) + EncodeText(text, encoding);
  textAt_ = encoding == Encoding::kUtf16Le ? 2 : 0;
  textEnd_ = text.size();
}

// Calls f with the text: UTF-16 units, or the bytes of an 8-bit file.
template <typename F>
auto Document::WithText(F f) const {
  if (encoding_ == Encoding::kUtf16Le) return f(TextView(reinterpret_cast<const char16_t*>(bytes_.data() + textAt_), textEnd_));
  return f(std::string_view(bytes_.data() + textAt_, textEnd_));
}

// Calls f with a maker of line sources over the text from unit `at`, each told where its lines
// stand.
template <typename F>
auto Document::WithLines(std::size_t at, F f) const {
  const std::string_view name = fileName_;
  if (encoding_ == Encoding::kUtf16Le) {
    const TextView units(reinterpret_cast<const char16_t*>(bytes_.data() + textAt_), textEnd_);
    return f([=](Place* place) {
      const MemoryChunks chunks(units.data(), units.size() * 2, at * 2);
      return PlacedLines<EditUnits, TextView>(EditUnits(Splitter<char16_t, MemoryChunks>(chunks), LinePath::kParser, name, false),
                                             units, place);
    });
  }
  const std::string_view text(bytes_.data() + textAt_, textEnd_);
  const bool ansi = encoding_ == Encoding::kAnsi;
  return f([=](Place* place) {
    const MemoryChunks chunks(text.data(), text.size(), at);
    return PlacedLines<EditBytes, std::string_view>(
        EditBytes(Splitter<unsigned char, MemoryChunks>(chunks), LinePath::kParser, ansi, false, name, false), text, place);
  });
}

char16_t Document::UnitAt(std::size_t i) const {
  if (encoding_ != Encoding::kUtf16Le) return static_cast<unsigned char>(bytes_[textAt_ + i]);
  char16_t unit;
  std::memcpy(&unit, bytes_.data() + textAt_ + 2 * i, 2);
  return unit;
}

Document Document::Parse(std::string_view bytes, const std::string& fileName) {
  Document doc(Encoding::kUtf8, LineEnd::kCrLf);
  // Room for the lines of an edit, so that a change does not copy the file once more; pages
  // never written are not resident.
  doc.bytes_.reserve(bytes.size() + kEditRoom);
  doc.bytes_.assign(bytes);
  doc.fileName_ = fileName;
  // UTF-16 is read in place: a string's own buffer is aligned for any scalar.
  if (reinterpret_cast<std::uintptr_t>(doc.bytes_.data()) % alignof(char16_t) != 0) {
    throw std::logic_error("a registry file's buffer that is not aligned for UTF-16");
  }
  MemoryChunks marks(doc.bytes_.data(), doc.bytes_.size());
  const bool utf16 = PassUtf16Marks(marks);
  if (utf16 && std::endian::native != std::endian::little) {
    throw std::logic_error("the editor reads UTF-16LE files on little-endian machines only");
  }
  doc.bom_ = utf16 || PassUtf8Marks(marks);
  doc.textAt_ = marks.begin;
  const std::string_view text(doc.bytes_.data() + doc.textAt_, doc.bytes_.size() - doc.textAt_);
  // The one pass over the whole file: a malformed one is refused before it is edited, and the
  // key lines are noted for the edits.
  const auto onKey = [&](std::size_t at, const Section& s) {
    if (s.root == Root::kLocalMachine) doc.keys_.push_back({at, Text(s.path), s.deletion});
  };
  const auto restart = [&] { doc.keys_.clear(); };
  if (utf16) {
    const Judged j = JudgeWhole<char16_t>(text, false, false, fileName, onKey, restart);
    doc.encoding_ = Encoding::kUtf16Le;
    doc.textEnd_ = j.textEnd;
    doc.lineEnd_ = LineEndOf(TextView(reinterpret_cast<const char16_t*>(text.data()), j.textEnd));
  } else {
    const Judged j = JudgeWhole<unsigned char>(text, doc.bom_, LooksUtf16(text), fileName, onKey, restart);
    doc.encoding_ = j.ansi ? Encoding::kAnsi : Encoding::kUtf8;
    doc.utf8Decides_ = j.rewound;
    doc.textEnd_ = j.textEnd;
    doc.lineEnd_ = LineEndOf(text.substr(0, j.textEnd));
  }
  return doc;
}

Text Document::ViewPath(TextView path) const {
  KeyPresence wow64 = Wow64Presence();
  for (const KeyLine& k : keys_) wow64.Section(k.path, k.deletion);
  return ViewedPath(wow64.exists, path);
}

void Document::Splice(std::size_t from, std::size_t to, TextView with) {
  const std::size_t unit = encoding_ == Encoding::kUtf16Le ? 2 : 1;
  const std::string encoded = EncodeText(with, encoding_);
  bytes_.replace(textAt_ + from * unit, (to - from) * unit, encoded);
  const std::size_t units = encoded.size() / unit;
  // Text put in where a key line starts goes before it.
  for (KeyLine& k : keys_) {
    if (k.at >= to) k.at = k.at + units - (to - from);
  }
  textEnd_ = textEnd_ + units - (to - from);
}

void Document::Remove(const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  if (ranges.empty()) return;
  const std::size_t unit = encoding_ == Encoding::kUtf16Le ? 2 : 1;
  char* const text = bytes_.data() + textAt_;
  std::size_t to = ranges.front().first;  // where the kept units go
  auto key = keys_.begin();
  std::size_t removed = 0;
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    const auto [from, end] = ranges[r];
    for (; key != keys_.end() && key->at < end; ++key) key->at -= removed;
    removed += end - from;
    const std::size_t next = r + 1 < ranges.size() ? ranges[r + 1].first : textEnd_;
    std::memmove(text + to * unit, text + end * unit, (next - end) * unit);
    to += next - end;
  }
  for (; key != keys_.end(); ++key) key->at -= removed;
  bytes_.erase(textAt_ + to * unit, removed * unit);
  textEnd_ -= removed;
}

bool Document::LineEndAt(std::size_t i) const {
  const char16_t c = UnitAt(i);
  return c == u'\r' || c == u'\n';
}

// Where the line end before unit `start` (a line's start, not the text's) begins.
std::size_t Document::LineEndBefore(std::size_t start) const {
  std::size_t at = start - 1;
  if (UnitAt(at) == u'\n' && at > 0 && UnitAt(at - 1) == u'\r') --at;
  return at;
}

// Hex data continued with '\' at the end of the file would take in any line added after it. Only
// a file whose last line that is neither blank nor a comment has a '\' that ends its data can end
// so, which spares the parse in nearly every file; the parser's state at the end says whether it
// does.
std::optional<Document::LastSection> Document::OpenContinuation() const {
  std::size_t end = textEnd_;
  std::size_t start = end;
  for (;; end = LineEndBefore(start)) {
    for (start = end; start > 0 && !LineEndAt(start - 1);) --start;
    if (start == 0) return std::nullopt;
    std::size_t i = start;
    while (i < end && IsBlank(UnitAt(i))) ++i;
    if (i < end && UnitAt(i) != u';') break;
  }
  if (WithText([&](auto text) { return ContinuationAt(text.substr(start, end - start)); }) == TextView::npos) return std::nullopt;
  std::optional<LastSection> last;
  const bool open = WithLines(0, [&](auto lines) {
    Place place;
    Parser parser(lines(&place), encoding_ != Encoding::kUtf16Le, fileName_);
    parser.skipping = true;
    // Checked when it was read.
    parser.Run(
        [&](const Section& s) {
          const bool ours = s.root == Root::kLocalMachine;
          last = LastSection{place.start, ours ? Text(s.path) : Text(), ours && s.deletion};
        },
        [](const ValueLine&) {});
    return parser.State().inHex;
  });
  if (!open) return std::nullopt;
  return last;
}

template <typename Edit, typename Expect>
void Document::KeepReading(const std::vector<std::pair<std::size_t, std::size_t>>& ranges, TextView added, Expect expect, Edit edit) {
  if (!utf8Decides_ || !BecomesUtf8(ranges, added)) {
    edit();
    return;
  }
  RegStore expected = Store();
  expect(expected);
  const Document before = *this;
  edit();
  encoding_ = Encoding::kUtf8;
  utf8Decides_ = false;
  bool same = false;
  try {
    same = SameTree(expected, Store(), Text());
  } catch (const ERegFileError&) {
  }
  if (!same) {
    *this = before;
    throw EEditRefused("the change would leave this Windows-1252 file valid UTF-8, which is read as UTF-8, so that "
                       "other values would read differently; save the file as UTF-16 (or UTF-8) first");
  }
}

bool Document::BecomesUtf8(const std::vector<std::pair<std::size_t, std::size_t>>& ranges, TextView added) const {
  if (std::any_of(added.begin(), added.end(), [](char16_t c) { return c >= 0x80; })) {
    // Bytes of Windows-1252 above 0x7F never make valid UTF-8 alone, and rarely together.
    std::size_t bad = 0;
    const std::string bytes = EncodeText(added, encoding_);
    FromUtf8(bytes, &bad);
    if (bad != std::string_view::npos) return false;
  }
  const std::string_view text(bytes_.data() + textAt_, textEnd_);
  const auto valid = [&](std::size_t from, std::size_t to) {
    // Line by line, as the reader decides it; lines of ASCII alone need no decoding.
    for (std::size_t at = from; at < to;) {
      const std::size_t lineEnd = std::min(FindLineEnd(text, at), to);
      const std::string_view line = text.substr(at, lineEnd - at);
      if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        std::size_t bad = 0;
        FromUtf8(line, &bad);
        if (bad != std::string_view::npos) return false;
      }
      at = lineEnd + 1;
    }
    return true;
  };
  std::size_t from = 0;
  for (const auto& [start, end] : ranges) {
    if (!valid(from, start)) return false;
    from = end;
  }
  return valid(from, textEnd_);
}

void Document::SetValue(TextView path, TextView name, const RegValue& value) {
  // Data the file's encoding cannot hold is refused before anything changes.
  const Text formatted = FormatValueLine(name, value, lineEnd_, encoding_);
  const Text end(lineEnd_ == LineEnd::kCrLf ? u"\r\n" : u"\n");
  // Hex data left open at the end of the file would take in lines added after it: they go before
  // its section's values then, or a new section before its section.
  const std::optional<LastSection> open = OpenContinuation();
  // The key's last section, unless a later one deletes the key again: a section of its own at the
  // end wins then.
  const KeyLine* target = nullptr;
  for (const KeyLine& k : keys_) {
    if (k.deletion && target != nullptr && Deletes(k.path, target->path)) {
      target = nullptr;
    } else if (!k.deletion && !k.path.empty() && RegStore::SameFolded(k.path, path)) {
      target = &k;
    }
  }
  std::size_t from = 0, to = 0;
  Text with;
  if (target != nullptr) {
    // Its last line, and the last line that sets this value in it; only its own lines are read.
    std::size_t keyEnd = 0, sectionEnd = 0;
    std::optional<std::pair<std::size_t, std::size_t>> valueLines;
    WithLines(target->at, [&](auto lines) {
      Place place;
      auto source = lines(&place);
      TextView line;
      source.Next(&line);  // the [key] line
      keyEnd = sectionEnd = place.end;
      Parser parser(std::move(source), encoding_ != Encoding::kUtf16Le, fileName_);
      if (!parser.RunValues(std::nullopt, [&](const ValueLine& v) {
        sectionEnd = place.end;
        if (RegStore::SameFolded(v.name, name)) valueLines = {place.valueStart, place.end};
      })) ThrowStoreError(*parser.error());
      return 0;
    });
    if (valueLines) {
      std::tie(from, to) = *valueLines;
      with = formatted;
    } else {
      from = to = open && open->at == target->at ? keyEnd : sectionEnd;
      with = end + formatted;
    }
  } else if (open) {
    if (open->deletion && Deletes(open->path, path)) {
      throw EEditRefused("the file ends in hex data continued with '\\' in a section that deletes the key; end that "
                         "value's data first");
    }
    from = to = open->at;
    with = u"[HKEY_LOCAL_MACHINE\\";
    with += path;
    with += u"]" + end + formatted + end + end;
  } else {
    // A blank line before the new section, as reg export leaves one between keys.
    if (!LineEndAt(textEnd_ - 1)) {
      with = end + end;
    } else if (const std::size_t lastEnd = LineEndBefore(textEnd_); lastEnd > 0 && !LineEndAt(lastEnd - 1)) {
      with = end;
    }
    from = to = textEnd_;
    with += u"[HKEY_LOCAL_MACHINE\\";
    with += path;
    with += u"]" + end + formatted + end + end;
  }
  const std::size_t keyAt = from + (target == nullptr && !open ? with.find(u'[') : 0);
  KeepReading({{from, to}}, with, [&](RegStore& tree) { tree.SetValue(path, name, value); }, [&] {
    Splice(from, to, with);
    if (target == nullptr) {
      const KeyLine added{keyAt, Text(path), false};
      // In file order: a section put before the last one goes before it.
      keys_.insert(std::find_if(keys_.begin(), keys_.end(), [&](const KeyLine& k) { return k.at > keyAt; }), added);
    }
  });
}

bool Document::DeleteValue(TextView path, TextView name) {
  // Where the value's lines stand in every section of the key, and whether the tree has it.
  std::vector<std::pair<std::size_t, std::size_t>> valueLines;
  KeyPresence key{path};
  bool present = false;
  WithLines(0, [&](auto lines) {
    Place place;
    Parser parser(lines(&place), encoding_ != Encoding::kUtf16Le, fileName_);
    bool inTarget = false;
    parser.skipping = true;
    if (!parser.Run(
        [&](const Section& s) {
          inTarget = false;
          if (s.root != Root::kLocalMachine) {
          } else if (key.Section(s.path, s.deletion)) {
            present = false;
          } else if (!s.deletion && !s.path.empty()) {
            inTarget = RegStore::SameFolded(s.path, path);
          }
          parser.skipping = !inTarget;  // names elsewhere are not kept
        },
        [&](const ValueLine& v) {
          if (!inTarget || !RegStore::SameFolded(v.name, name)) return;
          valueLines.emplace_back(place.valueStart, parser.Offset());
          if (v.kind != ValueLine::Kind::kIgnored) present = !v.deletion();
        })) ThrowStoreError(*parser.error());
    return 0;
  });
  const bool removed = key.exists && present;
  KeepReading(valueLines, u"", [&](RegStore& tree) { tree.DeleteValue(path, name); }, [&] { Remove(valueLines); });
  return removed;
}

RegStore Document::Store() const {
  return WithLines(0, [&](auto lines) {
    Place place;
    return Build(lines(&place), encoding_ != Encoding::kUtf16Le, fileName_);
  });
}

}  // namespace pelvanox::admin
