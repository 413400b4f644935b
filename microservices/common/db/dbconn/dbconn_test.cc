// The connection rules shared by the database layers: dialects, connection
// strings, database addresses, the connect sequence and schema steps, over
// the recording fake driver.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "microservices/common/db/dbconn/dbconn.h"
#include "platform/process/process.h"
#include "platform/sql/connstring.h"
#include "platform/sql/errors.h"
#include "platform/sql/fake_driver.h"
#include "platform/sql/odbc.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "testsupport/silentport.h"
#include "testsupport/tdsfake.h"
#include "testsupport/testsupport.h"

namespace dbconn {
namespace {

namespace sql = platform::sql;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

const bool kLogSetUp = [] {
  kxlog::KxlogInit({stderr, "error", "dbconn_test"});
  return true;
}();

ConnParams P(DatastoreType t, std::string address, std::string user, std::string password,
             std::string database = "", std::string secure = "", std::string connparam = "") {
  ConnParams p;
  p.dialect = t;
  p.address = std::move(address);
  p.user = std::move(user);
  p.password = std::move(password);
  p.database = std::move(database);
  p.secure = std::move(secure);
  p.connparam = std::move(connparam);
  return p;
}


// ---------------------------------------------------------------------------
// Connection strings

TEST(ConnString, Dialects) {
  EXPECT_EQ(DatastoreTypeOf("db1:3306"), DatastoreMySQL);
  EXPECT_EQ(DatastoreTypeOf("server=db1;port=1433"), DatastoreMSSQL);
  EXPECT_EQ(getDriverName(DatastoreMySQL), "mysql");
  EXPECT_EQ(getDriverName(DatastoreMSSQL), "mssql");
  // The name is quoted as an identifier (and as a text) whatever it holds.
  EXPECT_EQ(getCreateDBQuery(DatastoreMySQL, "KEXOCore"), "CREATE DATABASE IF NOT EXISTS `KEXOCore`");
  EXPECT_EQ(getCreateDBQuery(DatastoreMSSQL, "KEXOCore"),
            "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'KEXOCore') BEGIN CREATE DATABASE "
            "[KEXOCore] END");
  EXPECT_EQ(getCreateDBQuery(DatastoreMySQL, "a`; DROP DATABASE x; --"),
            "CREATE DATABASE IF NOT EXISTS `a``; DROP DATABASE x; --`");
  EXPECT_EQ(getCreateDBQuery(DatastoreMSSQL, "a'] DROP DATABASE x --"),
            "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'a''] DROP DATABASE x --') BEGIN CREATE "
            "DATABASE [a']] DROP DATABASE x --] END");
  EXPECT_TRUE(ValidDatabaseName("KEXOCore"));
  EXPECT_FALSE(ValidDatabaseName("a;DROP DATABASE x"));
  EXPECT_FALSE(ValidDatabaseName("a`b"));
}

TEST(ConnString, Forms) {
  struct Case {
    ConnParams p;
    std::string want;
  };
  const Case cases[] = {
      {P(DatastoreMySQL, "db1:3306", "u", "p", "", "no"),
       "DRIVER={MariaDB Unicode};SERVER={db1};PORT={3306};UID={u};PWD={p}"},
      {P(DatastoreMySQL, "db1:3306", "u", "p", "KEXOCore", "YES"),
       "DRIVER={MariaDB Unicode};SERVER={db1};PORT={3306};UID={u};PWD={p};DATABASE={KEXOCore}"},
      {P(DatastoreMySQL, "[::1]:3306", "u", "p", "KEXOCore", "yes"),
       "DRIVER={MariaDB Unicode};SERVER={::1};PORT={3306};UID={u};PWD={p};DATABASE={KEXOCore};FORCETLS=1;"
       "SSLVERIFY=1;KEXOTLSPROFILE={custom}"},
      // The connection parameter of SQL Server is appended as it stands;
      // MySQL ignores it.
      {P(DatastoreMySQL, "db1:3306", "u", "p", "", "no", ";app name=x"),
       "DRIVER={MariaDB Unicode};SERVER={db1};PORT={3306};UID={u};PWD={p}"},
      {P(DatastoreMSSQL, "server=db1;port=1433", "u", "p", "", "no", ";app name=x"),
       "DRIVER=FreeTDS;SERVER=db1;PORT=1433;UID=u;PWD=p;app name=x"},
      {P(DatastoreMSSQL, "server=db1;port=1433", "u", "p", "KEXOCore", "yes"),
       "DRIVER=FreeTDS;SERVER=db1;PORT=1433;UID=u;PWD=p;DATABASE=KEXOCore;Encryption=require;"
       "KEXOTDSCAFILE=system"},
      // The stored keywords come before the encryption keywords (their
      // leading ";" added when missing).
      {P(DatastoreMSSQL, "server=db1;port=1433", "u", "p", "KEXOCore", "yes", ";app name=x;TDS_Version=7.4"),
       "DRIVER=FreeTDS;SERVER=db1;PORT=1433;UID=u;PWD=p;DATABASE=KEXOCore;app name=x;TDS_Version=7.4;"
       "Encryption=require;KEXOTDSCAFILE=system"},
      {P(DatastoreMSSQL, "server=db1", "u", "p", "KEXOCore", "no", "APP=x"),
       "DRIVER=FreeTDS;SERVER=db1;UID=u;PWD=p;DATABASE=KEXOCore;APP=x"},
      // SQL Server values as FreeTDS reads them: bare where they can be, a
      // "}" kept as it is; braced where they must be, and a braced last
      // value closed by ";".
      {P(DatastoreMSSQL, "server=db1;port=1433", "u}1", "p}w=x", "", "no"),
       "DRIVER=FreeTDS;SERVER=db1;PORT=1433;UID=u}1;PWD=p}w=x"},
      {P(DatastoreMSSQL, "server=db1;port=1433", " u", "a;b", "", "no"),
       "DRIVER=FreeTDS;SERVER=db1;PORT=1433;UID={ u};PWD={a;b};"},
      {P(DatastoreMSSQL, "server=db1;port=1433", "u", "{a", "KEXOCore", "no"),
       "DRIVER=FreeTDS;SERVER=db1;PORT=1433;UID=u;PWD={{a};DATABASE=KEXOCore"},
  };
  for (const auto& c : cases) {
    auto cs = BuildConnString(c.p);
    ASSERT_TRUE(cs.ok()) << c.p.address << ": " << platform::ErrorText(cs.err());
    EXPECT_EQ(*cs, c.want);
  }
}

TEST(ConnString, ValuesCannotAddKeywords) {
  ConnParams p = P(DatastoreMySQL, "db1:3306", "u;DATABASE=other", "a;b}c:@/", "", "no");
  auto cs = BuildConnString(p);
  ASSERT_TRUE(cs.ok());
  auto pairs = sql::ParseConnString(*cs);
  std::map<std::string, std::string> kv(pairs.begin(), pairs.end());
  EXPECT_EQ(kv["UID"], "u;DATABASE=other");
  EXPECT_EQ(kv["PWD"], "a;b}c:@/");
  EXPECT_EQ(kv.count("DATABASE"), 0u);

  // A SQL Server value that FreeTDS and the driver manager cannot both
  // read as one value is refused, naming the setting and never the value.
  struct Case {
    ConnParams p;
    std::string setting;  // named by the error; empty: accepted
    std::string hidden;   // a part of the value the error must not show
  };
  const Case refused[] = {
      {P(DatastoreMSSQL, "server=db1;port=1433", "u", "x};Encryption=off;y", "", "yes"), "database password",
       "Encryption=off"},
      {P(DatastoreMSSQL, "server=db1;port=1433", "u", "x} ;SAVEFILE=/tmp/f", "", "no"), "database password",
       "SAVEFILE"},
      {P(DatastoreMSSQL, "server=db1;port=1433", "u", std::string("pw\0;Encryption=off", 18), "", "yes"),
       "database password", "Encryption=off"},
      {P(DatastoreMSSQL, "server=db1;port=1433", "a};DSN=x", "p", "", "no"), "database user (dbuser", "DSN=x"},
      // Characters the driver manager reads as one byte each: "\u013b" as
      // ";", "\u0144" as "D", "\u017d" as "}", "\u017b" as "{".
      {P(DatastoreMSSQL, "server=db1;port=1433", "kexo\u013b\u0144RIVER=/l.so", "p", "", "yes"),
       "The database user (dbuser or DB_USER) cannot be passed to the database driver: the ODBC driver manager, "
       "which reads each character as one byte, would read its keyword \"DRIVER\" there",
       "l.so"},
      {P(DatastoreMySQL, "db1:3306", "kexo\u017d\u013b\u0144RIVER=/l.so\u013bA=\u017b", "p", "", "no"),
       "database user (dbuser or DB_USER)", "l.so"},
      {P(DatastoreMySQL, "db1:3306", "kexo", "pw\u017d\u013bDMEnvAttr=x", "", "yes"),
       "database password (DB_CRED or DB_PASS) cannot be passed to the database driver", "pw"},
      {P(DatastoreMSSQL, "server=db1;port=1433", "u", "p", "", "no", ";APP=x\u013b\u010bDSN=y"),
       "stored SQL Server connection keywords (dbconnparam) cannot be passed", "DSN=y"},
      {P(DatastoreMSSQL, "server=db1;port=1433", "u", "p", "", "no", ";\uff44RIVER=/l.so"),
       "stored SQL Server connection keywords (dbconnparam)", "l.so"},
      // Kept: non-ASCII text in which the driver manager reads no keyword.
      {P(DatastoreMySQL, "db1:3306", "k\u00e4se", "p\u00e4ssw\u00f6rd", "", "no"), "", ""},
      {P(DatastoreMySQL, "db1:3306", "\u0432\u043b\u0430\u0434", "\u043f\u0430\u0440\u043e\u043b\u044c", "",
         "yes"),
       "", ""},
      {P(DatastoreMSSQL, "server=db1;port=1433", "\u7528\u6237", "\u5bc6\u7801\u043b", "", "no"), "", ""},
      {P(DatastoreMSSQL, "server={db1;port=1433", "u", "p", "", "no"), "", ""},
  };
  for (const auto& c : refused) {
    auto cs = BuildConnString(c.p);
    if (c.setting.empty()) {
      ASSERT_TRUE(cs.ok()) << platform::ErrorText(cs.err());
      continue;
    }
    ASSERT_FALSE(cs.ok()) << *cs;
    EXPECT_TRUE(jorverr::HasCode(cs.err(), jorverr::ErrInvalidInput)) << platform::ErrorText(cs.err());
    EXPECT_THAT(cs.err()->Error(), HasSubstr(c.setting));
    EXPECT_THAT(cs.err()->Error(), Not(HasSubstr(c.hidden)));
  }
}

// A stored dbconnparam may not set what the connection sets itself: not
// the encryption, the certificate checks or what they check against, nor
// the server and credentials; nor what writes files or takes settings and
// credentials from elsewhere. Keywords are compared as drivers compare
// them. Braces are refused whatever they hold: the driver and the driver
// manager read them differently.
TEST(ConnString, StoredKeywordsCannotOverrideTheConnection) {
  struct Case {
    std::string connparam;
    std::string refused;  // what the error says; empty: accepted
  };
  const std::string own = "the connection sets it itself";
  const std::string outside = "it writes files or takes settings or credentials from elsewhere";
  const Case cases[] = {
      {";Encryption=off", "may not set \"Encryption\": " + own},
      {";app name=x; encryption = off", "may not set \"encryption\""},
      {";Encrypt=no", "may not set \"Encrypt\""},
      {";TrustServerCertificate=yes", "may not set \"TrustServerCertificate\""},
      {";ca file=/tmp/mine.pem", "may not set \"ca file\""},
      {";CA_File=/tmp/mine.pem", "may not set \"CA_File\""},
      {";check certificate hostname=no", "may not set \"check certificate hostname\""},
      {";KexoTdsCaFile=/tmp/mine.pem", "may not set \"KexoTdsCaFile\""},
      {";KEXOTLSPROFILE=other", "may not set \"KEXOTLSPROFILE\""},
      {";Server=elsewhere", "may not set \"Server\""},
      {";servername=elsewhere", "may not set \"servername\""},
      {";pwd=x", "may not set \"pwd\""},
      {";Database=other", "may not set \"Database\""},
      {";DumpFile=/tmp/traffic.log", "may not set \"DumpFile\": " + outside},
      {";dumpfileappend=1", "may not set \"dumpfileappend\""},
      {";DebugFlags=0xffff", "may not set \"DebugFlags\""},
      {";DSN=other", "may not set \"DSN\""},
      {";FileDSN=/tmp/x.dsn", "may not set \"FileDSN\""},
      {";SAVEFILE=/tmp/x.dsn", "may not set \"SAVEFILE\""},
      {";Trusted_Connection=yes", "may not set \"Trusted_Connection\""},
      {";Trusted Connection=yes", "may not set \"Trusted Connection\""},
      {";Integrated Security=SSPI", "may not set \"Integrated Security\""},
      // Only the versions that carry TLS, exactly as the driver knows them.
      {";TDS_Version=7.0", "may set \"TDS_Version\" only to 7.1, 7.2, 7.3 or 7.4"},
      {";tds_version=auto", "only to 7.1, 7.2, 7.3 or 7.4"},
      {";TDS_Version=5.0", "only to 7.1, 7.2, 7.3 or 7.4"},
      {";TDS_Version= 7.4", "only to 7.1, 7.2, 7.3 or 7.4"},
      // No braces at all: the driver would read ";Encryption=off" out of
      // the first, the driver manager out of the second.
      {";APP={a}};Encryption=off;b}", "may not hold braces"},
      {";APP={a} ;DSN=x;b}", "may not hold braces"},
      {";ENCRYPTION={off}", "may not hold braces"},
      {";app name={a;b", "may not hold braces"},
      // A part without "=" would be read together with the keyword after
      // it (";APP;Encryption=require" hides the encryption keyword).
      {";APP", "hold \"APP\", which is not a keyword=value pair"},
      {";APP=x; ", "hold \" \", which is not a keyword=value pair"},
      {";=x", "hold \"=x\""},
      // No control character anywhere: the driver manager skips some in
      // front of a key, so the key it reads would not be the one checked.
      {std::string(";APP=x\0;Encryption=off", 22),
       "may not hold control characters (bytes 0x00 to 0x1f and 0x7f): byte 7 is 0x00"},
      {";\vTDS_Version=7.0", "byte 2 is 0x0b"},
      {";\vDRIVER=/tmp/lib.so", "byte 2 is 0x0b"},
      {";TDS_Version\f=7.0", "byte 13 is 0x0c"},
      {";APP=a\tb", "byte 7 is 0x09"},
      {";APP=reports\x7f", "byte 13 is 0x7f"},
      // What the driver manager itself acts on: environment variables of
      // the process, attributes of the driver's handles.
      {";DMEnvAttr=SQL_ATTR_UNIXODBC_ENVATTR=PATH=/tmp",
       "may not set \"DMEnvAttr\": the driver manager would set environment variables or handle attributes"},
      {";dmconnattr=[1041]=1", "may not set \"dmconnattr\": the driver manager"},
      {";DM StmtAttr=SQL_ATTR_QUERY_TIMEOUT=1", "may not set \"DM StmtAttr\": the driver manager"},
      {";app name=x;TDS_Version=7.4;ClientCharset=UTF-8", ""},
      {";TDS_Version=7.1", ""},
      {";packet size=4096", ""},
      {";APP=reports", ""},
      {";;", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connparam);
    for (const char* secure : {"yes", "no"}) {
      auto cs = BuildConnString(P(DatastoreMSSQL, "server=db1;port=1433", "u", "secret", "KEXOCore", secure,
                                  c.connparam));
      if (c.refused.empty()) {
        ASSERT_TRUE(cs.ok()) << platform::ErrorText(cs.err());
        EXPECT_THAT(*cs, HasSubstr(c.connparam));
        continue;
      }
      ASSERT_FALSE(cs.ok());
      EXPECT_TRUE(jorverr::HasCode(cs.err(), jorverr::ErrInvalidInput)) << platform::ErrorText(cs.err());
      EXPECT_THAT(cs.err()->Error(), HasSubstr("The stored SQL Server connection keywords (dbconnparam) "));
      EXPECT_THAT(cs.err()->Error(), HasSubstr(c.refused));
      EXPECT_THAT(cs.err()->Error(), Not(HasSubstr("secret")));
    }
    // MySQL does not use the stored keywords.
    EXPECT_TRUE(BuildConnString(P(DatastoreMySQL, "db1:3306", "u", "p", "", "yes", c.connparam)).ok());
  }
}

TEST(ConnString, MalformedAddresses) {
  // Each refusal names the address and its expected form, never the
  // password; a MySQL one is ErrInvalidInput.
  struct Case {
    DatastoreType dialect;
    std::string address;
    std::string want;
  };
  const Case cases[] = {
      {DatastoreMySQL, "db1:", "Invalid database address \"db1:\": expected <host>:<port>"},
      {DatastoreMySQL, ":3306", "Invalid database address \":3306\": expected <host>:<port>"},
      {DatastoreMSSQL, "db1", "database address \"db1\" is not of the form server=<host>;port=<port>"},
      {DatastoreMSSQL, "port=1433", "database address \"port=1433\" is not of the form server=<host>;port=<port>"},
      {DatastoreMSSQL, "server=db1;port=x", "is not of the form server=<host>;port=<port>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto cs = BuildConnString(P(c.dialect, c.address, "u", "secret-pw"));
    ASSERT_FALSE(cs.ok());
    EXPECT_THAT(cs.err()->Error(), HasSubstr(c.want));
    EXPECT_THAT(cs.err()->Error(), Not(HasSubstr("secret-pw")));
    EXPECT_EQ(jorverr::HasCode(cs.err(), jorverr::ErrInvalidInput), c.dialect == DatastoreMySQL);
  }
}

TEST(ConnString, SwitchHostNameWithIp) {
  HostResolver two = [](const std::string&) -> platform::Result<std::vector<std::string>> {
    return std::vector<std::string>{"192.0.2.1", "192.0.2.2"};
  };
  HostResolver v6 = [](const std::string&) -> platform::Result<std::vector<std::string>> {
    return std::vector<std::string>{"2001:db8::1"};
  };
  HostResolver none = [](const std::string& h) -> platform::Result<std::vector<std::string>> {
    return platform::Errorf("lookup %s: no such host", h);
  };
  EXPECT_EQ(*switchHostNameWithIp("db1:3306", DatastoreMySQL, two), "192.0.2.1:3306");
  EXPECT_EQ(*switchHostNameWithIp("db1:3306", DatastoreMySQL, v6), "[2001:db8::1]:3306");
  EXPECT_EQ(*switchHostNameWithIp("server=db1;port=1433;x=y", DatastoreMSSQL, two),
            "server=192.0.2.1;port=1433");
  // Blanks around the values, which the address form allows, are not part
  // of the host looked up.
  HostResolver db1_only = [](const std::string& h) -> platform::Result<std::vector<std::string>> {
    if (h == "db1") return std::vector<std::string>{"192.0.2.9"};
    return platform::Errorf("lookup %s: no such host", h);
  };
  EXPECT_EQ(*switchHostNameWithIp("server= db1 ; port= 1433", DatastoreMSSQL, db1_only),
            "server=192.0.2.9;port=1433");
  EXPECT_FALSE(switchHostNameWithIp("server= ;port=1433", DatastoreMSSQL, two).ok());
  EXPECT_FALSE(switchHostNameWithIp("db1:3306", DatastoreMySQL, none).ok());
  EXPECT_FALSE(switchHostNameWithIp("server=db1", DatastoreMSSQL, two).ok());
  EXPECT_FALSE(switchHostNameWithIp("db1", DatastoreMSSQL, two).ok());
  // The system resolver knows localhost.
  auto local = switchHostNameWithIp("localhost:3306", DatastoreMySQL, SystemResolver());
  ASSERT_TRUE(local.ok()) << platform::ErrorText(local.err());
  EXPECT_THAT(*local, ::testing::AnyOf("127.0.0.1:3306", "[::1]:3306"));
}

// ---------------------------------------------------------------------------
// Database addresses

SettingsSource Settings(std::string address, std::string secure = "no", std::string connparam = "") {
  SettingsSource s;
  s.get_db_creds = [address]() -> platform::Result<DBCreds> { return DBCreds{address, "u", "p;w"}; };
  s.get_db_secure_info = [secure]() -> platform::Result<DBSecureInfo> {
    return DBSecureInfo{secure, "/nonexistent/ca.pem", "/nonexistent/c.pem", "/nonexistent/k.pem"};
  };
  s.get_db_conn_param = [connparam]() -> platform::Result<std::string> { return connparam; };
  s.getenv = [](const std::string&) { return std::string(); };
  return s;
}

TEST(Address, HostMustBeAHostNameOrAnAddress) {
  struct Case {
    std::string address;
    std::string server;  // SERVER of the connection string; empty: refused
  };
  const Case cases[] = {
      {"host:3306", "host"},
      {"db-1.example_corp.local:3306", "db-1.example_corp.local"},
      {"10.0.0.1:3306", "10.0.0.1"},
      {"[::1]:3306", "::1"},
      {"[2001:db8::7]:3306", "2001:db8::7"},
      {"a;b:3306", ""},
      {"a}b:3306", ""},
      {"a b:3306", ""},
      {"a:3306;x", ""},
      {":3306", ""},
      {"10.1.2.3;x:3306", ""},
      {"db.example.invalid;x:3306", ""},
      {"::1:3306", ""},
      {"[db1]:3306", ""},
      {"[::1;x]:3306", ""},
      {"999.1.1.1:3306", ""},
      {"-db:3306", ""},
      {"db..x:3306", ""},
      {"db:0", ""},
      {"db:65536", ""},
      {"db:", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    for (const char* secure : {"no", "yes"}) {
      auto fake = std::make_shared<sql::FakeDriver>();
      Target t;
      t.database = "KEXOCore";
      t.driver = fake;
      t.settings = Settings(c.address, secure);
      auto conn = Connect(t);
      if (c.server.empty()) {
        ASSERT_FALSE(conn.ok());
        EXPECT_TRUE(jorverr::HasCode(conn.err(), jorverr::ErrInvalidInput)) << platform::ErrorText(conn.err());
        EXPECT_THAT(conn.err()->Error(), HasSubstr("Invalid database address"));
        EXPECT_TRUE(fake->conn_strings().empty());
        continue;
      }
      if (std::string(secure) == "yes") {
        // The address passed: the TLS files are what fails, still before
        // any connection.
        ASSERT_FALSE(conn.ok());
        EXPECT_THAT(conn.err()->Error(), HasSubstr("/nonexistent/ca.pem"));
        EXPECT_TRUE(fake->conn_strings().empty());
        continue;
      }
      ASSERT_TRUE(conn.ok()) << platform::ErrorText(conn.err());
      auto pairs = sql::ParseConnString(fake->conn_strings().at(0));
      std::map<std::string, std::string> kv(pairs.begin(), pairs.end());
      EXPECT_EQ(kv["SERVER"], c.server);
      EXPECT_EQ(kv["PWD"], "p;w");
    }
  }
}

// ---------------------------------------------------------------------------
// The connect sequence

TEST(Connect, StepsFailuresAndPools) {
  auto fake = std::make_shared<sql::FakeDriver>();
  Target t;
  t.database = "ZARODashboard";
  t.driver = fake;
  t.settings = Settings("db1:3306");
  std::vector<Step> done;
  t.on_success = [&](Step s) { done.push_back(s); };
  auto conn = Connect(t);
  ASSERT_TRUE(conn.ok()) << platform::ErrorText(conn.err());
  EXPECT_EQ(conn->dialect, DatastoreMySQL);
  EXPECT_EQ(done, (std::vector<Step>{Step::kSettings, Step::kSecureSettings, Step::kServerString,
                                     Step::kOpenServer, Step::kCreateDatabase, Step::kDatabaseString,
                                     Step::kOpenDatabase, Step::kPing}));
  auto strings = fake->conn_strings();
  ASSERT_EQ(strings.size(), 2u);
  EXPECT_THAT(strings[0], Not(HasSubstr("DATABASE")));
  EXPECT_THAT(strings[1], HasSubstr(";DATABASE={ZARODashboard}"));
  EXPECT_EQ(fake->Runs().at(0).sql, "CREATE DATABASE IF NOT EXISTS `ZARODashboard`");
  // The server-level connection is closed; the pool keeps one.
  EXPECT_EQ(fake->open_conns(), 1);

  // A failing step goes through on_failure, whose error is returned; the
  // server-level connection is closed on that way out too.
  fake = std::make_shared<sql::FakeDriver>();
  auto create_err = std::make_shared<sql::SqlError>("42000", 1044, "Access denied to database");
  fake->On("CREATE DATABASE", sql::FakeResult::Error(create_err));
  t.driver = fake;
  std::vector<std::pair<Step, platform::Error>> failures;
  auto mapped = platform::NewError("mapped");
  t.on_failure = [&](Step s, const platform::Error& e) {
    failures.emplace_back(s, e);
    return mapped;
  };
  conn = Connect(t);
  EXPECT_EQ(conn.err(), mapped);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].first, Step::kCreateDatabase);
  EXPECT_EQ(failures[0].second, create_err);
  EXPECT_EQ(fake->open_conns(), 0);

  // An unreachable server: the server-level pool opens (it connects on
  // first use), the create-database statement fails.
  fake = std::make_shared<sql::FakeDriver>();
  auto refused = std::make_shared<sql::SqlError>("08001", 2002, "Can't connect");
  fake->FailConnect(refused, 1);
  t.driver = fake;
  failures.clear();
  conn = Connect(t);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].first, Step::kCreateDatabase);
  EXPECT_EQ(failures[0].second, refused);

