// The auth tables on a real MariaDB: the schema Init leaves (read from the
// catalog), a second Init, the configuration record and the roles, and the
// secure mode with the TLS profile. Each test uses a database of its own.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "microservices/auth/adb/adb.h"
#include "platform/json/json.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "testsupport/testsupport.h"

namespace adb {
namespace {

using ::testing::HasSubstr;

// Set during static initialization, ahead of the tests, because Init and the operations of the
// handle write to this log.
const bool kLogSetUp = [] {
  kxlog::KxlogInit({stderr, "error", "adb_mariadb_test"});
  return true;
}();

// Make() gives a handle that is not yet connected, Connected() one that has been through Init.
// Both take user_, password_ and secure_ from the fixture, so a test changes the login or the TLS
// mode by assigning these before Init.
class MariaAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = &testsupport::SharedMariaDb();
    database_ = testsupport::UniqueName("authdb");
    user_ = m_->root_user();
    password_ = m_->root_password();
  }
  // The database goes with each test; the user is dropped just when a test has set tls_user_,
  // since accounts belong to the server and would outlive the database.
  void TearDown() override {
    m_->Sql("DROP DATABASE IF EXISTS " + database_);
    if (!tls_user_.empty()) m_->Sql("DROP USER IF EXISTS '" + tls_user_ + "'@'%'");
  }

