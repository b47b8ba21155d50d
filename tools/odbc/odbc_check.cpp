/*
 * Opens an ODBC connection from a connection string, optionally runs one query over it, and turns
 * handles, diagnostics and column data into UTF-8 strings. CheckConnection and Query both go
 * through a Session, which connects in its constructor and disconnects in its destructor; its
 * status decides whether any further ODBC call is made. Failed ODBC calls on a connection or
 * statement pass through Diagnose, which needs the connection string to strip its secrets from the
 * driver's words. The parsing in Attributes serves both that stripping and the special treatment
 * of SQLite strings.
 */
#include "odbc_check.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "admin/mask.hpp"

namespace pelvanox::odbc {
namespace {

// The casts between SQLWCHAR and char16_t buffers below depend on this; where SQLWCHAR is a
// four-byte type the build stops here.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the W functions must take UTF-16 units");

constexpr SQLHWND kNoWindow = nullptr;
constexpr std::size_t kMaxDiagRecords = 4;

// One ODBC handle. A child's owner is declared after its parent's, so the child is freed first.
class Handle {
 public:
  Handle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
    // A failed allocation leaves the null handle, so callers test the object instead of a return
    // code and the destructor has nothing to free.
    if (!SQL_SUCCEEDED(SQLAllocHandle(type, parent, &handle_))) handle_ = SQL_NULL_HANDLE;
  }
  ~Handle() {
    if (handle_ != SQL_NULL_HANDLE) SQLFreeHandle(type_, handle_);
  }
  // A copy would free the same handle twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  SQLHANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != SQL_NULL_HANDLE; }

 private:
  SQLSMALLINT type_;
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

std::string Narrow(const SQLWCHAR* units, std::size_t n) {
  return ToUtf8(TextView(reinterpret_cast<const char16_t*>(units), n));
}

// Drivers break long messages over lines; a report gives one line per product.
std::string OneLine(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Without the cast, UTF-8 bytes from 0x80 up are negative where char is signed and would be
    // taken for blanks.
    const bool blank = static_cast<unsigned char>(c) <= 0x20;
    // Drops leading blanks and all but the first of a run: "a\r\n b" becomes "a b".
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// `handle` must be the one that carries the records of the failed call. For a failed allocation
// that is the parent: the environment for a connection, the connection for a statement.
CheckResult Diagnose(SQLSMALLINT type, SQLHANDLE handle, TextView connection, std::string fallback) {
  CheckResult result;
  // Diagnostic records count from 1; the loop ends early at the first number that has no record.
  for (SQLSMALLINT record = 1; record <= static_cast<SQLSMALLINT>(kMaxDiagRecords); ++record) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR text[1024] = {};
    SQLSMALLINT length = 0;
    const SQLRETURN r = SQLGetDiagRecW(type, handle, record, state, &native, text,
                                       static_cast<SQLSMALLINT>(std::size(text)), &length);
    if (!SQL_SUCCEEDED(r)) break;
    // The driver reports the full length of its message even when the buffer cut it. A length of
    // 1500 is limited to the 1023 units that precede the terminator, a negative one to 0.
    const auto units = std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)),
                                              std::size(text) - 1);
    // The first record's state is kept, while the messages of all records read are joined.
    if (result.sqlstate.empty()) result.sqlstate = Narrow(state, 5);
    if (!result.message.empty()) result.message += " / ";
    result.message += Narrow(text, units);
  }
  if (result.message.empty()) result.message = std::move(fallback);
  // Secrets go first: once OneLine has merged blanks, a password holding two spaces in a row would
  // no longer match.
  result.message = OneLine(WithoutSecrets(result.message, connection));
  return result;
}

// `key` in any case is `lower`.
bool IsKey(TextView key, TextView lower) {
  // Only `key` is folded, and only A to Z, so `lower` must already be lower case. The size test
  // comes first because std::equal reads as many units of `lower` as `key` has.
  return key.size() == lower.size() && std::equal(key.begin(), key.end(), lower.begin(), [](char16_t a, char16_t b) {
           return ((a >= u'A' && a <= u'Z') ? static_cast<char16_t>(a - u'A' + u'a') : a) == b;
         });
}

}  // namespace

