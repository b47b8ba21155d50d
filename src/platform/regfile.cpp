#include "platform/regfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "platform/codepage.hpp"
#include "platform/regfile_parse.hpp"

#ifndef PELVANOX_REGISTRY_FILE
#define PELVANOX_REGISTRY_FILE "/etc/pelvanox/registry.reg"
#endif

namespace pelvanox::platform::regfile {

namespace detail {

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

}  // namespace detail

using namespace detail;

namespace {

// The first byte at or after `from` that is CR or LF, or s.size().
std::size_t FindLineEnd(std::string_view s, std::size_t from) {
  std::size_t i = from;
#ifdef __SSE2__
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') return i;
  }
  return s.size();
}

// The first byte at or after `from` that is not ASCII, or s.size().
std::size_t FindNonAscii(std::string_view s, std::size_t from) {
  std::size_t i = from;
#ifdef __SSE2__
  for (; i + 16 <= s.size(); i += 16) {
    const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return i;
  }
  return s.size();
}

// Where the first byte of `s` that is not valid UTF-8 stands, or npos; only lines that are not
// ASCII are decoded.
std::size_t FirstInvalidUtf8(std::string_view s) {
  for (std::size_t at = FindNonAscii(s, 0); at < s.size(); at = FindNonAscii(s, at)) {
    const std::size_t start = s.find_last_of("\r\n", at) + 1;  // npos + 1 is 0
    const std::size_t end = FindLineEnd(s, at);
    std::size_t bad = 0;
    FromUtf8(s.substr(start, end - start), &bad);
    if (bad != std::string_view::npos) return start + bad;
    at = end;
  }
  return std::string_view::npos;
}

// Line and column (1-based) of s[at], lines ending at LF, CR LF or a lone CR.
template <typename View>
std::pair<std::size_t, std::size_t> Place(View s, std::size_t at) {
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (s[i] == '\n' || (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n'))) {
      ++line;
      start = i + 1;
    }
  }
  return {line, at - start + 1};
}

// Ends the text at its first U+0000 when only padding follows (U+0000, Ctrl-Z, blanks, line
// ends), as editors leave it; Windows' import stops reading at a U+0000 and drops the rest, so
// one that hides text is refused.
template <typename View>
void EndAtNul(View& s, std::size_t nul, const std::string& fileName) {
  if (nul >= s.size()) return;
  for (std::size_t i = nul; i < s.size(); ++i) {
    const auto c = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<typename View::value_type>>(s[i]));
    if (c != 0 && c != 0x1A && c != '\r' && c != '\n' && c != ' ' && c != '\t') {
      const auto [line, column] = Place(s, nul);
      throw ERegFileError(fileName, line, column, "U+0000 before the end of the text: Windows' import stops reading there");
    }
  }
  s = s.substr(0, nul);
}

// The header, after blanks that may lead it as Windows' import allows; none may trail it.
TextView HeaderOf(TextView firstLine) {
  while (!firstLine.empty() && IsBlank(firstLine.front())) firstLine.remove_prefix(1);
  return firstLine;
}

[[noreturn]] void NoHeader(const std::string& fileName) {
  throw ERegFileError(fileName, 1, 0, "not a registry file (expected \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\")");
}

}  // namespace

namespace detail {

FileText ReadText(std::string_view bytes, const std::string& fileName, Text& swapped) {
  FileText t;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    if (bytes.size() % 2 != 0) throw ERegFileError(fileName, 0, 0, "UTF-16 text with an odd number of bytes");
    t.encoding = Encoding::kUtf16Le;
    t.bom = true;
    TextView units;
    if constexpr (std::endian::native == std::endian::little) {
      // The caller's buffer is aligned for units (ReadStore, KeyOf).
      units = TextView(reinterpret_cast<const char16_t*>(bytes.data()) + 1, bytes.size() / 2 - 1);
    } else {
      swapped.resize(bytes.size() / 2 - 1);
      for (std::size_t i = 0; i < swapped.size(); ++i) {
        swapped[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i + 2]) |
                                           (static_cast<unsigned char>(bytes[2 * i + 3]) << 8));
      }
      units = swapped;
    }
    // A byte order mark written more than once, as Windows' import reads it.
    while (!units.empty() && units.front() == u'\uFEFF') units.remove_prefix(1);
    EndAtNul(units, FindEither(units, 0, u'\0', u'\0'), fileName);
    const TextView header = HeaderOf(units.substr(0, FindEither(units, 0, u'\r', u'\n')));
    if (header != kHeader5 && header != kHeader4) NoHeader(fileName);
    t.units = units;
    return t;
  }
  while (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    t.bom = true;
  }
  EndAtNul(bytes, bytes.find('\0'), fileName);
  const Text first = FromUtf8(bytes.substr(0, FindLineEnd(bytes, 0)));
  const TextView header = HeaderOf(first);
  if (header == kHeader4) {
    // Its hex(2) and hex(7) data would be code page bytes inside UTF-8 text.
    if (t.bom) throw ERegFileError(fileName, 1, 0, "a REGEDIT4 file is Windows-1252 or UTF-16 text, not UTF-8 with a byte order mark");
    t.encoding = Encoding::kAnsi;
  } else if (header == kHeader5) {
    // Text that is valid UTF-8 is read as UTF-8; Windows' import would read any 8-bit file as
    // Windows-1252, which a file that is not valid UTF-8 gets here too.
    const std::size_t bad = FirstInvalidUtf8(bytes);
    if (bad != std::string_view::npos && t.bom) {
      const auto [line, column] = Place(bytes, bad);
      throw ERegFileError(fileName, line, column, "not valid UTF-8, which its byte order mark says it is");
    }
    t.encoding = bad == std::string_view::npos ? Encoding::kUtf8 : Encoding::kAnsi;
  } else {
    NoHeader(fileName);
  }
  t.bytes = bytes;
  return t;
}

}  // namespace detail

