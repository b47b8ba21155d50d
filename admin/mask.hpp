// Hides the secrets of a connection string, so that a tool or a demo can show a setting without
// showing its password.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelvanox::admin {

// What a secret value is replaced by; the same whatever its length.
inline constexpr std::string_view kMasked = "****";

// Replaces every secret value by kMasked. The text is read in each syntax a connection string may
// have: ';' lists of key=value pairs (ODBC with {...} and "}}", OLE DB with "..." or '...' and the
// quote doubled, a backslash escaping the next character), the blank-separated keyword form
// (host=h password='a b'), URL user information (scheme://user:secret@host, up to the last '@'),
// Oracle's user/secret@connect (alone, in a value or after jdbc:oracle:thin:), URL query
// parameters and MySQL's parenthesised lists. A secret key is one whose name, as IsCredentialKey
// reads it, names a credential. Where readings differ, the union of what they hide is hidden:
// more than the secret, never a part of it. An unclosed quote in a secret value hides the rest of
// the text. Everything else, separators and blanks included, is kept as it was.
std::string MaskSecrets(std::string_view s);  // UTF-8
std::u16string MaskSecrets(std::u16string_view s);
std::wstring MaskSecrets(std::wstring_view s);

// Whether a key's name names a credential once read as a reader reads it: case, full-width forms,
// look-alike letters (Greek capital rho for P) and a 0 for an o folded, blanks, quotes, _ - . and
// invisible characters dropped. Credentials: Pwd, Pass, Passwd and sig as the whole name, and any
// name that holds password, passwort, passphrase, secret, token, apikey, accountkey, accesskey,
// privatekey, sharedaccess, credential or signature. When in doubt, it is one: a letter its table
// does not know may stand for any (one in a name).
bool IsCredentialKey(std::u16string_view key);

// The secret values MaskSecrets hides, as they stand in the text (quotes and braces included).
std::vector<std::u16string> SecretSpans(std::u16string_view s);

}  // namespace pelvanox::admin
