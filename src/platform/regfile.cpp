#include "platform/regfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// The first unit at or after `from` that is a or b, or s.size(); eight units at a time where the
// processor allows, as the store lookup scans every line of files of many megabytes.
[[gnu::always_inline]] inline std::size_t FindEither(TextView s, std::size_t from, char16_t a, char16_t b) {
  std::size_t i = from;
#ifdef __SSE2__
  const __m128i va = _mm_set1_epi16(static_cast<short>(a));
  const __m128i vb = _mm_set1_epi16(static_cast<short>(b));
  for (; i + 8 <= s.size(); i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(v, va), _mm_cmpeq_epi16(v, vb)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask))) / 2;
  }
#endif
  for (; i < s.size(); ++i) {
    if (s[i] == a || s[i] == b) return i;
  }
  return s.size();
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

TextView TrimBlanks(TextView s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualsFolded(TextView a, TextView b) { return RegStore::SameFolded(a, b); }

enum class Root { kLocalMachine, kOther };

std::optional<Root> ParseRoot(TextView name) {
  static constexpr TextView kLocalMachine[] = {u"HKEY_LOCAL_MACHINE", u"HKLM"};
  static constexpr TextView kOthers[] = {u"HKEY_CURRENT_USER", u"HKCU",          u"HKEY_CLASSES_ROOT",
                                         u"HKCR",              u"HKEY_USERS",    u"HKU",
                                         u"HKEY_CURRENT_CONFIG", u"HKCC",        u"HKEY_DYN_DATA",
                                         u"HKEY_PERFORMANCE_DATA"};
  // Files name it as reg export does, nearly always.
  if (name.size() == kLocalMachine[0].size() &&
      std::memcmp(name.data(), kLocalMachine[0].data(), name.size() * sizeof(char16_t)) == 0) {
    return Root::kLocalMachine;
  }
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

void CheckHeader(TextView firstLine, Encoding encoding, const std::string& fileName);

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
  CheckHeader(d.lines.front(), d.encoding, fileName);
  if (badUtf8) throw ERegFileError(fileName, *badUtf8, "not valid UTF-8");
  return d;
}

void CheckHeader(TextView firstLine, Encoding encoding, const std::string& fileName) {
  const TextView header = TrimBlanks(firstLine);
  const bool v5 = header == kHeader5;
  const bool v4 = header == kHeader4 && encoding == Encoding::kAnsi;
  if (header == kHeader4 && !v4) {
    // Its hex(2) and hex(7) data would be code page bytes inside Unicode text.
    throw ERegFileError(fileName, 1, "a REGEDIT4 file is Windows-1252 text without a byte order mark");
  }
  if (!v5 && !v4) {
    throw ERegFileError(fileName, 1, "not a registry file (expected \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\")");
  }
}

// One line of the file as the parser sees it. Views point into the lines or into the parser's
// own buffers, and hold until the next line is parsed.
struct Section {
  std::size_t line;  // index into the lines
  Root root;
  TextView path;  // below the root
  bool deletion;
};
struct ValueLine {
  std::size_t first = 0, last = 0;  // lines, continuations included
  TextView name;
  enum class Kind { kDeletion, kString, kDword, kHex } kind = Kind::kDeletion;
  std::uint32_t type = 0;  // of kHex; kString and kDword have their own
  TextView text;           // of kString
  std::uint32_t number = 0;                // of kDword
  const std::vector<std::byte>* bytes = nullptr;  // of kHex
  bool deletion() const { return kind == Kind::kDeletion; }
};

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

// The lines of a decoded text, split as SplitLines splits them, without keeping them.
class TextLines {
 public:
  explicit TextLines(TextView text) : text_(text) {}
  bool Next(TextView* line) {
    if (done_) return false;
    const std::size_t i = FindEither(text_, at_, u'\r', u'\n');
    *line = text_.substr(at_, i - at_);
    if (i == text_.size()) {
      done_ = true;
    } else {
      at_ = i + (text_[i] == u'\r' && i + 1 < text_.size() && text_[i + 1] == u'\n' ? 2 : 1);
    }
    return true;
  }

 private:
  TextView text_;
  std::size_t at_ = 0;
  bool done_ = false;
};

template <typename Lines>
class Parser {
 public:
  Parser(Lines lines, Encoding encoding, const std::string& fileName)
      : lines_(std::move(lines)), encoding_(encoding), fileName_(fileName) {}

  // Calls onSection and onValue for every section and value line, in file order.
  template <typename OnSection, typename OnValue>
  void Run(OnSection onSection, OnValue onValue) {
    bool inSection = false;
    TextView raw;
    if (!lines_.Next(&raw)) return;  // the header, checked by the decoder
    for (std::size_t i = 1; lines_.Next(&raw); ++i) {
      line_ = i;
      const TextView line = TrimBlanks(raw);
      if (line.empty() || line.front() == u';') continue;
      if (line.front() == u'[') {
        onSection(ParseSection(line, i));
        inSection = true;
        continue;
      }
      if (line.front() != u'"' && line.front() != u'@') Fail("expected a [key], a value or a comment");
      if (!inSection) Fail("value before the first [key]");
      const ValueLine v = ParseValue(line, i);
      i = v.last;
      onValue(v);
    }
  }

  // The value a value line sets.
  RegValue Value(const ValueLine& v) const {
    switch (v.kind) {
      case ValueLine::Kind::kString: return StringData(v.text);
      case ValueLine::Kind::kDword: {
        RegValue value{regtype::kDword, std::vector<std::byte>(4)};
        for (int b = 0; b < 4; ++b) value.data[b] = static_cast<std::byte>((v.number >> (8 * b)) & 0xFF);
        return value;
      }
      case ValueLine::Kind::kHex: break;
      case ValueLine::Kind::kDeletion: return {};
    }
    if (encoding_ == Encoding::kAnsi && (v.type == regtype::kExpandSz || v.type == regtype::kMultiSz)) {
      std::string ansi(v.bytes->size(), '\0');
      // Empty data has no pointer to copy from.
      if (!ansi.empty()) std::memcpy(ansi.data(), v.bytes->data(), ansi.size());
      RegValue value = StringData(Cp1252().FromAnsi(ansi), v.type);
      value.data.resize(value.data.size() - 2);  // FromAnsi kept the file's own terminators
      return value;
    }
    return RegValue{v.type, *v.bytes};
  }

 private:
  [[noreturn]] void Fail(const std::string& reason) const { throw ERegFileError(fileName_, line_ + 1, reason); }

  Section ParseSection(TextView line, std::size_t index) const {
    if (line.back() != u']') Fail("a [key] line must end with ']'");
    TextView key = line.substr(1, line.size() - 2);
    const bool deletion = key.starts_with(u'-');
    if (deletion) key.remove_prefix(1);
    const std::size_t slash = FindEither(key, 0, u'\\', u'\\');
    const TextView rootName = key.substr(0, slash);
    const auto root = ParseRoot(rootName);
    if (!root) Fail("unknown root key \"" + ToUtf8(rootName) + "\"");
    TextView path = slash == key.size() ? TextView() : key.substr(slash + 1);
    while (path.ends_with(u'\\')) path.remove_suffix(1);
    if (path.empty() && deletion) Fail("a root key cannot be deleted");
    for (std::size_t from = 0; from <= path.size() && !path.empty();) {
      const std::size_t to = FindEither(path, from, u'\\', u'\\');
      if (to == from) Fail("empty key name in \"" + ToUtf8(key) + "\"");
      from = to + 1;
    }
    return {index, *root, path, deletion};
  }

  // A quoted text starting at s[at] == '"' into out; leaves `at` after the closing quote. Text
  // without escapes stays a view into s.
  TextView Quoted(TextView s, std::size_t& at, Text& out) const {
    const std::size_t start = at + 1;
    at = FindEither(s, start, u'"', u'\\');
    if (at < s.size() && s[at] == u'"') return s.substr(start, at++ - start);
    if (!skipping) out.assign(s.substr(start, at - start));
    while (at < s.size()) {
      const char16_t c = s[at];
      if (c == u'"') {
        ++at;
        return out;
      }
      if (c != u'\\') {
        const std::size_t to = FindEither(s, at, u'"', u'\\');
        if (!skipping) out.append(s.substr(at, to - at));
        at = to;
        continue;
      }
      if (++at == s.size()) break;
      // \\ and \" as regedit writes them; \n, \r and \0 as Wine's reg export also writes them.
      char16_t unit = 0;
      switch (s[at]) {
        case u'\\': unit = u'\\'; break;
        case u'"': unit = u'"'; break;
        case u'n': unit = u'\n'; break;
        case u'r': unit = u'\r'; break;
        case u'0': unit = u'\0'; break;
        default: Fail("unknown escape \"\\" + ToUtf8(s.substr(at, 1)) + "\"");
      }
      if (!skipping) out += unit;
      ++at;
    }
    Fail("missing closing '\"'");
  }

  ValueLine ParseValue(TextView line, std::size_t index) {
    ValueLine v;
    v.first = v.last = index;
    std::size_t at = 0;
    if (line.front() == u'@') {
      at = 1;
    } else {
      v.name = Quoted(line, at, name_);
    }
    while (at < line.size() && IsBlank(line[at])) ++at;
    if (at == line.size() || line[at] != u'=') Fail("expected '=' after the value name");
    ++at;
    while (at < line.size() && IsBlank(line[at])) ++at;
    const TextView data = line.substr(at);
    if (data == u"-") return v;
    if (data.starts_with(u'"')) {
      std::size_t end = 0;
      v.text = Quoted(data, end, text_);
      if (!TrimBlanks(data.substr(end)).empty()) Fail("text after the closing '\"'");
      v.kind = ValueLine::Kind::kString;
      return v;
    }
    const std::size_t colon = data.find(u':');
    if (colon == TextView::npos) Fail("unknown value data \"" + ToUtf8(data) + "\"");
    const TextView kind = data.substr(0, colon);
    if (EqualsFolded(kind, u"DWORD")) {
      const TextView digits = TrimBlanks(data.substr(colon + 1));
      const auto number = HexNumber(digits, 8);
      if (!number) Fail("dword: needs 1 to 8 hex digits");
      v.kind = ValueLine::Kind::kDword;
      v.number = *number;
      return v;
    }
    std::uint32_t type = regtype::kBinary;
    if (kind.size() >= 5 && EqualsFolded(kind.substr(0, 4), u"HEX(") && kind.back() == u')') {
      const auto number = HexNumber(kind.substr(4, kind.size() - 5), 8);
      if (!number) Fail("hex(N): N must be 1 to 8 hex digits");
      type = *number;
    } else if (!EqualsFolded(kind, u"HEX")) {
      Fail("unknown value type \"" + ToUtf8(RegStore::Fold(kind)) + "\"");
    }
    v.kind = ValueLine::Kind::kHex;
    v.type = type;
    HexBytes(data.substr(colon + 1), index, &v.last);
    v.bytes = &bytes_;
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

  // Comma-separated bytes into bytes_; a trailing '\' continues them on the next line.
  void HexBytes(TextView data, std::size_t index, std::size_t* last) {
    bytes_.clear();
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
        bytes_.push_back(static_cast<std::byte>(*byte));
        from = comma + 1;
        // A trailing comma ends the line, as regedit writes it before a continuation.
        if (comma + 1 == data.size()) break;
      }
      if (!continued) break;
      if (!lines_.Next(&data)) {
        line_ = index;
        Fail("hex data continues past the end of the file");
      }
      line_ = ++index;
    }
    *last = index;
  }

  Lines lines_;
  Encoding encoding_;
 public:
  // Set while values are of no interest: lines are still checked, but their text is not kept.
  bool skipping = false;

 private:
  const std::string& fileName_;
  std::size_t line_ = 0;
  // Reused from line to line, so that lines of keys nobody asked for cost no allocation.
  Text name_, text_;
  std::vector<std::byte> bytes_;
};

