#include "admin/regfile_edit.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/codepage.hpp"
#include "regfile/parser.hpp"
#include "regfile/store_file.hpp"

namespace pelvanox::admin {

using namespace platform;
using namespace platform::regfile;
using namespace platform::regfile::detail;

namespace {

// Where regedit wraps hex data.
constexpr std::size_t kHexColumns = 77;

// The file's physical lines, decoded, without their line ends. A final line end leaves an empty
// last line, so joining the lines gives the text back.
struct Decoded {
  Encoding encoding = Encoding::kUtf8;
  LineEnd lineEnd = LineEnd::kCrLf;
  bool bom = false;
  std::vector<Text> lines;
};

// How the file's first line ends: LF alone, or CR LF (also for a lone CR or no line end).
template <typename View>
LineEnd LineEndOf(View text) {
  for (const auto c : text) {
    if (c == '\r') return LineEnd::kCrLf;
    if (c == '\n') return LineEnd::kLf;
  }
  return LineEnd::kCrLf;
}

Decoded Decode(std::string_view bytes, const std::string& fileName) {
  // Aligned for units, as ReadText reads UTF-16 in place.
  Text aligned((bytes.size() + 1) / 2, u'\0');
  if (!bytes.empty()) std::memcpy(aligned.data(), bytes.data(), bytes.size());
  Text swapped;
  const FileText t = ValueOrThrow(ReadText(std::string_view(reinterpret_cast<const char*>(aligned.data()), bytes.size()), fileName, swapped));
  Decoded d;
  d.encoding = t.encoding;
  d.bom = t.bom;
  // The line sources give a last, empty line after a final line end, so joining gives the text.
  TextView line;
  if (t.encoding == Encoding::kUtf16Le) {
    d.lineEnd = LineEndOf(t.units);
    for (TextLines lines(t.units); lines.Next(&line);) d.lines.emplace_back(line);
  } else {
    d.lineEnd = LineEndOf(t.bytes);
    for (ByteLines lines(t.bytes, t.encoding == Encoding::kAnsi); lines.Next(&line);) d.lines.emplace_back(line);
  }
  return d;
}

// The lines of a file kept line by line.
class VectorLines {
 public:
  explicit VectorLines(const std::vector<Text>& lines) : lines_(lines) {}
  bool Next(TextView* line) {
    if (next_ == lines_.size()) return false;
    *line = lines_[next_++];
    return true;
  }

