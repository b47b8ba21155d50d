#include "platform/regfile/text.hpp"

namespace pelvanox::platform::regfile::detail {

namespace {

StoreError Corrupt(std::string_view fileName, std::size_t line, std::size_t column, const char* reason) {
  return {kStatusCorrupt, std::string(fileName), line, column, reason};
}

}  // namespace

TextView HeaderOf(TextView firstLine) {
  while (!firstLine.empty() && IsBlank(firstLine.front())) firstLine.remove_prefix(1);
  return firstLine;
}

Header HeaderKind(TextView line) {
  const TextView header = HeaderOf(line);
  return header == kHeader5 ? Header::kVersion5 : header == kHeader4 ? Header::kRegedit4 : Header::kNone;
}

std::optional<StoreError> HeaderFault(Header header, bool utf8Mark, std::string_view fileName) {
  if (header == Header::kNone) return NoHeader(fileName);
  if (header == Header::kRegedit4 && utf8Mark) {
    return Corrupt(fileName, 1, 0, "a REGEDIT4 file is Windows-1252 or UTF-16 text, not UTF-8 with a byte order mark");
  }
  return std::nullopt;
}

StoreError NotUtf8(std::string_view fileName, std::size_t line, std::size_t column) {
  return Corrupt(fileName, line, column, "not valid UTF-8, which its byte order mark says it is");
}

StoreError NoHeader(std::string_view fileName) {
  return Corrupt(fileName, 1, 0, "not a registry file (expected \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\")");
}

StoreError NulBeforeTheEnd(std::string_view fileName, std::size_t line, std::size_t column, bool looksUtf16) {
  return Corrupt(fileName, line, column,
                 looksUtf16 ? "U+0000 before the end of the text: it looks like UTF-16 without a byte order mark, which "
                              "Windows' import does not read"
                            : "U+0000 before the end of the text: Windows' import stops reading there");
}

bool LooksUtf16(std::string_view bytes) {
  return bytes.size() >= 2 && (bytes[0] == '\0') != (bytes[1] == '\0');
}

}  // namespace pelvanox::platform::regfile::detail
