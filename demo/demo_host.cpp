// A host as a developer would write one: load the library, ask for the length, then the text,
// and connect to the database with what it gives.
//   demo_host [--query SQL] PROGRAMM...
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "admin/mask.hpp"
#include "odbc_check.hpp"

namespace {

using HoleVerbindungFn = std::int32_t(__stdcall*)(std::int32_t, wchar_t*, std::int32_t);
using pelvanox::Text;

// Length first, text second; asks again when the setting changed in between.
bool Hole(HoleVerbindungFn hole, std::int32_t programm, Text& text) {
  // Returns false only when the length query fails. A second call that returns another length or
  // -1 starts the loop again with a new buffer, so text is assigned only from a matching pair of
  // calls.
  for (;;) {
    const std::int32_t n = hole(programm, nullptr, 0);
    if (n < 0) return false;
    // One extra unit for the terminator, which n does not count; with n = 0 the buffer still has
    // one element and text ends up empty.
    std::vector<wchar_t> buffer(static_cast<std::size_t>(n) + 1);
    if (hole(programm, buffer.data(), n) != n) continue;
    // wchar_t is 16 bits wide on Windows, so the units carry over one to one; the explicit length
    // keeps the terminator out of text.
    text.assign(reinterpret_cast<const char16_t*>(buffer.data()), static_cast<std::size_t>(n));
    return true;
  }
}

bool Show(HoleVerbindungFn hole, std::int32_t programm, const Text& sql) {
  Text connection;
  if (!Hole(hole, programm, connection)) {
    std::printf("product %d: cannot read the setting, error %lu\n", static_cast<int>(programm), GetLastError());
    return false;
  }
  // An empty setting counts as success and skips the query, so it does not affect the exit code.
  if (connection.empty()) {
    std::printf("product %d: no setting\n", static_cast<int>(programm));
    return true;
  }
  // Only the printed copy goes through MaskSecrets; Query below gets the connection string as it
  // was read.
  std::printf("product %d: %s\n", static_cast<int>(programm), pelvanox::ToUtf8(pelvanox::admin::MaskSecrets(pelvanox::TextView(connection))).c_str());
  const pelvanox::odbc::QueryResult r = pelvanox::odbc::Query(connection, sql);
  // A message counts as failure even when the connection itself worked, so rows are printed only
  // with an empty message.
  if (!r.status.connects || !r.status.message.empty()) {
    std::printf("  %s\n", pelvanox::odbc::Describe(r.status).c_str());
    return false;
  }
  auto line = [](const std::vector<std::string>& values) {
    std::string joined;
    for (const std::string& v : values) joined += (joined.empty() ? "" : " | ") + v;
    std::printf("  %s\n", joined.c_str());
  };
  line(r.columns);
  for (const auto& row : r.rows) line(row);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Text sql = u"SELECT nr, name, ort FROM kunde ORDER BY nr";
  std::vector<std::int32_t> products;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--query" && i + 1 < argc) {
      // The extra ++i steps over the SQL so that it is not read as a product number.
      sql = pelvanox::FromUtf8(argv[++i]);
    } else {
      products.push_back(static_cast<std::int32_t>(std::atoi(argv[i])));
    }
  }
  HMODULE dll = LoadLibraryW(L"pelvanox.dll");
  if (dll == nullptr) {
    std::fprintf(stderr, "cannot load pelvanox.dll: error %lu\n", GetLastError());
    return 1;
  }
  const auto hole = reinterpret_cast<HoleVerbindungFn>(reinterpret_cast<void (*)()>(GetProcAddress(dll, "HoleVerbindung")));
  if (hole == nullptr) {
    std::fprintf(stderr, "pelvanox.dll has no HoleVerbindung\n");
    return 1;
  }
  bool ok = true;
  // Show stands left of && so that it still runs after an earlier product failed.
  for (const std::int32_t p : products) ok = Show(hole, p, sql) && ok;
  FreeLibrary(dll);
  return ok ? 0 : 1;
}