namespace {

// The lines of a UTF-8 or Windows-1252 file, decoded one at a time into a buffer that is reused,
// so that a lookup holds the file once and one line beside it.
class ByteLines {
 public:
  ByteLines(std::string_view bytes, bool ansi, std::size_t at = 0) : bytes_(bytes), ansi_(ansi), at_(at) {}
  // Where the next line starts.
  std::size_t Offset() const { return done_ ? bytes_.size() : at_; }
  bool Next(TextView* line) {
    if (done_) return false;
    const std::size_t end = FindLineEnd(bytes_, at_);
    const std::string_view raw = bytes_.substr(at_, end - at_);
    if (end == bytes_.size()) {
      done_ = true;
    } else {
      at_ = end + (bytes_[end] == '\r' && end + 1 < bytes_.size() && bytes_[end + 1] == '\n' ? 2 : 1);
    }
    if (buffer_.size() < raw.size()) buffer_.resize(std::max(raw.size(), 2 * buffer_.size()));
    unsigned high = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const auto b = static_cast<unsigned char>(raw[i]);
      high |= b;
      buffer_[i] = b;
    }
    if (high < 0x80) {
      *line = TextView(buffer_.data(), raw.size());
      return true;
    }
    // Valid UTF-8 where not Windows-1252: ReadText saw to it.
    decoded_ = ansi_ ? Cp1252().FromAnsi(raw) : FromUtf8(raw);
    *line = decoded_;
    return true;
  }

 private:
  std::string_view bytes_;
  bool ansi_;
  std::size_t at_ = 0;
  bool done_ = false;
  Text buffer_, decoded_;
};

// A path's relation to a key path, comparing without regard to case.
bool SamePath(TextView a, TextView b) { return RegStore::SameFolded(a, b); }
bool IsBelow(TextView path, TextView key) {
  return path.size() > key.size() && path[key.size()] == u'\\' && RegStore::SameFolded(path.substr(0, key.size()), key);
}

// One key whose fate the lookup follows through the file: whether it is there, and where the
// lines of its sections start since it was last deleted.
struct TrackedKey {
  Text path;
  bool wantValues = true;
  bool exists = false;
  std::vector<std::size_t> sections;
};

// Where a key's values stand in a checked file, as a 32-bit module reads the key (below
// Software\Wow6432Node when the file came from 64-bit Windows). Every line is checked; no value
// is kept.
template <typename Lines>
std::optional<std::vector<std::size_t>> Locate(Lines lines, bool ansiData, const std::string& fileName, TextView path) {
  const Text wow = u"Software\\" + Text(kWow64);
  // The key as the file names it, as a 64-bit file names it, and the key that tells them apart.
  std::vector<TrackedKey> keys(1);
  keys[0].path = path;
  const bool inSoftware = IsBelow(path, u"Software");
  if (inSoftware) keys.emplace_back().path = wow + Text(path.substr(8));
  keys.emplace_back().path = wow;
  keys.back().wantValues = false;

  Parser<Lines> parser(std::move(lines), ansiData, fileName);
  parser.skipping = true;
  parser.Run(
      [&](const Section& s) {
        if (s.root != Root::kLocalMachine) return;
        for (TrackedKey& k : keys) {
          if (s.deletion) {
            if (SamePath(k.path, s.path) || IsBelow(k.path, s.path)) {
              k.exists = false;
              k.sections.clear();
            }
          } else if (!s.path.empty()) {
            const bool same = SamePath(k.path, s.path);
            if (same || IsBelow(s.path, k.path)) k.exists = true;
            if (same && k.wantValues) k.sections.push_back(parser.Offset());
          }
        }
      },
      [](const ValueLine&) {});
  // As a 32-bit module on 64-bit Windows: Software's subkeys are those below Wow6432Node.
  TrackedKey& found = inSoftware && keys.back().exists ? keys[1] : keys[0];
  if (!found.exists || path.empty()) return std::nullopt;
  return std::move(found.sections);
}

