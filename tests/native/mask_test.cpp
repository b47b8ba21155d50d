#include "admin/mask.hpp"

#include <gtest/gtest.h>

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
    {"secret-looking text inside braces", u"Database={a;Pwd=x};Uid=u", u"Database={a;Pwd=x};Uid=u"},
    {"braced driver", u"Driver={SQL Server};Pwd=x", u"Driver={SQL Server};Pwd=****"},
    {"only exact keys", u"Uid=pwd;Pwd2=x;MyPwd=y;Pass=z", u"Uid=pwd;Pwd2=x;MyPwd=y;Pass=z"},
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
    {"a word ending in password is not one", u"Mypassword=x", u"Mypassword=x"},
    // A backslash may escape the next character: a secret value runs on, another does not.
    {"escaped semicolon", u"Pwd=sec\\;ret;Uid=u", u"Pwd=****;Uid=u"},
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
    {"at sign in the path only", u"http://h/a:b@c", u"http://h/a:b@c"},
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

std::u16string Replaced(std::u16string s, char16_t from, std::u16string_view to) {
  std::u16string out;
  for (char16_t c : s) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

// A secret holding every delimiter, quoted as each syntax quotes it, among other pairs: none of
// its marked pieces may show.
TEST(Mask, NoPieceOfAQuotedSecretShowsInAnyForm) {
  const std::u16string secret = u"Q1;W2}E3\"R4'T5\\Y6=U7{I8 O9";
  const std::u16string pieces[] = {u"Q1", u"W2", u"E3", u"R4", u"T5", u"Y6", u"U7", u"I8", u"O9"};
  const std::u16string forms[] = {
      std::u16string(u"{").append(Replaced(secret, u'}', u"}}")) + u"}",
      std::u16string(u"\"").append(Replaced(secret, u'"', u"\"\"")) + u"\"",
      std::u16string(u"'").append(Replaced(secret, u'\'', u"''")) + u"'",
      std::u16string(u" {").append(Replaced(secret, u'}', u"}}")) + u"} ",
  };
  for (const std::u16string key : {u"Pwd", u"PASSWORD", u" pwd ", u"Jet OLEDB:Database Password"}) {
    for (const std::u16string& value : forms) {
      for (const auto& [before, after] : {std::pair<std::u16string, std::u16string>{u"", u""},
                                          {u"Server=s;Database={d;b};", u";Uid=u;Trusted=no"}}) {
        const std::u16string in = before + key + u"=" + value + after;
        const std::u16string out = MaskSecrets(std::u16string_view(in));
        for (const std::u16string& piece : pieces) {
          EXPECT_EQ(out.find(piece), std::u16string::npos)
              << std::string(in.begin(), in.end()) << " -> " << std::string(out.begin(), out.end());
        }
        if (!after.empty()) {
          EXPECT_NE(out.find(u";Uid=u;Trusted=no"), std::u16string::npos) << "what follows is kept";
        }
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
