// The registry read over the portable store, and the key tree of the tools and tests.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/registry_store.hpp"

namespace pelvanox::platform {

namespace {
// Null sends reads to the store file. The release store in SetKeySource pairs with the acquire
// load in ReadString, so a reader that sees the pointer also sees the source as it was when it was
// set.
std::atomic<KeySource*> gSource{nullptr};
}  // namespace

// Upper case for ASCII, Latin-1 and Latin Extended-A, which covers the names settings use.
static char16_t FoldUnit(char16_t c) {
  // U+00F7 is the division sign and has no case; without the exception it would fold to the
  // multiplication sign U+00D7.
  if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 0x20);
  // The capital of U+00FF lies outside Latin-1, so the step of 0x20 does not reach it.
  if (c == 0xFF) return 0x178;
  // Latin Extended-A mostly pairs a capital with the small letter right after it, but the parity
  // changes between ranges: U+0101 folds to U+0100, U+013A to U+0139. Units in the gaps, such as
  // U+0131 and U+0138, stay as they are.
  const bool evenUpper = (c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
  const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
  if ((evenUpper && (c & 1)) || (oddUpper && !(c & 1))) return static_cast<char16_t>(c - 1);
  return c;
}

Text RegStore::Fold(TextView name) {
  Text folded(name);
  for (char16_t& c : folded) c = FoldUnit(c);
  return folded;
}

// Folding maps one unit to one unit, so texts of different length can never match.
bool RegStore::SameFolded(TextView a, TextView b) {
  if (a.size() != b.size()) return false;
  std::size_t i = 0;
#ifdef __SSE2__
  // Eight units at a time while they are ASCII, where folding is only a-z to A-Z; the store
  // lookup compares every key line's path this way.
  const __m128i below_a = _mm_set1_epi16(u'a' - 1), above_z = _mm_set1_epi16(u'z' + 1), step = _mm_set1_epi16(0x20);
  const __m128i ascii = _mm_set1_epi16(0x7F);
  const auto upper = [&](__m128i v) {
    // The mask leaves 0x20 in the lanes that hold a-z and 0 in the others, so a single subtraction
    // raises just the small letters.
    return _mm_sub_epi16(v, _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi16(v, below_a), _mm_cmplt_epi16(v, above_z)), step));
  };
  for (; i + 8 <= a.size(); i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data() + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(x, y)) == 0xFFFF) continue;
    // Units from 0x80 on (negative as 16-bit numbers, too) go unit by unit.
    const __m128i either = _mm_or_si128(x, y);
    // The break leaves i at the start of this block, so the loop below compares the block again
    // and then everything after it. The vector path is not resumed.
    if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpgt_epi16(either, ascii), _mm_cmplt_epi16(either, _mm_setzero_si128()))) != 0) break;
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(upper(x), upper(y))) != 0xFFFF) return false;
  }
#endif
  return std::equal(a.begin() + i, a.end(), b.begin() + i, [](char16_t x, char16_t y) {
    return x == y || FoldUnit(x) == FoldUnit(y);
  });
}

RegStore::Key* RegStore::Find(TextView path) {
  const auto it = keys_.find(Fold(path));
  return it == keys_.end() ? nullptr : &it->second;
}

const RegStore::Key* RegStore::Find(TextView path) const {
  const auto it = keys_.find(Fold(path));
  return it == keys_.end() ? nullptr : &it->second;
}

// For "A\B" the loop makes "A", then "A\B", and returns the last. The pointer stays good while
// other keys are added, because std::map does not move its nodes.
RegStore::Key* RegStore::Ensure(TextView path) {
  const Text folded = Fold(path);
  // A key that exists has every key on its way already.
  if (const auto it = keys_.find(folded); it != keys_.end()) return &it->second;
  // Every key on the way is created too, as RegCreateKeyExW does; folding is unit by unit, so a
  // prefix of the folded path is the folded prefix.
  Key* key = nullptr;
  for (std::size_t end = path.find(u'\\');; end = path.find(u'\\', end + 1)) {
    // The last part has no backslash after it; find then gives npos and the minimum turns that
    // into the whole length. A leading backslash gives n = 0, for which no key is made.
    const std::size_t n = std::min(end, path.size());
    if (n > 0) {
      const TextView prefix = TextView(folded).substr(0, n);
      auto it = keys_.lower_bound(prefix);
      if (it == keys_.end() || it->first != prefix) {
        // The map is keyed by the folded prefix while the Key keeps the spelling given here. A key
        // that exists already keeps its first spelling.
        it = keys_.emplace_hint(it, Text(prefix), Key{Text(path.substr(0, n)), {}, {}});
      }
      key = &it->second;
    }
    if (end == TextView::npos) break;
  }
  return key;
}

void RegStore::CreateKey(TextView path) { Ensure(path); }

// False for an empty path, as Ensure stores no key under an empty name.
bool RegStore::HasKey(TextView path) const { return Find(path) != nullptr; }