 private:
  const std::vector<Text>& lines_;
  std::size_t next_ = 0;
};

// Runs a parser over a file's lines; its fault is thrown.
template <typename OnSection, typename OnValue>
void RunOrThrow(Parser<VectorLines> parser, OnSection onSection, OnValue onValue) {
  if (!parser.Run(onSection, onValue)) ThrowStoreError(*parser.error());
}

// Applies a file's sections and values to a store of its HKEY_LOCAL_MACHINE part.
RegStore Build(const std::vector<Text>& lines, bool ansiData, const std::string& fileName) {
  RegStore store;
  // Values of other roots, of a deletion section or of the root itself go nowhere.
  std::optional<Text> target;
  Parser<VectorLines> parser(VectorLines(lines), ansiData, fileName);
  const bool ok = parser.Run(
      [&](const Section& s) {
        target.reset();
        if (s.root != Root::kLocalMachine) return;
        if (s.deletion) {
          store.DeleteKey(s.path);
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
      });
  if (!ok) ThrowStoreError(*parser.error());
  return store;
}

std::string Encode(const std::vector<Text>& lines, Encoding encoding, LineEnd lineEnd, bool bom) {
  const TextView end = lineEnd == LineEnd::kCrLf ? u"\r\n" : u"\n";
  Text text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += end;
    text += lines[i];
  }
  std::string out;
  switch (encoding) {
    case Encoding::kUtf16Le:
      out = "\xFF\xFE" + Utf16LeBytes(text);
      break;
    case Encoding::kUtf8:
      out = bom ? "\xEF\xBB\xBF" : "";
      out += ToUtf8(text);
      break;
    case Encoding::kAnsi: {
      auto ansi = Cp1252().ToAnsi(text, text.size());
      if (!ansi || Cp1252().FromAnsi(*ansi) != text) {
        throw std::invalid_argument("text that Windows-1252 cannot hold, in an 8-bit registry file that is not UTF-8");
      }
      out = std::move(*ansi);
      break;
    }
  }
  return out;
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

// The store's bytes as the library reads them (refused alike when not a regular file or too
// large); null when there is no such file.
std::optional<std::string> ReadFile(const std::string& path) {
  const auto read = ValueOrThrow(ReadStore(path));
  if (!read) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(read->first.get()), read->second);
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
std::size_t ContinuationAt(TextView line) {
  for (std::size_t at = line.find(u'\\'); at != TextView::npos; at = line.find(u'\\', at + 1)) {
    std::size_t i = at + 1;
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size() || line[i] == u';') return at;
  }
  return TextView::npos;
}

}  // namespace

void ThrowStoreError(StoreError error) {
  if (error.status == kStatusCorrupt) throw ERegFileError(std::move(error));
  const std::string message = error.Message();
  throw ERegistryException(error.status, message);
}

RegStore Parse(std::string_view bytes, const std::string& fileName) {
  const Decoded d = Decode(bytes, fileName);
  return Build(d.lines, d.encoding != Encoding::kUtf16Le, fileName);
}

std::optional<RegStore> Load(const std::string& path) {
  const auto bytes = ReadFile(path);
  if (!bytes) return std::nullopt;
  return Parse(*bytes, path);
}

Text ViewPath(const RegStore& store, TextView path) {
  const Text folded = RegStore::Fold(path);
  if (!store.HasKey(Wow64Path(u"Software"))) return Text(path);
  if (folded != u"SOFTWARE" && !folded.starts_with(u"SOFTWARE\\")) return Text(path);
  if (folded == u"SOFTWARE\\WOW6432NODE" || folded.starts_with(u"SOFTWARE\\WOW6432NODE\\")) return Text(path);
  return Wow64Path(path);
}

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

Document::Document(Encoding encoding, LineEnd lineEnd)
    : encoding_(encoding), lineEnd_(lineEnd), lines_{Text(encoding == Encoding::kAnsi ? kHeader4 : kHeader5), u""} {}

Document Document::Parse(std::string_view bytes, const std::string& fileName) {
  Decoded d = Decode(bytes, fileName);
  Build(d.lines, d.encoding != Encoding::kUtf16Le, fileName);  // a malformed file is refused before it is edited
  Document doc(d.encoding, d.lineEnd);
  doc.lines_ = std::move(d.lines);
  doc.fileName_ = fileName;
  doc.bom_ = d.bom;
  return doc;
}

void Document::SetValue(TextView path, TextView name, const RegValue& value) {
  // Hex data continued to the end of the file would continue onto any line added after it; it
  // ends there all the same, so its last '\' can go. Only if the file then means the same: the
  // line may be no hex data at all.
  for (std::size_t i = lines_.size(); i-- > 1;) {
    const TextView line = TrimBlanks(lines_[i]);
    if (line.empty() || line.front() == u';') continue;
    if (const std::size_t at = ContinuationAt(lines_[i]); at != TextView::npos) {
      const RegStore was = Store();
      const Text kept = lines_[i];
      lines_[i].erase(at, 1);
      try {
        if (!SameTree(was, Store(), Text())) lines_[i] = kept;
      } catch (const ERegFileError&) {
        lines_[i] = kept;
      }
    }
    break;
  }
  // The key's last section, its last line, and the last line that sets this value in it.
  std::optional<std::size_t> sectionEnd;
  std::optional<std::pair<std::size_t, std::size_t>> valueLines;
  bool inTarget = false;
  RunOrThrow(Parser<VectorLines>(VectorLines(lines_), encoding_ != Encoding::kUtf16Le, fileName_),
      [&](const Section& s) {
        inTarget = s.root == Root::kLocalMachine && !s.deletion && RegStore::SameFolded(s.path, path);
        if (inTarget) {
          sectionEnd = s.line;
          valueLines.reset();
        }
      },
      [&](const ValueLine& v) {
        if (!inTarget) return;
        sectionEnd = v.last;
        if (RegStore::SameFolded(v.name, name)) valueLines = {v.first, v.last};
      });

  const Text formatted = FormatValueLine(name, value, LineEnd::kLf, encoding_);
  std::vector<Text> newLines;
  for (std::size_t from = 0; from <= formatted.size();) {
    const std::size_t to = std::min(formatted.find(u'\n', from), formatted.size());
    newLines.emplace_back(TextView(formatted).substr(from, to - from));
    from = to + 1;
  }
  const std::vector<Text> before = lines_;
  if (valueLines) {
    lines_.erase(lines_.begin() + valueLines->first, lines_.begin() + valueLines->second + 1);
    lines_.insert(lines_.begin() + valueLines->first, newLines.begin(), newLines.end());
  } else if (sectionEnd) {
    lines_.insert(lines_.begin() + *sectionEnd + 1, newLines.begin(), newLines.end());
  }
  const RegStore after = Store();
  const RegValue* now = valueLines || sectionEnd ? after.FindValue(path, name) : nullptr;
  if (now != nullptr && now->type == value.type && now->data == value.data) return;

  // No section yet, or a later line deletes the key again: a section of its own at the end wins.
  lines_ = before;
  const bool endsWithBlank = !lines_.empty() && lines_.back().empty();
  if (endsWithBlank) lines_.pop_back();
  if (!lines_.empty() && !lines_.back().empty()) lines_.emplace_back();
  lines_.push_back(u"[HKEY_LOCAL_MACHINE\\" + Text(path) + u"]");
  lines_.insert(lines_.end(), newLines.begin(), newLines.end());
  lines_.emplace_back();
  lines_.emplace_back();
}

bool Document::DeleteValue(TextView path, TextView name) {
  const bool wasThere = Store().FindValue(path, name) != nullptr;
  std::vector<std::pair<std::size_t, std::size_t>> valueLines;
  bool inTarget = false;
  RunOrThrow(Parser<VectorLines>(VectorLines(lines_), encoding_ != Encoding::kUtf16Le, fileName_),
      [&](const Section& s) { inTarget = s.root == Root::kLocalMachine && !s.deletion && RegStore::SameFolded(s.path, path); },
      [&](const ValueLine& v) {
        if (inTarget && RegStore::SameFolded(v.name, name)) valueLines.emplace_back(v.first, v.last);
      });
  // From the end, so that the earlier ranges keep their places.
  for (auto it = valueLines.rbegin(); it != valueLines.rend(); ++it) {
    lines_.erase(lines_.begin() + it->first, lines_.begin() + it->second + 1);
  }
  return wasThere;
}

RegStore Document::Store() const { return Build(lines_, encoding_ != Encoding::kUtf16Le, fileName_); }

std::string Document::Bytes() const { return Encode(lines_, encoding_, lineEnd_, bom_ || encoding_ == Encoding::kUtf16Le); }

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
  const Text valueLine = FormatValueLine(name, value, LineEnd::kLf, encoding);
  Text section(1, u'[');
  section += fullKeyPath;
  section += u']';
  std::vector<Text> lines{Text(encoding == Encoding::kAnsi ? kHeader4 : kHeader5), Text(), section};
  for (std::size_t from = 0; from <= valueLine.size();) {
    const std::size_t to = std::min(valueLine.find(u'\n', from), valueLine.size());
    lines.emplace_back(TextView(valueLine).substr(from, to - from));
    from = to + 1;
  }
  lines.emplace_back();
  lines.emplace_back();
  return Encode(lines, encoding, lineEnd, encoding == Encoding::kUtf16Le);
}

}  // namespace pelvanox::admin
