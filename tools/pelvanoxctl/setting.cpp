#include "setting.hpp"

#include <algorithm>
#include <cstdio>

#include "admin/regfile_format.hpp"
#include "platform/regfile/view.hpp"
#include "umain/umain.hpp"

namespace pelvanox::ctl {

namespace {
// Folds ASCII letters only, whatever the locale; bytes of multi-byte UTF-8 sequences pass through
// unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}
}  // namespace

std::optional<std::size_t> ParseProduct(std::string_view s) {
  // The number is tried first, so it wins over a product name spelled the same.
  if (const std::optional<std::size_t> row = admin::ProductNumber(s)) return row;
  for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) {
    if (Lower(s) == Lower(ProductName(row))) return row;
  }
  return std::nullopt;
}

namespace {
// Edit distance kept in a single row: after round i, row[j] is the cost of turning the first i
// bytes of a into the first j bytes of b.
std::size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, because the next column needs it as its diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}
}  // namespace

std::optional<std::string> Nearest(std::string_view word, const std::vector<std::string>& candidates) {
  const std::string w = Lower(word);
  // An empty word is a prefix of every candidate and would match the first one.
  if (w.empty()) return std::nullopt;
  std::optional<std::string> best;
  // Starting at 3 admits distances 0 to 2; the strict comparison below lets the earliest candidate
  // win a tie.
  std::size_t bestDistance = 3;
  for (const std::string& c : candidates) {
    const std::string lc = Lower(c);
    const std::size_t d = lc.starts_with(w) ? 0 : Distance(w, lc);
    // The distance must also be below the candidate's length, or "xy" would match "ab" by
    // replacing both letters.
    if (d < bestDistance && d < lc.size()) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

namespace {
Text Utf8Text(std::string_view bytes) {
  Text text = FromUtf8(bytes);
  // Bytes that do not survive the round trip unchanged were not valid UTF-8.
  if (ToUtf8(text) != bytes) throw ToolError(kRefused, "standard input is not UTF-8 text");
  return text;
}

std::string_view WithoutMark(std::string_view bytes) { return bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes; }
}  // namespace

Text DecodeInput(std::string_view bytes) {
  bytes = WithoutMark(bytes);
  // CR LF is tested before LF, since otherwise the CR would stay and be refused below as a second
  // line.
  if (bytes.ends_with("\r\n")) {
    bytes.remove_suffix(2);
  } else if (bytes.ends_with('\n')) {
    bytes.remove_suffix(1);
  }
  if (bytes.find_first_of("\r\n") != std::string_view::npos) {
    throw ToolError(kRefused, "standard input holds more than one line; give the connection string alone");
  }
  return Utf8Text(bytes);
}

StoredInput DecodeStoredInput(std::string_view bytes) {
  bytes = WithoutMark(bytes);
  if (!bytes.ends_with('\n')) return {Utf8Text(bytes), std::nullopt};
  bytes.remove_suffix(1);
  if (!bytes.ends_with('\r')) return {Utf8Text(bytes), std::nullopt};
  Text withCr = Utf8Text(bytes);
  // The CR is one UTF-16 unit, so "ab\r\n" gives text "ab" and withCr "ab\r". The copy is taken
  // before withCr is moved from.
  Text text = withCr.substr(0, withCr.size() - 1);
  return {std::move(text), std::move(withCr)};
}

Text ViewKeyPath(std::size_t row, View view) {
  // The 32-bit view of HKLM\Software on 64-bit Windows.
  return view == View::k64 ? platform::regfile::Wow64Path(SettingKey(row)) : SettingKey(row);
}

Text RegFileKeyPath(std::size_t row, View view) { return u"HKEY_LOCAL_MACHINE\\" + ViewKeyPath(row, view); }

std::string RegFile(std::size_t row, View view, TextView stored) {
  const bool enciphered = stored.starts_with(umain::kMarker);
  const std::vector<Text> comment{
      FromUtf8(ProductName(row) + " (product " + std::to_string(row) + "): SQL connection string, " +
               (enciphered ? "\"#:\" form." : "plain text.")),
      FromUtf8(std::string(enciphered ? "Not encryption: w" : "W") + "hoever may read the key may read the connection string.")};
  // hex(1) carries every unit; UTF-16LE with a byte order mark, as regedit writes: importers that
  // find no mark take the hex(1) bytes for ANSI ones (Wine's reg import does).
  const std::string data = Utf16LeBytes(Text(stored) + u'\0');
  // The range covers the appended NUL too, so "ab" is stored as three units.
  const platform::RegValue value{platform::regtype::kSz, {reinterpret_cast<const std::byte*>(data.data()),
                                                          reinterpret_cast<const std::byte*>(data.data() + data.size())}};
  return admin::FormatSetValue(RegFileKeyPath(row, view), kValueName, value,
                               platform::regfile::Encoding::kUtf16Le, platform::regfile::LineEnd::kCrLf, comment,
                               admin::StringForm::kHex);
}

}  // namespace pelvanox::ctl