// Each round reads one pair starting at `i` and moves `i` behind its semicolon; a rest without "="
// ends the parse. In "Pwd={a}}b;c};Db=x" the first value is "a}b;c", since a semicolon inside
// braces does not separate, and the next round starts at "Db".
std::vector<Attribute> Attributes(TextView s) {
  std::vector<Attribute> attributes;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t eq = s.find(u'=', i);
    if (eq == TextView::npos) break;
    Text key = Trim(s.substr(i, eq - i));
    std::size_t j = eq + 1;
    while (j < s.size() && s[j] == u' ') ++j;
    Text value;
    if (j < s.size() && s[j] == u'{') {
      // Braces quote the value; "}}" inside stands for one "}".
      for (++j; j < s.size(); ++j) {
        if (s[j] == u'}') {
          if (j + 1 < s.size() && s[j + 1] == u'}') {
            value += u'}';
            ++j;
            continue;
          }
          ++j;
          break;
        }
        value += s[j];
      }
      // Text between the closing brace and the next semicolon is skipped. With no closing brace
      // the value runs to the end of the string and the parse stops.
      const std::size_t end = s.find(u';', j);
      i = end == TextView::npos ? s.size() : end + 1;
    } else {
      // Only a semicolon ends an unbraced value, so "a=b=c" gives key "a" and value "b=c".
      const std::size_t end = s.find(u';', j);
      value = Trim(s.substr(j, end == TextView::npos ? TextView::npos : end - j));
      i = end == TextView::npos ? s.size() : end + 1;
    }
    attributes.push_back({std::move(key), std::move(value)});
  }
  return attributes;
}

std::vector<Text> SecretValues(TextView s) {
  std::vector<Text> secrets;
  for (Attribute& a : Attributes(s)) {
    if (admin::IsCredentialKey(a.key)) secrets.push_back(std::move(a.value));
  }
  return secrets;
}

std::string WithoutSecrets(std::string_view text, TextView connection) {
  std::string out(text);
  std::vector<std::string> secrets;
  for (const Text& s : SecretValues(connection)) {
    // An empty string is found at every position, and the replacing loop below would never end.
    if (s.empty()) continue;
    secrets.push_back(ToUtf8(s));
    // The string itself holds a quoted "}" doubled.
    std::string doubled;
    // A driver may quote the connection string as written, so for the value "a}b" the spelling
    // "a}}b" is searched for too.
    for (const char c : secrets.back()) doubled += c == '}' ? std::string("}}") : std::string(1, c);
    if (doubled != secrets.back()) secrets.push_back(std::move(doubled));
  }
  // And whatever else the masker hides in any syntax (a URL's password, user/secret@db), as written
  // inside its quotes or braces.
  for (const Text& span : admin::SecretSpans(connection)) {
    Text s = Trim(span);
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one.
    const bool quoted = s.size() >= 2 && ((s.front() == u'{' && s.back() == u'}') ||
                                          ((s.front() == u'"' || s.front() == u'\'') && s.back() == s.front()));
    if (quoted) s = s.substr(1, s.size() - 2);
    if (!s.empty()) secrets.push_back(ToUtf8(s));
  }
  // Longest first, so that a secret inside another one cannot leave a part of the longer behind.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    // The search resumes behind the three asterisks just written; otherwise a secret that is
    // itself "*" would match its own replacement forever.
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
      out.replace(at, secret.size(), "***");
  }
  return out;
}

