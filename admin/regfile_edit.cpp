#include "admin/regfile_edit.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "platform/codepage.hpp"
#include "regfile/parser.hpp"
#include "regfile/store_file.hpp"
#include "regfile/view.hpp"

namespace pelvanox::admin {

using namespace platform;
using namespace platform::regfile;
using namespace platform::regfile::detail;

namespace {

// Where regedit wraps hex data.
constexpr std::size_t kHexColumns = 77;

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
  bool Next(TextView* line) {
    const std::size_t start = lines_.Offset();
    if (!lines_.Next(line)) return false;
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
  Lines lines_;
  Raw raw_;
  Place* place_;
};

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
          if (const Text wow64 = Wow64Path(u"Software"); IsBelow(s.path, wow64)) store.CreateKey(wow64);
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

// The path a 32-bit module reads, given whether the file has Software\Wow6432Node.
Text ViewedPath(bool hasWow64, TextView path) {
  if (!hasWow64) return Text(path);
  const Text folded = RegStore::Fold(path);
  if (folded != u"SOFTWARE" && !folded.starts_with(u"SOFTWARE\\")) return Text(path);
  if (folded == u"SOFTWARE\\WOW6432NODE" || folded.starts_with(u"SOFTWARE\\WOW6432NODE\\")) return Text(path);
  return Wow64Path(path);
}

// Text in a file's encoding, without a byte order mark.
std::string EncodeText(TextView text, Encoding encoding) {
  switch (encoding) {
    case Encoding::kUtf16Le: return Utf16LeBytes(text);
    case Encoding::kUtf8: return ToUtf8(text);
    case Encoding::kAnsi: break;
  }
  auto ansi = Cp1252().ToAnsi(text, text.size());
  if (!ansi || Cp1252().FromAnsi(*ansi) != text) {
    throw std::invalid_argument("text that Windows-1252 cannot hold, in an 8-bit registry file that is not UTF-8");
  }
  return std::move(*ansi);
}

std::string ByteOrderMark(Encoding encoding, bool bom) {
  if (encoding == Encoding::kUtf16Le) return "\xFF\xFE";
  return bom && encoding == Encoding::kUtf8 ? "\xEF\xBB\xBF" : "";
}

Text EscapeQuoted(TextView s) {
  Text out = u"\"";
  for (char16_t c : s) {
    if (c == u'\\' || c == u'"') out += u'\\';
    out += c;
  }
  return out + u'"';
}

// A REG_SZ that reads back the same from "..." text: terminated once, nothing a line would break.
std::optional<Text> PlainString(const RegValue& value) {
  if (value.type != regtype::kSz || value.data.size() < 2 || value.data.size() % 2 != 0) return std::nullopt;
  Text text(value.data.size() / 2, u'\0');
  std::memcpy(text.data(), value.data.data(), value.data.size());
  if (text.back() != u'\0') return std::nullopt;
  text.pop_back();
  if (text.find_first_of(TextView(u"\0\r\n", 3)) != Text::npos) return std::nullopt;
  return text;
}

Text HexDigits(unsigned n, int width) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  Text out;
  do {
    out.insert(out.begin(), kDigits[n % 16]);
    n /= 16;
  } while (n != 0 || static_cast<int>(out.size()) < width);
  return out;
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
  if (error.status == kStatusCorrupt) throw ERegFileError(std::move(error));
  const std::string message = error.Message();
  throw ERegistryException(error.status, message);
}

std::optional<std::string> ReadStoreBytes(const std::string& path) {
  const auto read = ValueOrThrow(ReadStore(path));
  if (!read) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(read->first.get()), read->second);
}

RegStore Parse(std::string_view bytes, const std::string& fileName) { return Document::Parse(bytes, fileName).Store(); }

std::optional<RegStore> Load(const std::string& path) {
  const auto bytes = ReadStoreBytes(path);
  if (!bytes) return std::nullopt;
  // An empty file, as touch leaves it, is a store without keys, as the library reads it.
  if (bytes->empty()) return RegStore();
  return Parse(*bytes, path);
}

Text ViewPath(const RegStore& store, TextView path) { return ViewedPath(store.HasKey(Wow64Path(u"Software")), path); }