  // A database pool that fails its ping is closed.
  fake = std::make_shared<sql::FakeDriver>();
  fake->SetHook([&](const sql::FakeCall& c) -> std::optional<sql::FakeResult> {
    if (c.sql.find("CREATE DATABASE") != std::string::npos) fake->FailConnect(refused, 1);
    return std::nullopt;
  });
  t.driver = fake;
  failures.clear();
  conn = Connect(t);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].first, Step::kPing);
  EXPECT_EQ(fake->open_conns(), 0);
  fake->SetHook(nullptr);

  // A settings failure: nothing is dialled.
  fake = std::make_shared<sql::FakeDriver>();
  auto creds_err = jorverr::New(jorverr::ErrInitDBFailed, "Failed to get DB details");
  auto s = Settings("db1:3306");
  s.get_db_creds = [&]() -> platform::Result<DBCreds> { return creds_err; };
  t.settings = s;
  t.driver = fake;
  t.on_failure = nullptr;
  conn = Connect(t);
  EXPECT_EQ(conn.err(), creds_err);
  EXPECT_EQ(fake->connects(), 0);
}

// Every layer connects through Connect: a stored dbconnparam that sets the
// encryption keyword fails the connection-string step before anything is
// dialled, with the keyword named.
TEST(Connect, StoredEncryptionKeywordIsRefused) {
  auto fake = std::make_shared<sql::FakeDriver>();
  Target t;
  t.database = "KEXOCore";
  t.driver = fake;
  t.settings = Settings("server=db1;port=1433", "yes", ";app name=kexo;Encryption=off");
  std::vector<Step> failed;
  t.on_failure = [&](Step s, const platform::Error& e) {
    failed.push_back(s);
    return e;
  };
  auto conn = Connect(t);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(jorverr::HasCode(conn.err(), jorverr::ErrInvalidInput)) << platform::ErrorText(conn.err());
  EXPECT_THAT(conn.err()->Error(), HasSubstr("may not set \"Encryption\""));
  EXPECT_EQ(failed, std::vector<Step>{Step::kServerString});
  EXPECT_EQ(fake->connects(), 0);
  EXPECT_TRUE(fake->conn_strings().empty());
}

