// The line parser of registry files, shared by the store lookup and the admin library's editor.
// Internal to both: the lookup's callers see only regfile.hpp.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/codepage.hpp"
#include "platform/regfile.hpp"

namespace pelvanox::platform::regfile::detail {

inline constexpr TextView kHeader5 = u"Windows Registry Editor Version 5.00";
inline constexpr TextView kHeader4 = u"REGEDIT4";
inline constexpr TextView kWow64 = u"Wow6432Node";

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

inline bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

inline TextView TrimBlanks(TextView s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

inline bool EqualsFolded(TextView a, TextView b) { return RegStore::SameFolded(a, b); }

enum class Root { kLocalMachine, kOther };

std::optional<Root> ParseRoot(TextView name);

// Refuses a first line that is no registry file header for the encoding.
void CheckHeader(TextView firstLine, Encoding encoding, const std::string& fileName);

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

}  // namespace pelvanox::platform::regfile::detail