// Applies a file's sections and values to a store of its HKEY_LOCAL_MACHINE part.
RegStore Build(const std::vector<Text>& lines, Encoding encoding, const std::string& fileName) {
  RegStore store;
  // Values of other roots, of a deletion section or of the root itself go nowhere.
  std::optional<Text> target;
  Parser<VectorLines> parser(VectorLines(lines), encoding, fileName);
  parser.Run(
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
        if (!v.deletion()) {
          store.SetValue(*target, v.name, parser.Value(v));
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

// A path's relation to a key path, comparing without regard to case.
bool SamePath(TextView a, TextView b) { return RegStore::SameFolded(a, b); }
bool IsBelow(TextView path, TextView key) {
  return path.size() > key.size() && path[key.size()] == u'\\' && RegStore::SameFolded(path.substr(0, key.size()), key);
}

// One key whose fate the lookup follows through the file.
struct TrackedKey {
  Text path;
  bool wantValues = true;
  bool exists = false;
  std::vector<std::pair<Text, RegValue>> values;
};

// The file's text once its header is known: UTF-16 files are read in place, others decoded into
// one buffer.
struct DecodedText {
  TextView text;
  Encoding encoding = Encoding::kUtf8;
  Text storage;
};

DecodedText DecodeText(const Text& units, std::size_t byteCount, const std::string& fileName) {
  const std::string_view all(reinterpret_cast<const char*>(units.data()), byteCount);
  DecodedText d;
  std::string_view bytes = all;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    if (bytes.size() % 2 != 0) throw ERegFileError(fileName, 0, "UTF-16 text with an odd number of bytes");
    d.encoding = Encoding::kUtf16Le;
    if constexpr (std::endian::native == std::endian::little) {
      d.text = TextView(units.data() + 1, bytes.size() / 2 - 1);
    } else {
      d.storage.resize(bytes.size() / 2 - 1);
      for (std::size_t i = 0; i < d.storage.size(); ++i) {
        d.storage[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i + 2]) |
                                             (static_cast<unsigned char>(bytes[2 * i + 3]) << 8));
      }
      d.text = d.storage;
    }
    TextLines lines(d.text);
    TextView first;
    lines.Next(&first);
    CheckHeader(first, d.encoding, fileName);
    return d;
  }
  bool bom = false;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    bom = true;
  }
  const std::string_view firstRaw = bytes.substr(0, std::min(bytes.find_first_of("\r\n"), bytes.size()));
  const bool ansi = !bom && TrimBlanks(FromUtf8(firstRaw)) == kHeader4;
  d.encoding = ansi ? Encoding::kAnsi : Encoding::kUtf8;
  std::optional<std::size_t> badUtf8;
  if (ansi) {
    // One unit per byte, line ends included.
    d.storage = Cp1252().FromAnsi(bytes);
  } else {
    // A line that needed U+FFFD does not read back.
    std::size_t bad = 0;
    d.storage = FromUtf8(bytes, &bad);
    if (bad != std::string_view::npos) {
      // Lines end at LF, CR LF or a lone CR.
      std::size_t line = 1;
      for (std::size_t i = 0; i < bad; ++i) {
        const char b = bytes[i];
        if (b == '\r' || b == '\n') line += b == '\n' || i + 1 == bytes.size() || bytes[i + 1] != '\n';
      }
      badUtf8 = line;
    }
  }
  d.text = d.storage;
  TextLines lines(d.text);
  TextView first;
  lines.Next(&first);
  CheckHeader(first, d.encoding, fileName);
  if (badUtf8) throw ERegFileError(fileName, *badUtf8, "not valid UTF-8");
  return d;
}

