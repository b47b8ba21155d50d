// The masker's cases: a connection string and what may be shown of it. The masker's own test
// runs them, and the tool's tests run them over every output that shows a value.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace pelvanox::testing {

struct MaskCase {
  const char* what;
  std::u16string in;
  std::u16string out;
};

// A failing case is named by what it tries, not by its bytes.
inline void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.what; }

inline const std::vector<MaskCase> kMaskCases = {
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
    // Credentials that are not passwords: keys, tokens, secrets, a URL's signature.
    {"account key", u"DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=ab+c/d==;EndpointSuffix=core.example",
     u"DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=****;EndpointSuffix=core.example"},
    {"shared access key and its name", u"Endpoint=sb://ns.example/;SharedAccessKeyName=root;SharedAccessKey=k3y=",
     u"Endpoint=sb://ns.example/;SharedAccessKeyName=****;SharedAccessKey=****"},
    {"access token", u"Server=s;AccessToken=eyJ.a.b;Uid=u", u"Server=s;AccessToken=****;Uid=u"},
    {"client secret", u"client_id=app;client_secret=s3cr3t;tenant=t", u"client_id=app;client_secret=****;tenant=t"},
    {"api key, secret and token", u"ApiKey=a;Secret=b;Token=c;x-api-key=d;Uid=u",
     u"ApiKey=****;Secret=****;Token=****;x-api-key=****;Uid=u"},
    {"signature in a url query", u"https://acct.example/c?sv=2020&sig=ab%2Bc&se=2030",
     u"https://acct.example/c?sv=2020&sig=****&se=2030"},
    {"token in the keyword form", u"host=h token=abc", u"host=h token=****"},
    {"credential words in values only", u"Server=secret;Uid=token;Database=pwd", u"Server=secret;Uid=token;Database=pwd"},
    // Oracle's user/password@connect, without a jdbc: prefix.
    {"oracle form", u"scott/tiger@//db.example:1521/svc", u"scott/****@//db.example:1521/svc"},
    {"oracle form, quoted password", u"scott/\"ti/g@r\"@db", u"scott/****@db"},
    {"oracle form in a value", u"Data Source=db;Connect=scott/tiger@db", u"Data Source=db;Connect=scott/****@db"},
    // Keys written so that a reader still reads a credential's name.
    {"quoted keys", u"\"Pwd\"=x;'Password'=y;Uid=u", u"\"Pwd\"=****;'Password'=****;Uid=u"},
    {"a blank inside the key", u"Pass Word=x;Uid=u", u"Pass Word=****;Uid=u"},
    {"greek capital rho", u"\u03A1wd=x;Uid=u", u"\u03A1wd=****;Uid=u"},
    {"cyrillic letters", u"\u0420\u0430ssw\u043Erd=x;Uid=u", u"\u0420\u0430ssw\u043Erd=****;Uid=u"},
    {"full-width letters", u"\uFF30\uFF37\uFF24=x;Uid=u", u"\uFF30\uFF37\uFF24=****;Uid=u"},
    {"zero-width space inside", u"P\u200Bwd=x;Uid=u", u"P\u200Bwd=****;Uid=u"},
    {"soft hyphen and word joiner inside", u"Pass\u00ADwo\u2060rd=x;Uid=u", u"Pass\u00ADwo\u2060rd=****;Uid=u"},
    {"accented letters and a zero", u"P\u00E0ssw0rd=x;Uid=u", u"P\u00E0ssw0rd=****;Uid=u"},
    {"mathematical letters", u"\U0001D40F\U0001D430\U0001D41D=x;Uid=u", u"\U0001D40F\U0001D430\U0001D41D=****;Uid=u"},
    {"a letter the table does not know", u"P\u0561d=x;Uid=u", u"P\u0561d=****;Uid=u"},
    {"look-alike in the keyword form", u"host=h \u03A1wd=x", u"host=h \u03A1wd=****"},
    {"look-alike in a url query", u"postgresql://h/db?\u0440assword=x&ssl=1", u"postgresql://h/db?\u0440assword=****&ssl=1"},
    {"look-alike of another key", u"\u03A1ort=5;Uid=u", u"\u03A1ort=5;Uid=u"},
};

}  // namespace pelvanox::testing
