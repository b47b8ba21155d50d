// Hides the secrets of a connection string, so that a tool or a demo can show a setting without
// showing its password.
#pragma once

#include <string>
#include <string_view>

namespace pelvanox::admin {

// What a secret value is replaced by; the same whatever its length.
inline constexpr std::string_view kMasked = "****";

// Replaces every secret value by kMasked. The text is read in each syntax a connection string may
// have: ';' lists of key=value pairs (ODBC with {...} and "}}", OLE DB with "..." or '...' and the
// quote doubled, a backslash escaping the next character), the blank-separated keyword form
// (host=h password='a b'), URL user information (scheme://user:secret@host, up to the last '@'),
// jdbc:oracle:thin:user/secret@host, URL query parameters and MySQL's parenthesised lists. A
// secret key is Pwd, Pass, Passwd, or one that holds "password", "passwort" or "passphrase" (any
// case). Where readings differ, the union of what they hide is hidden: more than the secret,
// never a part of it. An unclosed quote in a secret value hides the rest of the text.
// Everything else, separators and blanks included, is kept as it was.
std::string MaskSecrets(std::string_view s);  // UTF-8
std::u16string MaskSecrets(std::u16string_view s);
std::wstring MaskSecrets(std::wstring_view s);

}  // namespace pelvanox::admin