namespace {

// Environment and connection handle of one session; `status` tells whether it is open.
class Session {
 public:
  // Each early return leaves `status` with the reason and `connected_` false, so the destructor
  // does not touch a connection that was never opened.
  Session(TextView connection, std::chrono::seconds loginTimeout)
      : env_(SQL_HANDLE_ENV, SQL_NULL_HANDLE), connection_(connection) {
    if (!env_) {
      status = {false, "", "cannot allocate an ODBC environment"};
      return;
    }
    // The version has to be declared before a connection handle can be allocated from the
    // environment. That is why `dbc_` is an optional filled in afterwards and not a member
    // initialized beside `env_`.
    SQLSetEnvAttr(env_.get(), SQL_ATTR_ODBC_VERSION,
                  reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(SQL_OV_ODBC3)), 0);
    dbc_.emplace(SQL_HANDLE_DBC, env_.get());
    if (!*dbc_) {
      status = Diagnose(SQL_HANDLE_ENV, env_.get(), connection, "cannot allocate an ODBC connection");
      return;
    }
    // The login timeout takes effect only if set before connecting.
    SQLSetConnectAttrW(dbc_->get(), SQL_ATTR_LOGIN_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(loginTimeout.count())), 0);
    // The length is passed as a 16-bit signed number: 32767 units still fit, 32768 would turn
    // negative in the cast.
    if (connection_.size() > static_cast<std::size_t>(INT16_MAX)) {
      status = {false, "", "the connection string is too long for ODBC"};
      return;
    }
    const SQLRETURN r = SQLDriverConnectW(dbc_->get(), kNoWindow, reinterpret_cast<SQLWCHAR*>(connection_.data()),
                                          static_cast<SQLSMALLINT>(connection_.size()), nullptr, 0, nullptr,
                                          SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(r)) {
      status = Diagnose(SQL_HANDLE_DBC, dbc_->get(), connection, "the connection failed");
      return;
    }
    connected_ = true;
    status = {true, "", ""};
  }
  ~Session() {
    // Runs before the members are destroyed, as a connection handle cannot be freed while it is
    // still connected.
    if (connected_) SQLDisconnect(dbc_->get());
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Valid only once `dbc_` has been filled; Query calls it after checking that the session
  // connects.
  SQLHDBC dbc() const { return dbc_->get(); }
  TextView connection() const { return connection_; }
  CheckResult status;

 private:
  Handle env_;
  std::optional<Handle> dbc_;  // freed before env_
  Text connection_;
  bool connected_ = false;
};

// Reads a value of any length piece by piece. Each call reports the bytes left before it, so 1200
// characters arrive as 511, 511 and 178 units, the last with SQL_SUCCESS. A failure at any piece
// discards what was gathered and gives "?".
std::string Column(SQLHSTMT stmt, SQLUSMALLINT column) {
  Text value;
  SQLWCHAR chunk[512];
  for (;;) {
    SQLLEN indicator = 0;
    const SQLRETURN r = SQLGetData(stmt, column, SQL_C_WCHAR, chunk, sizeof chunk, &indicator);
    if (r == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(r)) return "?";
    if (indicator == SQL_NULL_DATA) return "NULL";
    const std::size_t room = std::size(chunk) - 1;
    // SQL_NO_TOTAL means the driver does not know the remaining length, and the chunk is then
    // full. The casts to SQLLEN keep the arithmetic signed.
    const std::size_t got = (indicator == SQL_NO_TOTAL || indicator / static_cast<SQLLEN>(sizeof(SQLWCHAR)) > static_cast<SQLLEN>(room))
                                ? room
                                : static_cast<std::size_t>(indicator) / sizeof(SQLWCHAR);
    value.append(reinterpret_cast<const char16_t*>(chunk), got);
    if (r == SQL_SUCCESS) break;  // SQL_SUCCESS_WITH_INFO: more of the value follows
  }
  return ToUtf8(value);
}

}  // namespace

