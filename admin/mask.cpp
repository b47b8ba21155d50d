#include "admin/mask.hpp"

#include <algorithm>
#include <vector>

namespace pelvanox::admin {

namespace {

template <typename Char>
using View = std::basic_string_view<Char>;

constexpr std::size_t npos = std::string_view::npos;

// Where one reading found a secret value, and which '=' it took for the end of a key.
struct Found {
  struct Span {
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Span> secrets;
  std::vector<std::size_t> keyEnds;
};

template <typename Char>
bool IsBlank(Char c) {
  return c == Char(' ') || c == Char('\t') || c == Char('\r') || c == Char('\n') || c == Char('\f') ||
         c == Char('\v');
}

template <typename Char>
bool IsWordChar(Char c) {
  return (c >= Char('a') && c <= Char('z')) || (c >= Char('A') && c <= Char('Z')) ||
         (c >= Char('0') && c <= Char('9')) || c == Char('_');
}

// The key in lower case, blanks around it dropped; empty when it holds more than ASCII.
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
bool Is(View<Char> s, std::string_view ascii) {
  return std::equal(s.begin(), s.end(), ascii.begin(), ascii.end(), [](Char a, char b) { return a == Char(b); });
}

// Where `word` (lower case ASCII) starts in `s` at or after `from`, in any case; npos if nowhere.
template <typename Char>
std::size_t FindFolded(View<Char> s, std::string_view word, std::size_t from) {
  const auto lower = [](Char c) { return c >= Char('A') && c <= Char('Z') ? Char(c - Char('A') + Char('a')) : c; };
  for (std::size_t i = from; i + word.size() <= s.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && lower(s[i + k]) == Char(word[k])) ++k;
    if (k == word.size()) return i;
  }
  return npos;
}

// Pwd, Pass, Passwd, and any key that holds "password", "passwort" or "passphrase": "sslpassword",
// "Jet OLEDB:Database Password".
template <typename Char>
bool IsSecretKey(View<Char> key) {
  const std::string k = Folded(key);
  if (k == "pwd" || k == "pass" || k == "passwd") return true;
  for (const std::string_view word : {"password", "passwort", "passphrase"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

// A keyword of the ';' lists may not hold these (blanks it may).
template <typename Char>
bool IsPairKey(View<Char> key) {
  constexpr std::string_view kNot = "[]{}(),;?*=!@&/";
  return std::none_of(key.begin(), key.end(), [&](Char c) { return c < Char(0x80) && kNot.find(char(c)) != npos; });
}

// Where a quoted value that opens at `at` closes (the index after its closing quote), or npos when
// it does not. Braces close at a '}' not doubled, quotes at one not doubled; with `backslash`, a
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
  return npos;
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

template <typename Char>
std::size_t SkipBlanks(View<Char> s, std::size_t at) {
  while (at < s.size() && IsBlank(s[at])) ++at;
  return at;
}

template <typename Char>
bool IsQuote(Char c) {
  return c == Char('{') || c == Char('"') || c == Char('\'');
}

// End of a secret value of a ';' list that starts at `from`: the furthest that any quoting gives
// (braces or quotes, each with and without backslash escapes, or none). An unclosed quote runs to
// the end of the text.
template <typename Char>
std::size_t SecretEnd(View<Char> s, std::size_t from) {
  std::size_t end = 0;
  const std::size_t at = SkipBlanks(s, from);
  for (const bool backslash : {false, true}) {
    end = std::max(end, SemicolonFrom(s, from, backslash));
    if (at < s.size() && IsQuote(s[at])) {
      const std::size_t close = QuoteEnd(s, at, backslash);
      end = std::max(end, close == npos ? s.size() : SemicolonFrom(s, close, backslash));
    }
  }
  return end;
}

// End of another value of a ';' list: a closed brace or quote holds ';', nothing else does.
template <typename Char>
std::size_t OtherEnd(View<Char> s, std::size_t from, bool quoted) {
  const std::size_t at = SkipBlanks(s, from);
  if (quoted && at < s.size() && IsQuote(s[at])) {
    const std::size_t close = QuoteEnd(s, at, false);
    if (close != npos) return SemicolonFrom(s, close, false);
  }
  return SemicolonFrom(s, from, false);
}

// ODBC, OLE DB, ADO and the property lists of JDBC URLs: key=value pairs separated by ';'. Read
// once as a driver does, where braces and quotes hold a ';' of any value, and once where they
// hold none, so that a password inside another quoted value is found too.
template <typename Char>
void SemicolonPairs(View<Char> s, bool quoted, Found& found) {
  for (std::size_t at = 0; at < s.size();) {
    std::size_t eq = at;
    while (eq < s.size() && s[eq] != Char('=') && s[eq] != Char(';')) ++eq;
    if (eq == s.size()) return;
    if (s[eq] == Char(';')) {  // a part without '=' has no value
      at = eq + 1;
      continue;
    }
    const View<Char> key = s.substr(at, eq - at);
    const bool pair = IsPairKey(key);
    const bool secret = pair && IsSecretKey(key);
    if (pair) found.keyEnds.push_back(eq);
    const std::size_t end = secret ? SecretEnd(s, eq + 1) : OtherEnd(s, eq + 1, quoted);
    if (secret) found.secrets.push_back({eq + 1, end});
    at = end + 1;
  }
}

// The keyword form of PostgreSQL's client library: key = value separated by blanks, a value
// quoted with '...' or not, a backslash taking the next character in either. A ';' ends nothing.
template <typename Char>
void BlankPairs(View<Char> s, Found& found) {
  std::size_t at = SkipBlanks(s, 0);
  while (at < s.size()) {
    const std::size_t key = at;
    while (at < s.size() && s[at] != Char('=') && !IsBlank(s[at])) ++at;
    const std::size_t keyEnd = at;
    at = SkipBlanks(s, at);
    if (at == s.size() || s[at] != Char('=')) continue;  // not a pair: the next word may start one
    const std::size_t eq = at;
    const View<Char> name = s.substr(key, keyEnd - key);
    const bool word = keyEnd > key && std::all_of(name.begin(), name.end(), IsWordChar<Char>);
    // The library knows two secret keywords, in lower case; another secret word is left to the
    // reading of last resort, which hides more.
    const bool secret = word && (Is(name, "password") || Is(name, "sslpassword"));
    if (secret || (word && !IsSecretKey(name))) found.keyEnds.push_back(eq);
    at = SkipBlanks(s, eq + 1);
    if (at < s.size() && s[at] == Char('\'')) {
      for (++at; at < s.size() && s[at] != Char('\''); ++at) {
        if (s[at] == Char('\\')) ++at;
      }
      at = std::min(at + 1, s.size());
    } else {
      for (; at < s.size() && !IsBlank(s[at]); ++at) {
        if (s[at] == Char('\\')) ++at;
      }
      at = std::min(at, s.size());
    }
    if (secret) found.secrets.push_back({eq + 1, at});
    at = SkipBlanks(s, at);
  }
}

// The password of a URL's user information: from the first ':' after "://" up to the last '@'
// of the text, since readers differ on whether a blank, '/', '?' or '#' ends it; and Oracle's
// thin form, jdbc:oracle:thin:user/password@host.
template <typename Char>
void UserInfo(View<Char> s, Found& found) {
  const std::size_t lastAt = s.rfind(Char('@'));
  if (lastAt == npos) return;
  const auto hide = [&](std::size_t user, Char separator) {
    const std::size_t split = s.substr(0, lastAt).find(separator, user);
    if (split != npos && split + 1 < lastAt) found.secrets.push_back({split + 1, lastAt});
  };
  for (std::size_t i = 0; i + 3 <= lastAt; ++i) {
    if (s[i] == Char(':') && s[i + 1] == Char('/') && s[i + 2] == Char('/')) hide(i + 3, Char(':'));
  }
  for (const std::string_view thin : {"jdbc:oracle:thin:", "jdbc:oracle:oci:", "jdbc:oracle:oci8:"}) {
    for (std::size_t i = FindFolded(s, thin, 0); i < lastAt; i = FindFolded(s, thin, i + 1)) hide(i + thin.size(), Char('/'));
  }
}

// A URL's query parameters (?key=value&...), and the parenthesised lists of MySQL's URLs
// ((host=h,password=secret) or address=(password=secret)). Values there are percent-encoded,
// so '&', or ')' and ',', end them in every reading.
template <typename Char>
void Parameters(View<Char> s, Found& found) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const Char c = s[i];
    const bool query = c == Char('?') || c == Char('&');
    if (!query && c != Char('(') && c != Char(',')) continue;
    std::size_t eq = i + 1;
    while (eq < s.size() && s[eq] != Char('=') && s[eq] != Char('&') && s[eq] != Char('?') && s[eq] != Char(';') &&
           s[eq] != Char(',') && s[eq] != Char('(') && s[eq] != Char(')') && !IsBlank(s[eq])) {
      ++eq;
    }
    if (eq == s.size() || s[eq] != Char('=') || eq == i + 1) continue;
    found.keyEnds.push_back(eq);
    if (!IsSecretKey(s.substr(i + 1, eq - i - 1))) continue;
    std::size_t end = eq + 1;
    while (end < s.size() && (query ? s[end] != Char('&') : s[end] != Char(')') && s[end] != Char(','))) ++end;
    found.secrets.push_back({eq + 1, end});
  }
}

// What no reading took for a key: any '=' after a secret word (after a blank, ';' or other
// punctuation) hides what follows as generously as a ';' list or the keyword form would.
template <typename Char>
void Leftovers(View<Char> s, Found& found) {
  std::sort(found.keyEnds.begin(), found.keyEnds.end());
  for (std::size_t eq = s.find(Char('=')); eq != npos; eq = s.find(Char('='), eq + 1)) {
    if (std::binary_search(found.keyEnds.begin(), found.keyEnds.end(), eq)) continue;
    std::size_t end = eq;
    while (end > 0 && IsBlank(s[end - 1])) --end;
    std::size_t begin = end;
    while (begin > 0 && IsWordChar(s[begin - 1])) --begin;
    if (begin == end || !IsSecretKey(s.substr(begin, end - begin))) continue;
    std::size_t blankEnd = eq + 1;
    while (blankEnd < s.size() && !IsBlank(s[blankEnd])) ++blankEnd;
    found.secrets.push_back({eq + 1, std::max(SecretEnd(s, eq + 1), blankEnd)});
  }
}

template <typename Char>
std::basic_string<Char> Mask(View<Char> s) {
  Found found;
  SemicolonPairs(s, true, found);
  SemicolonPairs(s, false, found);
  BlankPairs(s, found);
  UserInfo(s, found);
  Parameters(s, found);
  Leftovers(s, found);
  // Where readings differ, the union of what they hide: overlapping or touching spans become one.
  std::sort(found.secrets.begin(), found.secrets.end(),
            [](const Found::Span& a, const Found::Span& b) { return a.begin < b.begin; });
  std::basic_string<Char> out;
  out.reserve(s.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < found.secrets.size();) {
    const std::size_t begin = found.secrets[i].begin;
    std::size_t end = found.secrets[i].end;
    for (++i; i < found.secrets.size() && found.secrets[i].begin <= end; ++i) end = std::max(end, found.secrets[i].end);
    out.append(s.substr(copied, begin - copied));
    out.append(kMasked.begin(), kMasked.end());
    copied = end;
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace

std::string MaskSecrets(std::string_view s) { return Mask(s); }
std::u16string MaskSecrets(std::u16string_view s) { return Mask(s); }
std::wstring MaskSecrets(std::wstring_view s) { return Mask(s); }

}  // namespace pelvanox::admin
