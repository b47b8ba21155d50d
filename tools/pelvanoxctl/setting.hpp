// What pelvanoxctl knows about a product's setting beyond the library: how administrators name
// products, what standard input must hold, and the .reg file that deploys a setting.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "admin/products.hpp"
#include "platform/text.hpp"
#include "umain/umain.hpp"

namespace pelvanox::ctl {

// One meaning per code, whatever the command: documented in --help and the README (the table
// there comes from kExitCodes), and monitoring relies on them.
enum ExitCode : int {
  kOk = 0,
  kNoSetting = 1,     // nothing is stored for the product: hosts get 0
  kUsage = 2,         // bad command line
  kSystemError = 3,   // the registry, the store file or the library could not be used
  kUnreadable = 4,    // the library fails for the product: hosts get -1
  kRefused = 5,       // input the library would not read back, or a set that did not read back
  kNoConnection = 6,  // check --connect: a setting that reads does not open a connection
};

struct ExitCodeMeaning {
  ExitCode code;
  const char* meaning;
};
inline constexpr ExitCodeMeaning kExitCodes[] = {
    {kOk, "done; check: every product asked for reads (an absent one too)"},
    {kNoSetting, "get, unset: nothing is stored for the product (hosts get 0)"},
    {kUsage, "bad command line, or export to a terminal or onto the store in use"},
    {kSystemError, "the registry, the store file or the library could not be used, memory ran out, or output could not be written"},
    {kUnreadable, "get, check: the library fails for the product (hosts get -1), e.g. a REG_DWORD"},
    {kRefused, "encipher, set, export: refused input; set, unset: it did not read back (the old value is back)"},
    {kNoConnection, "check --connect: a product's setting reads but does not connect"},
};

// A failure a command reports as its one line on standard error.
class ToolError : public std::runtime_error {
 public:
  ToolError(ExitCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
  ExitCode code() const noexcept { return code_; }

 private:
  ExitCode code_;
};

// A row of the product table, from its number or its name in any case ("pellino").
std::optional<std::size_t> ParseProduct(std::string_view s);
// The candidate a mistyped word most likely meant, compared in any case: one that starts with the
// word, or one within two edits of it; none when nothing is close.
std::optional<std::string> Nearest(std::string_view word, const std::vector<std::string>& candidates);
using admin::ProductName;
// The key that holds the row's setting, below HKEY_LOCAL_MACHINE, and its value.
using admin::SettingKey;
inline constexpr TextView kValueName = umain::kWertSQLVerbindung;

// Most bytes read from standard input; a connection string is far shorter.
inline constexpr std::size_t kMaxInput = 64 * 1024;
// The connection string in standard input: UTF-8 (a byte order mark is skipped), one trailing
// LF or CR LF removed and nothing else. Throws ToolError for more than one line or bad UTF-8.
Text DecodeInput(std::string_view bytes);
// A stored form in standard input, as encipher prints it: UTF-8, one trailing LF or CR LF
// removed; it may hold line breaks. A CR before that LF may be the form's own last unit instead:
// `withCr` is that reading, whenever the input ends in CR LF.
struct StoredInput {
  Text text;
  std::optional<Text> withCr;
};
StoredInput DecodeStoredInput(std::string_view bytes);

enum class View { k32, k64 };
// The key below HKEY_LOCAL_MACHINE that the 32-bit library reads: on 64-bit Windows below
// WOW6432Node, on 32-bit Windows the plain path.
Text ViewKeyPath(std::size_t row, View view);
// The full key path a .reg file names for the 32-bit library: on 64-bit Windows below
// WOW6432Node, on 32-bit Windows the plain path.
Text RegFileKeyPath(std::size_t row, View view);
// A complete .reg file ("Windows Registry Editor Version 5.00") that sets the row's value to
// `stored` as REG_SZ: UTF-16LE with a byte order mark and CR LF, as regedit writes one. Its text
// is ASCII: the value is written as hex(1), so that every unit the cipher produces survives,
// control characters included.
std::string RegFile(std::size_t row, View view, TextView stored);

}  // namespace pelvanox::ctl
