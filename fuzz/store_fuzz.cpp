// The exported HoleVerbindung as a Linux host calls it, over a store file written from the input:
// the result is what the admin editor's reading of the same file gives by the loader's rules, or
// -1 with EBADMSG for a file the editor refuses and EINVAL for a value that is not a string;
// nothing is written but the string and its terminator, and only when it fits.
//
// Input: Programm (1, signed), flags (1), shift (1), then the file's bytes.
//   flags bit 0      pad the file so that its lines cross the read's chunk edge (store_file.hpp)
//   flags bit 1      null buffer
//   flags bits 2-7   Size is the expected length plus (bits - 32)
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "admin/regfile_edit.hpp"
#include "pelvanox.h"
#include "store_file.hpp"
#include "umain/umain.hpp"

namespace {

using pelvanox::Text;
using pelvanox::TextBuffer;
using pelvanox::TextView;
using pelvanox::platform::RegStore;
using pelvanox::platform::RegValue;
namespace regfile = pelvanox::platform::regfile;
namespace regtype = pelvanox::platform::regtype;
namespace admin = pelvanox::admin;
namespace umain = pelvanox::umain;

constexpr char16_t kGuard = 0xBEEF;
constexpr std::size_t kPad = 8;

void Require(bool ok) {
  if (!ok) std::abort();
}

struct Expected {
  std::int32_t result;
  int error;  // errno when result is -1
  Text text;
};

Expected Expect(const std::string& bytes, std::int32_t programm) {
  RegStore store;
  try {
    if (!bytes.empty()) store = admin::Parse(bytes, "store.reg");
  } catch (const admin::ERegFileError&) {
    return {-1, EBADMSG, {}};
  }
  const umain::ProductRow& row = umain::ProgrammTabelle[umain::RowFor(programm)];
  TextBuffer key;
  Require(umain::SettingsKey(row.regBasis, umain::kAbschnittVerzeichnis, key));
  const RegStore view = admin::View32(store);
  const RegValue* value = view.FindValue(key.view(), umain::kWertSQLVerbindung);
  Text text;
  if (value != nullptr && !value->data.empty()) {
    if (value->type != regtype::kSz && value->type != regtype::kExpandSz) return {-1, EINVAL, {}};
    for (std::size_t i = 0; i + 1 < value->data.size(); i += 2) {
      text += static_cast<char16_t>(std::to_integer<unsigned>(value->data[i]) | std::to_integer<unsigned>(value->data[i + 1]) << 8);
    }
    text = text.substr(0, text.find(u'\0'));
  }
  TextBuffer stored;
  Require(stored.Assign(text));
  umain::DecodeStored(stored, row.kodSchluessel, pelvanox::platform::ProcessCodePage());
  return {static_cast<std::int32_t>(stored.size()), 0, Text(stored.view())};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static pelvanox::fuzzing::MemoryFile file;
  static const bool named = ::setenv(regfile::kStoreEnvironment, file.path().c_str(), 1) == 0;
  Require(named);
  if (size < 3) return 0;
  const auto programm = static_cast<std::int32_t>(static_cast<std::int8_t>(data[0]));
  const std::uint8_t flags = data[1];
  const std::string bytes =
      pelvanox::fuzzing::StoreBytes(std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3), flags, data[2]);
  file.Write(bytes);
  const Expected want = Expect(bytes, programm);

  const std::int32_t n = want.result < 0 ? 16 : want.result;
  const std::int32_t bufferSize = n + static_cast<std::int32_t>(flags >> 2) - 32;
  const bool nullBuffer = (flags & 2) != 0;
  std::vector<char16_t> buffer(static_cast<std::size_t>(bufferSize < 0 ? 0 : bufferSize) + 1 + kPad, kGuard);
  errno = 0;
  const std::int32_t got = HoleVerbindung(programm, nullBuffer ? nullptr : reinterpret_cast<pelvanox_char*>(buffer.data()), bufferSize);
  Require(got == want.result);
  if (got < 0) {
    Require(errno == want.error);
    for (char16_t c : buffer) Require(c == kGuard);
    return 0;
  }
  const bool fits = !nullBuffer && bufferSize >= got;
  const TextView text = TextView(want.text).substr(0, want.text.find(u'\0'));
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    if (fits && i < text.size()) {
      Require(buffer[i] == text[i]);
    } else if (fits && i == text.size()) {
      Require(buffer[i] == 0);
    } else {
      Require(buffer[i] == kGuard);
    }
  }
  return 0;
}