// Calls onValue for every value line of the sections Locate found, in file order; `only`, when
// given, limits them to that name, so that a key of many values costs no value kept but one.
template <typename MakeLines, typename OnValue>
void EachValue(MakeLines makeLines, bool ansiData, const std::string& fileName, const std::vector<std::size_t>& sections,
               std::optional<TextView> only, OnValue onValue) {
  for (const std::size_t at : sections) {
    Parser<decltype(makeLines(at))> parser(makeLines(at), ansiData, fileName);
    parser.RunValues(only, [&](const ValueLine& v) { onValue(parser, v); });
  }
}

// A store file's text for a lookup: the file's units (read in place) or bytes, and how to read them.
struct StoreText {
  std::unique_ptr<char16_t[]> units;  // aligned for UTF-16 units
  std::size_t bytes = 0;
  Text swapped;
  FileText text;
  std::string fileName;

  template <typename F>
  auto WithLines(std::size_t at, F f) const {
    if (text.encoding == Encoding::kUtf16Le) return f([&](std::size_t from) { return TextLines(text.units, from); }, at);
    return f([&](std::size_t from) { return ByteLines(text.bytes, text.encoding == Encoding::kAnsi, from); }, at);
  }
  std::optional<std::vector<std::size_t>> Locate(TextView path) const {
    return WithLines(0, [&](auto makeLines, std::size_t from) {
      return regfile::Locate(makeLines(from), text.ansiData(), fileName, path);
    });
  }
  template <typename OnValue>
  void Each(const std::vector<std::size_t>& sections, std::optional<TextView> only, OnValue onValue) const {
    WithLines(0, [&](auto makeLines, std::size_t) {
      EachValue(makeLines, text.ansiData(), fileName, sections, only, onValue);
      return 0;
    });
  }
};

std::shared_ptr<StoreText> MakeStoreText(std::unique_ptr<char16_t[]> units, std::size_t bytes, std::string fileName) {
  auto t = std::make_shared<StoreText>();
  t->units = std::move(units);
  t->bytes = bytes;
  t->fileName = std::move(fileName);
  t->text = ReadText(std::string_view(reinterpret_cast<const char*>(t->units.get()), bytes), t->fileName, t->swapped);
  return t;
}

// Closes a descriptor on every path.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void Unusable(RegStatus status, const std::string& file, const std::string& why) {
  throw ERegistryException(status, file + ": " + why);
}

[[noreturn]] void Unusable(int error, const std::string& file) {
  const RegStatus status = error == EACCES || error == EPERM ? status::kStoreAccessDenied
                           : error == EISDIR                 ? status::kStoreIsDirectory
                                                             : status::kStoreUnreadable;
  Unusable(status, file, std::strerror(error));
}

}  // namespace