  // The callbacks capture this and read the members when they are called, so a handle must not
  // outlive the fixture, and values assigned between Make() and Init() still count.
  std::unique_ptr<sqlDb> Make() {
    dbconn::SettingsSource s;
    s.get_db_creds = [this]() -> platform::Result<dbconn::DBCreds> {
      return dbconn::DBCreds{m_->host() + ":" + std::to_string(m_->port()), user_, password_};
    };
    s.get_db_secure_info = [this]() -> platform::Result<dbconn::DBSecureInfo> { return secure_; };
    s.get_db_conn_param = []() -> platform::Result<std::string> { return std::string(); };
    sqlDb::Options o;
    o.database = database_;
    o.settings = s;
    return std::make_unique<sqlDb>(std::move(o));
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns one. After a failure the test goes on with an unconnected handle.
  std::unique_ptr<sqlDb> Connected() {
    auto db = Make();
    auto err = db->Init();
    EXPECT_EQ(err, nullptr) << platform::ErrorText(err);
    return db;
  }
  std::string Sql(const std::string& sql) { return m_->Sql("USE " + database_ + ";" + sql); }
  // One row per column in a fixed order, so two calls can be compared as plain text. "-" stands
  // for a column without a default, and COLUMN_KEY shows the primary keys.
  std::string Catalog() {
    return m_->Sql(
        "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_KEY, IFNULL(COLUMN_DEFAULT,'-'), EXTRA "
        "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA='" +
        database_ + "' ORDER BY TABLE_NAME, ORDINAL_POSITION");
  }

  const testsupport::MariaDb* m_ = nullptr;
  std::string database_, user_, password_, tls_user_;
  dbconn::DBSecureInfo secure_{"no", "", "", ""};
};

TEST_F(MariaAuth, InitCreatesTheTablesOnceAndASecondInitChangesNothing) {
  // An empty answer shows that the database is not there yet, so the tables listed below must come
  // from Init.
  ASSERT_EQ(m_->Sql("SHOW DATABASES LIKE '" + database_ + "'"), "");
  auto db = Connected();
  EXPECT_EQ(Catalog(),
            "authconfig\tldapConfig\tvarchar(4096)\tNO\t\t-\t\n"
            "authconfig\tproxycred\tvarbinary(512)\tYES\t\tNULL\t\n"
            "authconfig\tmodifytime\ttimestamp\tNO\t\tcurrent_timestamp()\ton update current_timestamp()\n"
            "authjwt\tjti\tvarchar(36)\tNO\tPRI\t-\t\n"
            "authjwt\trefiat\tbigint(20) unsigned\tYES\t\tNULL\t\n"
            "authjwt\tauthiat\tbigint(20) unsigned\tYES\t\tNULL\t\n"
            "authjwt\trefeat\tbigint(20) unsigned\tYES\t\tNULL\t\n"
            "authjwt\ttokentype\tbigint(20) unsigned\tYES\t\tNULL\t\n"
            "authroles\tadminName\tvarchar(128)\tNO\tPRI\t-\t\n"
            "authroles\tadminDN\tvarchar(256)\tNO\t\t-\t\n"
            "authroles\trole\tvarchar(32)\tNO\t\t-\t\n"
            "authroles\tobjectType\tvarchar(10)\tNO\t\t-\t\n");
  // The row is a marker: if the second Init dropped and recreated authroles, the catalog would
  // look the same but the row would be gone.
  ASSERT_EQ(db->InsertRole("admin", "cn=admin,o=org", "user", "rootadmin"), nullptr);
  const std::string before = Catalog();
  // A second handle, connected while the first is still open, as a second process would be.
  auto again = Connected();
  EXPECT_EQ(Catalog(), before);
  EXPECT_EQ(Sql("SELECT adminName FROM authroles"), "admin\n");
}

TEST_F(MariaAuth, ConfigurationRecordRoundTrips) {
  auto db = Connected();
  LDAPConfig cfg;
  cfg.Host = "127.0.0.1:636";
  cfg.ProxyDN = "cn=proxy,o=org";
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // end: three raw bytes and the six letters of "sealed" make 9. The \x10 escape ends before the
  // s, which is no hex digit.
  cfg.ProxyCred = std::string("\x00\xff\x10sealed", 9);
  cfg.LoginContext = {"ou=people,o=org", "ou=admins,o=org"};
  cfg.ServerContext = "ou=servers,o=org";
  cfg.ConfigServer = "gw1:8343";
  ASSERT_EQ(db->UpdateLdapConfigDB(cfg), nullptr);

  // The JSON keys in the record's order; the credential's bytes in
  // proxycred.
  EXPECT_EQ(Sql("SELECT ldapConfig FROM authconfig"),
            "{\"host\":\"127.0.0.1:636\",\"proxyDN\":\"cn=proxy,o=org\",\"proxyCred\":\"\\\\u0000\\\\ufffd\\\\u0010sealed\","
            "\"loginContext\":[\"ou=people,o=org\",\"ou=admins,o=org\"],\"serverContext\":\"ou=servers,o=org\","
            "\"configServer\":\"gw1:8343\",\"ProxyPassCh\":\"0001-01-01T00:00:00Z\"}\n");
  EXPECT_EQ(Sql("SELECT HEX(proxycred) FROM authconfig"), "00FF107365616C6564\n");
  auto got = db->GetLdapConfigDB();
  ASSERT_TRUE(got.ok()) << platform::ErrorText(got.err());
  ASSERT_TRUE(got->has_value());
  // Equality here depends on GetLdapConfigDB taking the credential from proxycred and not from the
  // JSON.
  EXPECT_EQ((*got)->ProxyCred, cfg.ProxyCred);
  EXPECT_EQ((*got)->LoginContext, cfg.LoginContext);
  EXPECT_EQ((*got)->ConfigServer, "gw1:8343");

  // A second store updates the one row; without a credential it keeps the
  // stored one.
  cfg.ProxyCred.clear();
  cfg.ConfigServer = "gw2:9443";
  ASSERT_EQ(db->UpdateLdapConfigDB(cfg), nullptr);
  // The count of 1 shows that the second store took the update branch; the unchanged hex shows
  // that an empty ProxyCred skips the second statement.
  EXPECT_EQ(Sql("SELECT COUNT(*), HEX(proxycred) FROM authconfig"), "1\t00FF107365616C6564\n");
  got = db->GetLdapConfigDB();
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->ConfigServer, "gw2:9443");

  // A record one character longer than the column is refused; the stored
  // one stays whole.
  LDAPConfig big = cfg;
  big.ProxyDN.clear();
  // With ProxyDN empty, this is the length of everything else in the record. Each x adds exactly
  // one character, as it needs no JSON escape, so 4097 - base of them bring the text to 4097.
  const size_t base = platform::json::Marshal(big.ToJSON())->size();
  big.ProxyDN = std::string(4097 - base, 'x');
  ASSERT_EQ(platform::json::Marshal(big.ToJSON())->size(), 4097u);
  auto err = db->UpdateLdapConfigDB(big);
  EXPECT_TRUE(jorverr::HasCode(err, jorverr::ErrInternalError));
  EXPECT_THAT(Sql("SELECT ldapConfig FROM authconfig"), HasSubstr("gw2:9443"));
  big.ProxyDN.pop_back();  // exactly 4096 fits
  EXPECT_EQ(db->UpdateLdapConfigDB(big), nullptr);
  // Read back from the server, so it shows that all 4096 characters were stored and none cut off.
  EXPECT_EQ(Sql("SELECT CHAR_LENGTH(ldapConfig) FROM authconfig"), "4096\n");
}

