#include "admin/mask.hpp"

namespace pelvanox::tools {

namespace {

template <typename Char>
bool IsSecretKey(std::basic_string_view<Char> key) {
  std::size_t first = 0;
  std::size_t last = key.size();
  while (first < last && key[first] <= Char(' ')) ++first;
  while (last > first && key[last - 1] <= Char(' ')) --last;
  std::string folded;
  for (std::size_t i = first; i < last; ++i) {
    const Char c = key[i];
    if (c > Char(0x7F)) return false;
    folded += static_cast<char>(c >= Char('A') && c <= Char('Z') ? c - Char('A') + Char('a') : c);
  }
  return folded == "pwd" || folded == "password";
}

// End of the value that starts at `from`: the ';' after it, or the end of the text.
template <typename Char>
std::size_t ValueEnd(std::basic_string_view<Char> s, std::size_t from) {
  std::size_t at = from;
  while (at < s.size() && s[at] == Char(' ')) ++at;
  if (at < s.size() && s[at] == Char('{')) {
    // Inside braces only "}}" does not close; a ';' there belongs to the value.
    for (++at; at < s.size(); ++at) {
      if (s[at] != Char('}')) continue;
      if (at + 1 < s.size() && s[at + 1] == Char('}')) {
        ++at;
        continue;
      }
      break;
    }
    if (at >= s.size()) return s.size();
  }
  const std::size_t semicolon = s.find(Char(';'), at);
  return semicolon == std::basic_string_view<Char>::npos ? s.size() : semicolon;
}

template <typename Char>
std::basic_string<Char> Mask(std::basic_string_view<Char> s) {
  std::basic_string<Char> out;
  out.reserve(s.size());
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t sep = at;
    while (sep < s.size() && s[sep] != Char('=') && s[sep] != Char(';')) ++sep;
    if (sep == s.size() || s[sep] == Char(';')) {
      // A part without '=' has no value to hide.
      const std::size_t end = sep == s.size() ? sep : sep + 1;
      out.append(s.substr(at, end - at));
      at = end;
      continue;
    }
    out.append(s.substr(at, sep + 1 - at));
    const std::size_t end = ValueEnd(s, sep + 1);
    if (IsSecretKey(s.substr(at, sep - at))) {
      out.append(kMasked.begin(), kMasked.end());
    } else {
      out.append(s.substr(sep + 1, end - sep - 1));
    }
    if (end < s.size()) out += Char(';');
    at = end + 1;
  }
  return out;
}

}  // namespace

std::string MaskSecrets(std::string_view s) { return Mask(s); }
std::u16string MaskSecrets(std::u16string_view s) { return Mask(s); }
std::wstring MaskSecrets(std::wstring_view s) { return Mask(s); }

}  // namespace pelvanox::tools
