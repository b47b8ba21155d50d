// The connection check against real drivers: SQLite through the system's driver manager, natively
// and, in the Windows build, through odbc32 under Wine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "odbc_check.hpp"

namespace pelvanox::odbc {
namespace {

// A folder the test may write into, as the driver sees it (a Unix path also under Wine).
std::string Scratch() {
  const char* dir = std::getenv("PELVANOX_ODBC_TEST_DIR");
  return dir != nullptr ? dir : ".";
}

TEST(SecretValues, FindsEveryPasswordAttribute) {
  const struct {
    const char* connection;
    std::vector<std::string> secrets;
  } cases[] = {
      {"Driver=X;Uid=u;Pwd=geheim", {"geheim"}},
      {"Driver=X;PWD=geheim;Server=s", {"geheim"}},
      {"password = spaced out ;Server=s", {"spaced out"}},
      {"Pwd={a;b}}c=d eä€};Server=s", {"a;b}c=d eä€"}},
      {"Pwd={}}};Password={x}", {"}", "x"}},
      {"Pwd=;Server=s", {""}},
      {"Server={Pwd=no};Uid=Pwd", {}},
      {"Driver={PostgreSQL Unicode};Pwd={end", {"end"}},
      {"Pwdx=no;xPwd=no;Uid=Passwort", {}},
      // Every credential the masker knows, however its key is written.
      {"Passwort=a;AccountKey=b;client_secret=c;\"Pwd\"=d;Pass Word=e;\xCE\xA1wd=f;P\xE2\x80\x8Bwd=g", {"a", "b", "c", "d", "e", "f", "g"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> found;
    for (const Text& s : SecretValues(FromUtf8(c.connection))) found.push_back(ToUtf8(s));
    EXPECT_EQ(found, c.secrets) << c.connection;
  }
}

TEST(WithoutSecrets, ReplacesEveryOccurrenceAndNothingElse) {
  const struct {
    const char* text;
    const char* connection;
    const char* expected;
  } cases[] = {
      {"login for u with geheim failed", "Uid=u;Pwd=geheim", "login for u with *** failed"},
      {"geheimgeheim", "Pwd=geheim", "******"},
      {"x a;b}c y", "Pwd={a;b}}c}", "x *** y"},
      {"Uid=u;Pwd={a;b}}c}", "Pwd={a;b}}c}", "Uid=u;Pwd={***}"},
      {"abc and ab", "Pwd=ab;Password=abc", "*** and ***"},
      {"nothing to hide", "Pwd=", "nothing to hide"},
      {"ä€ here", "Pwd={ä€}", "*** here"},
      {"token t0k3n refused", "Server=s;AccessToken=t0k3n", "token *** refused"},
      {"ORA-01017 for scott/tiger", "scott/tiger@//h:1521/svc", "ORA-01017 for scott/***"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WithoutSecrets(c.text, FromUtf8(c.connection)), c.expected) << c.text;
}

bool Exists(const std::string& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f != nullptr) std::fclose(f);
  return f != nullptr;
}

TEST(CheckConnection, OpensAnSqliteFile) {
  const std::string db = Scratch() + "/odbc_check.db";
  std::fclose(std::fopen(db.c_str(), "wb"));  // an empty file is an empty database
  const CheckResult r = CheckConnection(FromUtf8("Driver=SQLite3;Database=" + db));
  EXPECT_TRUE(r.connects) << Describe(r);
  EXPECT_EQ(Describe(r), "connects");
}

// The driver creates a missing database file as it connects; a check must not.
TEST(CheckConnection, CreatesNoSqliteDatabaseAndSaysItIsMissing) {
  const std::string db = Scratch() + "/odbc_missing.db";
  // A file left by an earlier run would let the check connect; that there may be nothing to remove
  // does not matter.
  std::remove(db.c_str());
  // Two of the strings set NoCreat themselves, to 0 and to no, and even then no file may appear.
  for (const std::string& connection :
       {"Driver=SQLite3;Database=" + db, "DRIVER={SQLite3};NoCreat=0;Database=" + db + ";Pwd=s3cr",
        "Driver=SQLite3;Database=" + db + ";NoCreat=no"}) {
    const CheckResult r = CheckConnection(FromUtf8(connection));
    EXPECT_FALSE(r.connects) << connection;
    // The whole text is compared, so the password in the second string cannot show up in it
    // either.
    EXPECT_EQ(Describe(r), "the database file " + db + " does not exist (the check creates none)") << connection;
    EXPECT_FALSE(Exists(db)) << connection;
  }
}

TEST(CheckConnection, ReportsStateAndMessageWithoutThePassword) {
  // A folder is no database: the driver itself refuses it.
  const std::string folder = Scratch();
  // The first source is unknown to the driver manager, which answers IM002 itself; the second gets
  // as far as the driver, which reports the general error HY000.
  const struct {
    std::string connection;
    const char* sqlstate;
  } cases[] = {
      {"DSN=pelvanox-no-such-source;Uid=u;Pwd={s3cr;t}}}", "IM002"},
      {"Driver=SQLite3;Database=" + folder + ";Pwd=s3cr", "HY000"},
  };
  for (const auto& c : cases) {
    const CheckResult r = CheckConnection(FromUtf8(c.connection));
    EXPECT_FALSE(r.connects) << c.connection;
    EXPECT_EQ(r.sqlstate, c.sqlstate) << r.message;
    EXPECT_FALSE(r.message.empty());
    // The first password is "s3cr;t}" once its braces are read, so looking for its start also
    // catches a replacement that handled only part of it.
    EXPECT_EQ(r.message.find("s3cr"), std::string::npos) << r.message;
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix "IM002: " or "HY000: ".
    EXPECT_EQ(Describe(r).rfind(std::string(c.sqlstate) + ": ", 0), 0u) << Describe(r);
  }
}

TEST(Query, ReturnsTheRowsAsText) {
  const std::string db = Scratch() + "/odbc_query.db";
  // CREATE TABLE would fail on a table left by an earlier run. Unlike CheckConnection, Query has
  // to let the driver create the missing file.
  std::remove(db.c_str());
  const Text connection = FromUtf8("Driver=SQLite3;Database=" + db);
  for (const char* sql : {"CREATE TABLE kunde (nr INTEGER, name TEXT, ort TEXT)",
                          // The SQLite driver takes statements as ANSI text: SQLite itself makes the UTF-8.
                          "INSERT INTO kunde VALUES (1, 'Anna B' || char(228) || 'cker', 'Graz'),"
                          " (2, 'J' || char(246) || 'rg ' || char(8364) || 'uro', NULL)"}) {
    const QueryResult r = Query(connection, FromUtf8(sql));
    // connects stays true when only the statement fails, so the message must be empty as well. The
    // test stops here on failure because the SELECT below needs both the table and its rows.
    ASSERT_TRUE(r.status.connects && r.status.message.empty()) << sql << ": " << Describe(r.status);
  }
  const QueryResult r = Query(connection, u"SELECT nr, name, ort FROM kunde ORDER BY nr");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"nr", "name", "ort"}));
  // Values arrive as text whatever their column type: the integer as "1" and a database NULL as
  // the word "NULL".
  EXPECT_EQ(r.rows, (std::vector<std::vector<std::string>>{{"1", "Anna Bäcker", "Graz"}, {"2", "Jörg €uro", "NULL"}}));

  const QueryResult bad = Query(connection, u"SELECT nothing FROM nowhere");
  // A failed statement is told from a failed connection by connects being true beside a message
  // that is not empty.
  EXPECT_TRUE(bad.status.connects);
  EXPECT_FALSE(bad.status.message.empty());
  EXPECT_TRUE(bad.rows.empty());
}

}  // namespace
}  // namespace pelvanox::odbc
