#include "regfile/regfile.hpp"

#include <cstring>
#include <memory>
#include <unordered_map>

#include "regfile/parser.hpp"
#include "regfile/store_file.hpp"
#include "regfile/view.hpp"

namespace pelvanox::platform::regfile {

using namespace detail;

namespace {

// Where a key's values stand in a checked file, as a 32-bit module reads the key (below
// Software\Wow6432Node when the file came from 64-bit Windows); none when it has no such key.
// Every line is checked; no value is kept.
using Sections = std::optional<std::vector<std::size_t>>;
template <typename Lines>
StoreResult<Sections> Locate(Lines lines, bool ansiData, std::string_view fileName, TextView path) {
  KeyTracker tracker(path);
  std::vector<std::size_t> sections[2];
  Parser<Lines> parser(std::move(lines), ansiData, fileName);
  parser.skipping = true;
  const bool ok = parser.Run(
      [&](const Section& s) {
        if (s.root != Root::kLocalMachine) return;
        const KeyTracker::Seen seen = tracker.OnSection(s.path, s.deletion);
        for (int i = 0; i < 2; ++i) {
          if (seen.deleted[i]) sections[i].clear();
        }
        if (seen.values >= 0) sections[seen.values].push_back(parser.Offset());
      },
      [](const ValueLine&) {});
  if (!ok) return {{}, parser.error()};
  const int chosen = tracker.Chosen();
  if (chosen < 0) return {};
  return {std::move(sections[chosen]), std::nullopt};
}

// Calls onValue for every value line of the sections Locate found, in file order; `only`, when
// given, limits them to that name, so that a key of many values costs no value kept but one.
// False where a line cannot be parsed, which a checked file does not have.
template <typename MakeLines, typename OnValue>
bool EachValue(MakeLines makeLines, bool ansiData, std::string_view fileName, const std::vector<std::size_t>& sections,
               std::optional<TextView> only, OnValue onValue) {
  for (const std::size_t at : sections) {
    Parser<decltype(makeLines(at))> parser(makeLines(at), ansiData, fileName);
    if (!parser.RunValues(only, [&](const ValueLine& v) { onValue(parser, v); })) return false;
  }
  return true;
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
  StoreResult<Sections> Locate(TextView path) const {
    return WithLines(0, [&](auto makeLines, std::size_t from) {
      return regfile::Locate(makeLines(from), text.ansiData(), fileName, path);
    });
  }
  template <typename OnValue>
  bool Each(const std::vector<std::size_t>& sections, std::optional<TextView> only, OnValue onValue) const {
    return WithLines(0, [&](auto makeLines, std::size_t) {
      return EachValue(makeLines, text.ansiData(), fileName, sections, only, onValue);
    });
  }
};

StoreResult<std::shared_ptr<StoreText>> MakeStoreText(StoreBytes bytes, std::string fileName) {
  auto t = std::make_shared<StoreText>();
  t->units = std::move(bytes.first);
  t->bytes = bytes.second;
  t->fileName = std::move(fileName);
  auto text = ReadText(std::string_view(reinterpret_cast<const char*>(t->units.get()), t->bytes), t->fileName, t->swapped);
  if (!text.ok()) return {{}, std::move(text.error)};
  t->text = text.value;
  return {std::move(t), std::nullopt};
}

// The whole key, values in the order first written, as KeyOf gives it.
StoreResult<RegStore> WholeKey(const StoreText& t, TextView path) {
  StoreResult<RegStore> result;
  RegStore& store = result.value;
  auto located = t.Locate(path);
  if (!located.ok()) return {{}, std::move(located.error)};
  const Sections& sections = located.value;
  if (!sections) return result;
  std::vector<std::pair<Text, std::optional<RegValue>>> values;  // deleted ones empty
  std::unordered_map<Text, std::size_t> index;
  const bool ok = t.Each(*sections, std::nullopt, [&](const auto& parser, const ValueLine& v) {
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
  if (!ok) return {{}, StoreError{kStatusCorrupt, t.fileName, 0, 0, "cannot be parsed"}};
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
  return result;
}

// The file's text, its bytes copied aligned for units, as the lookup reads UTF-16 in place.
StoreResult<std::shared_ptr<StoreText>> TextOf(std::string_view bytes, std::string_view fileName) {
  auto units = std::make_unique<char16_t[]>((bytes.size() + 1) / 2);
  if (!bytes.empty()) std::memcpy(units.get(), bytes.data(), bytes.size());
  return MakeStoreText(StoreBytes(std::move(units), bytes.size()), std::string(fileName));
}

}  // namespace

StoreResult<RegStore> KeyOf(std::string_view bytes, std::string_view fileName, TextView path) {
  auto text = TextOf(bytes, fileName);
  if (!text.ok()) return {{}, std::move(text.error)};
  return WholeKey(*text.value, path);
}

StoreResult<std::optional<RegValue>> ValueOf(std::string_view bytes, std::string_view fileName, TextView path,
                                             TextView name) {
  auto text = TextOf(bytes, fileName);
  if (!text.ok()) return {{}, std::move(text.error)};
  const StoreText& t = *text.value;
  auto located = t.Locate(path);
  if (!located.ok()) return {{}, std::move(located.error)};
  StoreResult<std::optional<RegValue>> result;
  if (!located.value) return result;
  // As WholeKey takes the lines of the name: the last one wins, a deletion leaves none.
  const bool ok = t.Each(*located.value, name, [&](const auto& parser, const ValueLine& v) {
    result.value.reset();
    if (!v.deletion()) result.value = parser.Value(v);
  });
  if (!ok) return {{}, StoreError{kStatusCorrupt, t.fileName, 0, 0, "cannot be parsed"}};
  return result;
}

RegValue StringData(TextView text, std::uint32_t type) {
  RegValue value{type, std::vector<std::byte>((text.size() + 1) * sizeof(char16_t))};
  for (std::size_t i = 0; i < text.size(); ++i) {
    value.data[2 * i] = static_cast<std::byte>(text[i] & 0xFF);
    value.data[2 * i + 1] = static_cast<std::byte>(text[i] >> 8);
  }
  return value;
}

}  // namespace pelvanox::platform::regfile
