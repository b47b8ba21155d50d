#include "regfile/regfile.hpp"

#include <cstring>
#include <memory>
#include <unordered_map>

#include "regfile/parser.hpp"
#include "regfile/store_file.hpp"

namespace pelvanox::platform::regfile {

using namespace detail;

namespace {

// A path's relation to a key path, comparing without regard to case.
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
  // The key as the file names it, as a 64-bit file names it, and the key that tells them apart.
  std::vector<TrackedKey> keys(1);
  keys[0].path = path;
  const bool inSoftware = IsBelow(path, u"Software");
  if (inSoftware) keys.emplace_back().path = Wow64Path(path);
  keys.emplace_back().path = Wow64Path(u"Software");
  keys.back().wantValues = false;

  Parser<Lines> parser(std::move(lines), ansiData, fileName);
  parser.skipping = true;
  parser.Run(
      [&](const Section& s) {
        if (s.root != Root::kLocalMachine) return;
        for (TrackedKey& k : keys) {
          if (s.deletion) {
            if (RegStore::SameFolded(k.path, s.path) || IsBelow(k.path, s.path)) {
              k.exists = false;
              k.sections.clear();
            }
          } else if (!s.path.empty()) {
            const bool same = RegStore::SameFolded(k.path, s.path);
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

}  // namespace

ERegFileError::ERegFileError(std::string file, std::size_t line, std::size_t column, const std::string& reason)
    : ERegistryException(kStatusCorrupt, StoreError{kStatusCorrupt, file, line, column, reason}.Message()),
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

FoundKey FindKey(const std::string& file, TextView path) noexcept {
  try {
    auto text = ReadStoreText(file);
    if (!text) return {};
    auto sections = (*text)->Locate(path);
    if (!sections) return {};
    // The file stays with the key while it is open, and goes when it is closed.
    return {ValueFinder([t = std::move(*text), s = std::move(*sections)](TextView name) {
              std::optional<RegValue> found;
              t->Each(s, name, [&](const auto& parser, const ValueLine& v) {
                found.reset();
                if (!v.deletion()) found = parser.Value(v);
              });
              return found;
            }),
            std::nullopt};
  } catch (const ERegFileError& e) {
    return {std::nullopt, StoreError{e.code(), e.file(), e.line(), e.column(), e.reason()}};
  } catch (const ERegistryException& e) {
    // "FILE: reason", as the store's I/O words it.
    std::string reason = e.what();
    if (reason.starts_with(file + ": ")) reason.erase(0, file.size() + 2);
    return {std::nullopt, StoreError{e.code(), file, 0, 0, std::move(reason)}};
  } catch (const std::bad_alloc&) {
    return {std::nullopt, StoreError{status::kOutOfMemory, file, 0, 0, "out of memory"}};
  }
}

RegValue StringData(TextView text, std::uint32_t type) {
  RegValue value{type, std::vector<std::byte>((text.size() + 1) * sizeof(char16_t))};
  for (std::size_t i = 0; i < text.size(); ++i) {
    value.data[2 * i] = static_cast<std::byte>(text[i] & 0xFF);
    value.data[2 * i + 1] = static_cast<std::byte>(text[i] >> 8);
  }
  return value;
}

void UseStoreFile() {
  SetValueSource([](TextView path) { return FindKey(StorePath(), path); });
}

}  // namespace pelvanox::platform::regfile
