// Inputs with which the fuzzers found faults, kept so that the faults stay fixed. Each fault
// shows under the sanitizers (build/native-asan).
#include <gtest/gtest.h>

#include <string>

#include "admin/regfile_edit.hpp"

namespace pelvanox::platform {
namespace {

// An empty hex(2) or hex(7) in a REGEDIT4 file copied from a null data pointer, when read and
// when written back.
TEST(FuzzFindings, EmptyExpandAndMultiStringInARegedit4File) {
  for (const std::uint32_t type : {regtype::kExpandSz, regtype::kMultiSz}) {
    const std::string file = "REGEDIT4\r\n[HKLM\\S]\r\n\"a\"=hex(" + std::to_string(type) + "):\r\n";
    const RegStore store = admin::Parse(file, "x.reg");
    const RegValue* read = store.FindValue(u"S", u"a");
    ASSERT_NE(read, nullptr) << type;
    EXPECT_EQ(read->type, type);
    EXPECT_TRUE(read->data.empty()) << type;

    admin::Document doc = admin::Document::Parse(file, "x.reg");
    doc.SetValue(u"S", u"b", RegValue{type, {}});
    const RegStore written = admin::Parse(doc.Bytes(), "x.reg");
    const RegValue* back = written.FindValue(u"S", u"b");
    ASSERT_NE(back, nullptr) << type;
    EXPECT_EQ(back->type, type);
    EXPECT_TRUE(back->data.empty()) << type;
  }
}

// Hex data continued to the end of the file ends there; a value the editor adds after it must not
// become its continuation. The editor compares the whole tree to be sure, so its key may hold
// many values.
TEST(FuzzFindings, ValueAddedAfterHexDataContinuedToTheEnd) {
  for (const int others : {0, 9}) {
    std::string before;
    for (int i = 0; i < others; ++i) before += "\"v" + std::to_string(i) + "\"=\"x\"\n";
    // The backslash may be followed by a comment, which may hold a backslash of its own.
    for (const std::string end : {"", "\n", "\n; c\n\n", ";\n", " ; a\\ ;b\n", "\n01,\\ ;c\n"}) {
      const std::string file = "Windows Registry Editor Version 5.00\n[HKLM\\S]\n" + before + "\"b\"=hex:01,02,\\" + end;
      admin::Document doc = admin::Document::Parse(file, "x.reg");
      doc.SetString(u"S", u"a", u"x");
      const RegStore written = admin::Parse(doc.Bytes(), "x.reg");
      EXPECT_EQ(written.Values(u"S").size(), static_cast<std::size_t>(others) + 2) << end;
      ASSERT_NE(written.FindValue(u"S", u"a"), nullptr);
      ASSERT_NE(written.FindValue(u"S", u"b"), nullptr);
      EXPECT_EQ(written.FindValue(u"S", u"b")->data.size(), end.starts_with("\n01") ? 3u : 2u) << end;
    }
  }
}

// A string whose text holds a backslash, a blank and a ';' is no continuation: it keeps its text.
TEST(FuzzFindings, StringEndingInABackslashIsLeftAsItIs) {
  const std::string file = "Windows Registry Editor Version 5.00\n[HKLM\\S]\n\"b\"=\"C:\\\\ ;x\"\n";
  admin::Document doc = admin::Document::Parse(file, "x.reg");
  doc.SetString(u"S", u"a", u"x");
  const RegStore written = admin::Parse(doc.Bytes(), "x.reg");
  EXPECT_EQ(written.FindValue(u"S", u"b")->data, admin::Parse(file, "x.reg").FindValue(u"S", u"b")->data);
}

}  // namespace
}  // namespace pelvanox::platform
