// The whole native HoleVerbindung over a fuzzed in-memory registry: any type, any data bytes, a
// value that changes between the size query and the read, any product number and Size, a null or
// a real buffer between guard units. The result must be the length the reader's and the loader's
// rules give, or -1 with the documented errno; nothing may be written but the string and its
// terminator, and only when it fits.
//
// Input (little-endian): Programm (4 bytes), Size (4), flags (1), type (1), type after the size
// query (1), split (2), then the value's bytes; from byte `split` of them on, the bytes the value
// holds after the size query.
//   flags bit 0      null buffer
//   flags bits 1-2   after the size query: 0 nothing, 1 the value vanishes, 2 the key vanishes,
//                    3 the value is replaced
//   flags bit 3      the store refuses to create keys
//   flags bit 4      no value at all
//   flags bit 5      the value belongs to the next product, not to the one asked for
//   flags bit 6      the key path and the value name are written in lower case
//   flags bit 7      Size is the expected length plus the low byte of Size as a signed offset
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "admin/products.hpp"
#include "admin/stored_form.hpp"
#include "cipher/kod.hpp"
#include "pelvanox.h"
#include "fake_store.hpp"
#include "platform/registry_store.hpp"
#include "umain/umain.hpp"

namespace {

using pelvanox::Text;
using pelvanox::TextView;
using pelvanox::platform::RegStore;
using pelvanox::platform::RegValue;
namespace umain = pelvanox::umain;
namespace regtype = pelvanox::platform::regtype;

constexpr char16_t kGuard = 0xBEEF;
constexpr std::size_t kPad = 8;

void Require(bool ok) {
  if (!ok) std::abort();
}

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

RegValue Value(std::uint32_t type, const std::uint8_t* data, std::size_t size) {
  RegValue v{type, std::vector<std::byte>(size)};
  if (size != 0) std::memcpy(v.data.data(), data, size);
  return v;
}

Text Lower(TextView s) {
  Text out(s);
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 0x20);
  }
  return out;
}

constexpr std::size_t kProducts = umain::ProgrammTabelle.size();

// Product n is row n; every other number reads as the last product.
std::size_t Row(std::int32_t programm) {
  return programm >= 0 && static_cast<std::size_t>(programm) < kProducts ? static_cast<std::size_t>(programm) : kProducts - 1;
}

Text Trimmed(TextView s) {
  while (!s.empty() && s.front() <= u' ') s.remove_prefix(1);
  while (!s.empty() && s.back() <= u' ') s.remove_suffix(1);
  return Text(s);
}

struct Expected {
  std::int32_t result;
  int error;  // errno when result is -1
  Text text;
};

// The rules, step by step, from what the store holds before and after the size query.
Expected Expect(const RegValue* before, const RegValue* after, bool readFails, std::size_t row) {
  if (before == nullptr || before->data.empty()) return {0, 0, {}};
  if (readFails || after == nullptr || after->data.size() > before->data.size()) return {-1, EIO, {}};
  if (after->type != regtype::kSz && after->type != regtype::kExpandSz) return {-1, EINVAL, {}};
  Text r(after->data.size() / 2, u'\0');
  if (!r.empty()) std::memcpy(r.data(), after->data.data(), r.size() * 2);
  r.resize(std::min(r.size(), r.find(u'\0')));
  if (Trimmed(r).empty()) r.clear();
  if (r.size() >= 2 && r[0] == u'#' && r[1] == u':') {
    r = pelvanox::admin::KodText(TextView(r).substr(2, 255), pelvanox::cipher::Direction::kDecipher, umain::ProgrammTabelle[row].kodSchluessel);
  }
  r = Trimmed(r);
  return {static_cast<std::int32_t>(r.size()), 0, r};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 13;
  if (size < kHeader) return 0;
  const auto programm = static_cast<std::int32_t>(Le32(data));
  const std::uint32_t rawSize = Le32(data + 4);
  const std::uint8_t flags = data[8];
  const std::uint32_t type = data[9] == 0xFF ? 0xFFFFFFFFu : data[9];
  const std::uint32_t typeAfter = data[10] == 0xFF ? 0xFFFFFFFFu : data[10];
  const std::size_t bodySize = size - kHeader;
  const std::size_t split = std::min<std::size_t>(static_cast<std::size_t>(data[11] | data[12] << 8), bodySize);
  const std::uint8_t* body = data + kHeader;

  const bool nullBuffer = flags & 1;
  const int change = (flags >> 1) & 3;
  const std::size_t row = Row(programm);
  const std::size_t valueRow = flags & 0x20 ? (row + 1) % kProducts : row;
  const Text key = pelvanox::admin::SettingKey(valueRow);
  const Text storedKey = flags & 0x40 ? Lower(key) : key;
  const Text storedName = flags & 0x40 ? Lower(umain::kWertSQLVerbindung) : Text(umain::kWertSQLVerbindung);

  auto store = std::make_shared<pelvanox::testing::FakeStore>();
  store->allowCreate = !(flags & 8);
  if (!(flags & 0x10)) store->SetValue(storedKey, storedName, Value(type, body, split));
  const RegValue replacement = Value(typeAfter, body + split, bodySize - split);
  if (change != 0) {
    store->afterSizeQuery = [&, done = false](RegStore& s) mutable {
      if (done) return;
      done = true;
      if (change == 1) s.DeleteValue(key, umain::kWertSQLVerbindung);
      if (change == 2) s.DeleteKey(key);
      if (change == 3) s.SetValue(key, umain::kWertSQLVerbindung, replacement);
    };
  }

  // What the call must give: only a value of the product asked for is read.
  const RegValue* before = valueRow == row ? store->FindValue(key, umain::kWertSQLVerbindung) : nullptr;
  const Expected expected =
      Expect(before, change == 3 ? &replacement : before, change == 1 || change == 2, row);

  std::int32_t sizeArg = static_cast<std::int32_t>(rawSize);
  if (flags & 0x80) sizeArg = expected.result + static_cast<std::int8_t>(rawSize & 0xFF);

  // The buffer holds Size + 1 units; for a huge Size, as many as any string of this input needs.
  const std::size_t most = std::max(split, bodySize - split) / 2 + 1;
  const std::size_t capacity = sizeArg < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(sizeArg), most);
  std::vector<char16_t> units(capacity + 1 + 2 * kPad, kGuard);
  char16_t* buffer = nullBuffer ? nullptr : units.data() + kPad;

  std::int32_t result = 0;
  int error = 0;
  {
    const pelvanox::testing::UseFakeStore use(store);
    errno = 0;
    result = HoleVerbindung(programm, buffer, sizeArg);
    error = errno;
  }

  Require(result == expected.result);
  if (result < 0) Require(error == expected.error);

  // Exactly the string up to its first U+0000 and one terminator, or nothing at all.
  std::vector<char16_t> want(units.size(), kGuard);
  if (result >= 0 && buffer != nullptr && sizeArg >= result) {
    const Text& t = expected.text;
    const std::size_t copied = std::min(t.size(), t.find(u'\0'));
    std::copy(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(copied), want.begin() + kPad);
    want[kPad + copied] = u'\0';
  }
  Require(units == want);
  return 0;
}
