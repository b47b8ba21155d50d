#include "admin/mask.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <type_traits>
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

// A code unit as a number: char is signed where UTF-8 bytes past 0x7F must compare as such.
template <typename Char>
std::uint32_t Unit(Char c) {
  return static_cast<std::make_unsigned_t<Char>>(c);
}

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

// What a key's name may hold where no syntax delimits it: a word, the punctuation a name is
// written with, quotes around it, and anything past ASCII (a look-alike letter, an invisible one).
template <typename Char>
bool IsNameChar(Char c) {
  return IsWordChar(c) || Unit(c) > 0x7F || c == Char('-') || c == Char('.') || c == Char('"') || c == Char('\'');
}

// The code point at `i`, which moves past it; U+FFFD for a unit that starts none.
template <typename Char>
char32_t NextCodePoint(View<Char> s, std::size_t& i) {
  const std::uint32_t first = Unit(s[i++]);
  if constexpr (sizeof(Char) == 1) {
    if (first < 0x80) return first;
    const int more = first >= 0xF0 ? 3 : first >= 0xE0 ? 2 : first >= 0xC0 ? 1 : -1;
    if (more < 0) return 0xFFFD;
    char32_t c = first & (0x3F >> more);
    for (int k = 0; k < more; ++k) {
      if (i == s.size() || (Unit(s[i]) & 0xC0) != 0x80) return 0xFFFD;
      c = (c << 6) | (Unit(s[i++]) & 0x3F);
    }
    return c;
  } else {
    // A wide string may hold UTF-16 too.
    if (first >= 0xD800 && first < 0xDC00 && i < s.size() && Unit(s[i]) >= 0xDC00 && Unit(s[i]) < 0xE000) {
      return 0x10000 + ((first - 0xD800) << 10) + (Unit(s[i++]) - 0xDC00);
    }
    return first;
  }
}