// KeyOf over a file held as units (UTF-16 files are read straight into them).
RegStore KeyOfUnits(const Text& units, std::size_t byteCount, const std::string& fileName, TextView path) {
  const DecodedText d = DecodeText(units, byteCount, fileName);
  const Text software = u"Software\\";
  const Text wow = software + Text(kWow64);
  // The key as the file names it, as a 64-bit file names it, and the key that tells them apart.
  std::vector<TrackedKey> keys(1);
  keys[0].path = path;
  const bool inSoftware = IsBelow(path, u"Software");
  if (inSoftware) keys.emplace_back().path = wow + Text(path.substr(8));
  keys.emplace_back().path = wow;
  keys.back().wantValues = false;

  std::vector<TrackedKey*> targets;
  Parser<TextLines> parser(TextLines(d.text), d.encoding, fileName);
  parser.Run(
      [&](const Section& s) {
        targets.clear();
        parser.skipping = true;
        if (s.root != Root::kLocalMachine) return;
        for (TrackedKey& k : keys) {
          if (s.deletion) {
            if (SamePath(k.path, s.path) || IsBelow(k.path, s.path)) {
              k.exists = false;
              k.values.clear();
            }
          } else if (!s.path.empty()) {
            const bool same = SamePath(k.path, s.path);
            if (same || IsBelow(s.path, k.path)) k.exists = true;
            if (same && k.wantValues) targets.push_back(&k);
          }
        }
        parser.skipping = targets.empty();
      },
      [&](const ValueLine& v) {
        for (TrackedKey* k : targets) {
          auto it = std::find_if(k->values.begin(), k->values.end(), [&](const auto& e) { return RegStore::SameFolded(e.first, v.name); });
          if (v.deletion()) {
            if (it != k->values.end()) k->values.erase(it);
          } else if (it != k->values.end()) {
            it->second = parser.Value(v);
          } else {
            k->values.emplace_back(Text(v.name), parser.Value(v));
          }
        }
      });

  // As View32: with a 64-bit view, Software's subkeys are those below Wow6432Node.
  const TrackedKey& found = inSoftware && keys.back().exists ? keys[1] : keys[0];
  RegStore store;
  if (found.exists && !path.empty()) {
    store.CreateKey(path);
    for (const auto& [name, value] : found.values) store.SetValue(path, name, value);
  }
  return store;
}

