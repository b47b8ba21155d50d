// The line parser of registry files, shared by the store lookup and the admin library's editor.
// Internal to both: the lookup's callers see only regfile.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/codepage.hpp"
#include "platform/regfile/text.hpp"

namespace pelvanox::platform::regfile::detail {

// kNone: no root key's name, which a section line does not get past.
enum class Root { kLocalMachine, kOther, kNone };

// A root key's name, in any case; ParseRoot takes the spelling of reg export inline, as nearly
// every key line of a file has it, and the rest from ParseRootFolded.
inline constexpr TextView kLocalMachine = u"HKEY_LOCAL_MACHINE";
// A plain value rather than an optional, which the compiler would pass through memory at every
// key line.
Root ParseRootFolded(TextView name);
inline Root ParseRoot(TextView name) {
  if (name.size() == kLocalMachine.size() && std::memcmp(name.data(), kLocalMachine.data(), name.size() * sizeof(char16_t)) == 0) {
    return Root::kLocalMachine;
  }
  return ParseRootFolded(name);
}

// What the parser builds from a line (a name or text with escapes, a key path, hex data), grown
// through malloc, as the library's road allocates: a growth that fails sets failed() and throws
// nothing, and the parser stops with out of memory. Room doubles, as texts grow a unit at a time.
template <typename Unit, typename View>
class LineBuffer {
 public:
  LineBuffer() noexcept = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { std::free(data_); }

  void clear() noexcept { size_ = 0; }
  void assign(View s) noexcept {
    clear();
    append(s);
  }
  void append(View s) noexcept {
    if (failed_ || s.empty()) return;
    if (s.size() > capacity_ - size_) {
      const std::size_t room = std::max(size_ + s.size(), 2 * capacity_);
      void* grown = std::realloc(data_, room * sizeof(Unit));
      if (grown == nullptr) {
        failed_ = true;
        return;
      }
      data_ = static_cast<Unit*>(grown);
      capacity_ = room;
    }
    std::memcpy(data_ + size_, s.data(), s.size() * sizeof(Unit));
    size_ += s.size();
  }
  void push_back(Unit u) noexcept { append(View(&u, 1)); }
  LineBuffer& operator+=(Unit u) noexcept {
    push_back(u);
    return *this;
  }

  const Unit* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  Unit operator[](std::size_t i) const noexcept { return data_[i]; }
  operator View() const noexcept { return View(data_, size_); }
  bool failed() const noexcept { return failed_; }

 private:
  Unit* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool failed_ = false;
};
using LineText = LineBuffer<char16_t, TextView>;
using LineBytes = LineBuffer<std::byte, std::span<const std::byte>>;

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
  // kIgnored: "=-" with more than a comment after it, which Windows' import passes over, keeping
  // the value.
  enum class Kind { kDeletion, kIgnored, kString, kDword, kHex } kind = Kind::kDeletion;
  std::uint32_t type = 0;  // of kHex; kString and kDword have their own
  TextView text;           // of kString
  std::uint32_t number = 0;                // of kDword
  const LineBytes* bytes = nullptr;  // of kHex
  bool deletion() const { return kind == Kind::kDeletion; }
};

// Where the parser stands between two lines, for a line source that passes over lines it need not
// see: only a line that the parser takes on its own (not inside continued hex data) after a [key]
// line may be passed over.
struct ParseState {
  bool inSection = false;  // a [key] line has been taken
  bool inHex = false;      // hex data continued with '\' goes on in the next line that is not blank or a comment
};

// The grammar is what Windows' own import takes from a hand-edited file: a line it would skip
// (and so drop a value from) is refused here, naming line and column, since a setting that
// silently goes missing is worse than one that fails. The first fault stops the run and stays in
// error(); its words never quote the file's text, which may hold a password.
template <typename Lines>
class Parser {
 public:
  // ansiData: hex(1), hex(2) and hex(7) bytes are Windows-1252, as in any 8-bit file.
  Parser(Lines lines, bool ansiData, std::string_view fileName)
      : lines_(std::move(lines)), ansiData_(ansiData), fileName_(fileName) {}

