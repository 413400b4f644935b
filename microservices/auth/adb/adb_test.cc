// The auth tables over the recording fake driver: the SQL Server statements,
// the error of every operation, and the records' JSON forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "microservices/auth/adb/adb.h"
#include "platform/json/json.h"
#include "platform/sql/errors.h"
#include "platform/sql/fake_driver.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"

namespace adb {
namespace {

namespace sql = platform::sql;
using ::testing::HasSubstr;

// The initializer runs during static initialization, so the log is configured before any test body
// starts. The constant itself carries no information; it only gives the call a place to run.
const bool kLogSetUp = [] {
  kxlog::KxlogInit({stderr, "error", "adb_test"});
  return true;
}();

// An error of another type comes back as a bracketed text instead of a null dereference, so the
// comparison in the test fails and shows what really arrived.
std::string Message(const platform::Error& err) {
  const auto* e = jorverr::AsErrorT(err);
  return e ? e->Message() : "(not an ErrorT: " + platform::ErrorText(err) + ")";
}

class FakeAuth : public ::testing::Test {
 protected:
  // Takes whatever driver fake points to at the time of the call and leaves Init to the test. A
  // test that swaps in a new driver must do so before calling this.
  std::unique_ptr<sqlDb> Make(const std::string& address) {
    sqlDb::Options o;
    o.driver = fake;
    o.settings = dbconn::FixedSettings({address, "kexo", "pw"});
    return std::make_unique<sqlDb>(std::move(o));
  }
  // Uses EXPECT because the ASSERT macros can't be used in a function that returns a value. The
  // set-up statements are already recorded when first_run is taken, so Since leaves them out.
  std::unique_ptr<sqlDb> Connected(const std::string& address) {
    auto db = Make(address);
    EXPECT_EQ(db->Init(), nullptr);
    first_run = fake->Runs().size();
    return db;
  }
  // The runs since Connected, as texts.
  std::vector<std::string> Since() const {
    std::vector<std::string> out;
    auto runs = fake->Runs();
    // A test that wants a fresh window within one connection sets first_run to the current number
    // of runs.
    for (size_t i = first_run; i < runs.size(); i++) out.push_back(runs[i].sql);
    return out;
  }

