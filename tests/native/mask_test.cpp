#include "admin/mask.hpp"

#include <gtest/gtest.h>

namespace pelvanox::tools {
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

TEST(MaskUtf8, KeepsMultiByteCharacters) {
  EXPECT_EQ(MaskSecrets(std::string_view("Database=M\xC3\xBCnchen;Pwd=\xE2\x82\xAC")),
            "Database=M\xC3\xBCnchen;Pwd=****");
}

}  // namespace
}  // namespace pelvanox::tools
