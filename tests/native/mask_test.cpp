#include "admin/mask.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pelvanox::admin {
namespace {

struct MaskCase {
  const char* what;
  std::u16string in;
  std::u16string out;
};

const MaskCase kCases[] = {
    {"no secret", u"Server=db;Uid=u", u"Server=db;Uid=u"},
    {"pwd", u"Server=db;Uid=u;Pwd=geheim", u"Server=db;Uid=u;Pwd=****"},
    {"password first", u"PASSWORD=x;Server=db", u"PASSWORD=****;Server=db"},
    {"any case", u"pWd=x;PassWord=y", u"pWd=****;PassWord=****"},
    {"blanks around the key", u" Pwd = x ;Uid=u", u" Pwd =****;Uid=u"},
    {"braces hold a semicolon", u"Pwd={my;pass};Uid=u", u"Pwd=****;Uid=u"},
    {"escaped brace", u"Pwd={my}}Pass;word};Uid=u", u"Pwd=****;Uid=u"},
    {"escaped brace at the end", u"Uid=u;PWD={p;\u00E4\u20AC}}x}", u"Uid=u;PWD=****"},
    {"three closing braces", u"Pwd={a}}};Uid=u", u"Pwd=****;Uid=u"},
    {"text after the braces", u"Pwd={a}b;Uid=u", u"Pwd=****;Uid=u"},
    {"unclosed brace hides the rest", u"Pwd={open;Uid=u", u"Pwd=****"},
    // A reading where braces quote nothing finds a password there.
    {"secret-looking text inside braces", u"Database={a;Pwd=x};Uid=u", u"Database={a;Pwd=****;Uid=u"},
    {"braced driver", u"Driver={SQL Server};Pwd=x", u"Driver={SQL Server};Pwd=****"},
    {"only secret keys", u"Uid=pwd;Pwd2=x;MyPwd=y;Passfile=/p", u"Uid=pwd;Pwd2=x;MyPwd=y;Passfile=/p"},
    {"other names of a password", u"Passwort=a;Pass=b;PASSPHRASE=c;passwd=d;Uid=u",
     u"Passwort=****;Pass=****;PASSPHRASE=****;passwd=****;Uid=u"},
    {"empty value", u"Pwd=;Uid=u", u"Pwd=****;Uid=u"},
    {"empty parts kept", u"Server=db;;Pwd=x;", u"Server=db;;Pwd=****;"},
    {"key without value", u"Pwd;Uid=u", u"Pwd;Uid=u"},
    {"equals sign in the value", u"Pwd=a=b;Uid=u", u"Pwd=****;Uid=u"},
    {"empty", u"", u""},
    // OLE DB and ADO quote with either quote, doubled inside.
    {"double quotes hold a semicolon", u"Provider=SQLOLEDB;Password=\"se;cret\";User ID=u",
     u"Provider=SQLOLEDB;Password=****;User ID=u"},
    {"single quotes hold a semicolon", u"Password='se;cret';User ID=u", u"Password=****;User ID=u"},
    {"doubled double quote", u"Pwd=\"a\"\"b;c\";Uid=u", u"Pwd=****;Uid=u"},
    {"doubled single quote", u"Pwd='it''s;x';Uid=u", u"Pwd=****;Uid=u"},
    {"blank before the quote", u"Pwd= \"a;b\";Uid=u", u"Pwd=****;Uid=u"},
    {"unclosed quote hides the rest", u"Pwd=\"open;Uid=u", u"Pwd=****"},
    {"quoted value of another key", u"Data Source=\"a;b\";Pwd=x", u"Data Source=\"a;b\";Pwd=****"},
    {"quote that only one reading closes", u"Database=\"a;Pwd=x\";Uid=u", u"Database=\"a;Pwd=****;Uid=u"},
    {"unclosed brace of another key", u"Database={a;Pwd=x", u"Database={a;Pwd=****"},
    {"last word Password", u"Data Source=x.mdb;Jet OLEDB:Database Password=geheim;Mode=Share Deny None",
     u"Data Source=x.mdb;Jet OLEDB:Database Password=****;Mode=Share Deny None"},
    {"a key holding password", u"Uid=u;SSLPassword=x;NewPasswordHint=y", u"Uid=u;SSLPassword=****;NewPasswordHint=****"},
    // A backslash may escape the next character: a secret value runs on, another does not.
    {"escaped semicolon", u"Pwd=sec\\;ret;Uid=u", u"Pwd=****;Uid=u"},
    // Read with backslash escapes, "\}}" closes the braces early; read as ODBC reads it, it does not.
    {"backslash before doubled brace", u"Pwd={a\\}}b;c};Uid=u", u"Pwd=****;Uid=u"},
    {"backslash before the closing brace", u"Pwd={a\\};b};Uid=u", u"Pwd=****;Uid=u"},
    {"escaped quote", u"Pwd='a\\'b;c';Uid=u", u"Pwd=****;Uid=u"},
    {"backslash ends another value", u"Database=C:\\db\\;Pwd=x", u"Database=C:\\db\\;Pwd=****"},
    // URLs: the user part's password, and a password in the query.
    {"url", u"postgresql://u:secret@h", u"postgresql://u:****@h"},
    {"url with port, path and query", u"postgresql://u:secret@h:5432/db?sslmode=require",
     u"postgresql://u:****@h:5432/db?sslmode=require"},
    {"url password with an at sign", u"mysql://u:p@ss@h/db", u"mysql://u:****@h/db"},
    {"url password in the query", u"jdbc:postgresql://h/db?user=u&password=secret&ssl=true",
     u"jdbc:postgresql://h/db?user=u&password=****&ssl=true"},
    {"url in a value", u"Server=tcp://u:secret@h;Uid=u", u"Server=tcp://u:****@h;Uid=u"},
    {"url without password", u"postgresql://u@h/db", u"postgresql://u@h/db"},
    // Readers differ on what ends the user part: all of it up to the last '@' is hidden.
    {"url password with a blank", u"postgresql://u:my secret@h/db", u"postgresql://u:****@h/db"},
    {"url password with ? and #", u"postgresql://u:a?b#c/d@h/db", u"postgresql://u:****@h/db"},
    {"url password with a colon", u"mysql://u:a:b@h", u"mysql://u:****@h"},
    {"sslpassword in the query", u"postgresql://h/db?sslmode=verify-full&sslpassword=secret&x=1",
     u"postgresql://h/db?sslmode=verify-full&sslpassword=****&x=1"},
    {"oracle thin", u"jdbc:oracle:thin:scott/tiger@db.example:1521:orcl", u"jdbc:oracle:thin:scott/****@db.example:1521:orcl"},
    {"oracle thin, easy connect", u"JDBC:Oracle:Thin:scott/ti@ger@//h:1521/svc", u"JDBC:Oracle:Thin:scott/****@//h:1521/svc"},
    {"oracle thin without user", u"jdbc:oracle:thin:@//h:1521/svc", u"jdbc:oracle:thin:@//h:1521/svc"},
    {"sql server url", u"jdbc:sqlserver://h;databaseName=d;password={se;cret};user=u",
     u"jdbc:sqlserver://h;databaseName=d;password=****;user=u"},
    {"mysql property list", u"jdbc:mysql://(host=h,password=secret,user=u)/db", u"jdbc:mysql://(host=h,password=****,user=u)/db"},
    {"mysql address", u"mysql://address=(host=h)(password=secret)/db", u"mysql://address=(host=h)(password=****)/db"},
    // The keyword form: blanks separate, '...' quotes, a backslash escapes in either.
    {"keywords", u"host=h password=secret dbname=d", u"host=h password=**** dbname=d"},
    {"keywords, quoted", u"host=h password = 'a b\\' c' dbname=d", u"host=h password =**** dbname=d"},
    {"keywords, escaped blank", u"host=h sslpassword=a\\ b dbname=d", u"host=h sslpassword=**** dbname=d"},
    {"keywords, another secret word", u"host=h Passwort=x", u"host=h Passwort=****"},
    {"a secret key inside an unclosed quote", u"dbname='x Passwort=se cret", u"dbname='x Passwort=****"},
};

class MaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTest, HidesOnlyTheSecretValues) {
  const MaskCase& c = GetParam();
  EXPECT_EQ(MaskSecrets(std::u16string_view(c.in)), c.out);
  // The same rule for every character type a tool or host holds its text in.
  const std::wstring wide(c.in.begin(), c.in.end());
  EXPECT_EQ(MaskSecrets(std::wstring_view(wide)), std::wstring(c.out.begin(), c.out.end()));
}

INSTANTIATE_TEST_SUITE_P(Table, MaskTest, ::testing::ValuesIn(kCases), [](const auto& info) {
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