// The file's bytes in units, and their number; null with errno set when it cannot be read.
std::optional<std::pair<Text, std::size_t>> ReadFileUnits(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::size_t bytes = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  Text units(bytes / 2 + 1, u'\0');
  std::size_t done = 0;
  for (;;) {
    // One unit to spare, so that a file that has grown is seen to.
    if (done + 1 >= units.size() * 2) units.resize(units.size() * 2);
    char* at = reinterpret_cast<char*>(units.data());
    const ssize_t got = ::read(fd, at + done, units.size() * 2 - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return std::nullopt;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return std::pair<Text, std::size_t>(std::move(units), done);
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

RegStore KeyOf(std::string_view bytes, const std::string& fileName, TextView path) {
  Text units((bytes.size() + 1) / 2, u'\0');
  if (!bytes.empty()) std::memcpy(units.data(), bytes.data(), bytes.size());
  return KeyOfUnits(units, bytes.size(), fileName, path);
}

std::optional<RegStore> LoadKey(const std::string& file, TextView path) {
  const auto read = ReadFileUnits(file);
  if (!read) return std::nullopt;
  return KeyOfUnits(read->first, read->second, file, path);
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
  Parser<VectorLines>(VectorLines(lines_), encoding_, fileName_).Run(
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
  SetStoreSource([](TextView path) -> std::shared_ptr<RegStore> {
    auto store = LoadKey(StorePath(), path);
    if (!store) return nullptr;
    auto key = std::make_shared<RegStore>(std::move(*store));
    key->allowCreate = false;
    return key;
  });
}

}  // namespace pelvanox::platform::regfile