// A connection to KEXOCore through the real driver with fixed settings;
// the step that fails is recorded in failed.
Target RealTarget(const std::string& address, const std::string& user, const std::string& password,
                  const DBSecureInfo& secure, std::optional<Step>& failed, const std::string& connparam = "") {
  Target t;
  t.database = "KEXOCore";
  SettingsSource s = FixedSettings({address, user, password});
  s.get_db_secure_info = [secure]() -> platform::Result<DBSecureInfo> { return secure; };
  s.get_db_conn_param = [connparam]() -> platform::Result<std::string> { return connparam; };
  t.settings = s;
  t.on_failure = [&failed](Step step, const platform::Error& err) {
    failed = step;
    return err;
  };
  return t;
}

// A database host that takes the connection and never answers: the real
// driver gives up at the connect limit, in both dialects, with and without
// TLS (the encrypted SQL Server connection through its FreeTDS section).
TEST(Connect, SilentHostFailsAtTheConnectLimit) {
  using namespace std::chrono_literals;
  testsupport::SilentPort silent;
  const std::string port = std::to_string(silent.port());
  const auto& pki = testsupport::SharedPki();
  testing::SetConnectTimeout(1s);
  struct Case {
    std::string address, secure;
  } cases[] = {
      {"127.0.0.1:" + port, "no"},
      {"127.0.0.1:" + port, "yes"},
      {"server=127.0.0.1;port=" + port, "no"},
      {"server=127.0.0.1;port=" + port, "yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " secure " + c.secure);
    std::optional<Step> failed;
    Target t = RealTarget(c.address, "u", "p", {c.secure, pki.ca_cert, pki.client_cert, pki.client_key}, failed);
    const auto start = std::chrono::steady_clock::now();
    auto conn = Connect(t);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(conn.ok());
    EXPECT_TRUE(failed == Step::kCreateDatabase) << platform::ErrorText(conn.err());
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 10s);  // the limit and room for a loaded machine
  }
  testing::SetConnectTimeout(0ms);
  EXPECT_EQ(ConnectTimeout(), kConnectTimeout);
}