RegStore View32(const RegStore& store) {
  if (!store.HasKey(Wow64Path(u"Software"))) return store;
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
  if (encoding_ == Encoding::kUtf16Le) {
    const TextView units(reinterpret_cast<const char16_t*>(bytes_.data() + textAt_), textEnd_);
    return f([=](Place* place) { return PlacedLines<TextLines, TextView>(TextLines(units, at), units, place); });
  }
  const std::string_view text(bytes_.data() + textAt_, textEnd_);
  const bool ansi = encoding_ == Encoding::kAnsi;
  return f([=](Place* place) { return PlacedLines<ByteLines, std::string_view>(ByteLines(text, ansi, at), text, place); });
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
  Text swapped;
  const FileText t = ValueOrThrow(ReadText(doc.bytes_, fileName, swapped));
  if (!swapped.empty()) throw std::logic_error("the editor reads UTF-16LE files on little-endian machines only");
  doc.encoding_ = t.encoding;
  doc.bom_ = t.bom;
  if (t.encoding == Encoding::kUtf16Le) {
    doc.textAt_ = reinterpret_cast<const char*>(t.units.data()) - doc.bytes_.data();
    doc.textEnd_ = t.units.size();
    doc.lineEnd_ = LineEndOf(t.units);
  } else {
    doc.textAt_ = t.bytes.data() - doc.bytes_.data();
    doc.textEnd_ = t.bytes.size();
    doc.lineEnd_ = LineEndOf(t.bytes);
  }
  // The one pass over the whole file: a malformed one is refused before it is edited, and the
  // key lines are noted for the edits.
  doc.WithLines(0, [&](auto lines) {
    Place place;
    Parser parser(lines(&place), t.ansiData(), fileName);
    parser.skipping = true;
    if (!parser.Run(
        [&](const Section& s) {
          if (s.root == Root::kLocalMachine) doc.keys_.push_back({place.start, Text(s.path), s.deletion});
        },
        [](const ValueLine&) {})) ThrowStoreError(*parser.error());
    return 0;
  });
  return doc;
}

Text Document::ViewPath(TextView path) const {
  const Text wow64 = Wow64Path(u"Software");
  bool exists = false;
  for (const KeyLine& k : keys_) {
    if (k.deletion) {
      if (RegStore::SameFolded(wow64, k.path) || IsBelow(wow64, k.path)) {
        exists = false;
      } else if (IsBelow(k.path, wow64)) {
        exists = true;  // as the tree has it: a deletion in the 32-bit view of 64-bit Windows
      }
    } else if (!k.path.empty() && (RegStore::SameFolded(wow64, k.path) || IsBelow(k.path, wow64))) {
      exists = true;
    }
  }
  return ViewedPath(exists, path);
}

