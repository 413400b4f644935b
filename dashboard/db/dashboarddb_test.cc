// The dashboard layer over the recording fake driver: the SQL Server
// statements in their order, the failure of each set-up step, secure mode
// on SQL Server, and the removal's outcomes.
#include "dashboard/db/dashboarddb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/files.h"
#include "platform/sql/errors.h"
#include "platform/sql/fake_driver.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "testsupport/testsupport.h"

namespace dashboard::db {
namespace {

namespace sql = platform::sql;
using ::testing::HasSubstr;

// Evaluated during static initialization, so the logger is set up before the failure tests make
// Init write its error lines.
const bool kLogSetUp = [] {
  kxlog::KxlogInit({stderr, "error", "dashboarddb_test"});
  return true;
}();

// Tests steer a handle through the members: address_, secure_ and creds_err_ are read by the
// callbacks when Init asks for them, while fake_ is copied into the options when Make() runs. What
// was run and connected is then read back from fake_.
class FakeDashboard : public ::testing::Test {
 protected:
  // The handle shares ownership of the driver that fake_ points to at this moment. Replacing fake_
  // later does not reach a handle already made, so a test that wants a fresh driver assigns it
  // first and calls Make() afterwards.
  std::unique_ptr<sqlDb> Make() {
    sqlDb::Options o;
    o.driver = fake_;
    dbconn::SettingsSource s;
    s.get_db_creds = [this]() -> platform::Result<dbconn::DBCreds> {
      // A null creds_err_ means success; a test sets it to make the settings step itself fail.
      if (creds_err_) return creds_err_;
      return dbconn::DBCreds{address_, "kexo", "pw"};
    };
    s.get_db_secure_info = [this]() -> platform::Result<dbconn::DBSecureInfo> { return secure_; };
    s.get_db_conn_param = []() -> platform::Result<std::string> { return std::string(); };
    o.settings = s;
    return std::make_unique<sqlDb>(std::move(o));
  }
  // Keeps the order in which the driver saw the statements and drops their arguments.
  std::vector<std::string> RunTexts() const {
    std::vector<std::string> out;
    for (const auto& c : fake_->Runs()) out.push_back(c.sql);
    return out;
  }

