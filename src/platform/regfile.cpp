#include "platform/regfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/codepage.hpp"

#ifndef PELVANOX_REGISTRY_FILE
#define PELVANOX_REGISTRY_FILE "/etc/pelvanox/registry.reg"
#endif

namespace pelvanox::platform::regfile {

namespace {

constexpr TextView kHeader5 = u"Windows Registry Editor Version 5.00";
constexpr TextView kHeader4 = u"REGEDIT4";
constexpr TextView kWow64 = u"Wow6432Node";
// Where regedit wraps hex data.
constexpr std::size_t kHexColumns = 77;

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

TextView TrimBlanks(TextView s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualsFolded(TextView a, TextView b) { return RegStore::Fold(a) == RegStore::Fold(b); }

enum class Root { kLocalMachine, kOther };

std::optional<Root> ParseRoot(TextView name) {
  static constexpr TextView kLocalMachine[] = {u"HKEY_LOCAL_MACHINE", u"HKLM"};
  static constexpr TextView kOthers[] = {u"HKEY_CURRENT_USER", u"HKCU",          u"HKEY_CLASSES_ROOT",
                                         u"HKCR",              u"HKEY_USERS",    u"HKU",
                                         u"HKEY_CURRENT_CONFIG", u"HKCC",        u"HKEY_DYN_DATA",
                                         u"HKEY_PERFORMANCE_DATA"};
  for (TextView n : kLocalMachine)
    if (EqualsFolded(name, n)) return Root::kLocalMachine;
  for (TextView n : kOthers)
    if (EqualsFolded(name, n)) return Root::kOther;
  return std::nullopt;
}

// The file's physical lines, decoded, without their line ends. A final line end leaves an empty
// last line, so joining the lines gives the text back.
struct Decoded {
  Encoding encoding = Encoding::kUtf8;
  LineEnd lineEnd = LineEnd::kCrLf;
  bool bom = false;
  std::vector<Text> lines;
};

template <typename Unit>
std::vector<std::basic_string_view<Unit>> SplitLines(std::basic_string_view<Unit> text, LineEnd* lineEnd) {
  std::vector<std::basic_string_view<Unit>> lines;
  bool sawEnd = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != Unit('\r') && text[i] != Unit('\n')) continue;
    lines.push_back(text.substr(start, i - start));
    const bool crlf = text[i] == Unit('\r') && i + 1 < text.size() && text[i + 1] == Unit('\n');
    if (!sawEnd) *lineEnd = crlf || text[i] == Unit('\r') ? LineEnd::kCrLf : LineEnd::kLf;
    sawEnd = true;
    if (crlf) ++i;
    start = i + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

Decoded Decode(std::string_view bytes, const std::string& fileName) {
  Decoded d;
  std::optional<std::size_t> badUtf8;  // reported only once the header says it is a registry file
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    bytes.remove_prefix(2);
    if (bytes.size() % 2 != 0) throw ERegFileError(fileName, 0, "UTF-16 text with an odd number of bytes");
    Text units(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
      units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    d.encoding = Encoding::kUtf16Le;
    d.bom = true;
    for (TextView line : SplitLines(TextView(units), &d.lineEnd)) d.lines.emplace_back(line);
  } else {
    if (bytes.starts_with("\xEF\xBB\xBF")) {
      bytes.remove_prefix(3);
      d.bom = true;
    }
    const auto raw = SplitLines(bytes, &d.lineEnd);
    // Only the first line says how the rest is encoded.
    const bool ansi = !d.bom && TrimBlanks(FromUtf8(raw.front())) == kHeader4;
    d.encoding = ansi ? Encoding::kAnsi : Encoding::kUtf8;
    for (std::size_t n = 0; n < raw.size(); ++n) {
      if (ansi) {
        d.lines.push_back(Cp1252().FromAnsi(raw[n]));
        continue;
      }
      Text line = FromUtf8(raw[n]);
      if (!badUtf8 && ToUtf8(line) != raw[n]) badUtf8 = n + 1;
      d.lines.push_back(std::move(line));
    }
  }
  const TextView header = TrimBlanks(d.lines.front());
  const bool v5 = header == kHeader5;
  const bool v4 = header == kHeader4 && d.encoding == Encoding::kAnsi;
  if (header == kHeader4 && !v4) {
    // Its hex(2) and hex(7) data would be code page bytes inside Unicode text.
    throw ERegFileError(fileName, 1, "a REGEDIT4 file is Windows-1252 text without a byte order mark");
  }
  if (!v5 && !v4) {
    throw ERegFileError(fileName, 1, "not a registry file (expected \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\")");
  }
  if (badUtf8) throw ERegFileError(fileName, *badUtf8, "not valid UTF-8");
  return d;
}

// One line of the file as the parser sees it.
struct Section {
  std::size_t line;  // index into the lines
  Root root;
  Text path;  // below the root
  bool deletion;
};
struct ValueLine {
  std::size_t first, last;  // lines, continuations included
  Text name;
  std::optional<RegValue> value;  // none: a deletion
};

class Parser {
 public:
  Parser(const std::vector<Text>& lines, Encoding encoding, const std::string& fileName)
      : lines_(lines), encoding_(encoding), fileName_(fileName) {}

  // Calls onSection and onValue for every section and value line, in file order.
  template <typename OnSection, typename OnValue>
  void Run(OnSection onSection, OnValue onValue) {
    bool inSection = false;
    for (std::size_t i = 1; i < lines_.size(); ++i) {
      line_ = i;
      const TextView line = TrimBlanks(lines_[i]);
      if (line.empty() || line.front() == u';') continue;
      if (line.front() == u'[') {
        onSection(ParseSection(line, i));
        inSection = true;
        continue;
      }
      if (line.front() != u'"' && line.front() != u'@') Fail("expected a [key], a value or a comment");
      if (!inSection) Fail("value before the first [key]");
      ValueLine v = ParseValue(i);
      i = v.last;
      onValue(v);
    }
  }

 private:
  [[noreturn]] void Fail(const std::string& reason) const { throw ERegFileError(fileName_, line_ + 1, reason); }

  Section ParseSection(TextView line, std::size_t index) const {
    if (line.back() != u']') Fail("a [key] line must end with ']'");
    TextView key = line.substr(1, line.size() - 2);
    const bool deletion = key.starts_with(u'-');
    if (deletion) key.remove_prefix(1);
    const std::size_t slash = key.find(u'\\');
    const TextView rootName = key.substr(0, slash);
    const auto root = ParseRoot(rootName);
    if (!root) Fail("unknown root key \"" + ToUtf8(rootName) + "\"");
    TextView path = slash == TextView::npos ? TextView() : key.substr(slash + 1);
    while (path.ends_with(u'\\')) path.remove_suffix(1);
    if (path.empty() && deletion) Fail("a root key cannot be deleted");
    for (std::size_t from = 0; from <= path.size() && !path.empty();) {
      const std::size_t to = std::min(path.find(u'\\', from), path.size());
      if (to == from) Fail("empty key name in \"" + ToUtf8(key) + "\"");
      from = to + 1;
    }
    return {index, *root, Text(path), deletion};
  }

  // A quoted text starting at s[at] == '"'; leaves `at` after the closing quote.
  Text Quoted(TextView s, std::size_t& at) const {
    Text out;
    for (++at; at < s.size(); ++at) {
      const char16_t c = s[at];
      if (c == u'"') {
        ++at;
        return out;
      }
      if (c != u'\\') {
        out += c;
        continue;
      }
      if (++at == s.size()) break;
      // \\ and \" as regedit writes them; \n, \r and \0 as Wine's reg export also writes them.
      switch (s[at]) {
        case u'\\': out += u'\\'; break;
        case u'"': out += u'"'; break;
        case u'n': out += u'\n'; break;
        case u'r': out += u'\r'; break;
        case u'0': out += u'\0'; break;
        default: Fail("unknown escape \"\\" + ToUtf8(s.substr(at, 1)) + "\"");
      }
    }
    Fail("missing closing '\"'");
  }

  ValueLine ParseValue(std::size_t index) {
    ValueLine v{index, index, {}, std::nullopt};
    const TextView line = TrimBlanks(lines_[index]);
    std::size_t at = 0;
    if (line.front() == u'@') {
      at = 1;
    } else {
      v.name = Quoted(line, at);
    }
    while (at < line.size() && IsBlank(line[at])) ++at;
    if (at == line.size() || line[at] != u'=') Fail("expected '=' after the value name");
    ++at;
    while (at < line.size() && IsBlank(line[at])) ++at;
    const TextView data = line.substr(at);
    if (data == u"-") return v;
    if (data.starts_with(u'"')) {
      std::size_t end = 0;
      const Text text = Quoted(data, end);
      if (!TrimBlanks(data.substr(end)).empty()) Fail("text after the closing '\"'");
      v.value = StringData(text);
      return v;
    }
    const std::size_t colon = data.find(u':');
    if (colon == TextView::npos) Fail("unknown value data \"" + ToUtf8(data) + "\"");
    const Text kind = RegStore::Fold(data.substr(0, colon));
    if (kind == u"DWORD") {
      const TextView digits = TrimBlanks(data.substr(colon + 1));
      const auto number = HexNumber(digits, 8);
      if (!number) Fail("dword: needs 1 to 8 hex digits");
      RegValue value{regtype::kDword, std::vector<std::byte>(4)};
      for (int b = 0; b < 4; ++b) value.data[b] = static_cast<std::byte>((*number >> (8 * b)) & 0xFF);
      v.value = std::move(value);
      return v;
    }
    std::uint32_t type = regtype::kBinary;
    if (kind.starts_with(u"HEX(") && kind.ends_with(u')')) {
      const auto number = HexNumber(TextView(kind).substr(4, kind.size() - 5), 8);
      if (!number) Fail("hex(N): N must be 1 to 8 hex digits");
      type = *number;
    } else if (kind != u"HEX") {
      Fail("unknown value type \"" + ToUtf8(kind) + "\"");
    }
    v.value = RegValue{type, HexBytes(data.substr(colon + 1), index, &v.last)};
    if (encoding_ == Encoding::kAnsi && (type == regtype::kExpandSz || type == regtype::kMultiSz)) {
      std::string ansi(v.value->data.size(), '\0');
      // Empty data has no pointer to copy from.
      if (!ansi.empty()) std::memcpy(ansi.data(), v.value->data.data(), ansi.size());
      v.value = StringData(Cp1252().FromAnsi(ansi), type);
      v.value->data.resize(v.value->data.size() - 2);  // FromAnsi kept the file's own terminators
    }
    return v;
  }

  static std::optional<std::uint32_t> HexNumber(TextView digits, std::size_t maxDigits) {
    if (digits.empty() || digits.size() > maxDigits) return std::nullopt;
    std::uint32_t n = 0;
    for (char16_t c : digits) {
      const int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                  : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      n = n * 16 + static_cast<std::uint32_t>(d);
    }
    return n;
  }

  // Comma-separated bytes; a trailing '\' continues them on the next line.
  std::vector<std::byte> HexBytes(TextView data, std::size_t index, std::size_t* last) {
    std::vector<std::byte> bytes;
    for (;;) {
      data = TrimBlanks(data);
      const bool continued = data.ends_with(u'\\');
      if (continued) data = TrimBlanks(data.substr(0, data.size() - 1));
      std::size_t from = 0;
      while (from < data.size()) {
        const std::size_t comma = std::min(data.find(u',', from), data.size());
        const TextView item = TrimBlanks(data.substr(from, comma - from));
        const auto byte = HexNumber(item, 2);
        if (!byte) Fail(item.empty() ? "empty byte in hex data" : "bad byte \"" + ToUtf8(item) + "\" in hex data");
        bytes.push_back(static_cast<std::byte>(*byte));
        from = comma + 1;
        // A trailing comma ends the line, as regedit writes it before a continuation.
        if (comma + 1 == data.size()) break;
      }
      if (!continued) break;
      if (++index == lines_.size()) Fail("hex data continues past the end of the file");
      line_ = index;
      data = lines_[index];
    }
    *last = index;
    return bytes;
  }

  const std::vector<Text>& lines_;
  Encoding encoding_;
  const std::string& fileName_;
  std::size_t line_ = 0;
};

// Applies a file's sections and values to a store of its HKEY_LOCAL_MACHINE part.
RegStore Build(const std::vector<Text>& lines, Encoding encoding, const std::string& fileName) {
  RegStore store;
  // Values of other roots, of a deletion section or of the root itself go nowhere.
  std::optional<Text> target;
  Parser(lines, encoding, fileName).Run(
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
        if (!target) return;
        if (v.value) {
          store.SetValue(*target, v.name, *v.value);
        } else {
          store.DeleteValue(*target, v.name);
        }
      });
  return store;
}

void AppendUtf16(std::string& out, TextView text) {
  for (char16_t u : text) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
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
      out = "\xFF\xFE";
      AppendUtf16(out, text);
      break;
    case Encoding::kUtf8:
      out = bom ? "\xEF\xBB\xBF" : "";
      out += ToUtf8(text);
      break;
    case Encoding::kAnsi: {
      auto ansi = Cp1252().ToAnsi(text, text.size());
      if (!ansi || Cp1252().FromAnsi(*ansi) != text) {
        throw std::invalid_argument("text that Windows-1252 cannot hold in a REGEDIT4 file");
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

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

// Closes a descriptor and removes the temporary file unless it was renamed into place.
struct TempFile {
  int fd = -1;
  std::string path;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

std::string ReadAll(int fd, bool* ok) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *ok = got == 0;
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// The file's bytes; null with errno set when it cannot be opened or read.
std::optional<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  bool ok = false;
  std::string bytes = ReadAll(fd, &ok);
  const int error = errno;
  ::close(fd);
  errno = error;
  if (!ok) return std::nullopt;
  return bytes;
}

void CopyTree(const RegStore& from, const Text& fromPath, RegStore& to, const Text& toPath) {
  to.CreateKey(toPath);
  for (const auto& [name, value] : from.Values(fromPath)) to.SetValue(toPath, name, value);
  for (const Text& sub : from.SubKeys(fromPath)) CopyTree(from, fromPath + u'\\' + sub, to, toPath + u'\\' + sub);
}

}  // namespace

ERegFileError::ERegFileError(std::string file, std::size_t line, const std::string& reason)
    : ERegistryException(kStatusCorrupt, file + ":" + (line > 0 ? std::to_string(line) + ":" : std::string()) + " " + reason),
      file_(std::move(file)),
      line_(line),
      reason_(reason) {}

RegStore Parse(std::string_view bytes, const std::string& fileName) {
  const Decoded d = Decode(bytes, fileName);
  return Build(d.lines, d.encoding, fileName);
}

std::optional<RegStore> Load(const std::string& path) {
  const auto bytes = ReadFile(path);
  if (!bytes) return std::nullopt;
  return Parse(*bytes, path);
}

Text ViewPath(const RegStore& store, TextView path) {
  const Text software = u"Software\\";
  const Text folded = RegStore::Fold(path);
  if (!store.HasKey(software + Text(kWow64))) return Text(path);
  if (folded != u"SOFTWARE" && !folded.starts_with(u"SOFTWARE\\")) return Text(path);
  if (folded == u"SOFTWARE\\WOW6432NODE" || folded.starts_with(u"SOFTWARE\\WOW6432NODE\\")) return Text(path);
  Text out(path.substr(0, 8));
  out += u'\\';
  out += kWow64;
  out += path.substr(8);
  return out;
}

RegStore View32(const RegStore& store) {
  const Text wow = u"Software\\" + Text(kWow64);
  if (!store.HasKey(wow)) return store;
  RegStore view;
  for (const Text& top : store.SubKeys(u"")) {
    if (EqualsFolded(top, u"Software")) {
      for (const auto& [name, value] : store.Values(top)) view.SetValue(top, name, value);
      for (const Text& sub : store.SubKeys(top + u'\\' + Text(kWow64))) {
        CopyTree(store, top + u'\\' + Text(kWow64) + u'\\' + sub, view, top + u'\\' + sub);
      }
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
  Build(d.lines, d.encoding, fileName);  // a malformed file is refused before it is edited
  Document doc(d.encoding, d.lineEnd);
  doc.lines_ = std::move(d.lines);
  doc.fileName_ = fileName;
  doc.bom_ = d.bom;
  return doc;
}

void Document::SetValue(TextView path, TextView name, const RegValue& value) {
  // The key's last section, its last line, and the last line that sets this value in it.
  std::optional<std::size_t> sectionEnd;
  std::optional<std::pair<std::size_t, std::size_t>> valueLines;
  bool inTarget = false;
  Parser(lines_, encoding_, fileName_).Run(
      [&](const Section& s) {
        inTarget = s.root == Root::kLocalMachine && !s.deletion && EqualsFolded(s.path, path);
        if (inTarget) {
          sectionEnd = s.line;
          valueLines.reset();
        }
      },
      [&](const ValueLine& v) {
        if (!inTarget) return;
        sectionEnd = v.last;
        if (EqualsFolded(v.name, name)) valueLines = {v.first, v.last};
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

RegStore Document::Store() const { return Build(lines_, encoding_, fileName_); }

std::string Document::Bytes() const { return Encode(lines_, encoding_, lineEnd_, bom_ || encoding_ == Encoding::kUtf16Le); }

RegValue StringData(TextView text, std::uint32_t type) {
  RegValue value{type, std::vector<std::byte>((text.size() + 1) * sizeof(char16_t))};
  for (std::size_t i = 0; i < text.size(); ++i) {
    value.data[2 * i] = static_cast<std::byte>(text[i] & 0xFF);
    value.data[2 * i + 1] = static_cast<std::byte>(text[i] >> 8);
  }
  return value;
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
  if (encoding == Encoding::kAnsi && (value.type == regtype::kExpandSz || value.type == regtype::kMultiSz)) {
    // REGEDIT4 keeps these as bytes of the code page.
    Text units(data.size() / 2, u'\0');
    if (!units.empty()) std::memcpy(units.data(), data.data(), units.size() * 2);
    const std::string ansi = Cp1252().ToAnsi(units, units.size()).value_or(std::string());
    data.assign(reinterpret_cast<const std::byte*>(ansi.data()), reinterpret_cast<const std::byte*>(ansi.data()) + ansi.size());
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

void WriteFileAtomically(const std::string& file, std::string_view bytes) {
  const std::filesystem::path target(file);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  struct stat old {};
  const bool existed = ::stat(file.c_str(), &old) == 0;

  TempFile temp;
  std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  temp.fd = ::mkstemp(pattern.data());
  Check(temp.fd >= 0, "cannot create a temporary file beside " + file);
  temp.path = pattern;
  const mode_t mode = existed ? (old.st_mode & 07777) : 0644;
  Check(::fchmod(temp.fd, mode) == 0, "cannot set the mode of " + temp.path);
  if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Best effort: only root may give the file back to its owner.
    [[maybe_unused]] const int ignored = ::fchown(temp.fd, old.st_uid, old.st_gid);
  }
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(temp.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    Check(n > 0, "cannot write " + temp.path);
    done += static_cast<std::size_t>(n);
  }
  Check(::fsync(temp.fd) == 0, "cannot flush " + temp.path);
  Check(::close(temp.fd) == 0, "cannot close " + temp.path);
  temp.fd = -1;
  Check(::rename(temp.path.c_str(), file.c_str()) == 0, "cannot replace " + file);
  temp.keep = true;
  // The rename itself is durable only once the folder is flushed.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void SetStoreString(const std::string& file, TextView path, TextView name, TextView text) {
  // A link stays a link: the file it names is the one replaced.
  std::error_code linkError;
  const std::filesystem::path target = std::filesystem::is_symlink(file, linkError)
                                           ? std::filesystem::weakly_canonical(file)
                                           : std::filesystem::path(file);
  const auto bytes = ReadFile(target);
  // Only a file that is not there starts empty; one that cannot be read is not overwritten.
  if (!bytes && errno != ENOENT) throw std::system_error(errno, std::generic_category(), "cannot read " + file);
  Document doc = bytes ? Document::Parse(*bytes, file) : Document();
  if (!bytes && target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
  doc.SetString(ViewPath(doc.Store(), path), name, text);
  WriteFileAtomically(target, doc.Bytes());
}

const char* DefaultStorePath() noexcept { return PELVANOX_REGISTRY_FILE; }

std::string StorePath() {
  const char* env = std::getenv(kStoreEnvironment);
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(DefaultStorePath());
}

void UseStoreFile() {
  SetStoreSource([]() -> std::shared_ptr<RegStore> {
    auto store = Load(StorePath());
    if (!store) return nullptr;
    // A file without a 64-bit view is its own view: it moves into place instead of being copied.
    const bool wow64 = store->HasKey(u"Software\\" + Text(kWow64));
    auto view = std::make_shared<RegStore>(wow64 ? View32(*store) : std::move(*store));
    view->allowCreate = false;
    return view;
  });
}

}  // namespace pelvanox::platform::regfile