TEST_F(MariaAuth, Roles) {
  auto db = Connected();
  // A table without rows is a normal result: an empty list, not an error.
  auto none = db->ListRoles();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Mixed case goes in and the checks below expect lower case for the name and the DN; role and
  // object type come back as given.
  ASSERT_EQ(db->InsertRole("Admin", "CN=Admin,O=Org", "user", "rootadmin"), nullptr);
  auto roles = db->ListRoles();
  ASSERT_TRUE(roles.ok()) << platform::ErrorText(roles.err());
  ASSERT_EQ(roles->size(), 1u);
  EXPECT_EQ((*roles)[0].AdminName, "admin");
  EXPECT_EQ((*roles)[0].AdminDN, "cn=admin,o=org");
  EXPECT_EQ((*roles)[0].Role, "rootadmin");
  EXPECT_EQ((*roles)[0].ObjectType, "user");
  // The same name again, in any letter case, is a duplicate.
  for (const char* name : {"admin", "ADMIN"}) {
    // The DN and the role differ from the first row, so the name alone causes the conflict. Both
    // spellings become "admin" before the insert and meet the primary key.
    auto err = db->InsertRole(name, "cn=other,o=org", "user", "readadmin");
    EXPECT_TRUE(jorverr::HasCode(err, jorverr::ErrDuplicateRole)) << platform::ErrorText(err);
  }
  EXPECT_EQ(db->ListRoles()->size(), 1u);
}

TEST_F(MariaAuth, SecureModeVerifiesTheServer) {
  const auto& pki = testsupport::SharedPki();
  // Accounts are shared by the whole server, so the process id keeps parallel runs apart. The
  // member is set before CREATE USER, so TearDown removes the account even if the test stops
  // early.
  tls_user_ = "adbtls_" + std::to_string(getpid());
  // REQUIRE X509 makes the server refuse this user without a client certificate, so a successful
  // login implies TLS. The grant names a database that does not exist yet, which MariaDB allows;
  // it gives the user the right to let Init create it.
  m_->Sql("CREATE USER '" + tls_user_ + "'@'%' IDENTIFIED BY 'pw' REQUIRE X509; GRANT ALL ON `" + database_ +
          "`.* TO '" + tls_user_ + "'@'%'");
  user_ = tls_user_;
  password_ = "pw";
  secure_ = {"yes", pki.ca_cert, pki.client_cert, pki.client_key};
  auto db = Connected();
  // Connected() merely records a failed Init and carries on, so this stops the test before it uses
  // a handle without a pool.
  ASSERT_NE(db->db(), nullptr);
  EXPECT_EQ(db->InsertRole("admin", "cn=admin,o=org", "user", "rootadmin"), nullptr);

  // A CA of another authority does not verify the server.
  secure_ = {"yes", pki.other_ca_cert, pki.client_cert, pki.client_key};
  // A handle of its own, so the working one stays open and the refusal concerns just the new
  // connection.
  auto refused = Make();
  auto err = refused->Init();
  ASSERT_NE(err, nullptr);
  // Checks the wording because other faults, such as a wrong password, would make Init fail too;
  // "certificate" ties the failure to the verification.
  EXPECT_THAT(err->Error(), HasSubstr("certificate"));
  // Without the profile ("YES" is not "yes") the user is refused.
  secure_ = {"YES", pki.ca_cert, pki.client_cert, pki.client_key};
  // The CA and the client files are the right ones again, so the spelling of the mode is the one
  // difference from the login that worked. Without TLS no client certificate is presented, and
  // REQUIRE X509 turns the user away.
  EXPECT_NE(Make()->Init(), nullptr);
}

}  // namespace
}  // namespace adb