  std::shared_ptr<sql::FakeDriver> fake_ = std::make_shared<sql::FakeDriver>();
  // In this key=value form the address leads to SQL Server, which the first test confirms through
  // dbType(). CaFileWithoutCertificatesOpensNoPool switches to the host:port form to leave that
  // path.
  std::string address_ = "server=db1;port=1433";
  dbconn::DBSecureInfo secure_{"no", "", "", ""};
  platform::Error creds_err_;
};

// The order is part of the contract: the view selects from dashboard_runhistory, so the tables
// come first, and the drop is a statement of its own because SQL Server wants CREATE VIEW alone in
// its batch. In the view, ROW_NUMBER gives the newest run of each agent the number 1, and WITH
// TIES keeps all rows that share it. With runs 1 and 3 of i1 and run 2 of i2, the rows 3 and 2
// come out.
TEST_F(FakeDashboard, SqlServerStatementsInOrder) {
  auto d = Make();
  ASSERT_EQ(d->Init(), nullptr);
  EXPECT_EQ(d->dbType(), DatastoreMSSQL);
  EXPECT_EQ(
      RunTexts(),
      (std::vector<std::string>{
          "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'ZARODashboard') BEGIN CREATE DATABASE "
          "[ZARODashboard] END",
          "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='dashboard_agents' AND xtype='U') BEGIN CREATE TABLE "
          "dashboard_agents (id VARCHAR(36) NOT NULL, name NVARCHAR(128) NOT NULL, iscluster TINYINT, host "
          "NVARCHAR(512) NOT NULL, fdn NVARCHAR(512) NOT NULL, capabilities VARCHAR(512) DEFAULT '' NOT NULL, health "
          "NVARCHAR(128) NOT NULL DEFAULT 'unknown', servicehealth TEXT DEFAULT '', createtime DATETIME NOT NULL "
          "DEFAULT GETDATE(), modifytime DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY (id), CONSTRAINT uc_agent "
          "UNIQUE (name)) END",
          "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='dashboard_runhistory' AND xtype='U') BEGIN CREATE "
          "TABLE dashboard_runhistory (id INT NOT NULL IDENTITY(1,1), agentid VARCHAR(128) NOT NULL, status "
          "VARCHAR(128) NOT NULL, starttime DATETIME NOT NULL DEFAULT GETDATE(), endtime DATETIME NOT NULL DEFAULT "
          "GETDATE(), PRIMARY KEY (id)) END",
          "IF EXISTS (SELECT * FROM sys.views WHERE name = 'dashboard_runinfo_latest') BEGIN DROP VIEW "
          "dashboard_runinfo_latest END",
          "CREATE VIEW dashboard_runinfo_latest AS SELECT TOP 1 WITH TIES id, agentid, status, starttime, endtime "
          "from dashboard_runhistory order by ROW_NUMBER() OVER(PARTITION BY agentid ORDER BY [id] DESC)",
      }));
  // The server-level connection is closed; the database's stays open.
  EXPECT_EQ(fake_->open_conns(), 1);
  // Two connections are needed because the database may not exist yet: the first string names
  // none, so that CREATE DATABASE can run, and the second one selects the database just created.
  auto strings = fake_->conn_strings();
  ASSERT_EQ(strings.size(), 2u);
  EXPECT_THAT(strings[0], ::testing::Not(HasSubstr("ZARODashboard")));
  EXPECT_THAT(strings[1], HasSubstr(";DATABASE=ZARODashboard"));

  // Answers are registered after Init, so they serve just the lookup and the delete that
  // DeRegisterAgent sends.
  fake_->On("SELECT id,host FROM dashboard_agents where name= ?", sql::FakeResult::Rows({"id", "host"}, {{"i1", "h1"}}));
  fake_->On("DELETE FROM dashboard_agents WHERE name = ? AND iscluster = 0", sql::FakeResult::Affected(1));
  auto removed = d->DeRegisterAgent("srv1");
  ASSERT_TRUE(removed.ok()) << platform::ErrorText(removed.err());
  EXPECT_EQ(*removed, 1);
  auto runs = fake_->Runs();
  // Guards the index below: with fewer than two runs, size() - 2 would wrap around, as size_t is
  // unsigned.
  ASSERT_GE(runs.size(), 2u);
  // The last two statements are the lookup and then the delete. Both are bound to the name; the id
  // found by the lookup is not used for deleting.
  EXPECT_EQ(runs[runs.size() - 2].args, std::vector<sql::Value>{"srv1"});
  EXPECT_EQ(runs.back().args, std::vector<sql::Value>{"srv1"});
}

// One case per statement of Init, in the order the test above fixes. Creating the database fails
// with ErrInitDBFailed, the later steps with ErrDBAccessFailed, and dropping and creating the view
// share one message.
TEST_F(FakeDashboard, EachSetUpStepFailsWithItsError) {
  const struct {
    const char* failing;  // part of the statement that fails
    const char* code;
    const char* message;
    // The failing statement counts too: "DROP VIEW" is the fourth statement, so 4 means that Init
    // stopped there and never sent CREATE VIEW.
    size_t runs;  // statements run in all
  } cases[] = {
      {"CREATE DATABASE", "ErrInitDBFailed", "Unable to create Database ZARODashboard, boom\n", 1},
      {"CREATE TABLE dashboard_agents", "ErrDBAccessFailed", "Error while creating dashboard_agents table. boom\n", 2},
      {"CREATE TABLE dashboard_runhistory", "ErrDBAccessFailed",
       "Error while creating dashboard_runhistory table. boom\n", 3},
      {"DROP VIEW", "ErrDBAccessFailed", "Error while creating dashboard_runhistory latest view. boom\n", 4},
      {"CREATE VIEW", "ErrDBAccessFailed", "Error while creating dashboard_runhistory latest view. boom\n", 5},
  };
  for (const auto& c : cases) {
    // A new driver for each case drops the previous case's error rule and starts Runs() at zero.
    // It has to be assigned before Make(), which copies the pointer.
    fake_ = std::make_shared<sql::FakeDriver>();
    // Matched as part of the statement: "CREATE TABLE dashboard_agents" hits the step although the
    // text sent starts with IF NOT EXISTS.
    fake_->On(c.failing, sql::FakeResult::Error(platform::NewError("boom")));
    auto d = Make();
    auto err = d->Init();
    ASSERT_NE(err, nullptr) << c.failing;
    const jorverr::ErrorT* e = jorverr::AsErrorT(err);
    ASSERT_NE(e, nullptr) << c.failing;
    EXPECT_EQ(e->Code().String(), c.code) << c.failing;
    EXPECT_EQ(e->Message(), c.message) << c.failing;
    EXPECT_EQ(fake_->Runs().size(), c.runs) << c.failing;
  }
}

// Two failures that come before the first table: the settings cannot be read, and the new database
// refuses its first connection.
TEST_F(FakeDashboard, FailuresBeforeAnyTable) {
  creds_err_ = platform::NewError("no dburi");
  auto err = Make()->Init();
  // "no dburi" appears twice because the message formats the cause into its own text and the error
  // then prints the wrapped cause after it.
  EXPECT_EQ(platform::ErrorText(err),
            "ErrDBAccessFailed: Error while getting datastore config, exiting, err: no dburi, no dburi");
  // Without this reset the second half would stop at the settings again and never reach a
  // connection.
  creds_err_ = nullptr;

  // The database's first connection (its ping) fails.
  fake_->SetHook([this](const sql::FakeCall& c) -> std::optional<sql::FakeResult> {
    // The refusal is armed while CREATE DATABASE is being run. The server-level connection is open
    // by then, so the next connect, the one to the database, is what fails. Armed before Init, it
    // would hit the server connection instead.
    if (c.sql.find("CREATE DATABASE") != std::string::npos) fake_->FailConnect(platform::NewError("refused"), 1);
    // No result from the hook leaves the statement to the driver's usual answer, so CREATE
    // DATABASE itself succeeds.
    return std::nullopt;
  });
  err = Make()->Init();
  const jorverr::ErrorT* e = jorverr::AsErrorT(err);
  ASSERT_NE(e, nullptr) << platform::ErrorText(err);
  EXPECT_EQ(e->Code(), jorverr::ErrInitDBFailed);
  EXPECT_THAT(e->Message(), ::testing::StartsWith("Error opening database [ZARODashboard]. "));
  // Make() returned a temporary that is already destroyed here, so the zero covers what Init
  // closed on failure together with what the destructor closed.
  EXPECT_EQ(fake_->open_conns(), 0);
  // The one statement is CREATE DATABASE; no table was attempted.
  EXPECT_EQ(RunTexts().size(), 1u);
}

// None of the three files exists, so any attempt to load them would make Init fail. Its success
// shows that on SQL Server secure mode goes into the connection string alone.
TEST_F(FakeDashboard, SecureSqlServerRegistersNoProfileAndReadsNoCaFile) {
  secure_ = {"yes", "/nonexistent/ca.pem", "/nonexistent/cert.pem", "/nonexistent/key.pem"};
  auto d = Make();
  ASSERT_EQ(d->Init(), nullptr);
  // Covers the server-level string as well as the database's, so neither connection is made
  // without encryption.
  for (const auto& cs : fake_->conn_strings()) EXPECT_THAT(cs, HasSubstr(";Encryption=require"));
  // The lookup goes by profile name and not through the handle, so it would also find a profile
  // that another test in this process had left registered.
  EXPECT_FALSE(dbconn::LookupTLSProfile(dbconn::kCustomTLSProfile).has_value());
}

// ca.pem can be read but holds no certificate. Init has to fail while preparing TLS, and the zero
// connects show that the driver was not even asked for a connection.
TEST_F(FakeDashboard, CaFileWithoutCertificatesOpensNoPool) {
  testsupport::TempDir dir;
  ASSERT_EQ(platform::WriteFileAtomic(dir.File("ca.pem"), "not a certificate\n", 0644), nullptr);
  // The host:port form is needed here: with the fixture's SQL Server address the CA file would not
  // be read at all.
  address_ = "db1:3306";
  secure_ = {"yes", dir.File("ca.pem"), dir.File("cert.pem"), dir.File("key.pem")};
  auto err = Make()->Init();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(fake_->connects(), 0);
}

TEST_F(FakeDashboard, RemovalOfMissingOrClusterEntry) {
  auto d = Make();
  ASSERT_EQ(d->Init(), nullptr);
  // No row: the no-rows error from the lookup, ErrDBDeleteFailed from the
  // removal, and no DELETE.
  auto host = d->GetHostFromName("srv9");
  EXPECT_EQ(host.err(), sql::ErrNoRows);
  // Taken after the direct lookup, so the difference further down counts just what DeRegisterAgent
  // runs.
  size_t before = fake_->Runs().size();
  auto removed = d->DeRegisterAgent("srv9");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(platform::ErrorText(removed.err()),
            "ErrDBDeleteFailed: Error while de deregistring agent with err: sql: no rows in result set");
  // One more statement means the lookup alone; a DELETE would have made it two.
  EXPECT_EQ(fake_->Runs().size(), before + 1);

  // A listed cluster entry: the DELETE matches nothing, which is no failure.
  fake_->On("SELECT id,host", sql::FakeResult::Rows({"id", "host"}, {{"i1", "h1"}}));
  // Zero affected rows is how the delete looks when its iscluster = 0 condition excludes the row
  // that the lookup found.
  fake_->On("DELETE FROM dashboard_agents", sql::FakeResult::Affected(0));
  removed = d->DeRegisterAgent("cluster1");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 0);

  // The old driver still holds the rule that answers the DELETE with zero rows. A new driver needs
  // a new handle, since d keeps the one it was made with, and that handle needs its own Init.
  fake_ = std::make_shared<sql::FakeDriver>();
  d = Make();
  ASSERT_EQ(d->Init(), nullptr);
  fake_->On("SELECT id,host", sql::FakeResult::Rows({"id", "host"}, {{"i1", "h1"}}));
  fake_->On("DELETE FROM dashboard_agents", sql::FakeResult::Error(platform::NewError("locked")));
  removed = d->DeRegisterAgent("srv1");
  // The cause shows twice, once inside the message and once as the wrapped error, as with the
  // settings failure above.
  EXPECT_EQ(platform::ErrorText(removed.err()),
            "ErrDBDeleteFailed: Error while deleting agent with err: locked, locked");
}

}  // namespace
}  // namespace dashboard::db