void Document::Splice(std::size_t from, std::size_t to, TextView with) {
  const std::size_t unit = encoding_ == Encoding::kUtf16Le ? 2 : 1;
  const std::string encoded = EncodeText(with, encoding_);
  bytes_.replace(textAt_ + from * unit, (to - from) * unit, encoded);
  const std::size_t units = encoded.size() / unit;
  for (KeyLine& k : keys_) {
    if (k.at >= to && (to > from || k.at > from)) k.at = k.at + units - (to - from);
  }
  textEnd_ = textEnd_ + units - (to - from);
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

// Hex data continued to the end of the file would continue onto any line added after it; it
// ends there all the same, so its last '\' can go. Only if the file then means the same: the
// line may be no hex data at all. Rare, and so checked on the whole tree.
void Document::EndDanglingContinuation() {
  // The last line that is neither blank nor a ';' comment, read from the end; never the header.
  std::size_t end = textEnd_;
  std::size_t start = end;
  for (;; end = LineEndBefore(start)) {
    for (start = end; start > 0 && !LineEndAt(start - 1);) --start;
    if (start == 0) return;
    std::size_t i = start;
    while (i < end && IsBlank(UnitAt(i))) ++i;
    if (i < end && UnitAt(i) != u';') break;
  }
  const std::size_t found = WithText([&](auto text) { return ContinuationAt(text.substr(start, end - start)); });
  if (found == TextView::npos) return;
  const std::size_t at = start + found;  // what stands before a '\' has the same units in any encoding
  Document edited = *this;
  edited.Splice(at, at + 1, u"");
  try {
    if (SameTree(Store(), edited.Store(), Text())) *this = std::move(edited);
  } catch (const ERegFileError&) {
  }
}

void Document::SetValue(TextView path, TextView name, const RegValue& value) {
  // Data the file's encoding cannot hold is refused before anything changes.
  const Text formatted = FormatValueLine(name, value, lineEnd_, encoding_);
  const Text end(lineEnd_ == LineEnd::kCrLf ? u"\r\n" : u"\n");
  EndDanglingContinuation();
  // The key's last section, unless a later one deletes the key again: a section of its own at the
  // end wins then.
  const KeyLine* target = nullptr;
  for (const KeyLine& k : keys_) {
    if (k.deletion && target != nullptr && (RegStore::SameFolded(target->path, k.path) || IsBelow(target->path, k.path))) {
      target = nullptr;
    } else if (!k.deletion && !k.path.empty() && RegStore::SameFolded(k.path, path)) {
      target = &k;
    }
  }
  if (target != nullptr) {
    // Its last line, and the last line that sets this value in it; only its own lines are read.
    std::size_t sectionEnd = 0;
    std::optional<std::pair<std::size_t, std::size_t>> valueLines;
    WithLines(target->at, [&](auto lines) {
      Place place;
      auto source = lines(&place);
      TextView line;
      source.Next(&line);  // the [key] line
      sectionEnd = place.end;
      Parser parser(std::move(source), encoding_ != Encoding::kUtf16Le, fileName_);
      if (!parser.RunValues(std::nullopt, [&](const ValueLine& v) {
        sectionEnd = place.end;
        if (RegStore::SameFolded(v.name, name)) valueLines = {place.valueStart, place.end};
      })) ThrowStoreError(*parser.error());
      return 0;
    });
    if (valueLines) {
      Splice(valueLines->first, valueLines->second, formatted);
    } else {
      Splice(sectionEnd, sectionEnd, end + formatted);
    }
    return;
  }
  // A blank line before the new section, as reg export leaves one between keys.
  Text add;
  if (!LineEndAt(textEnd_ - 1)) {
    add = end + end;
  } else if (const std::size_t lastEnd = LineEndBefore(textEnd_); lastEnd > 0 && !LineEndAt(lastEnd - 1)) {
    add = end;
  }
  const std::size_t at = textEnd_ + add.size();  // line ends alone before it
  add += u"[HKEY_LOCAL_MACHINE\\";
  add += path;
  add += u"]" + end + formatted + end + end;
  Splice(textEnd_, textEnd_, add);
  keys_.push_back({at, Text(path), false});
}

bool Document::DeleteValue(TextView path, TextView name) {
  // Where the value's lines stand in every section of the key, and whether the tree has it.
  std::vector<std::pair<std::size_t, std::size_t>> valueLines;
  bool exists = false, present = false;
  WithLines(0, [&](auto lines) {
    Place place;
    Parser parser(lines(&place), encoding_ != Encoding::kUtf16Le, fileName_);
    bool inTarget = false;
    parser.skipping = true;
    if (!parser.Run(
        [&](const Section& s) {
          inTarget = false;
          if (s.root == Root::kLocalMachine && s.deletion) {
            if (RegStore::SameFolded(path, s.path) || IsBelow(path, s.path)) exists = present = false;
          } else if (s.root == Root::kLocalMachine && !s.path.empty()) {
            inTarget = RegStore::SameFolded(s.path, path);
            if (inTarget || IsBelow(s.path, path)) exists = true;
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
  // From the end, so that the earlier ranges keep their places.
  for (auto it = valueLines.rbegin(); it != valueLines.rend(); ++it) Splice(it->first, it->second, u"");
  return exists && present;
}

RegStore Document::Store() const {
  return WithLines(0, [&](auto lines) {
    Place place;
    return Build(lines(&place), encoding_ != Encoding::kUtf16Le, fileName_);
  });
}

Text FormatValueLine(TextView name, const RegValue& value, LineEnd lineEnd, Encoding encoding) {
  Text line = name.empty() ? Text(u"@") : EscapeQuoted(name);
  line += u'=';
  if (const auto text = PlainString(value)) return line + EscapeQuoted(*text);
  if (value.type == regtype::kDword && value.data.size() == 4) {
    unsigned n = 0;
    for (int b = 3; b >= 0; --b) n = n * 256 + std::to_integer<unsigned>(value.data[b]);
    return line + u"dword:" + HexDigits(n, 8);
  }
  std::vector<std::byte> data = value.data;
  const bool text = value.type == regtype::kSz || value.type == regtype::kExpandSz || value.type == regtype::kMultiSz;
  if (encoding != Encoding::kUtf16Le && text) {
    // An 8-bit file keeps these as bytes of the code page, as Windows' import reads them.
    Text units(data.size() / 2, u'\0');
    if (!units.empty()) std::memcpy(units.data(), data.data(), units.size() * 2);
    const auto ansi = Cp1252().ToAnsi(units, units.size());
    if (data.size() % 2 != 0 || !ansi || Cp1252().FromAnsi(*ansi) != units) {
      throw std::invalid_argument("data that Windows-1252 cannot hold in an 8-bit registry file");
    }
    data.assign(reinterpret_cast<const std::byte*>(ansi->data()), reinterpret_cast<const std::byte*>(ansi->data()) + ansi->size());
  }
  line += value.type == regtype::kBinary ? Text(u"hex:") : u"hex(" + HexDigits(value.type, 1) + u"):";
  const TextView end = lineEnd == LineEnd::kCrLf ? u"\r\n" : u"\n";
  std::size_t column = line.size();
  for (std::size_t i = 0; i < data.size(); ++i) {
    line += HexDigits(std::to_integer<unsigned>(data[i]), 2);
    if (i + 1 == data.size()) break;
    line += u',';
    column += 3;
    if (column >= kHexColumns) {
      line += u'\\';
      line += end;
      line += u"  ";
      column = 2;
    }
  }
  return line;
}

std::string FormatSetValue(TextView fullKeyPath, TextView name, const RegValue& value, Encoding encoding, LineEnd lineEnd) {
  const Text end(lineEnd == LineEnd::kCrLf ? u"\r\n" : u"\n");
  Text text(encoding == Encoding::kAnsi ? kHeader4 : kHeader5);
  text += end + end + u'[';
  text += fullKeyPath;
  text += u']' + end + FormatValueLine(name, value, lineEnd, encoding) + end + end;
  return ByteOrderMark(encoding, false) + EncodeText(text, encoding);
}

}  // namespace pelvanox::admin
