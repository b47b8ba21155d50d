// The reading rules as one table of cases, for every back end a host's read can go through: the
// in-memory registry, the store file and Wine's registry. A back end writes a case into its store
// the way that store holds values and calls the export; a case it cannot show is left out by its
// Shows(), which says why.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/stored_form.hpp"
#include "platform/registry.hpp"

namespace pelvanox::testing {

// The registry's type numbers, which every store keeps as they are.
namespace rtype = platform::regtype;

// How a case's setting is there.
enum class Stored {
  kValue,    // the value, with `type` and `bytes`
  kNoValue,  // the key holds another value only
  kNoKey,    // not even the key
  kChanges,  // `bytes` at the size query, `later` (none: deleted) at the read that follows it
};

// What the call gives instead of a text.
enum class Failure {
  kNone,
  kInvalidType,  // -1, the "invalid data type" error: the setting is not a string
  kReadFailed,   // -1, the error of the read that disagreed with the size query
};

struct ReadCase {
  const char* what;
  Stored stored;
  std::uint32_t type;
  std::string bytes;  // raw value data; UTF-16LE for strings, "a" is "a\0"
  std::u16string expected;
  Failure failure = Failure::kNone;
  std::optional<std::string> later = std::nullopt;
};

inline const std::vector<ReadCase>& ReadCasesTable() {
  using std::string;
  static const std::vector<ReadCase> cases = {
      {"terminated string", Stored::kValue, rtype::kSz, string("a\0b\0\0\0", 6), u"ab"},
      {"unterminated string comes back whole", Stored::kValue, rtype::kSz, string("a\0b\0", 4), u"ab"},
      {"cut at an inner U+0000", Stored::kValue, rtype::kSz, string("a\0\0\0b\0\0\0", 8), u"a"},
      {"only U+0000", Stored::kValue, rtype::kSz, string("\0\0", 2), u""},
      {"odd size drops the last byte", Stored::kValue, rtype::kSz, string("a\0b\0c", 5), u"ab"},
      {"one byte", Stored::kValue, rtype::kSz, "a", u""},
      {"expand string stays unexpanded", Stored::kValue, rtype::kExpandSz, string("%\0P\0%\0\0\0", 8), u"%P%"},
      {"expand string of a real variable stays unexpanded", Stored::kValue, rtype::kExpandSz,
       string("%\0S\0y\0s\0t\0e\0m\0R\0o\0o\0t\0%\0;\0x\0\0\0", 30), u"%SystemRoot%;x"},
      {"high unit kept", Stored::kValue, rtype::kSz, string("\xAC\x20\0\0", 4), u"\u20AC"},
      {"string of size 0", Stored::kValue, rtype::kSz, "", u""},
      {"binary of size 0 is not a type error", Stored::kValue, rtype::kBinary, "", u""},
      {"dword of size 0", Stored::kValue, rtype::kDword, "", u""},
      {"multi string of size 0", Stored::kValue, rtype::kMultiSz, "", u""},
      {"dword", Stored::kValue, rtype::kDword, string("\x01\0\0\0", 4), u"", Failure::kInvalidType},
      {"multi string", Stored::kValue, rtype::kMultiSz, string("a\0\0\0\0\0", 6), u"", Failure::kInvalidType},
      {"binary", Stored::kValue, rtype::kBinary, "ab", u"", Failure::kInvalidType},
      {"none", Stored::kValue, rtype::kNone, "a", u"", Failure::kInvalidType},
      {"qword", Stored::kValue, rtype::kQword, string(8, '\x01'), u"", Failure::kInvalidType},
      {"unknown type", Stored::kValue, 0x12345, "ab", u"", Failure::kInvalidType},
      {"missing value", Stored::kNoValue, rtype::kSz, "", u""},
      {"missing key", Stored::kNoKey, rtype::kSz, "", u""},
      {"value grows after the size query", Stored::kChanges, rtype::kSz, string("s\0h\0o\0r\0t\0\0\0", 12), u"",
       Failure::kReadFailed, string("l\0o\0n\0g\0e\0r\0 \0t\0e\0x\0t\0\0\0", 24)},
      {"value vanishes after the size query", Stored::kChanges, rtype::kSz, string("s\0h\0o\0r\0t\0\0\0", 12), u"",
       Failure::kReadFailed},
      {"value shrinks after the size query", Stored::kChanges, rtype::kSz, string("l\0o\0n\0g\0e\0r\0\0\0", 14),
       u"x", Failure::kNone, string("x\0\0\0", 4)},
  };
  return cases;
}

// What a stored text means as a connection string: the marker, the cipher and the trim. The
// stored text is before + (enciphered ? "#:" and `plain` enciphered with the product's key : plain)
// + after.
struct DecodeCase {
  const char* what;
  std::u16string before;
  std::u16string plain;
  bool enciphered;
  std::u16string after;
  std::u16string expected;
};

inline const std::vector<DecodeCase>& DecodeCasesTable() {
  static const std::vector<DecodeCase> cases = {
      {"plain", u"", u"Server=db;Uid=u", false, u"", u"Server=db;Uid=u"},
      {"padded plain", u"  \t", u"Server=db", false, u" \r\n", u"Server=db"},
      {"only blanks", u"   ", u"", false, u"", u""},
      {"enciphered", u"", u"Server=db;Pwd={p;\u00e4\u20ac}}=x}", true, u"", u"Server=db;Pwd={p;\u00e4\u20ac}}=x}"},
      {"trimmed after deciphering", u"", u" \tServer=db  ", true, u"", u"Server=db"},
      {"marker alone", u"", u"", true, u"", u""},
      {"blank before the marker keeps it plain", u" ", u"#:Server=db", false, u" ", u"#:Server=db"},
      {"marker only in front counts", u"", u"a#:b", false, u"", u"a#:b"},
  };
  return cases;
}

// The stored form of a decode case for a product with that key byte.
inline std::u16string StoredText(const DecodeCase& c, std::uint8_t keyByte) {
  const std::u16string middle = c.enciphered ? u"#:" + admin::KodText(c.plain, cipher::Direction::kEncipher, keyByte) : c.plain;
  return c.before + middle + c.after;
}

// What one call of the export, with room for 1023 units, gave.
struct Got {
  std::int32_t result;
  std::u16string text;
  long error;  // errno, or the last error on Windows, after the call
  bool untouched;  // nothing written into the buffer
};

// The platform's error for each failure.
struct Errors {
  long invalidType;
  long readFailed;
};

inline void ExpectAsTheCaseSays(const ReadCase& c, const Got& got, const Errors& errors) {
  if (c.failure == Failure::kNone) {
    EXPECT_EQ(got.result, static_cast<std::int32_t>(c.expected.size())) << c.what;
    EXPECT_EQ(got.text, c.expected) << c.what;
  } else {
    EXPECT_EQ(got.result, -1) << c.what;
    EXPECT_TRUE(got.untouched) << c.what;
    EXPECT_EQ(got.error, c.failure == Failure::kInvalidType ? errors.invalidType : errors.readFailed) << c.what;
  }
}

inline void ExpectDecoded(const DecodeCase& c, const Got& got) {
  EXPECT_EQ(got.text, c.expected) << c.what;
  EXPECT_EQ(got.result, static_cast<std::int32_t>(c.expected.size())) << c.what;
}

}  // namespace pelvanox::testing
