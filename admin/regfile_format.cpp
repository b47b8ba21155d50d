#include "admin/regfile_format.hpp"

#include <cstring>

#include "platform/codepage.hpp"
#include "platform/regfile/parser.hpp"

namespace pelvanox::admin {

using namespace platform;
using namespace platform::regfile;
using namespace platform::regfile::detail;

namespace {

// Where reg export wraps hex data: after the byte that reaches column 77.
constexpr std::size_t kHexColumns = 77;

constexpr const char* kNotCp1252 = "text that Windows-1252 cannot hold, in an 8-bit registry file that is not UTF-8";

// Only backslash and quote gain a backslash: C:\a becomes "C:\\a".
Text EscapeQuoted(TextView s) {
  Text out = u"\"";
  for (char16_t c : s) {
    if (c == u'\\' || c == u'"') out += u'\\';
    out += c;
  }
  return out + u'"';
}

// A REG_SZ that reads back the same from "..." text: terminated once, nothing a line would break.
std::optional<Text> PlainString(const RegValue& value) {
  // Null sends the caller on to the hex form, which keeps missing terminators and odd lengths as
  // they are. Bytes 41 00 00 00 give "A"; 00 00 alone gives an empty string.
  if (value.type != regtype::kSz || value.data.size() < 2 || value.data.size() % 2 != 0) return std::nullopt;
  Text text(value.data.size() / 2, u'\0');
  std::memcpy(text.data(), value.data.data(), value.data.size());
  if (text.back() != u'\0') return std::nullopt;
  text.pop_back();
  if (text.find_first_of(TextView(u"\0\r\n", 3)) != Text::npos) return std::nullopt;
  return text;
}

Text HexDigits(unsigned n, int width) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  Text out;
  // The body runs before the test, so 0 still gives a digit; width is a minimum, and longer
  // numbers are not cut.
  do {
    out.insert(out.begin(), kDigits[n % 16]);
    n /= 16;
  } while (n != 0 || static_cast<int>(out.size()) < width);
  return out;
}

}  // namespace

// Units as Windows-1252 bytes, when they come back from them unchanged.
std::optional<std::string> Cp1252Bytes(TextView units) {
  auto ansi = Cp1252().ToAnsi(units, units.size());
  // Comparing the round trip turns a conversion that altered a unit into a failure.
  if (!ansi || Cp1252().FromAnsi(*ansi) != units) return std::nullopt;
  return ansi;
}

// Text in a file's encoding, without a byte order mark.
std::string EncodeText(TextView text, Encoding encoding) {
  switch (encoding) {
    case Encoding::kUtf16Le: return Utf16LeBytes(text);
    case Encoding::kUtf8: return ToUtf8(text);
    case Encoding::kAnsi: break;
  }
  auto ansi = Cp1252Bytes(text);
  if (!ansi) throw EEditRefused(kNotCp1252);
  return std::move(*ansi);
}

std::string ByteOrderMark(Encoding encoding, bool bom) {
  if (encoding == Encoding::kUtf16Le) return "\xFF\xFE";
  return bom && encoding == Encoding::kUtf8 ? "\xEF\xBB\xBF" : "";
}

Text FormatValueLine(TextView name, const RegValue& value, LineEnd lineEnd, Encoding encoding, StringForm form) {
  Text line = name.empty() ? Text(u"@") : EscapeQuoted(name);
  line += u'=';
  if (form == StringForm::kQuoted) {
    if (const auto text = PlainString(value)) return line + EscapeQuoted(*text);
  }
  if (value.type == regtype::kDword && value.data.size() == 4) {
    unsigned n = 0;
    // The data is little-endian, so the highest byte goes in first: 10 00 00 00 gives
    // dword:00000010.
    for (int b = 3; b >= 0; --b) n = n * 256 + std::to_integer<unsigned>(value.data[b]);
    return line + u"dword:" + HexDigits(n, 8);
  }
  std::vector<std::byte> data = value.data;
  if (encoding != Encoding::kUtf16Le && IsTextType(value.type)) {
    // An 8-bit file keeps these as bytes of the code page, as Windows' import reads them.
    Text units(data.size() / 2, u'\0');
    if (!units.empty()) std::memcpy(units.data(), data.data(), units.size() * 2);
    const auto ansi = Cp1252Bytes(units);
    // The division above drops an odd last byte, so odd lengths are refused here rather than
    // shortened.
    if (data.size() % 2 != 0 || !ansi) throw EEditRefused(kNotCp1252);
    data.assign(reinterpret_cast<const std::byte*>(ansi->data()), reinterpret_cast<const std::byte*>(ansi->data()) + ansi->size());
  }
  line += value.type == regtype::kBinary ? Text(u"hex:") : u"hex(" + HexDigits(value.type, 1) + u"):";
  const TextView end = lineEnd == LineEnd::kCrLf ? u"\r\n" : u"\n";
  std::size_t column = line.size();
  for (std::size_t i = 0; i < data.size(); ++i) {
    line += HexDigits(std::to_integer<unsigned>(data[i]), 2);
    // The last byte gets neither comma nor continuation, so the value ends here.
    if (i + 1 == data.size()) break;
    line += u',';
    // Each byte takes three columns, "xx,". After "a"=hex: (8 columns) the first line holds 23
    // bytes, 8 + 69 = 77; later lines, indented by 2, hold 25.
    column += 3;
    if (column >= kHexColumns) {
      line += u'\\';
      line += end;
      line += u"  ";
      column = 2;
    }
  }
  return line;
}

std::string FormatSetValue(TextView fullKeyPath, TextView name, const RegValue& value, Encoding encoding, LineEnd lineEnd,
                           const std::vector<Text>& comment, StringForm form) {
  const Text end(lineEnd == LineEnd::kCrLf ? u"\r\n" : u"\n");
  Text text(encoding == Encoding::kAnsi ? kHeader4 : kHeader5);
  text += end + end;
  for (const Text& c : comment) text += u"; " + c + end;
  text += u'[';
  text += fullKeyPath;
  text += u']' + end + FormatValueLine(name, value, lineEnd, encoding, form) + end + end;
  // Encoding the whole text at once means a key path or comment that Windows-1252 cannot hold is
  // refused too.
  return ByteOrderMark(encoding, false) + EncodeText(text, encoding);
}

std::string FormatSetValue(TextView fullKeyPath, TextView name, const RegValue& value, Encoding encoding, LineEnd lineEnd) {
  return FormatSetValue(fullKeyPath, name, value, encoding, lineEnd, {}, StringForm::kQuoted);
}

}  // namespace pelvanox::admin