void RegStore::DeleteKey(TextView path) {
  const Text folded = Fold(path);
  std::erase_if(keys_, [&](const auto& entry) {
    const Text& k = entry.first;
    // The backslash test keeps siblings that merely share the beginning: deleting "A" takes "A\B"
    // with it but leaves "AB".
    return k == folded || (k.size() > folded.size() && k.starts_with(folded) && k[folded.size()] == u'\\');
  });
}

// The path must not be empty, since Ensure gives null for it. The index is taken over unchecked,
// and lookups use its positions directly, so each must lie inside `values` and belong to the name
// it is filed under.
void RegStore::AdoptValues(TextView path, std::vector<std::pair<Text, RegValue>> values,
                           std::unordered_map<Text, std::size_t> index) {
  Key& key = *Ensure(path);
  key.values = std::move(values);
  key.index = std::move(index);
}

void RegStore::SetValue(TextView path, TextView name, RegValue value) {
  Key& key = *Ensure(path);
  // The position offered is the one the next append will fill: with three values stored, a new
  // name gets 3. A known name keeps its place and first spelling, and only its data changes.
  const auto [it, added] = key.index.try_emplace(Fold(name), key.values.size());
  if (added) {
    key.values.emplace_back(Text(name), std::move(value));
  } else {
    key.values[it->second].second = std::move(value);
  }
}

void RegStore::DeleteValue(TextView path, TextView name) {
  Key* key = Find(path);
  if (key == nullptr) return;
  const auto it = key->index.find(Fold(name));
  if (it == key->index.end()) return;
  const std::size_t at = it->second;
  key->values.erase(key->values.begin() + static_cast<std::ptrdiff_t>(at));
  key->index.erase(it);
  // The erase moved later values down by one, so their positions must follow: after position 1 of
  // 0, 1, 2 is deleted, 2 becomes 1.
  for (auto& [folded, i] : key->index) {
    if (i > at) --i;
  }
}

// The result points into the key's own values; setting or deleting a value of that key can leave
// it dangling.
const RegValue* RegStore::FindValue(TextView path, TextView name) const {
  if (const Key* key = Find(path)) {
    // A reader asks for a handful of values; folding a name costs more than comparing a few.
    if (key->values.size() <= 8) {
      for (const auto& [n, v] : key->values) {
        if (RegStore::SameFolded(n, name)) return &v;
      }
      return nullptr;
    }
    if (const auto it = key->index.find(Fold(name)); it != key->index.end()) return &key->values[it->second].second;
  }
  return nullptr;
}

// For "A" the prefix is "A\": "A\B" gives "B", while "A\B\C" is skipped for its further backslash.
// Folding keeps the length, so the same offset cuts the path as first written. The names come in
// the order of their folded paths.
std::vector<Text> RegStore::SubKeys(TextView path) const {
  const Text prefix = path.empty() ? Text() : Fold(path) + u'\\';
  std::vector<Text> names;
  for (const auto& [folded, key] : keys_) {
    if (folded.size() > prefix.size() && folded.starts_with(prefix) &&
        folded.find(u'\\', prefix.size()) == Text::npos) {
      names.push_back(key.path.substr(prefix.size()));
    }
  }
  return names;
}

// Returns a copy; a missing key and a key without values look the same.
std::vector<std::pair<Text, RegValue>> RegStore::Values(TextView path) const {
  const Key* key = Find(path);
  return key != nullptr ? key->values : std::vector<std::pair<Text, RegValue>>{};
}

void SetKeySource(KeySource* source) noexcept { gSource.store(source, std::memory_order_release); }

RegResult ReadString(TextView path, TextView name, TextBuffer& out) noexcept {
  KeySource* source = gSource.load(std::memory_order_acquire);
  return source != nullptr ? source->ReadString(path, name, out) : ReadStoreFileString(path, name, out);
}

std::string StoreError::Message() const {
  std::string message = file + ":";
  if (line > 0) message += std::to_string(line) + ":";
  if (line > 0 && column > 0) message += std::to_string(column) + ":";
  return message + " " + reason;
}

void ReportFailure(RegStatus s) noexcept {
  switch (s) {
    case status::kInvalidDatatype: errno = EINVAL; break;
    case status::kOutOfMemory: errno = ENOMEM; break;
    case status::kRegistryCorrupt: errno = EBADMSG; break;
    case status::kStoreNotRegular: errno = EINVAL; break;
    case status::kStoreAccessDenied: errno = EACCES; break;
    case status::kStoreTooLarge: errno = EFBIG; break;
    case status::kStoreIsDirectory: errno = EISDIR; break;
    // Every status not listed, kStoreUnreadable among them, becomes EIO. So would kSuccess, so
    // this is to be called for failures only.
    default: errno = EIO; break;
  }
}

}  // namespace pelvanox::platform