  // Calls onSection and onValue for every section and value line, in file order, up to the first
  // fault; false then.
  template <typename OnSection, typename OnValue>
  bool Run(OnSection onSection, OnValue onValue) {
    state_ = {};
    Watched();
    TextView raw;
    if (!lines_.Next(&raw)) return true;  // the header, checked by the decoder
    const Header header = HeaderKind(raw) == Header::kRegedit4 ? Header::kRegedit4 : Header::kVersion5;
    for (std::size_t i = 1; lines_.Next(&raw); ++i) {
      i += SkippedLines();
      line_ = i;
      raw_ = raw;
      const TextView line = TrimBlanks(raw);
      if (line.empty() || line.front() == u';' || line.front() == u'#' || (line.front() == u'\x1A' && IsCtrlZ(line))) continue;
      if (line.front() == u'[') {
        const Section section = ParseSection(line, i);
        if (error_ || OutOfMemory()) return false;
        onSection(section);
        state_.inSection = true;
        continue;
      }
      if (line.front() != u'"' && line.front() != u'@') {
        if (Joined(raw, header)) {
          if (passed_.joinedLines++ == 0) passed_.firstJoined = i + 1;
          continue;
        }
        return Fail("expected a [key], a value or a comment", line.data());
      }
      if (!state_.inSection) return Fail("value before the first [key]", line.data());
      const ValueLine v = ParseValue(TextView(line.data(), raw.data() + raw.size() - line.data()), i);
      if (error_ || OutOfMemory()) return false;
      i = v.last;
      onValue(v);
    }
    return true;
  }

  // Calls onValue for the value lines from here to the next [key] line, of the name `only` when
  // given; the lines start after a [key] line of a file that Run has checked. False at a fault.
  template <typename OnValue>
  bool RunValues(std::optional<TextView> only, OnValue onValue) {
    only_ = only;
    state_ = {true, false};
    Watched();
    TextView raw;
    for (std::size_t i = 0; lines_.Next(&raw); ++i) {
      line_ = i;
      raw_ = raw;
      const TextView line = TrimBlanks(raw);
      if (line.empty() || line.front() == u';' || line.front() == u'#' || (line.front() == u'\x1A' && IsCtrlZ(line))) continue;
      if (line.front() == u'[') return true;
      // The file is checked: any other line is a continuation of hex data passed over.
      if (line.front() != u'"' && line.front() != u'@') continue;
      if (only && line.front() == u'"') {
        // A name without escapes is told apart without parsing the line.
        const std::size_t close = FindEither(line, 1, u'"', u'\\');
        if (close < line.size() && line[close] == u'"' && !RegStore::SameFolded(line.substr(1, close - 1), *only)) continue;
      } else if (only && !only->empty()) {
        continue;  // the default value, "@"
      }
      const ValueLine v = ParseValue(TextView(line.data(), raw.data() + raw.size() - line.data()), i);
      if (error_ || OutOfMemory()) return false;
      i = v.last;
      if (v.kind != ValueLine::Kind::kIgnored && !skipping) onValue(v);
    }
    return true;
  }

