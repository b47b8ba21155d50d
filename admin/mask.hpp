// Hides the secrets of an ODBC-style connection string ("key=value;..."), so that a tool or a
// demo can show a setting without showing its password.
#pragma once

#include <string>
#include <string_view>

namespace pelvanox::tools {

// What a secret value is replaced by; the same whatever its length.
inline constexpr std::string_view kMasked = "****";

// Replaces the value of every Password or Pwd key (any case, blanks around the key allowed) by
// kMasked. Values in braces may hold ';' and "}}" for a '}'; an unclosed brace runs to the end.
// Everything else, separators and blanks included, is kept as it was.
std::string MaskSecrets(std::string_view s);  // UTF-8
std::u16string MaskSecrets(std::u16string_view s);
std::wstring MaskSecrets(std::wstring_view s);

}  // namespace pelvanox::tools