namespace {

// The first match wins, as it does in the driver; no value at all means the key is absent, which
// differs from a key with an empty value.
std::optional<Text> ValueOf(const std::vector<Attribute>& attributes, TextView lowerKey) {
  for (const Attribute& a : attributes) {
    if (IsKey(a.key, lowerKey)) return a.value;
  }
  return std::nullopt;
}

bool NamesSqlite(TextView driver) {
  Text lower;
  for (const char16_t c : driver) lower += (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
  return lower.find(u"sqlite") != Text::npos;
}

}  // namespace

CheckResult CheckConnection(TextView connection, std::chrono::seconds loginTimeout) {
  const std::vector<Attribute> attributes = Attributes(connection);
  const std::optional<Text> driver = ValueOf(attributes, u"driver");
  // A string without a driver attribute, such as one naming a DSN, is passed on unchanged. The
  // temporary session is closed as the statement ends, after its status has been taken.
  if (!driver || !NamesSqlite(*driver)) return Session(connection, loginTimeout).status;
  // The driver would only say "unable to open"; and a check that creates the file it checks would
  // report a database that is not there as one that connects.
  const std::optional<Text> database = ValueOf(attributes, u"database");
  // An in-memory database and a "file:" URI are not plain paths, so looking them up on disk would
  // wrongly report them missing.
  if (database && !database->empty() && *database != u":memory:" && !database->starts_with(u"file:")) {
    std::error_code ec;
    // If the lookup itself fails, for instance for lack of rights, nothing is claimed about the
    // file and the driver gets to answer.
    if (!std::filesystem::exists(std::filesystem::path(*database), ec) && !ec) {
      return {false, "", WithoutSecrets("the database file " + ToUtf8(*database) + " does not exist (the check creates none)", connection)};
    }
  }
  // The driver takes the first of repeated attributes.
  return Session(Text(u"NoCreat=1;") + Text(connection), loginTimeout).status;
}

QueryResult Query(TextView connection, TextView sql, std::size_t maxRows, std::chrono::seconds loginTimeout) {
  QueryResult out;
  Session session(connection, loginTimeout);
  out.status = session.status;
  if (!out.status.connects) return out;
  // Declared after `session`, so the statement is freed before the connection closes.
  Handle stmt(SQL_HANDLE_STMT, session.dbc());
  if (!stmt) {
    out.status = Diagnose(SQL_HANDLE_DBC, session.dbc(), connection, "cannot allocate a statement");
    return out;
  }
  // ODBC takes a non-const pointer, and SQL_NTS needs a terminating null that a view does not
  // promise.
  Text text(sql);
  if (!SQL_SUCCEEDED(SQLExecDirectW(stmt.get(), reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS))) {
    // Only state and message are copied: `connects` stays true because the connection did open.
    // Callers must look at the message to notice a failed query, as Describe then says just
    // "connects".
    const CheckResult failed = Diagnose(SQL_HANDLE_STMT, stmt.get(), connection, "the query failed");
    out.status.sqlstate = failed.sqlstate;
    out.status.message = failed.message;
    return out;
  }
  SQLSMALLINT columns = 0;
  SQLNumResultCols(stmt.get(), &columns);
  for (SQLSMALLINT c = 1; c <= columns; ++c) {
    SQLWCHAR name[256] = {};
    SQLSMALLINT length = 0;
    SQLDescribeColW(stmt.get(), static_cast<SQLUSMALLINT>(c), name, static_cast<SQLSMALLINT>(std::size(name)), &length,
                    nullptr, nullptr, nullptr, nullptr);
    out.columns.push_back(Narrow(name, std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)),
                                                             std::size(name) - 1)));
  }
  // The limit is tested before fetching, so `maxRows` of 0 reads no row.
  while (out.rows.size() < maxRows && SQL_SUCCEEDED(SQLFetch(stmt.get()))) {
    std::vector<std::string> row;
    // Columns are read in ascending order, which SQLGetData requires of portable callers.
    for (SQLSMALLINT c = 1; c <= columns; ++c) row.push_back(Column(stmt.get(), static_cast<SQLUSMALLINT>(c)));
    out.rows.push_back(std::move(row));
  }
  return out;
}

std::string Describe(const CheckResult& result) {
  if (result.connects) return "connects";
  // Failures found without the driver, such as a missing database file, have no SQLSTATE and show
  // the message alone.
  return result.sqlstate.empty() ? result.message : result.sqlstate + ": " + result.message;
}

}  // namespace pelvanox::odbc
