// The library's one-string read of a store file against the admin editor's parse of the same
// bytes: both refuse a file with the same fault (status, line, column, reason), or both read it,
// and then every string the read gives is the one the editor's 32-bit view holds, as the
// platform reads a string (empty when missing or of size 0, cut at U+0000, a non-string refused).
//
// Input: flags (1), shift (1), then the file's bytes; see store_file.hpp. Bits 1 and 2 of the
// flags choose the read's line path (the one chosen at start-up where the processor lacks it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "admin/regfile_edit.hpp"
#include "key_paths.hpp"
#include "store_file.hpp"

namespace {

using pelvanox::fuzzing::KeyPaths;

using pelvanox::Text;
using pelvanox::TextBuffer;
using pelvanox::platform::RegStore;
using pelvanox::platform::RegValue;
namespace platform = pelvanox::platform;
namespace regfile = pelvanox::platform::regfile;
namespace regtype = pelvanox::platform::regtype;
namespace admin = pelvanox::admin;

void Require(bool ok) {
  if (!ok) std::abort();
}

// The text a string value reads as.
Text TextOf(const RegValue& v) {
  Text text;
  for (std::size_t i = 0; i + 1 < v.data.size(); i += 2) {
    text += static_cast<char16_t>(std::to_integer<unsigned>(v.data[i]) | std::to_integer<unsigned>(v.data[i + 1]) << 8);
  }
  return text.substr(0, text.find(u'\0'));
}

void RequireReadMatches(const std::string& file, const RegStore& view, const Text& path, const Text& name) {
  TextBuffer got;
  const platform::RegResult read = regfile::ReadStoreString(file, path, name, got);
  const RegValue* want = view.FindValue(path, name);
  if (want == nullptr || want->data.empty()) {
    Require(read.IsOk() && got.empty());
  } else if (want->type != regtype::kSz && want->type != regtype::kExpandSz) {
    Require(read.Code() == platform::status::kInvalidDatatype);
  } else {
    Require(read.IsOk() && Text(got.view()) == TextOf(*want));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static pelvanox::fuzzing::MemoryFile file;
  if (size < 2) return 0;
  const std::string bytes = pelvanox::fuzzing::StoreBytes(
      std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2), data[0], data[1]);
  file.Write(bytes);
  static const regfile::LinePath startUp = regfile::CurrentLinePath();
  if (!regfile::UseLinePath(regfile::kLinePaths[(data[0] >> 1) & 3])) regfile::UseLinePath(startUp);
  const Text product = u"Software\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis";

  RegStore store;
  try {
    // An empty store file is a store without keys; empty text is no registry file.
    if (!bytes.empty()) store = admin::Parse(bytes, file.path());
  } catch (const admin::ERegFileError& e) {
    TextBuffer got;
    for (const Text& path : {product, Text(u"S")}) {
      const platform::RegResult read = regfile::ReadStoreString(file.path(), path, u"SQLVerbindung", got);
      const platform::StoreError* error = read.StoreFailure();
      Require(error != nullptr && error->status == e.code() && error->line == e.line() && error->column == e.column() &&
              error->reason == e.reason() && got.empty());
    }
    return 0;
  }
  const RegStore view = admin::View32(store);
  std::vector<Text> paths{u"Software", product};
  KeyPaths(view, Text(), paths, 8);
  KeyPaths(store, Text(), paths, 16);
  for (const Text& path : paths) {
    std::vector<Text> names{u"SQLVerbindung", u""};
    for (const auto& [name, value] : view.Values(path)) {
      if (names.size() < 8) names.push_back(name);
    }
    for (const Text& name : names) RequireReadMatches(file.path(), view, path, name);
  }
  return 0;
}
