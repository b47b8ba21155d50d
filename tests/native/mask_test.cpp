#include "admin/mask.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "mask_cases.hpp"
#include "platform/text.hpp"

namespace pelvanox::admin {
namespace {

using testing::kMaskCases;

class MaskTest : public ::testing::TestWithParam<testing::MaskCase> {};

TEST_P(MaskTest, HidesOnlyTheSecretValues) {
  const testing::MaskCase& c = GetParam();
  EXPECT_EQ(MaskSecrets(std::u16string_view(c.in)), c.out);
  // The same rule for every character type a tool or host holds its text in.
  const std::wstring wide(c.in.begin(), c.in.end());
  EXPECT_EQ(MaskSecrets(std::wstring_view(wide)), std::wstring(c.out.begin(), c.out.end()));
  EXPECT_EQ(MaskSecrets(std::string_view(ToUtf8(c.in))), ToUtf8(c.out));
}

INSTANTIATE_TEST_SUITE_P(Table, MaskTest, ::testing::ValuesIn(kMaskCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

// Each character of `s` that is in `special` is written as `escape(c)`.
template <typename F>
std::u16string Escaped(std::u16string_view s, std::u16string_view special, F escape) {
  std::u16string out;
  for (const char16_t c : s) out += special.find(c) != std::u16string_view::npos ? escape(c) : std::u16string(1, c);
  return out;
}
std::u16string Doubled(std::u16string_view s, char16_t c) {
  return Escaped(s, std::u16string(1, c), [](char16_t d) { return std::u16string(2, d); });
}
std::u16string Backslashed(std::u16string_view s, std::u16string_view special) {
  return Escaped(s, special, [](char16_t d) { return std::u16string{u'\\', d}; });
}
// Built by appending: GCC 12 warns falsely (-Wrestrict) about a literal + a string.
std::u16string Around(std::u16string_view open, std::u16string_view body, std::u16string_view close) {
  std::u16string out(open);
  out += body;
  out += close;
  return out;
}
std::u16string PercentEncoded(std::u16string_view s) {
  std::u16string out;
  for (const char16_t c : s) {
    if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) {
      out += c;
    } else {
      constexpr char16_t kHex[] = u"0123456789ABCDEF";
      out += {u'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// A syntax: how it writes a secret, which keys it takes, and text around the pair whose end the
// masker must find.
struct Syntax {
  const char* what;
  std::u16string (*value)(std::u16string_view secret);
  std::vector<std::u16string> keys;  // empty: the secret's place is fixed by `before`
  std::u16string before;
  std::u16string after;
};

const std::vector<std::u16string> kPairKeys = {u"Pwd",  u"PASSWORD", u" pwd ",      u"Passwort",
                                               u"Pass", u"Passphrase", u"sslpassword", u"Jet OLEDB:Database Password"};

const Syntax kSyntaxes[] = {
    {"braces", [](auto s) { return Around(u"{", Doubled(s, u'}'), u"}"); }, kPairKeys, u"Server=s;Database={d;b};", u";Uid=u;Trusted=no"},
    {"braces among blanks", [](auto s) { return Around(u" {", Doubled(s, u'}'), u"} "); }, kPairKeys, u"Database={d;b};", u";Uid=u"},
    {"double quotes", [](auto s) { return Around(u"\"", Doubled(s, u'"'), u"\""); }, kPairKeys, u"Data Source=\"d;b\";", u";Uid=u"},
    {"single quotes", [](auto s) { return Around(u"'", Doubled(s, u'\''), u"'"); }, kPairKeys, u"Server=s;", u";Uid=u"},
    {"backslash escapes", [](auto s) { return Backslashed(s, u"\\;{\"'"); }, kPairKeys, u"Server=s;", u";Uid=u"},
    {"keywords, quoted", [](auto s) { return Around(u"'", Backslashed(s, u"\\'"), u"'"); }, {u"password", u"sslpassword"},
     u"host=h port=5 ", u" dbname=d"},
    {"keywords, unquoted", [](auto s) { return Backslashed(s, u"\\' \t"); }, {u"password", u"sslpassword"}, u"host=h ", u" dbname=d"},
    {"url user information", [](auto s) { return std::u16string(s); }, {}, u"postgresql://u:", u"@h:5432/db?sslmode=require"},
    {"url in a value", [](auto s) { return std::u16string(s); }, {}, u"Server=tcp://u:", u"@h"},
    {"oracle thin", [](auto s) { return std::u16string(s); }, {}, u"jdbc:oracle:thin:scott/", u"@//h:1521/svc"},
    {"query", [](auto s) { return PercentEncoded(s); }, {u"password", u"sslpassword", u"Passwort"},
     u"postgresql://h/db?sslmode=require&", u"&application_name=a"},
    {"mysql list", [](auto s) { return PercentEncoded(s); }, {u"password"}, u"jdbc:mysql://(host=h,", u",user=u)/db"},
};

// A secret holding every delimiter, written as each syntax writes it: none of its marked pieces
// may show, and what follows the pair is kept.
TEST(Mask, NoPieceOfASecretShowsInAnySyntax) {
  // Every delimiter; then quotes and delimiters after a backslash, which some readings take for an
  // escape, each followed by a ';' that ends the value in such a reading.
  for (const std::u16string secret : {u"Q1;W2}E3\"R4'T5\\Y6=U7{I8 O9@P0?A1#S2&D3/F4:G5,H6(J7)K8%L9\tZ0",
                                      u"Q1\\}W2;E3\\\"R4;T5\\'Y6;U7\\\\I8;O9\\ P0;A1\\@S2;D3\\&F4;G5\\)H6;J7\\"}) {
    std::vector<std::u16string> pieces;
    for (std::size_t i = 0; i < secret.size(); ++i) {
      if (secret[i] >= u'A' && secret[i] <= u'Z') pieces.push_back(secret.substr(i, 2));
    }
    for (const Syntax& syntax : kSyntaxes) {
      std::vector<std::u16string> ins;
      const std::u16string value = syntax.value(secret);
      if (syntax.keys.empty()) ins.push_back(syntax.before + value + syntax.after);
      for (const std::u16string& key : syntax.keys) ins.push_back(syntax.before + key + u"=" + value + syntax.after);
      for (const std::u16string& in : ins) {
        const std::u16string out = MaskSecrets(std::u16string_view(in));
        const std::string shown(out.begin(), out.end());
        for (const std::u16string& piece : pieces) {
          EXPECT_EQ(out.find(piece), std::u16string::npos) << syntax.what << ": " << std::string(in.begin(), in.end()) << " -> " << shown;
        }
        EXPECT_TRUE(out.ends_with(syntax.after)) << syntax.what << ": what follows is kept: " << shown;
      }
    }
  }
}

TEST(MaskUtf8, KeepsMultiByteCharacters) {
  EXPECT_EQ(MaskSecrets(std::string_view("Database=M\xC3\xBCnchen;Pwd=\xE2\x82\xAC")),
            "Database=M\xC3\xBCnchen;Pwd=****");
}

}  // namespace
}  // namespace pelvanox::admin