  // Where the line after the last one parsed starts.
  std::size_t Offset() const { return lines_.Offset(); }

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
      case ValueLine::Kind::kDeletion:
      case ValueLine::Kind::kIgnored: return {};
    }
    if (ansiData_ && IsTextType(v.type)) {
      std::string ansi(v.bytes->size(), '\0');
      // Empty data has no pointer to copy from.
      if (!ansi.empty()) std::memcpy(ansi.data(), v.bytes->data(), ansi.size());
      RegValue value = StringData(Cp1252().FromAnsi(ansi), v.type);
      value.data.resize(value.data.size() - 2);  // FromAnsi kept the file's own terminators
      return value;
    }
    return RegValue{v.type, std::vector<std::byte>(v.bytes->data(), v.bytes->data() + v.bytes->size())};
  }

  // After Run or RunValues: inHex when the file ends in hex data continued with '\\'.
  const ParseState& State() const noexcept { return state_; }
  // The lines Run passed over where two files were joined (PassedOver's joinedLines, firstJoined).
  const PassedOver& passed() const noexcept { return passed_; }

  // The first fault, once Run or RunValues has returned false.
  const std::optional<StoreError>& error() const noexcept { return error_; }

  // Set while values are of no interest: lines are still checked, but their text is not kept.
  bool skipping = false;

  // From the next value line on, until changed: only the value of that name is kept (skipping
  // tells, after each value line, whether it was that one); none keeps no value at all.
  void Want(std::optional<TextView> name) {
    only_ = name;
    skipping = true;
  }

 private:
  // Keeps the first fault; false, for the caller to return. `at` points into the current line,
  // or is null for the line as a whole.
  bool Fail(const char* reason, const char16_t* at = nullptr) {
    if (!error_) {
      const std::size_t column = at != nullptr ? static_cast<std::size_t>(at - raw_.data()) + 1 : 0;
      error_ = StoreError{kStatusCorrupt, std::string(fileName_), line_ + 1, column, reason};
    }
    return false;
  }

  // A line source that passes over lines looks at the state before each line it gives.
  void Watched() {
    if constexpr (requires { lines_.Watch(&state_); }) lines_.Watch(&state_);
  }

  // Whether a line is one that joining two files leaves: byte order marks (as an 8-bit file read as
  // Windows-1252 has them too) and nothing else, or before the file's own header.
  bool Joined(TextView raw, Header header) const {
    constexpr TextView kAnsiMark = u"\u00EF\u00BB\u00BF";
    bool marks = false;
    for (;;) {
      if (raw.starts_with(u'\uFEFF')) {
        raw.remove_prefix(1);
      } else if (ansiData_ && raw.starts_with(kAnsiMark)) {
        raw.remove_prefix(kAnsiMark.size());
      } else {
        break;
      }
      marks = true;
    }
    return (marks && raw.empty()) || HeaderKind(raw) == header;
  }

  // Whether a buffer could not grow; the fault is then kOutOfMemory, made without allocating.
  bool OutOfMemory() {
    if (!name_.failed() && !text_.failed() && !path_.failed() && !bytes_.failed()) return false;
    if (!error_) error_ = StoreError{status::kOutOfMemory, std::string(), 0, 0, "out of memory"};
    return true;
  }

  // Lines a source passed over before the one it gave, which it knows the parser would take
  // without a fault and keep nothing of.
  std::size_t SkippedLines() const {
    if constexpr (requires { lines_.Skipped(); }) {
      return lines_.Skipped();
    } else {
      return 0;
    }
  }

  // After a value's data: blanks, then the end of the line or a comment.
  static std::size_t EndAt(TextView rest) {
    std::size_t i = 0;
    while (i < rest.size() && IsBlank(rest[i])) ++i;
    return i;
  }
  static bool Ends(TextView rest) {
    const std::size_t i = EndAt(rest);
    return i == rest.size() || rest[i] == u';';
  }
  bool End(TextView rest, const char* reason) {
    return Ends(rest) || Fail(reason, rest.data() + EndAt(rest));
  }

  Section Failed(const char* reason, const char16_t* at) {
    Fail(reason, at);
    return {};
  }

  // The key is what stands up to the last ']', as Windows' import reads it: text after it is
  // passed over, and an empty key name between two others is no key level.
  Section ParseSection(TextView line, std::size_t index) {
    const std::size_t close = line.rfind(u']');
    if (close == TextView::npos) return Failed("expected ']' at the end of a [key] line", line.data() + line.size());
    TextView key = line.substr(1, close - 1);
    const bool deletion = key.starts_with(u'-');
    if (deletion) key.remove_prefix(1);
    // Nearly every key line of a file starts so, as reg export spells it: no search for the first
    // '\\' then.
    const bool plain = key.size() > kLocalMachine.size() && key[kLocalMachine.size()] == u'\\' &&
                       std::memcmp(key.data(), kLocalMachine.data(), kLocalMachine.size() * sizeof(char16_t)) == 0;
    const std::size_t slash = plain ? kLocalMachine.size() : FindEither(key, 0, u'\\', u'\\');
    const Root root = plain ? Root::kLocalMachine : ParseRoot(key.substr(0, slash));
    if (root == Root::kNone) return Failed("expected a root key such as HKEY_LOCAL_MACHINE", key.data());
    TextView path = slash == key.size() ? TextView() : key.substr(slash + 1);
    while (path.ends_with(u'\\')) path.remove_suffix(1);
    if (path.empty() && deletion) return Failed("a root key cannot be deleted", key.data());
    // Windows' import drops a key whose first name is empty.
    if (path.starts_with(u'\\')) return Failed("empty key name", path.data());
    if (HasEmptyName(path)) {
      path_.clear();
      for (std::size_t from = 0; from < path.size();) {
        const std::size_t to = FindEither(path, from, u'\\', u'\\');
        if (to > from) {
          if (!path_.empty()) path_ += u'\\';
          path_.append(path.substr(from, to - from));
        }
        from = to + 1;
      }
      path = path_;
    }
    return {index, root, path, deletion};
  }

  // Whether a key path holds "\\\\", an empty name between two others; sixteen units at a time
  // where the processor allows.
  static bool HasEmptyName(TextView path) {
    std::size_t i = 0;
#ifdef __SSE2__
    // As bytes, a unit from 0x80 on saturates to 0x7F or 0x80, never to '\\'.
    const __m128i slash = _mm_set1_epi8('\\');
    const auto pairs = [&](std::size_t at) {
      const __m128i v = _mm_packs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(path.data() + at)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(path.data() + at + 8)));
      const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, slash)));
      return (m & (m << 1)) != 0;
    };
    if (path.size() >= 16) {
      // Blocks that overlap by one unit, the last one ending at the path's end.
      for (; i + 16 < path.size(); i += 15) {
        if (pairs(i)) return true;
      }
      return pairs(path.size() - 16);
    }