// Characters that show nothing, or only space, where they stand in a name.
bool IsInvisible(char32_t c) {
  constexpr struct {
    char32_t first;
    char32_t last;
  } kRanges[] = {
      {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x034F, 0x034F}, {0x061C, 0x061C},
      {0x115F, 0x1160}, {0x1680, 0x1680}, {0x17B4, 0x17B5}, {0x180B, 0x180F}, {0x2000, 0x200F},
      {0x2028, 0x202F}, {0x205F, 0x206F}, {0x3000, 0x3000}, {0x3164, 0x3164}, {0xFE00, 0xFE0F},
      {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  return std::any_of(std::begin(kRanges), std::end(kRanges), [c](const auto& r) { return c >= r.first && c <= r.last; });
}

// Letters that a reader takes for a Latin one: accented Latin, Greek and Cyrillic look-alikes,
// and letter-like symbols. Our own small table, in code point order; no Unicode library.
char LookAlike(char32_t c) {
  constexpr struct {
    char32_t first;
    char32_t last;
    char latin;
  } kTable[] = {
      {0x00C0, 0x00C5, 'a'}, {0x00C7, 0x00C7, 'c'}, {0x00C8, 0x00CB, 'e'}, {0x00CC, 0x00CF, 'i'},
      {0x00D1, 0x00D1, 'n'}, {0x00D2, 0x00D6, 'o'}, {0x00D8, 0x00D8, 'o'}, {0x00D9, 0x00DC, 'u'},
      {0x00DD, 0x00DD, 'y'}, {0x00E0, 0x00E5, 'a'}, {0x00E7, 0x00E7, 'c'}, {0x00E8, 0x00EB, 'e'},
      {0x00EC, 0x00EF, 'i'}, {0x00F1, 0x00F1, 'n'}, {0x00F2, 0x00F6, 'o'}, {0x00F8, 0x00F8, 'o'},
      {0x00F9, 0x00FC, 'u'}, {0x00FD, 0x00FD, 'y'}, {0x00FF, 0x00FF, 'y'}, {0x0131, 0x0131, 'i'},
      {0x017F, 0x017F, 's'}, {0x01C0, 0x01C0, 'l'}, {0x0251, 0x0251, 'a'}, {0x0261, 0x0261, 'g'},
      {0x0391, 0x0391, 'a'}, {0x0392, 0x0392, 'b'}, {0x0395, 0x0395, 'e'}, {0x0396, 0x0396, 'z'},
      {0x0397, 0x0397, 'h'}, {0x0399, 0x0399, 'i'}, {0x039A, 0x039A, 'k'}, {0x039C, 0x039C, 'm'},
      {0x039D, 0x039D, 'n'}, {0x039F, 0x039F, 'o'}, {0x03A1, 0x03A1, 'p'}, {0x03A4, 0x03A4, 't'},
      {0x03A5, 0x03A5, 'y'}, {0x03A7, 0x03A7, 'x'}, {0x03B1, 0x03B1, 'a'}, {0x03B9, 0x03B9, 'i'},
      {0x03BA, 0x03BA, 'k'}, {0x03BD, 0x03BD, 'v'}, {0x03BF, 0x03BF, 'o'}, {0x03C1, 0x03C1, 'p'},
      {0x03C4, 0x03C4, 't'}, {0x03C5, 0x03C5, 'u'}, {0x03C9, 0x03C9, 'w'}, {0x03F2, 0x03F2, 'c'},
      {0x03F3, 0x03F3, 'j'}, {0x0405, 0x0405, 's'}, {0x0406, 0x0406, 'i'}, {0x0408, 0x0408, 'j'},
      {0x0410, 0x0410, 'a'}, {0x0412, 0x0412, 'b'}, {0x0415, 0x0415, 'e'}, {0x041A, 0x041A, 'k'},
      {0x041C, 0x041C, 'm'}, {0x041D, 0x041D, 'h'}, {0x041E, 0x041E, 'o'}, {0x0420, 0x0420, 'p'},
      {0x0421, 0x0421, 'c'}, {0x0422, 0x0422, 't'}, {0x0423, 0x0423, 'y'}, {0x0425, 0x0425, 'x'},
      {0x0430, 0x0430, 'a'}, {0x0435, 0x0435, 'e'}, {0x043E, 0x043E, 'o'}, {0x0440, 0x0440, 'p'},
      {0x0441, 0x0441, 'c'}, {0x0443, 0x0443, 'y'}, {0x0445, 0x0445, 'x'}, {0x0455, 0x0455, 's'},
      {0x0456, 0x0456, 'i'}, {0x0458, 0x0458, 'j'}, {0x04BB, 0x04BB, 'h'}, {0x0501, 0x0501, 'd'},
      {0x051B, 0x051B, 'q'}, {0x051D, 0x051D, 'w'}, {0x2113, 0x2113, 'l'}, {0x212A, 0x212A, 'k'},
      {0x212B, 0x212B, 'a'},
  };
  for (const auto& t : kTable) {
    if (c >= t.first && c <= t.last) return t.latin;
  }
  // Mathematical letters: A-Z then a-z, bold, italic and the rest in turn.
  if (c >= 0x1D400 && c <= 0x1D6A3) {
    const unsigned k = (c - 0x1D400) % 52;
    return static_cast<char>('a' + (k < 26 ? k : k - 26));
  }
  return '?';
}

// A key's name as a reader reads it: ASCII lower case, full-width forms and look-alike letters
// as the Latin letter they look like, a 0 as an o; blanks, invisible characters, quotes and the
// punctuation that joins words (_ - .) dropped. '?' stands for a letter the table does not know.
template <typename Char>
std::string Folded(View<Char> key) {
  std::string folded;
  for (std::size_t i = 0; i < key.size();) {
    char32_t c = NextCodePoint(key, i);
    if (c >= 0xFF01 && c <= 0xFF5E) c = c - 0xFF01 + 0x21;
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
      if (c == '0') c = 'o';
      const bool joins = c <= ' ' || c == '_' || c == '-' || c == '.' || c == '"' || c == '\'' || c == '`';
      if (!joins) folded += static_cast<char>(c);
    } else if (!IsInvisible(c)) {
      folded += LookAlike(c);
    }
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

// Whether `name` reads as `word` from `at` on, a '?' of the name read as any letter.
bool ReadsAs(std::string_view name, std::size_t at, std::string_view word) {
  if (at + word.size() > name.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (name[at + k] != word[k] && name[at + k] != '?') return false;
  }
  return true;
}

// Credentials whose key is the whole name, and words that make any key holding them one
// ("sslpassword", "Jet OLEDB:Database Password", "client_secret", "x-api-key").
constexpr std::string_view kCredentialNames[] = {"pwd", "pass", "passwd", "sig"};
constexpr std::string_view kCredentialWords[] = {
    "password", "passwort", "passphrase", "secret", "token", "apikey", "accountkey", "accesskey",
    "privatekey", "sharedaccess", "credential", "signature",
};

// A key whose name, as a reader reads it, names a credential. A name of letters the table does not
// know reads as a credential where such a letter stands for one (at most one, among two known).
template <typename Char>
bool IsSecretKey(View<Char> key) {
  const std::string k = Folded(key);
  const std::size_t unknown = static_cast<std::size_t>(std::count(k.begin(), k.end(), '?'));
  if (unknown > 1 || k.size() < unknown + 2) return false;
  for (const std::string_view name : kCredentialNames) {
    if (k.size() == name.size() && ReadsAs(k, 0, name)) return true;
  }
  for (const std::string_view word : kCredentialWords) {
    for (std::size_t at = 0; at + word.size() <= k.size(); ++at) {
      if (ReadsAs(k, at, word)) return true;
    }
  }
  return false;
}

// A keyword of the ';' lists may not hold these (blanks it may).
template <typename Char>
bool IsPairKey(View<Char> key) {
  constexpr std::string_view kNot = "[]{}(),;?*=!@&/";
  return std::none_of(key.begin(), key.end(), [&](Char c) { return Unit(c) < 0x80 && kNot.find(char(c)) != npos; });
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
  // Oracle's own form, user/password@connect (SQL*Plus, an easy connect string), where a user
  // name starts the text or a value: a word, then '/', before the last '@'.
  constexpr std::string_view kNotInUser = "/@=;:()[]{}\"',";
  for (std::size_t user = 0; user < lastAt; ++user) {
    const bool starts = user == 0 || IsBlank(s[user - 1]) || s[user - 1] == Char('=') || s[user - 1] == Char(';');
    if (!starts) continue;
    std::size_t end = user;
    while (end < lastAt && !IsBlank(s[end]) && (Unit(s[end]) > 0x7F || kNotInUser.find(char(s[end])) == npos)) ++end;
    if (end > user && end < lastAt && s[end] == Char('/')) hide(end, Char('/'));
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
    while (begin > 0 && IsNameChar(s[begin - 1])) --begin;
    if (begin == end || !IsSecretKey(s.substr(begin, end - begin))) continue;
    std::size_t blankEnd = eq + 1;
    while (blankEnd < s.size() && !IsBlank(s[blankEnd])) ++blankEnd;
    found.secrets.push_back({eq + 1, std::max(SecretEnd(s, eq + 1), blankEnd)});
  }
}

// What every reading hides; where readings differ, the union: overlapping or touching spans
// become one. In text order.
template <typename Char>
std::vector<Found::Span> Secrets(View<Char> s) {
  Found found;
  SemicolonPairs(s, true, found);
  SemicolonPairs(s, false, found);
  BlankPairs(s, found);
  UserInfo(s, found);
  Parameters(s, found);
  Leftovers(s, found);
  std::sort(found.secrets.begin(), found.secrets.end(),
            [](const Found::Span& a, const Found::Span& b) { return a.begin < b.begin; });
  std::vector<Found::Span> joined;
  for (const Found::Span& span : found.secrets) {
    if (!joined.empty() && span.begin <= joined.back().end) {
      joined.back().end = std::max(joined.back().end, span.end);
    } else {
      joined.push_back(span);
    }
  }
  return joined;
}

template <typename Char>
std::basic_string<Char> Mask(View<Char> s) {
  std::basic_string<Char> out;
  out.reserve(s.size());
  std::size_t copied = 0;
  for (const Found::Span& span : Secrets(s)) {
    out.append(s.substr(copied, span.begin - copied));
    out.append(kMasked.begin(), kMasked.end());
    copied = span.end;
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace

bool IsCredentialKey(std::u16string_view key) { return IsSecretKey(key); }

std::vector<std::u16string> SecretSpans(std::u16string_view s) {
  std::vector<std::u16string> spans;
  for (const Found::Span& span : Secrets(s)) spans.emplace_back(s.substr(span.begin, span.end - span.begin));
  return spans;
}

std::string MaskSecrets(std::string_view s) { return Mask(s); }
std::u16string MaskSecrets(std::u16string_view s) { return Mask(s); }
std::wstring MaskSecrets(std::wstring_view s) { return Mask(s); }

}  // namespace pelvanox::admin