namespace detail {

std::optional<std::pair<std::unique_ptr<char16_t[]>, std::size_t>> ReadStore(const std::string& file) {
  // Non-blocking, so that a FIFO cannot hold the open; fstat then refuses it.
  const Descriptor d{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (d.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    Unusable(errno, file);
  }
  struct stat st {};
  if (::fstat(d.fd, &st) != 0) Unusable(errno, file);
  if (S_ISDIR(st.st_mode)) Unusable(status::kStoreIsDirectory, file, "a folder, not a registry file");
  if (!S_ISREG(st.st_mode)) Unusable(status::kStoreNotRegular, file, "not a regular file");
  const auto tooLarge = [&] {
    Unusable(status::kStoreTooLarge, file, "larger than " + std::to_string(kMaxStoreBytes >> 20) + " MiB");
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxStoreBytes) tooLarge();
  // One unit to spare, so that a file that has grown since is seen to.
  std::size_t capacity = static_cast<std::size_t>(st.st_size) / 2 + 1;
  auto units = std::make_unique_for_overwrite<char16_t[]>(capacity);
  std::size_t done = 0;
  for (;;) {
    if (done == capacity * 2) {
      if (done > kMaxStoreBytes) tooLarge();
      auto bigger = std::make_unique_for_overwrite<char16_t[]>(capacity * 2);
      std::memcpy(bigger.get(), units.get(), done);
      units = std::move(bigger);
      capacity *= 2;
    }
    const ssize_t got = ::read(d.fd, reinterpret_cast<char*>(units.get()) + done, capacity * 2 - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Unusable(errno, file);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done > kMaxStoreBytes) tooLarge();
  return std::pair(std::move(units), done);
}

}  // namespace detail

ERegFileError::ERegFileError(std::string file, std::size_t line, std::size_t column, const std::string& reason)
    : ERegistryException(kStatusCorrupt, file + ":" + (line > 0 ? std::to_string(line) + ":" : std::string()) +
                                             (line > 0 && column > 0 ? std::to_string(column) + ":" : std::string()) +
                                             " " + reason),
      file_(std::move(file)),
      line_(line),
      column_(column),
      reason_(reason) {}

namespace {

// The whole key, values in the order first written, as KeyOf gives it.
RegStore WholeKey(const StoreText& t, TextView path) {
  RegStore store;
  const auto sections = t.Locate(path);
  if (!sections) return store;
  std::vector<std::pair<Text, std::optional<RegValue>>> values;  // deleted ones empty
  std::unordered_map<Text, std::size_t> index;
  t.Each(*sections, std::nullopt, [&](const auto& parser, const ValueLine& v) {
    std::optional<RegValue> value;
    if (!v.deletion()) value = parser.Value(v);
    const auto [it, added] = index.try_emplace(RegStore::Fold(v.name), values.size());
    if (added) {
      if (value) values.emplace_back(Text(v.name), std::move(value));
      else index.erase(it);
      return;
    }
    values[it->second].second = std::move(value);
    if (!values[it->second].second) index.erase(it);
  });
  // The names are folded once, above: the live values keep their folded names, at new places.
  std::vector<std::size_t> place(values.size());
  std::vector<std::pair<Text, RegValue>> live;
  live.reserve(index.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    place[i] = live.size();
    if (values[i].second) live.emplace_back(std::move(values[i].first), std::move(*values[i].second));
  }
  for (auto& [folded, at] : index) at = place[at];
  store.AdoptValues(path, std::move(live), std::move(index));
  return store;
}

std::optional<std::shared_ptr<StoreText>> ReadStoreText(const std::string& file) {
  auto read = ReadStore(file);
  if (!read) return std::nullopt;
  return MakeStoreText(std::move(read->first), read->second, file);
}

}  // namespace

RegStore KeyOf(std::string_view bytes, const std::string& fileName, TextView path) {
  // Aligned for units, as the lookup reads UTF-16 in place.
  auto units = std::make_unique<char16_t[]>((bytes.size() + 1) / 2);
  if (!bytes.empty()) std::memcpy(units.get(), bytes.data(), bytes.size());
  return WholeKey(*MakeStoreText(std::move(units), bytes.size(), fileName), path);
}

std::optional<RegStore> LoadKey(const std::string& file, TextView path) {
  const auto text = ReadStoreText(file);
  if (!text) return std::nullopt;
  return WholeKey(**text, path);
}

std::optional<ValueFinder> FindKey(const std::string& file, TextView path) {
  auto text = ReadStoreText(file);
  if (!text) return std::nullopt;
  auto sections = (*text)->Locate(path);
  if (!sections) return std::nullopt;
  // The file stays with the key while it is open, and goes when it is closed.
  return ValueFinder([t = std::move(*text), s = std::move(*sections)](TextView name) {
    std::optional<RegValue> found;
    t->Each(s, name, [&](const auto& parser, const ValueLine& v) {
      found.reset();
      if (!v.deletion()) found = parser.Value(v);
    });
    return found;
  });
}

RegValue StringData(TextView text, std::uint32_t type) {
  RegValue value{type, std::vector<std::byte>((text.size() + 1) * sizeof(char16_t))};
  for (std::size_t i = 0; i < text.size(); ++i) {
    value.data[2 * i] = static_cast<std::byte>(text[i] & 0xFF);
    value.data[2 * i + 1] = static_cast<std::byte>(text[i] >> 8);
  }
  return value;
}

const char* DefaultStorePath() noexcept { return PELVANOX_REGISTRY_FILE; }

std::string StorePath() {
  // Not for a set-user-ID or set-group-ID host: its caller would choose the file it reads.
  const char* env = ::secure_getenv(kStoreEnvironment);
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(DefaultStorePath());
}

void UseStoreFile() {
  SetValueSource([](TextView path) { return FindKey(StorePath(), path); });
}

}  // namespace pelvanox::platform::regfile
