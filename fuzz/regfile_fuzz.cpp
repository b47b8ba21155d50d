// The native store parser and editor over arbitrary files. A file is either read, or refused
// with ERegFileError naming the file and a line that exists (0 for the file as a whole); nothing
// else may escape. A file that is read can be edited: setting one value gives a file that reads
// back with that value and every other value as it was. The library's one-pass reader refuses the
// same files with the same line and place and gives each value as the whole tree's 32-bit view has
// it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "admin/regfile_edit.hpp"
#include "platform/regfile/regfile.hpp"
#include "key_paths.hpp"
#include "memory_file.hpp"

namespace {

using pelvanox::fuzzing::KeyPaths;
using pelvanox::testing::MemoryFile;

using pelvanox::Text;
using pelvanox::platform::RegStore;
using pelvanox::platform::RegValue;
namespace regfile = pelvanox::platform::regfile;
namespace regtype = pelvanox::platform::regtype;
namespace admin = pelvanox::admin;

constexpr const char* kFile = "fuzz.reg";

void Require(bool ok) {
  if (!ok) std::abort();
}

// Every value of a store by folded key path and folded name, for comparing two stores.
using Contents = std::map<std::pair<Text, Text>, std::pair<std::uint32_t, std::vector<std::byte>>>;

void Collect(const RegStore& store, const Text& path, Contents& out) {
  for (const auto& [name, value] : store.Values(path)) {
    out[{RegStore::Fold(path), RegStore::Fold(name)}] = {value.type, value.data};
  }
  for (const Text& sub : store.SubKeys(path)) Collect(store, path.empty() ? sub : path + u'\\' + sub, out);
}

Contents Collect(const RegStore& store) {
  Contents out;
  Collect(store, Text(), out);
  return out;
}

// The reader gives each value that view has at path as it has it, and none for a name it lacks.
void RequireReaderMatches(const MemoryFile& file, const RegStore& view, const Text& path) {
  for (const auto& [name, value] : view.Values(path)) {
    const auto got = regfile::ReadStoreValue(file.get(), kFile, path, name);
    Require(got.ok() && got.value && got.value->type == value.type && got.value->data == value.data);
  }
  const auto none = regfile::ReadStoreValue(file.get(), kFile, path, u"\u00e4 no such name");
  Require(none.ok() && !none.value);
}

std::size_t LineBound(const std::uint8_t* data, std::size_t size) {
  std::size_t n = 1;
  for (std::size_t i = 0; i < size; ++i) n += data[i] == '\n' || data[i] == '\r';
  return n;
}

// The value an edit sets, chosen by the input so that strings, numbers and wrapped hex all occur.
RegValue EditValue(std::size_t size) {
  switch (size % 4) {
    case 0: return regfile::StringData(u"Server=db;Pwd={a\"b\\c}}d};\u00e4\u20ac");
    case 1: return RegValue{regtype::kDword, {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}}};
    // Text that Windows-1252 holds, as a REGEDIT4 file keeps hex(2) data in it.
    case 2: return regfile::StringData(u"%SystemRoot%\\" + Text(40, u'x'), regtype::kExpandSz);
    default: {
      RegValue v{regtype::kBinary, std::vector<std::byte>(100)};
      for (std::size_t i = 0; i < v.data.size(); ++i) v.data[i] = static_cast<std::byte>(i * 37);
      return v;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  RegStore store;
  try {
    store = admin::Parse(bytes, kFile);
  } catch (const admin::ERegFileError& e) {
    Require(e.file() == kFile);
    Require(e.line() <= LineBound(data, size));
    Require(!e.reason().empty());
    const std::string where = std::string(kFile) + ":" + (e.line() > 0 ? std::to_string(e.line()) + ":" : "");
    Require(std::string_view(e.what()).starts_with(where));
    Require(e.code() == regfile::kStatusCorrupt);
    const auto k = regfile::ReadStoreValue(MemoryFile(bytes).get(), kFile, u"Software\\Quendal-Software", u"N");
    // An empty file, as touch leaves it, is a store without keys to the library.
    if (size == 0) {
      Require(k.ok() && !k.value);
      return 0;
    }
    Require(!k.ok() && k.error->line == e.line() && k.error->column == e.column() && k.error->reason == e.reason());
    return 0;
  }

  const RegStore view = admin::View32(store);
  std::vector<Text> paths{u"Software", u"Software\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis"};
  KeyPaths(view, Text(), paths, 10);
  KeyPaths(store, Text(), paths, 20);  // also paths that the view moved or left out
  const MemoryFile file(bytes);
  for (const Text& path : paths) RequireReaderMatches(file, view, path);

  // The editor reads the file as the parser does, and writes it back without changing it.
  admin::Document doc = admin::Document::Parse(bytes, kFile);
  const Contents before = Collect(store);
  Require(Collect(doc.Store()) == before);
  for (const Text& path : paths) Require(doc.ViewPath(path) == admin::ViewPath(store, path));
  Require(Collect(admin::Parse(doc.Bytes(), kFile)) == before);

  const Text path = u"Software\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis";
  const Text name = u"SQLVerbindung";
  const RegValue value = EditValue(size);
  const std::string unedited = doc.Bytes();
  try {
    doc.SetValue(path, name, value);
  } catch (const admin::EEditRefused&) {
    // Refused for the file's own encoding or line ends: nothing changed.
    Require(doc.Bytes() == unedited);
    return 0;
  }
  Contents want = before;
  want[{RegStore::Fold(path), RegStore::Fold(name)}] = {value.type, value.data};
  const RegStore edited = admin::Parse(doc.Bytes(), kFile);
  // The edit may have had to create the key and its parents; values are what must agree.
  Require(Collect(edited) == want);
  return 0;
}