// What the real SQL Server driver makes of the layers' connection strings,
// seen by a stand-in server that reads the PRELOGIN (whether encryption is
// required), completes TLS and reads the LOGIN7 record.
TEST(Connect, SqlServerDriverReadsWhatTheLayerMeant) {
  using namespace std::chrono_literals;
  const auto& pki = testsupport::SharedPki();
  testsupport::TdsLoginFake server(pki.server_cert, pki.server_key);
  testsupport::TempDir tmp;
  testing::SetConnectTimeout(5s);
  EXPECT_THAT(FreeTdsConfPath(), ::testing::StartsWith("/proc/self/fd/"));
  const std::string address = "server=127.0.0.1;port=" + std::to_string(server.port());

  struct Case {
    std::string secure, ca, user, password, connparam;
    bool dials = true;  // false: refused before anything is dialled
    bool logs_in = true;
  };
  const std::string dump = tmp.File("traffic.log");
  // Another server, which a stored port must never lead the login to.
  testsupport::TdsLoginFake other(pki.server_cert, pki.server_key);
  const std::string other_port = std::to_string(other.port());
  // A library whose loading leaves "<path>.loaded".
  const std::string mark_driver = tmp.File("markdriver.so");
  std::filesystem::copy_file(KEXO_MARK_DRIVER, mark_driver);
  const Case cases[] = {
      // Encrypted: TLS required whatever the stored keywords say.
      {"yes", pki.ca_cert, "kexo", "pw", ""},
      {"yes", pki.ca_cert, "kexo", "pw", ";TDS_Version=7.4"},
      {"yes", pki.ca_cert, "kexo", "pw", ";TDS_Version=7.1;APP=reports"},
      {"yes", pki.ca_cert, "kexo", "pw", ";packet size=4096"},
      {"yes", pki.ca_cert, "us}er", "p}w}", ";APP=reports"},
      {"yes", pki.ca_cert, "{u", "a;b", ""},
      {"yes", pki.ca_cert, "kexo", "pw", ";APP={a}};Encryption=off;b}", false},
      {"yes", pki.ca_cert, "kexo", "pw", ";DumpFile=" + dump, false},
      {"yes", pki.ca_cert, "kexo", "pw", ";TDS_Version=7.0", false},
      {"yes", pki.ca_cert, "kexo", "x};Encryption=off;y", "", false},
      // Control characters around a key, which the driver manager skips
      // in front of one.
      {"yes", pki.ca_cert, "kexo", "pw", ";\vTDS_Version=7.0", false},
      {"yes", pki.ca_cert, "kexo", "pw", ";TDS_Version\f=7.0", false},
      {"yes", pki.ca_cert, "kexo", "pw", ";\nTDS_Version=7.0", false},
      {"yes", pki.ca_cert, "kexo", "pw", ";\rTDS_Version=7.0", false},
      {"yes", pki.ca_cert, "kexo", "pw", ";\vPort=" + other_port, false},
      {"yes", pki.ca_cert, "kexo", "pw", ";\vDumpFile=" + dump, false},
      {"yes", pki.ca_cert, "kexo", "pw", ";\vDRIVER=" + mark_driver, false},
      {"no", "", "kexo", "pw", ";\vDRIVER=" + mark_driver, false},
      // The driver manager sets a process's environment variable from
      // this one: TDSDUMP has the driver write a dump.
      {"yes", pki.ca_cert, "kexo", "pw", ";DMEnvAttr=SQL_ATTR_UNIXODBC_ENVATTR=TDSDUMP=" + dump, false},
      // Wide characters the driver manager reads as one byte each: "\u0144"
      // and "\uff44" as "D", "\u013b" as ";", "\u010b" as a vertical tab,
      // the surrogate pair of U+1F63B as "=" and ";".
      {"yes", pki.ca_cert, "kexo", "pw", ";\u0144RIVER=" + mark_driver, false},
      {"no", "", "kexo", "pw", ";\uff44RIVER=" + mark_driver, false},
      {"yes", pki.ca_cert, "kexo\u013b\u0144RIVER=" + mark_driver, "pw", "", false},
      {"no", "", "kexo", "pw", ";APP=x\u013b\u010bDRIVER=" + mark_driver, false},
      {"no", "", "a\U0001F63BDRIVER=" + mark_driver, "pw", "", false},
      {"yes", pki.ca_cert, "kexo", "pw", ";APP=x\u013bDMEnvAttr=SQL_ATTR_UNIXODBC_ENVATTR=TDSDUMP=" + dump, false},
      // Non-ASCII names and passwords in which it reads no keyword of its
      // own reach the server as they are ("\u043b" reads as ";").
      {"yes", pki.ca_cert, "k\u00e4se\u7528", "p\u00e4ssw\u00f6rd\u043b\u5bc6", ""},
      // A server whose certificate does not chain to the CA gets no login.
      {"yes", pki.other_ca_cert, "kexo", "pw", "", true, false},
      // Unencrypted: the values still reach the driver as written.
      {"no", "", "us}er", "p}w", ""},
      {"no", "", " u ", "a;b=c", ";APP=reports"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secure + " " + c.user + " / " + c.password + " / " + c.connparam);
    const size_t before = server.logins().size();
    std::optional<Step> failed;
    Target t = RealTarget(address, c.user, c.password, {c.secure, c.ca, "", ""}, failed, c.connparam);
    auto conn = Connect(t);
    ASSERT_FALSE(conn.ok());
    auto logins = server.logins();
    logins.erase(logins.begin(), logins.begin() + static_cast<long>(before));
    if (!c.dials) {
      EXPECT_TRUE(failed == Step::kServerString) << platform::ErrorText(conn.err());
      EXPECT_TRUE(jorverr::HasCode(conn.err(), jorverr::ErrInvalidInput)) << platform::ErrorText(conn.err());
      EXPECT_TRUE(logins.empty());
      continue;
    }
    ASSERT_FALSE(logins.empty()) << platform::ErrorText(conn.err());
    for (const auto& l : logins) {
      EXPECT_EQ(l.encryption, c.secure == "yes" ? testsupport::TdsLoginFake::kEncryptOn
                                                : testsupport::TdsLoginFake::kEncryptOff);
      EXPECT_EQ(l.login, c.logs_in) << l.error;
      if (!c.logs_in) continue;
      EXPECT_TRUE(l.tls);
      EXPECT_EQ(l.user, c.user);
      EXPECT_EQ(l.password, c.password);
      EXPECT_EQ(l.database, "");  // the server-level connection
      if (c.connparam.find("APP=reports") != std::string::npos) {
        EXPECT_EQ(l.app, "reports");
      }
    }
  }
  struct stat st;
  EXPECT_NE(stat(dump.c_str(), &st), 0) << "the driver's dump file was written";
  EXPECT_NE(stat((mark_driver + ".loaded").c_str(), &st), 0) << "the driver manager loaded a stored library";
  EXPECT_EQ(getenv("TDSDUMP"), nullptr);
  EXPECT_TRUE(other.logins().empty());
  testing::SetConnectTimeout(0ms);
}