#endif
    for (; i + 1 < path.size(); ++i) {
      if (path[i] == u'\\' && path[i + 1] == u'\\') return true;
    }
    return false;
  }

  // A quoted text starting at s[at] == '"' into out; leaves `at` after the closing quote. Text
  // without escapes stays a view into s. Empty at a fault.
  TextView Quoted(TextView s, std::size_t& at, LineText& out) {
    const std::size_t open = at;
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
      // \n and \r as Wine's export writes them; any other escaped unit stands for itself, as
      // Windows reads it, except \0, which would end the text early.
      char16_t unit = s[at];
      if (unit == u'n') unit = u'\n';
      if (unit == u'r') unit = u'\r';
      if (unit == u'0') {
        Fail("\\0 cannot stand in a quoted text", s.data() + at - 1);
        return {};
      }
      if (!skipping) out += unit;
      ++at;
    }
    Fail("missing closing '\"'", s.data() + open);
    return {};
  }

  ValueLine ParseValue(TextView line, std::size_t index) {
    ValueLine v;
    v.first = v.last = index;
    std::size_t at = 0;
    if (only_) skipping = false;  // the name must be whole to be compared
    if (line.front() == u'@') {
      at = 1;
    } else {
      v.name = Quoted(line, at, name_);
      if (error_) return v;
    }
    if (only_) skipping = !RegStore::SameFolded(v.name, *only_);
    while (at < line.size() && IsBlank(line[at])) ++at;
    if (at == line.size() || line[at] != u'=') {
      Fail("expected '=' after the value name", line.data() + at);
      return v;
    }
    ++at;
    while (at < line.size() && IsBlank(line[at])) ++at;
    const TextView data = line.substr(at);
    if (data.starts_with(u'-')) {
      if (!Ends(data.substr(1))) v.kind = ValueLine::Kind::kIgnored;
      return v;
    }
    if (data.starts_with(u'"')) {
      std::size_t end = 0;
      v.text = Quoted(data, end, text_);
      if (error_ || !End(data.substr(end), "expected a comment or the end of the line after the closing '\"'")) return v;
      v.kind = ValueLine::Kind::kString;
      return v;
    }
    // The type names are lower case, as Windows' import wants them.
    if (data.starts_with(u"dword:")) {
      std::size_t i = 6;
      while (i < data.size() && IsBlank(data[i])) ++i;
      std::size_t digits = 0;
      std::uint32_t n = 0;
      for (int d; i + digits < data.size() && (d = HexDigit(data[i + digits])) >= 0; ++digits) n = n * 16 + static_cast<std::uint32_t>(d);
      if (digits == 0 || digits > 8) {
        Fail("expected 1 to 8 hex digits after dword:", data.data() + i);
        return v;
      }
      if (!End(data.substr(i + digits), "expected a comment or the end of the line after the dword's digits")) return v;
      v.kind = ValueLine::Kind::kDword;
      v.number = n;
      return v;
    }
    std::uint32_t type = regtype::kBinary;
    std::size_t colon = 0;
    if (data.starts_with(u"hex:")) {
      colon = 3;
    } else if (data.starts_with(u"hex(")) {
      const std::size_t close = data.find(u')');
      std::uint32_t n = 0;
      std::size_t i = 4;
      for (int d; i < data.size() && (d = HexDigit(data[i])) >= 0; ++i) n = n * 16 + static_cast<std::uint32_t>(d);
      if (close == TextView::npos || i != close || i == 4 || i > 12) {
        Fail("expected hex(N) with N of 1 to 8 hex digits", data.data() + 4);
        return v;
      }
      if (close + 1 >= data.size() || data[close + 1] != u':') {
        Fail("expected ':' after hex(N)", data.data() + close + 1);
        return v;
      }
      type = n;
      colon = close + 1;
    } else {
      Fail("expected \"text\", dword:, hex: or hex(N): after '='", data.data());
      return v;
    }
    v.kind = ValueLine::Kind::kHex;
    v.type = type;
    HexBytes(data.substr(colon + 1), index, &v);
    v.bytes = &bytes_;
    return v;
  }

  static int HexDigit(char16_t c) {
    return c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
  }

  // One line of comma-separated bytes into bytes_; true when a '\' after a comma (blanks may stand
  // between) or, on the value's own line, right after the colon continues them on a later line.
  // False at a fault too.
  bool HexLine(TextView s, bool first) {
    bool afterComma = true;  // where a byte may start
    bool any = first;        // a byte on this line (or the value's own line), which a '\' must follow
    for (std::size_t i = 0;;) {
      std::size_t j = i;
      while (j < s.size() && IsBlank(s[j])) ++j;
      if (j == s.size() || s[j] == u';') return false;
      if (s[j] == u'\\' && afterComma && any) {
        return End(s.substr(j + 1), "expected a comment or the end of the line after '\\'");
      }
      if (!afterComma) return Fail("expected ',' between hex bytes", s.data() + j);
      std::size_t digits = 0;
      unsigned byte = 0;
      for (int d; j + digits < s.size() && (d = HexDigit(s[j + digits])) >= 0; ++digits) byte = byte * 16 + static_cast<unsigned>(d);
      if (digits == 0 || digits > 2) return Fail("expected a hex byte of 1 or 2 digits", s.data() + j);
      if (!skipping) bytes_.push_back(static_cast<std::byte>(byte));
      any = true;
      i = j + digits;
      afterComma = i < s.size() && s[i] == u',';
      if (afterComma) ++i;
    }
  }

  // The bytes of a hex value, with its continuation lines. Blank lines and ';' comments may stand
  // between them; the end of the file ends the value.
  void HexBytes(TextView data, std::size_t index, ValueLine* v) {
    bytes_.clear();
    if (!HexLine(data, true)) return;
    // The name may be a view into the line about to be replaced.
    if (!skipping && v->name.data() != name_.data()) {
      name_.assign(v->name);
      v->name = name_;
    }
    TextView raw;
    state_.inHex = true;
    while (lines_.Next(&raw)) {
      index += SkippedLines();
      line_ = ++index;
      raw_ = raw;
      v->last = index;
      std::size_t i = 0;
      while (i < raw.size() && IsBlank(raw[i])) ++i;
      if (i == raw.size() || raw[i] == u';') continue;
      if (raw[i] == u'#') {
        state_.inHex = false;
        Fail("a '#' comment cannot stand between continued hex lines", raw.data() + i);
        return;
      }
      if (!HexLine(raw.substr(i), false)) {
        state_.inHex = false;
        return;
      }
    }
  }

  Lines lines_;
  bool ansiData_;
  std::string_view fileName_;
  std::optional<StoreError> error_;
  ParseState state_;
  std::size_t line_ = 0;
  TextView raw_;  // the current physical line, for columns
  // Reused from line to line, so that lines of keys nobody asked for cost no allocation.
  std::optional<TextView> only_;
  PassedOver passed_;
  LineText name_, text_, path_;
  LineBytes bytes_;
};

}  // namespace pelvanox::platform::regfile::detail
