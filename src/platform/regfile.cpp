#include "platform/regfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

}  // namespace detail

using namespace detail;

namespace {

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
