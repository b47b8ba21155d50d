#include "admin/mask.hpp"

namespace pelvanox::admin {

namespace {

template <typename Char>
using View = std::basic_string_view<Char>;

template <typename Char>
bool IsBlank(Char c) {
  return c == Char(' ') || c == Char('\t') || c == Char('\r') || c == Char('\n');
}

template <typename Char>
std::string Folded(View<Char> key) {
  std::size_t first = 0;
  std::size_t last = key.size();
  while (first < last && key[first] <= Char(' ')) ++first;
  while (last > first && key[last - 1] <= Char(' ')) --last;
  std::string folded;
  for (std::size_t i = first; i < last; ++i) {
    const Char c = key[i];
    if (c > Char(0x7F)) return {};
    folded += static_cast<char>(c >= Char('A') && c <= Char('Z') ? c - Char('A') + Char('a') : c);
  }
  return folded;
}

template <typename Char>
bool IsSecretKey(View<Char> key) {
  const std::string k = Folded(key);
  if (k == "pwd" || k == "password") return true;
  // "Jet OLEDB:Database Password", "New Password": the last word names it.
  constexpr std::string_view word = "password";
  return k.size() > word.size() && k.ends_with(word) &&
         (k[k.size() - word.size() - 1] == ' ' || k[k.size() - word.size() - 1] == ':');
}

// Where a quoted value that opens at `at` closes (the index after its closing quote), or npos when
// it does not. Braces close at a '}' not doubled; quotes at one not doubled; with `backslash`, a
// backslash takes the next character too.
template <typename Char>
std::size_t QuoteEnd(View<Char> s, std::size_t at, bool backslash) {
  const Char open = s[at];
  const Char close = open == Char('{') ? Char('}') : open;
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    if (backslash && s[i] == Char('\\')) {
      ++i;
      continue;
    }
    if (s[i] != close) continue;
    if (i + 1 < s.size() && s[i + 1] == close) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return View<Char>::npos;
}

template <typename Char>
std::size_t SemicolonFrom(View<Char> s, std::size_t at, bool backslash) {
  for (std::size_t i = at; i < s.size(); ++i) {
    if (backslash && s[i] == Char('\\')) {
      ++i;
    } else if (s[i] == Char(';')) {
      return i;
    }
  }
  return s.size();
}

// End of the value that starts at `from`: the ';' after it, or the end of the text.
template <typename Char>
std::size_t ValueEnd(View<Char> s, std::size_t from, bool secret) {
  std::size_t at = from;
  while (at < s.size() && IsBlank(s[at])) ++at;
  const bool quoted = at < s.size() && (s[at] == Char('{') || s[at] == Char('"') || s[at] == Char('\''));
  if (!secret) {
    // Braces are the one quoting every driver reads; an unclosed one quotes nothing, so that a
    // password after it is still found.
    if (quoted && s[at] == Char('{')) {
      const std::size_t close = QuoteEnd(s, at, false);
      if (close != View<Char>::npos) return SemicolonFrom(s, close, false);
    }
    return SemicolonFrom(s, from, false);
  }
  if (quoted) {
    const std::size_t close = QuoteEnd(s, at, true);
    if (close == View<Char>::npos) return s.size();
    at = close;
  }
  return SemicolonFrom(s, at, true);
}

template <typename Char>
void AppendMask(std::basic_string<Char>& out) {
  out.append(kMasked.begin(), kMasked.end());
}

template <typename Char>
bool EndsAuthority(Char c) {
  return c == Char('/') || c == Char('?') || c == Char('#') || IsBlank(c);
}

// The password of each URL: after the first ':' of its user part, and of a password parameter
// of its query. Ends are found generously: hiding more is harmless.
template <typename Char>
std::basic_string<Char> MaskUrls(View<Char> s) {
  std::basic_string<Char> out;
  std::size_t copied = 0;
  const Char scheme[] = {Char(':'), Char('/'), Char('/')};
  const View<Char> marker(scheme, 3);
  for (std::size_t found = s.find(marker); found != View<Char>::npos; found = s.find(marker, found + 3)) {
    const std::size_t host = found + 3;
    std::size_t end = host;
    while (end < s.size() && !EndsAuthority(s[end])) ++end;
    const std::size_t at = View<Char>(s.data() + host, end - host).rfind(Char('@'));
    if (at != View<Char>::npos) {
      const std::size_t colon = View<Char>(s.data() + host, at).find(Char(':'));
      if (colon != View<Char>::npos && colon + 1 < at && host + colon + 1 >= copied) {
        out.append(s.substr(copied, host + colon + 1 - copied));
        AppendMask(out);
        copied = host + at;
      }
    }
    std::size_t query = end;
    while (query < s.size() && s[query] != Char('?') && s[query] != Char('#') && !IsBlank(s[query])) ++query;
    if (query >= s.size() || s[query] != Char('?')) continue;
    std::size_t queryEnd = query + 1;
    while (queryEnd < s.size() && s[queryEnd] != Char('#') && !IsBlank(s[queryEnd])) ++queryEnd;
    for (std::size_t param = query + 1; param < queryEnd;) {
      std::size_t next = param;
      while (next < queryEnd && s[next] != Char('&')) ++next;
      const std::size_t eq = View<Char>(s.data() + param, next - param).find(Char('='));
      if (eq != View<Char>::npos && IsSecretKey(s.substr(param, eq)) && param + eq + 1 >= copied) {
        out.append(s.substr(copied, param + eq + 1 - copied));
        AppendMask(out);
        copied = next;
      }
      param = next + 1;
    }
  }
  out.append(s.substr(copied));
  return out;
}

template <typename Char>
std::basic_string<Char> MaskPairs(View<Char> s) {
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
    const bool secret = IsSecretKey(s.substr(at, sep - at));
    const std::size_t end = ValueEnd(s, sep + 1, secret);
    if (secret) {
      AppendMask(out);
    } else {
      out.append(s.substr(sep + 1, end - sep - 1));
    }
    if (end < s.size()) out += Char(';');
    at = end + 1;
  }
  return out;
}

// Pairs first, on the text as given: hiding a URL's part first could shorten a secret value.
template <typename Char>
std::basic_string<Char> Mask(View<Char> s) {
  const std::basic_string<Char> pairs = MaskPairs(s);
  return MaskUrls(View<Char>(pairs));
}

}  // namespace

std::string MaskSecrets(std::string_view s) { return Mask(s); }
std::u16string MaskSecrets(std::u16string_view s) { return Mask(s); }
std::wstring MaskSecrets(std::wstring_view s) { return Mask(s); }

}  // namespace pelvanox::admin
