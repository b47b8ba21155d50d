#include "odbc_check.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstdint>

namespace pelvanox::odbc {
namespace {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the W functions must take UTF-16 units");

constexpr SQLHWND kNoWindow = nullptr;
constexpr std::size_t kMaxDiagRecords = 4;

// One ODBC handle; freed after its children, since each owner is declared after its parent.
class Handle {
 public:
  Handle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(type, parent, &handle_))) handle_ = SQL_NULL_HANDLE;
  }
  ~Handle() {
    if (handle_ != SQL_NULL_HANDLE) SQLFreeHandle(type_, handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  SQLHANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != SQL_NULL_HANDLE; }

 private:
  SQLSMALLINT type_;
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

// Disconnects on every path once the connection was made.
class Connected {
 public:
  explicit Connected(SQLHDBC dbc) : dbc_(dbc) {}
  ~Connected() { SQLDisconnect(dbc_); }
  Connected(const Connected&) = delete;
  Connected& operator=(const Connected&) = delete;

 private:
  SQLHDBC dbc_;
};

std::string Narrow(const SQLWCHAR* units, std::size_t n) {
  return ToUtf8(TextView(reinterpret_cast<const char16_t*>(units), n));
}

CheckResult Diagnose(SQLSMALLINT type, SQLHANDLE handle, TextView connection, std::string fallback) {
  CheckResult result;
  for (SQLSMALLINT record = 1; record <= static_cast<SQLSMALLINT>(kMaxDiagRecords); ++record) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR text[1024] = {};
    SQLSMALLINT length = 0;
    const SQLRETURN r = SQLGetDiagRecW(type, handle, record, state, &native, text,
                                       static_cast<SQLSMALLINT>(std::size(text)), &length);
    if (!SQL_SUCCEEDED(r)) break;
    const auto units = std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)),
                                              std::size(text) - 1);
    if (result.sqlstate.empty()) result.sqlstate = Narrow(state, 5);
    if (!result.message.empty()) result.message += " / ";
    result.message += Narrow(text, units);
  }
  if (result.message.empty()) result.message = std::move(fallback);
  result.message = WithoutSecrets(result.message, connection);
  return result;
}

bool IsSecretKey(TextView key) {
  static constexpr TextView kKeys[] = {u"pwd", u"password"};
  return std::any_of(std::begin(kKeys), std::end(kKeys), [&](TextView k) {
    return key.size() == k.size() && std::equal(key.begin(), key.end(), k.begin(), [](char16_t a, char16_t b) {
             const char16_t lower = (a >= u'A' && a <= u'Z') ? static_cast<char16_t>(a - u'A' + u'a') : a;
             return lower == b;
           });
  });
}

}  // namespace

std::vector<Text> SecretValues(TextView s) {
  std::vector<Text> secrets;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t eq = s.find(u'=', i);
    if (eq == TextView::npos) break;
    const Text key = Trim(s.substr(i, eq - i));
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
      const std::size_t end = s.find(u';', j);
      i = end == TextView::npos ? s.size() : end + 1;
    } else {
      const std::size_t end = s.find(u';', j);
      value = Trim(s.substr(j, end == TextView::npos ? TextView::npos : end - j));
      i = end == TextView::npos ? s.size() : end + 1;
    }
    if (IsSecretKey(key)) secrets.push_back(std::move(value));
  }
  return secrets;
}

std::string WithoutSecrets(std::string_view text, TextView connection) {
  std::string out(text);
  std::vector<std::string> secrets;
  for (const Text& s : SecretValues(connection))
    if (!s.empty()) secrets.push_back(ToUtf8(s));
  // Longest first, so that a secret inside another one cannot leave a part of the longer behind.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
      out.replace(at, secret.size(), "***");
  }
  return out;
}

CheckResult CheckConnection(TextView connection, std::chrono::seconds loginTimeout) {
  Handle env(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
  if (!env) return {false, "", "cannot allocate an ODBC environment"};
  SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(SQL_OV_ODBC3)),
                0);
  Handle dbc(SQL_HANDLE_DBC, env.get());
  if (!dbc) return Diagnose(SQL_HANDLE_ENV, env.get(), connection, "cannot allocate an ODBC connection");
  SQLSetConnectAttrW(dbc.get(), SQL_ATTR_LOGIN_TIMEOUT,
                     reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(loginTimeout.count())), 0);

  Text in(connection);
  if (in.size() > static_cast<std::size_t>(INT16_MAX))
    return {false, "", "the connection string is too long for ODBC"};
  const SQLRETURN r = SQLDriverConnectW(dbc.get(), kNoWindow, reinterpret_cast<SQLWCHAR*>(in.data()),
                                        static_cast<SQLSMALLINT>(in.size()), nullptr, 0, nullptr,
                                        SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(r)) return Diagnose(SQL_HANDLE_DBC, dbc.get(), connection, "the connection failed");
  const Connected connected(dbc.get());
  return {true, "", ""};
}

std::string Describe(const CheckResult& result) {
  if (result.connects) return "connects";
  return result.sqlstate.empty() ? result.message : result.sqlstate + ": " + result.message;
}

}  // namespace pelvanox::odbc
