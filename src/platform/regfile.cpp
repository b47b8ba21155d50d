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

void CheckHeader(TextView firstLine, Encoding encoding, const std::string& fileName) {
  // Blanks may lead the header, as Windows' import allows, but not trail it.
  TextView header = firstLine;
  while (!header.empty() && IsBlank(header.front())) header.remove_prefix(1);
  const bool v5 = header == kHeader5;
  const bool v4 = header == kHeader4 && encoding != Encoding::kUtf8;
  if (header == kHeader4 && !v4) {
    // Its hex(2) and hex(7) data would be code page bytes inside UTF-8 text.
    throw ERegFileError(fileName, 1, 0, "a REGEDIT4 file is Windows-1252 or UTF-16 text, not UTF-8 with a byte order mark");
  }
  if (!v5 && !v4) {
    throw ERegFileError(fileName, 1, 0, "not a registry file (expected \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\")");
  }
}

bool IsHeader4(TextView firstLine) {
  while (!firstLine.empty() && IsBlank(firstLine.front())) firstLine.remove_prefix(1);
  return firstLine == kHeader4;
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

// The lines of a UTF-8 or Windows-1252 file, decoded one at a time into a buffer that is reused,
// so that a lookup holds the file once and one line beside it.
class ByteLines {
 public:
  ByteLines(std::string_view bytes, bool ansi, const std::string& fileName)
      : bytes_(bytes), ansi_(ansi), fileName_(fileName) {}
  bool Next(TextView* line) {
    if (done_) return false;
    ++number_;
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
    if (ansi_) {
      decoded_ = Cp1252().FromAnsi(raw);
    } else {
      std::size_t bad = 0;
      decoded_ = FromUtf8(raw, &bad);
      if (bad != std::string_view::npos) throw ERegFileError(fileName_, number_, bad + 1, "not valid UTF-8");
    }
    *line = decoded_;
    return true;
  }

 private:
  std::string_view bytes_;
  bool ansi_;
  const std::string& fileName_;
  std::size_t at_ = 0;
  std::size_t number_ = 0;
  bool done_ = false;
  Text buffer_, decoded_;
};

// A path's relation to a key path, comparing without regard to case.
bool SamePath(TextView a, TextView b) { return RegStore::SameFolded(a, b); }
bool IsBelow(TextView path, TextView key) {
  return path.size() > key.size() && path[key.size()] == u'\\' && RegStore::SameFolded(path.substr(0, key.size()), key);
}

// One key whose fate the lookup follows through the file. Its values are found by folded name,
// so that a key of many values costs no more per value than one of a few.
struct TrackedKey {
  Text path;
  bool wantValues = true;
  bool exists = false;
  std::vector<std::pair<Text, std::optional<RegValue>>> values;  // deleted ones empty
  std::unordered_map<Text, std::size_t> index;

  void Clear() {
    values.clear();
    index.clear();
  }
  void Set(TextView name, std::optional<RegValue> value) {
    const auto [it, added] = index.try_emplace(RegStore::Fold(name), values.size());
    if (added) {
      if (value) values.emplace_back(Text(name), std::move(value));
      else index.erase(it);
      return;
    }
    values[it->second].second = std::move(value);
    if (!values[it->second].second) index.erase(it);
  }
};

template <typename Lines>
RegStore Lookup(Lines lines, bool ansiData, const std::string& fileName, TextView path) {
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
  Parser<Lines> parser(std::move(lines), ansiData, fileName);
  parser.Run(
      [&](const Section& s) {
        targets.clear();
        parser.skipping = true;
        if (s.root != Root::kLocalMachine) return;
        for (TrackedKey& k : keys) {
          if (s.deletion) {
            if (SamePath(k.path, s.path) || IsBelow(k.path, s.path)) {
              k.exists = false;
              k.Clear();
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
          k->Set(v.name, v.deletion() ? std::nullopt : std::optional<RegValue>(parser.Value(v)));
        }
      });

  // As a 32-bit module on 64-bit Windows: Software's subkeys are those below Wow6432Node.
  TrackedKey& found = inSoftware && keys.back().exists ? keys[1] : keys[0];
  RegStore store;
  if (found.exists && !path.empty()) {
    // The names are folded once, here: the live values keep their folded names, at new places.
    std::vector<std::size_t> place(found.values.size());
    std::vector<std::pair<Text, RegValue>> values;
    values.reserve(found.index.size());
    for (std::size_t i = 0; i < found.values.size(); ++i) {
      place[i] = values.size();
      if (found.values[i].second) values.emplace_back(std::move(found.values[i].first), std::move(*found.values[i].second));
    }
    for (auto& [folded, at] : found.index) at = place[at];
    store.AdoptValues(path, std::move(values), std::move(found.index));
  }
  return store;
}

// KeyOf over a file's bytes; UTF-16 files are parsed in place.
RegStore KeyOfBytes(std::string_view bytes, const std::string& fileName, TextView path) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    if (bytes.size() % 2 != 0) throw ERegFileError(fileName, 0, 0, "UTF-16 text with an odd number of bytes");
    Text swapped;
    TextView text;
    if constexpr (std::endian::native == std::endian::little) {
      // The caller's buffer is aligned for units (ReadStore, KeyOf).
      text = TextView(reinterpret_cast<const char16_t*>(bytes.data()) + 1, bytes.size() / 2 - 1);
    } else {
      swapped.resize(bytes.size() / 2 - 1);
      for (std::size_t i = 0; i < swapped.size(); ++i) {
        swapped[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i + 2]) |
                                           (static_cast<unsigned char>(bytes[2 * i + 3]) << 8));
      }
      text = swapped;
    }
    TextLines lines(text);
    TextView first;
    lines.Next(&first);
    CheckHeader(first, Encoding::kUtf16Le, fileName);
    // Windows' import takes hex(2) and hex(7) data of a UTF-16 file as UTF-16, whatever its header.
    return Lookup(TextLines(text), false, fileName, path);
  }
  const bool bom = bytes.starts_with("\xEF\xBB\xBF");
  if (bom) bytes.remove_prefix(3);
  const std::string_view firstRaw = bytes.substr(0, FindLineEnd(bytes, 0));
  const bool ansi = !bom && IsHeader4(FromUtf8(firstRaw));
  CheckHeader(FromUtf8(firstRaw), ansi ? Encoding::kAnsi : Encoding::kUtf8, fileName);
  return Lookup(ByteLines(bytes, ansi, fileName), ansi, fileName, path);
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

RegStore KeyOf(std::string_view bytes, const std::string& fileName, TextView path) {
  // Aligned for units, as the lookup reads UTF-16 in place.
  Text units((bytes.size() + 1) / 2, u'\0');
  if (!bytes.empty()) std::memcpy(units.data(), bytes.data(), bytes.size());
  return KeyOfBytes(std::string_view(reinterpret_cast<const char*>(units.data()), bytes.size()), fileName, path);
}

std::optional<RegStore> LoadKey(const std::string& file, TextView path) {
  const auto read = ReadStore(file);
  if (!read) return std::nullopt;
  return KeyOfBytes(std::string_view(reinterpret_cast<const char*>(read->first.get()), read->second), file, path);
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
  SetStoreSource([](TextView path) -> std::shared_ptr<RegStore> {
    auto store = LoadKey(StorePath(), path);
    if (!store) return nullptr;
    auto key = std::make_shared<RegStore>(std::move(*store));
    key->allowCreate = false;
    return key;
  });
}

}  // namespace pelvanox::platform::regfile