  std::shared_ptr<sql::FakeDriver> fake = std::make_shared<sql::FakeDriver>();
  // Index of the first run that Since returns; runs before it are set-up or belong to an earlier
  // step.
  size_t first_run = 0;
};

// The form of the address selects the dialect: this one makes dbType report DatastoreMSSQL, while
// the plain host and port below leads to the MySQL behaviour.
constexpr const char* kMSSQL = "server=db1;port=1433";
constexpr const char* kMySQL = "db1:3306";

TEST_F(FakeAuth, SqlServerSetUp) {
  auto db = Make(kMSSQL);
  ASSERT_EQ(db->Init(), nullptr);
  EXPECT_EQ(db->dbType(), DatastoreMSSQL);
  std::vector<std::string> runs;
  for (const auto& r : fake->Runs()) runs.push_back(r.sql);
  // The whole list is compared, so an added, missing or reordered statement fails. The database
  // has to come first because the tables are created inside it.
  EXPECT_EQ(runs, (std::vector<std::string>{
                      "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'KEXOCore') BEGIN CREATE DATABASE "
                      "[KEXOCore] END",
                      "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authjwt' AND xtype='U') BEGIN CREATE "
                      "TABLE authjwt (jti VARCHAR(36) NOT NULL, refiat BIGINT, authiat BIGINT, refeat BIGINT, "
                      "tokentype BIGINT, PRIMARY KEY (jti)) END",
                      "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authconfig' AND xtype='U') BEGIN CREATE "
                      "TABLE authconfig (ldapConfig VARCHAR(4096) NOT NULL, proxycred VARBINARY(512), modifytime "
                      "DATETIME NOT NULL DEFAULT GETDATE()) END",
                      "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authroles' AND xtype='U') BEGIN CREATE "
                      "TABLE authroles (adminName VARCHAR(128) NOT NULL, adminDN VARCHAR(256) NOT NULL, role "
                      "VARCHAR(32) NOt NULL, objectType VARCHAR(10) NOT NULL, PRIMARY KEY (adminName)) END",
                  }));
  // The last connection opened must name the database, which can only be selected once the first
  // statement has made sure it exists.
  EXPECT_THAT(fake->conn_strings().back(), HasSubstr(";DATABASE=KEXOCore"));

  // A table that cannot be made ends Init with the statement's error, the
  // later tables untried and the pool closed.
  fake = std::make_shared<sql::FakeDriver>();
  auto denied = std::make_shared<sql::SqlError>("42000", 262, "CREATE TABLE permission denied");
  // The fragment occurs only in the second of the three table statements, so authjwt still
  // succeeds and authroles would be next if Init went on.
  fake->On("name='authconfig'", sql::FakeResult::Error(denied));
  db = Make(kMSSQL);
  // The scripted error object itself is expected back, not one wrapped in an auth error code.
  EXPECT_EQ(db->Init(), denied);
  EXPECT_THAT(fake->Runs().back().sql, HasSubstr("authconfig"));
  EXPECT_EQ(fake->open_conns(), 0);
  EXPECT_EQ(db->db(), nullptr);
}

TEST_F(FakeAuth, InsertRole) {
  auto db = Connected(kMySQL);
  // The role must be one of the three, in lower case; nothing is run.
  auto err = db->InsertRole("Admin", "CN=Admin,O=Org", "user", "RootAdmin");
  EXPECT_TRUE(jorverr::HasCode(err, jorverr::ErrInvalidRoleType));
  EXPECT_EQ(Message(err), "Invalid Role specified:RootAdmin");
  EXPECT_TRUE(Since().empty());

  // Name and DN lower-cased (letters beyond ASCII too); the object type and
  // role as given; the values bound in the statement's order.
  ASSERT_EQ(db->InsertRole("Ädmin", "CN=Ädmin,O=Org", "User", "rootadmin"), nullptr);
  auto run = fake->Runs().back();
  EXPECT_EQ(run.sql, "INSERT INTO authroles (adminName, adminDN, role, objecttype) VALUES(?, ?, ?, ?)");
  // The call passes the object type before the role, but the statement binds the role first. The
  // distinct values would expose a swap, and the capital in User shows that this field isn't
  // lower-cased.
  EXPECT_EQ(run.args, (std::vector<sql::Value>{"ädmin", "cn=ädmin,o=org", "rootadmin", "User"}));

  // A duplicate key is ErrDuplicateRole on MySQL, a plain failure on SQL
  // Server.
  fake->On("INSERT INTO authroles", sql::FakeResult::Error(std::make_shared<sql::SqlError>(
                                        "23000", 1062, "Duplicate entry 'admin' for key 'PRIMARY'")));
  // The fake stores no rows: the duplicate comes from the scripted error 1062, not from the
  // earlier insert.
  err = db->InsertRole("admin", "cn=admin,o=org", "user", "readadmin");
  EXPECT_TRUE(jorverr::HasCode(err, jorverr::ErrDuplicateRole));
  EXPECT_EQ(Message(err), "Add role failed, Duplicate entry found");

  auto ms_fake = std::make_shared<sql::FakeDriver>();
  // The MySQL object keeps the driver it was made with. Connected reads fake, so the replacement
  // must come first, and it also sets first_run anew for the new driver.
  fake = ms_fake;
  auto ms = Connected(kMSSQL);
  fake->On("INSERT INTO authroles", sql::FakeResult::Error(std::make_shared<sql::SqlError>(
                                        "23000", 2627, "Violation of PRIMARY KEY constraint")));
  err = ms->InsertRole("admin", "cn=admin,o=org", "user", "executeadmin");
  // Both errors carry SQLSTATE 23000, so only the native number, 1062 against 2627, separates the
  // two outcomes.
  EXPECT_TRUE(jorverr::HasCode(err, jorverr::ErrInternalError));
  EXPECT_EQ(Message(err), "Add role failed");
}

TEST_F(FakeAuth, ListRoles) {
  auto db = Connected(kMySQL);
  auto rows = sql::FakeResult::Rows({"adminName", "adminDN", "role", "objectType"},
                                    {{"admin", "cn=admin,o=org", "rootadmin", "user"},
                                     {"ops", "cn=ops,o=org", "readadmin", "group"}});
  // With true as the last argument the answer serves one matching statement and is then spent,
  // which lets each step below script its own result.
  fake->On("select * from authroles", rows, true);
  auto got = db->ListRoles();
  ASSERT_TRUE(got.ok()) << platform::ErrorText(got.err());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].AdminDN, "cn=ops,o=org");
  EXPECT_EQ((*got)[1].ObjectType, "group");

