// Hides the secrets of a connection string, so that a tool or a demo can show a setting without
// showing its password.
#pragma once

#include <string>
#include <string_view>

namespace pelvanox::admin {

// What a secret value is replaced by; the same whatever its length.
inline constexpr std::string_view kMasked = "****";

// Replaces the value of every Password or Pwd key (any case, blanks around the key allowed; also
// a key whose last word is Password, as "Jet OLEDB:Database Password") by kMasked, and the
// password of a URL (scheme://user:secret@host, ?password=secret). Values may be quoted as
// {...} with "}}" for '}', or as "..." or '...' with the quote doubled; a backslash may escape the
// next character. Where readings differ, a secret value runs to the furthest end any of them
// gives, another value to the nearest, so that no reading leaves a part of a password shown. An
// unclosed quote in a secret value hides the rest of the text.
// Everything else, separators and blanks included, is kept as it was.
std::string MaskSecrets(std::string_view s);  // UTF-8
std::u16string MaskSecrets(std::u16string_view s);
std::wstring MaskSecrets(std::wstring_view s);

}  // namespace pelvanox::admin
