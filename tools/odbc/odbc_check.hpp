// Whether a connection string opens a connection: the check an administrator runs after storing
// a setting. On Windows through odbc32, elsewhere through unixODBC. What comes back is the
// driver's own SQLSTATE and message, with every password of the string taken out.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.hpp"

namespace pelvanox::odbc {

struct CheckResult {
  bool connects = false;
  std::string sqlstate;  // five characters when the driver manager or the driver gave one
  std::string message;   // UTF-8, secrets replaced by "***"
};

// Opens and closes one connection, without a prompt. Never throws for a failed connection. It
// creates nothing: SQLite's drivers, which create a missing database file on connect, are asked
// not to, and a missing file is reported as such.
CheckResult CheckConnection(TextView connection, std::chrono::seconds loginTimeout = std::chrono::seconds(10));

// The rows of one query, every value as UTF-8 text; `status` says why there are none.
struct QueryResult {
  CheckResult status;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;  // NULL values come back as "NULL"
};

// Connects, runs `sql` and fetches at most `maxRows` rows.
QueryResult Query(TextView connection, TextView sql, std::size_t maxRows = 100,
                  std::chrono::seconds loginTimeout = std::chrono::seconds(10));

// The key=value pairs of a connection string, in order: blanks around a key or an unbraced value
// trimmed, braces and "}}" resolved.
struct Attribute {
  Text key;
  Text value;
};
std::vector<Attribute> Attributes(TextView connection);

// The values of the string's credential attributes (admin::IsCredentialKey), braces and "}}" resolved.
std::vector<Text> SecretValues(TextView connection);

// `text` with every non-empty secret of `connection` replaced by "***".
std::string WithoutSecrets(std::string_view text, TextView connection);

// "connects", or "SQLSTATE: message".
std::string Describe(const CheckResult& result);

}  // namespace pelvanox::odbc