// The MySQL strings through the real driver manager: a user or password
// in which it would read a DRIVER of its own is refused with the other
// connection-string refusals, and so is a TLS file whose path would be
// read so when the layers' driver adds it; nothing is loaded.
TEST(Connect, MySQLValuesTheDriverManagerWouldReadAsKeywords) {
  testsupport::TempDir tmp;
  const std::string mark_driver = tmp.File("markdriver.so");
  std::filesystem::copy_file(KEXO_MARK_DRIVER, mark_driver);
  // "\u017d" reads as "}", "\u013b" as ";", "\u0144" as "D", "\u017b" as "{".
  const std::string driver = "\u017d\u013b\u0144RIVER=" + mark_driver + "\u013bA=\u017b";
  const auto& pki = testsupport::SharedPki();
  // A CA file that exists under a path holding the same characters.
  const std::string ca_dir = tmp.File("x" + driver);
  std::filesystem::create_directories(ca_dir);
  std::filesystem::copy_file(pki.ca_cert, ca_dir + "/ca.pem");
  struct Case {
    std::string user, password, secure, ca;
    Step step;
    std::string setting;
  } cases[] = {
      {"kexo" + driver, "pw", "no", "", Step::kServerString, "database user (dbuser or DB_USER)"},
      {"kexo", "pw" + driver, "no", "", Step::kServerString, "database password (DB_CRED or DB_PASS)"},
      {"kexo", "pw", "yes", ca_dir + "/ca.pem", Step::kCreateDatabase, "database CA file (dbclientca)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    std::optional<Step> failed;
    Target t = RealTarget("127.0.0.1:1", c.user, c.password, {c.secure, c.ca, pki.client_cert, pki.client_key},
                          failed);
    auto conn = Connect(t);
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(failed == c.step) << platform::ErrorText(conn.err());
    EXPECT_TRUE(jorverr::HasCode(conn.err(), jorverr::ErrInvalidInput)) << platform::ErrorText(conn.err());
    EXPECT_THAT(conn.err()->Error(), HasSubstr("The " + c.setting + " cannot be passed to the database driver"));
    EXPECT_THAT(conn.err()->Error(), HasSubstr("would read its keyword \"DRIVER\" there"));
  }
  struct stat st;
  EXPECT_NE(stat((mark_driver + ".loaded").c_str(), &st), 0) << "the driver manager loaded a stored library";
}

// A NUL in a MySQL value, at which the driver would end the connection
// string and drop what follows (the rest of the value, the password, the
// database, the TLS keywords and the connect limit): refused before
// anything is dialled, naming the setting and never the value, wherever it
// stands. A port that counts and drops the connections made to it shows
// that none was.
TEST(Connect, MySQLValuesHoldingANulAreRefusedBeforeDialling) {
  int port = 0;
  const int listener = testsupport::ListenOnLoopback(&port, "the database stand-in");
  std::atomic<int> dialled{0};
  std::thread dropper([&] {
    for (int fd; (fd = accept(listener, nullptr, nullptr)) >= 0;) {
      dialled++;
      close(fd);
    }
  });
  struct Stop {
    int fd;
    std::thread& thread;
    ~Stop() {
      shutdown(fd, SHUT_RDWR);
      thread.join();
      close(fd);
    }
  };
  std::optional<Stop> stop;
  stop.emplace(listener, dropper);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string nul(1, '\0');
  const auto& pki = testsupport::SharedPki();
  struct Case {
    std::string user, password;
    DBSecureInfo secure;
    Step step;
    std::string setting;
  } cases[] = {
      {"kexo" + nul + "x", "pw", {"yes", pki.ca_cert, pki.client_cert, pki.client_key}, Step::kServerString,
       "database user (dbuser or DB_USER)"},
      {"kexo", "kexo-pw" + nul + "tail", {"yes", pki.ca_cert, pki.client_cert, pki.client_key},
       Step::kServerString, "database password (DB_CRED or DB_PASS)"},
      {"kexo", nul, {"no", "", "", ""}, Step::kServerString, "database password (DB_CRED or DB_PASS)"},
      // The files exist under the path up to the NUL, which is all the
      // kernel reads of it.
      {"kexo", "pw", {"yes", pki.ca_cert + nul + "x", pki.client_cert, pki.client_key}, Step::kCreateDatabase,
       "database CA file (dbclientca)"},
      {"kexo", "pw", {"yes", pki.ca_cert, pki.client_cert, pki.client_key + nul}, Step::kCreateDatabase,
       "database client key (dbclientkey)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    std::optional<Step> failed;
    Target t = RealTarget(address, c.user, c.password, c.secure, failed);
    auto conn = Connect(t);
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(failed == c.step) << platform::ErrorText(conn.err());
    EXPECT_TRUE(jorverr::HasCode(conn.err(), jorverr::ErrInvalidInput)) << platform::ErrorText(conn.err());
    EXPECT_THAT(conn.err()->Error(), HasSubstr("The " + c.setting + " cannot be passed to the database driver: "
                                               "it holds a NUL character"));
    EXPECT_THAT(conn.err()->Error(), Not(AnyOf(HasSubstr("tail"), HasSubstr("kexo-pw"))));
  }
  // The database name, which the connect sequence takes only when it fits
  // a statement: the string that carries it, and the same handed to the
  // driver itself.
  ConnParams p = P(DatastoreMySQL, address, "kexo", "pw", "KEXOCore" + nul + "x", "yes");
  auto cs = BuildConnString(p);
  ASSERT_FALSE(cs.ok());
  EXPECT_THAT(cs.err()->Error(), HasSubstr("The database name cannot be passed to the database driver"));
  p.database = "KEXOCore";
  cs = BuildConnString(p);
  ASSERT_TRUE(cs.ok()) << platform::ErrorText(cs.err());
  const size_t name_end = cs->find("KEXOCore") + 8;
  const std::string raw = cs->substr(0, name_end) + nul + "x" + cs->substr(name_end);
  for (auto driver : {NewDriver(), sql::NewOdbcDriver()}) {
    auto conn = driver->Connect(raw);
    ASSERT_FALSE(conn.ok());
    EXPECT_THAT(conn.err()->Error(), HasSubstr("NUL character"));
  }
  stop.reset();
  EXPECT_EQ(dialled.load(), 0) << "connections were dialled";
}

// The private FreeTDS settings file is named by a descriptor of this
// process: a child would find nothing there, or something else.
TEST(Connect, FreeTdsSettingsFileStaysOutOfChildren) {
  ASSERT_THAT(FreeTdsConfPath(), ::testing::StartsWith("/proc/self/fd/"));
  for (auto which : {platform::process::Environment::WithoutSecrets, platform::process::Environment::Full}) {
    auto r = platform::process::Run({"env"}, {std::chrono::seconds(30), which});
    ASSERT_FALSE(r.Failed()) << platform::ErrorText(r.error);
    EXPECT_THAT(r.out, Not(HasSubstr("FREETDSCONF")));
  }
}

TEST(Connect, SchemaStepsPerDialect) {
  for (auto [address, dialect] : {std::pair{"db1:3306", DatastoreMySQL},
                                  std::pair{"server=db1;port=1433", DatastoreMSSQL}}) {
    SCOPED_TRACE(address);
    auto fake = std::make_shared<sql::FakeDriver>();
    Target t;
    t.database = "ZARODashboard";
    t.driver = fake;
    t.settings = Settings(address);
    auto conn = Connect(t);
    ASSERT_TRUE(conn.ok()) << platform::ErrorText(conn.err());
    EXPECT_EQ(conn->dialect, dialect);

    auto view_err = std::make_shared<sql::SqlError>("42000", 1, "cannot drop");
    fake->On("DROP VIEW", sql::FakeResult::Error(view_err));
    std::vector<platform::Error> seen;
    std::vector<SchemaStep> steps = {
        {{"CREATE TABLE IF NOT EXISTS a (x INT)"}, {"IF NOT EXISTS (SELECT 1) BEGIN CREATE TABLE a (x INT) END"}, nullptr},
        {{"CREATE OR REPLACE VIEW v AS SELECT x FROM a"},
         {"IF EXISTS (SELECT 1) BEGIN DROP VIEW v END", "CREATE VIEW v AS SELECT x FROM a"},
         [&](const platform::Error& e) {
           seen.push_back(e);
           return jorverr::New(jorverr::ErrDBAccessFailed, "view failed", e);
         }},
        {{"CREATE TABLE IF NOT EXISTS b (x INT)"}, {"CREATE TABLE b (x INT)"}, nullptr},
    };
    size_t before = fake->Runs().size();
    auto err = CreateSchema(*conn, steps);
    std::vector<std::string> ran;
    for (size_t i = before; i < fake->Runs().size(); i++) ran.push_back(fake->Runs()[i].sql);
    if (dialect == DatastoreMySQL) {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(ran, (std::vector<std::string>{steps[0].mysql[0], steps[1].mysql[0], steps[2].mysql[0]}));
    } else {
      // The failed DROP skips the CREATE VIEW of its step and the later steps.
      EXPECT_TRUE(jorverr::HasCode(err, jorverr::ErrDBAccessFailed));
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0], view_err);
      EXPECT_EQ(ran, (std::vector<std::string>{steps[0].mssql[0], steps[1].mssql[0]}));
    }
  }
}