  // The result breaking off after a row: the roles so far with
  // ErrDBAccessFailed.
  rows.row_err = std::make_shared<sql::SqlError>("08S01", 2013, "Lost connection");
  fake->On("select * from authroles", rows, true);
  got = db->ListRoles();
  EXPECT_TRUE(jorverr::HasCode(got.err(), jorverr::ErrDBAccessFailed));
  EXPECT_EQ(Message(got.err()), "Failed to list roles, error encountered while scanning for roles from DB");
  // The result holds a value and an error together, so a caller that reads the list without
  // checking the error would take a partial list for the full one.
  EXPECT_EQ(got->size(), 2u);

  fake->On("select * from authroles",
           sql::FakeResult::Error(std::make_shared<sql::SqlError>("42S02", 1146, "no table")), true);
  got = db->ListRoles();
  // A statement that fails outright gets a different code from a result that breaks off while
  // being read.
  EXPECT_TRUE(jorverr::HasCode(got.err(), jorverr::ErrInternalError));
  EXPECT_EQ(Message(got.err()), "Failed to list Roles");

  // No rows: an empty list.
  got = db->ListRoles();
  // The scripted answers are used up by now, so the driver gives its default, a success without
  // rows.
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST_F(FakeAuth, GetLdapConfig) {
  auto db = Connected(kMySQL);
  auto none = db->GetLdapConfigDB();
  ASSERT_TRUE(none.ok());
  // An empty table is a success without a value, so callers can tell "not configured yet" from a
  // failed read.
  EXPECT_FALSE(none->has_value());

  // The first row counts; its proxycred replaces what the JSON holds, and a
  // null proxycred leaves the credential empty.
  const std::string json =
      R"({"HOST":"ldap1:636","proxyDN":"cn=p","proxyCred":"from-json","loginContext":["ou=a"],)"
      R"("serverContext":"ou=s,o=org","configServer":"gw1:8343","ProxyPassCh":"2024-05-01T10:00:00.5+02:00"})";
  struct Case {
    sql::Value cred;
    std::string want;
  };
  // The explicit length 2 is needed because a plain literal would end at the zero byte. In the
  // null case the result must be empty although the JSON holds "from-json".
  for (const auto& c : {Case{sql::Bytes{0x00, 0xff}, std::string("\0\xff", 2)}, Case{sql::Value(), ""}}) {
    // The second row is a decoy: if the last row won, the host would be empty and the credential a
    // single byte 1.
    fake->On("select ldapConfig, proxycred from authconfig",
             sql::FakeResult::Rows({"ldapConfig", "proxycred"}, {{json, c.cred}, {"{}", sql::Bytes{1}}}), true);
    auto got = db->GetLdapConfigDB();
    ASSERT_TRUE(got.ok()) << platform::ErrorText(got.err());
    ASSERT_TRUE(got->has_value());
    const LDAPConfig& cfg = **got;
    // The JSON spells the key HOST, so this also checks that keys match regardless of letter case.
    EXPECT_EQ(cfg.Host, "ldap1:636");
    EXPECT_EQ(cfg.LoginContext, std::vector<std::string>{"ou=a"});
    // The time stays the text it was, with its fraction and offset, and isn't converted to UTC.
    EXPECT_EQ(cfg.ProxyPassCh, "2024-05-01T10:00:00.5+02:00");
    EXPECT_EQ(cfg.ProxyCred, c.want);
  }

  struct Bad {
    sql::FakeResult result;
    std::string message;
  };
  // The first three rows fail in the JSON step, by syntax, by time format and by a number where a
  // string belongs; the last fails in the query. They share one code, so only the message tells
  // them apart.
  const Bad bad[] = {
      {sql::FakeResult::Rows({"ldapConfig", "proxycred"}, {{"{not json", sql::Value()}}),
       "Failed to unmarshal ldapconfig from database"},
      {sql::FakeResult::Rows({"ldapConfig", "proxycred"}, {{R"({"ProxyPassCh":"yesterday"})", sql::Value()}}),
       "Failed to unmarshal ldapconfig from database"},
      {sql::FakeResult::Rows({"ldapConfig", "proxycred"}, {{R"({"host":7})", sql::Value()}}),
       "Failed to unmarshal ldapconfig from database"},
      {sql::FakeResult::Error(std::make_shared<sql::SqlError>("42S02", 1146, "no table")),
       "failed to read ldapconfig from database"},
  };
  for (const auto& b : bad) {
    fake->On("select ldapConfig, proxycred from authconfig", b.result, true);
    auto got = db->GetLdapConfigDB();
    EXPECT_TRUE(jorverr::HasCode(got.err(), jorverr::ErrInternalError)) << b.message;
    EXPECT_EQ(Message(got.err()), b.message);
  }
}

TEST_F(FakeAuth, SqlServerConfigStatements) {
  auto db = Connected(kMSSQL);
  LDAPConfig cfg;
  cfg.Host = "ldap1:636";
  cfg.ProxyCred = std::string("\x01\x02", 2);
  ASSERT_EQ(db->UpdateLdapConfigDB(cfg), nullptr);
  // The expected text is built from the record's own JSON, so it includes the credential as a JSON
  // string besides the separate column.
  const std::string text = *platform::json::Marshal(cfg.ToJSON());
  // The select finds no row, which leads to an insert; the credential then follows in an update of
  // its own.
  EXPECT_EQ(Since(), (std::vector<std::string>{"select ldapConfig from authconfig",
                                               "insert into authconfig (ldapconfig, modifytime) values(?, GETDATE())",
                                               "UPDATE authconfig SET proxycred=?, modifytime=GETDATE()"}));
  auto runs = fake->Runs();
  // The insert is second to last. Only the JSON is bound, since the server supplies modifytime
  // through GETDATE().
  EXPECT_EQ(runs[runs.size() - 2].args, (std::vector<sql::Value>{text}));
  // The credential is bound as bytes, not as text, to suit the VARBINARY column.
  EXPECT_EQ(runs.back().args, (std::vector<sql::Value>{sql::Bytes{1, 2}}));

  // A row exists and no credential is given: one update, proxycred kept.
  fake->On("select ldapConfig from authconfig", sql::FakeResult::Rows({"ldapConfig"}, {{"{}"}}));
  first_run = fake->Runs().size();
  cfg.ProxyCred.clear();
  ASSERT_EQ(db->UpdateLdapConfigDB(cfg), nullptr);
  EXPECT_EQ(Since(), (std::vector<std::string>{"select ldapConfig from authconfig",
                                               "UPDATE TOP(1) authconfig SET ldapconfig=?, modifytime=GETDATE()"}));

  // A record too long for the column is refused before anything is
  // written, whatever the server would do with it.
  first_run = fake->Runs().size();
  // The DN alone fills the VARCHAR(4096) column, so the key names and the other fields push the
  // JSON over the limit.
  cfg.ProxyDN = std::string(4096, 'x');
  auto err = db->UpdateLdapConfigDB(cfg);
  EXPECT_TRUE(jorverr::HasCode(err, jorverr::ErrInternalError));
  EXPECT_EQ(Message(err), "Failed to set LdapConfig database");
  // Even the select is absent, so the length is checked before the first statement.
  EXPECT_TRUE(Since().empty());

  // A failing statement.
  cfg.ProxyDN.clear();
  // The select answer scripted earlier was not limited to one use, so a row is still found and the
  // update is reached.
  fake->On("UPDATE TOP(1)", sql::FakeResult::Error(std::make_shared<sql::SqlError>("42000", 1, "denied")));
  EXPECT_TRUE(jorverr::HasCode(db->UpdateLdapConfigDB(cfg), jorverr::ErrInternalError));
}

TEST(Records, AdminNameOfDN) {
  struct Case {
    std::string dn, name;  // empty name: refused
  };
  // The attribute type is not looked at, so uid works like cn, and the value keeps its letter
  // case. A second equals sign ends the name: "cn=a=b,o=org" gives "a".
  const Case cases[] = {
      {"cn=admin,o=org", "admin"},
      {"cn=root,ou=admins,o=org", "root"},
      {"uid=Ann", "Ann"},
      {"cn=a=b,o=org", "a"},
      {"admin,o=org", ""},
      {"admin", ""},
      {"cn=,o=org", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = AdminNameOfDN(c.dn);
    if (c.name.empty()) {
      EXPECT_TRUE(jorverr::HasCode(got.err(), jorverr::ErrInvalidInput)) << c.dn;
    } else {
      EXPECT_EQ(got.value_or("(error)"), c.name) << c.dn;
    }
  }
}

TEST(Records, JsonForms) {
  LDAPConfig cfg;
  cfg.Host = "ldap1:636";
  cfg.ProxyCred = "sealed";
  cfg.ServerContext = "ou=s,o=org";
  // Comparing the text also pins the key order and their mixed spelling. An empty login context is
  // written as null, and a time never set as year 1.
  EXPECT_EQ(*platform::json::Marshal(cfg.ToJSON()),
            R"({"host":"ldap1:636","proxyDN":"","proxyCred":"sealed","loginContext":null,)"
            R"("serverContext":"ou=s,o=org","configServer":"","ProxyPassCh":"0001-01-01T00:00:00Z"})");
  // Log lines never show the credential.
  EXPECT_EQ(cfg.String(), "{ldap1:636  xxxxx [] ou=s,o=org  0001-01-01T00:00:00Z}");
  EXPECT_EQ(*platform::json::Marshal(LumoContextInfo{{"gw1:8343"}}.ToJSON()), R"({"ConfigServers":["gw1:8343"]})");
  EXPECT_EQ(*platform::json::Marshal(AdminRole{"a", "cn=a", "readadmin", "user"}.ToJSON()),
            R"({"admin":"a","admindn":"cn=a","role":"readadmin","objecttype":"user"})");

  for (const char* good : {"0001-01-01T00:00:00Z", "2024-02-29T23:59:59.123456789Z", "2024-05-01T10:00:00-07:30"}) {
    EXPECT_TRUE(ValidRFC3339(good)) << good;
  }
  // Among these, the fifth lacks a zone, the sixth has a point without digits, the seventh an
  // offset without its colon, and the last a character after Z.
  for (const char* bad : {"", "2024-05-01", "2024-05-01 10:00:00Z", "2024-13-01T10:00:00Z", "2024-05-01T10:00:00",
                          "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00+0200", "2024-05-01T10:00:00Zx"}) {
    EXPECT_FALSE(ValidRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace adb
