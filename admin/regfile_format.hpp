// How a value is written in a registry file, for the editor and for the files the tools export:
// escaping, the forms of the types, the wrapping of hex data, the encodings.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/text.hpp"
#include "platform/regfile/regfile.hpp"

namespace pelvanox::admin {

using platform::RegValue;
using platform::regfile::Encoding;
using platform::regfile::LineEnd;

// An edit refused for what it was given or for what it would do to the file's other values;
// what() says why. Nothing has changed.
class EEditRefused : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A complete registry file that sets one value: the header, "[fullKeyPath]" and the value line.
// fullKeyPath names the root, e.g. "HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\...".
std::string FormatSetValue(TextView fullKeyPath, TextView name, const RegValue& value,
                           Encoding encoding = Encoding::kUtf16Le, LineEnd lineEnd = LineEnd::kCrLf);
// The value line alone, without a line end, as regedit writes it (long hex data wrapped with
// "\" continuations, joined by lineEnd). kHex writes a string as hex(1) bytes, which carry any
// unit and which no importer reads differently. EEditRefused for text the encoding cannot hold.
enum class StringForm { kQuoted, kHex };
Text FormatValueLine(TextView name, const RegValue& value, LineEnd lineEnd = LineEnd::kCrLf,
                     Encoding encoding = Encoding::kUtf16Le, StringForm form = StringForm::kQuoted);

// A file to import: FormatSetValue's lines with `comment`'s lines as "; " comments above the
// key, the value written in `form`.
std::string FormatSetValue(TextView fullKeyPath, TextView name, const RegValue& value, Encoding encoding,
                           LineEnd lineEnd, const std::vector<Text>& comment, StringForm form);

// Units as Windows-1252 bytes, when they come back from them unchanged.
std::optional<std::string> Cp1252Bytes(TextView units);
// Text in a file's encoding, without a byte order mark; EEditRefused for text it cannot hold.
std::string EncodeText(TextView text, Encoding encoding);
// What a file of the encoding starts with: UTF-16LE always has its mark, UTF-8 when `bom`.
std::string ByteOrderMark(Encoding encoding, bool bom);

}  // namespace pelvanox::admin