// An optional step's failure is seen and passed over; a step's code runs
// after its statements and fails it as they do.
TEST(Connect, OptionalStepsAndStepCode) {
  auto fake = std::make_shared<sql::FakeDriver>();
  Target t;
  t.database = "KEXOCore";
  t.driver = fake;
  t.settings = Settings("server=db1;port=1433");
  auto conn = Connect(t);
  ASSERT_TRUE(conn.ok()) << platform::ErrorText(conn.err());
  auto boom = std::make_shared<sql::SqlError>("42000", 1, "boom");
  fake->On("DROP TRIGGER", sql::FakeResult::Error(boom));
  std::vector<platform::Error> seen;
  std::vector<std::string> order;
  auto code_err = platform::NewError("catalog unreadable");
  std::vector<SchemaStep> steps = {
      {{}, {"DROP TRIGGER x", "CREATE TRIGGER x"}, [&](const platform::Error& e) {
         seen.push_back(e);
         return e;
       }, nullptr, true},
      {{}, {"CREATE TABLE a (x INT)"}, nullptr, [&](const Connection& c) -> platform::Error {
         order.push_back(fake->Runs().back().sql);
         EXPECT_EQ(c.dialect, DatastoreMSSQL);
         return code_err;
       }},
      {{}, {"CREATE TABLE b (x INT)"}},
  };
  size_t before = fake->Runs().size();
  EXPECT_EQ(CreateSchema(*conn, steps), code_err);
  EXPECT_EQ(seen, std::vector<platform::Error>{boom});
  EXPECT_EQ(order, std::vector<std::string>{"CREATE TABLE a (x INT)"});
  std::vector<std::string> ran;
  for (size_t i = before; i < fake->Runs().size(); i++) ran.push_back(fake->Runs()[i].sql);
  EXPECT_EQ(ran, (std::vector<std::string>{"DROP TRIGGER x", "CREATE TABLE a (x INT)"}));
}

// ---------------------------------------------------------------------------
// The handle of a layer

class TestHandle : public Handle {
 public:
  using Handle::Handle;
  platform::Error Init(const ConnectReport& report) { return Connect(report); }
  int closed_statements = 0;

 protected:
  void closeStatements() override { closed_statements++; }
};

TEST(Handle, ReconnectGivesUpWhatTheEarlierInitMade) {
  auto fake = std::make_shared<sql::FakeDriver>();
  HandleOptions o;
  o.driver = fake;
  o.settings = Settings("db1:3306");
  TestHandle h("LayerDB", o);
  EXPECT_EQ(h.database(), "LayerDB");
  ASSERT_EQ(h.Init({}), nullptr);
  auto first = h.db();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(h.closed_statements, 0);
  EXPECT_EQ(fake->open_conns(), 1);

  ASSERT_EQ(h.Init({}), nullptr);
  EXPECT_EQ(h.closed_statements, 1);
  EXPECT_NE(h.db(), first);
  EXPECT_EQ(fake->open_conns(), 1) << "the earlier pool is closed";
  EXPECT_EQ(fake->Runs().back().sql, "CREATE DATABASE IF NOT EXISTS `LayerDB`");
}

TEST(Handle, FailedStepGivesTheLayersErrorAndKeepsTheDialect) {
  auto fake = std::make_shared<sql::FakeDriver>();
  fake->On("CREATE DATABASE", sql::FakeResult::Error(std::make_shared<sql::SqlError>("42000", 262, "denied")));
  HandleOptions o;
  o.database = "Other";
  o.driver = fake;
  o.settings = Settings("server=db1;port=1433");
  TestHandle h("LayerDB", o);
  EXPECT_EQ(h.database(), "Other");
  ConnectReport report;
  std::vector<Step> failed;
  auto mapped = platform::NewError("mapped");
  report.error = [&](Step step, const platform::Error&) {
    failed.push_back(step);
    return mapped;
  };
  EXPECT_EQ(h.Init(report), mapped);
  EXPECT_EQ(failed, std::vector<Step>{Step::kCreateDatabase});
  EXPECT_EQ(h.dbType(), DatastoreMSSQL);
  EXPECT_EQ(h.db(), nullptr);
  EXPECT_EQ(fake->open_conns(), 0);
}

}  // namespace
}  // namespace dbconn
