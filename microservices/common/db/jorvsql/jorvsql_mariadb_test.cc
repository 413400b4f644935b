// The journal against a real MariaDB: the schema Init leaves, upgrades of
// older layouts, the lookups and view, TLS, and concurrent lookups. Each
// test uses a database of its own, so that test processes sharing the
// server do not meet.
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/base/fmt.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "testsupport/testsupport.h"

namespace jorvsql {
namespace {

using ::testing::HasSubstr;

// Runs before main, as the initializer of a namespace-scope constant, so logging is set up before
// any test's Init or lookup can write to it.
const bool kLogSetUp = [] {
  kxlog::KxlogInit({stderr, "error", "jorvsql_mariadb_test"});
  return true;
}();

// Tests steer a connection by changing user_, password_ or secure_ and then calling
// Handle().Init(): the settings callbacks read these members when they are called, not when they
// are made. Handle only builds the handle; connecting and creating the schema wait for Init, so a
// test can also prepare an older database first.
class MariaJournal : public ::testing::Test {
 protected:
  // Only the name of the database is chosen here. It does not exist on the server until Init, or
  // the test itself, creates it.
  void SetUp() override {
    m_ = &testsupport::SharedMariaDb();
    database_ = testsupport::UniqueName("kexocore");
    user_ = m_->root_user();
    password_ = m_->root_password();
  }
  // The handle is closed first, so that its pool holds no connection to the database being
  // dropped. IF EXISTS covers tests whose Init failed before anything was created, and an
  // exception from the clean-up is swallowed so that it does not fail a test that has passed.
  void TearDown() override {
    if (db_) db_->Fini();
    try {
      m_->Sql("DROP DATABASE IF EXISTS " + database_);
      for (const auto& u : users_) m_->Sql("DROP USER IF EXISTS " + u);
    } catch (const std::exception&) {
    }
  }

  // The lambdas capture this, so the settings must not be used after the fixture is gone.
  SettingsSource Settings() {
    SettingsSource s;
    s.get_db_creds = [this]() -> platform::Result<DBCreds> {
      // The "<host>:<port>" form of the address is what marks the server as MySQL/MariaDB; SQL
      // Server addresses start with "server=".
      return DBCreds{m_->host() + ":" + std::to_string(m_->port()), user_, password_};
    };
    s.get_db_secure_info = [this]() -> platform::Result<DBSecureInfo> { return secure_; };
    s.get_db_conn_param = []() -> platform::Result<std::string> { return std::string(); };
    // Every variable reads as empty, so the environment of the machine running the tests cannot
    // change the connection.
    s.getenv = [](const std::string&) { return std::string(); };
    s.resolve = SystemResolver();
    return s;
  }

  // A new handle on this test's database (closing the previous one).
  SqlDB& Handle(platform::sql::PoolOptions pool = {}) {
    // Statements and pool of the previous handle are closed before it is replaced. A reference
    // returned by an earlier call dangles once the assignment below destroys that handle.
    if (db_) db_->Fini();
    SqlDB::Options o;
    o.database = database_;
    o.settings = Settings();
    o.pool = pool;
    db_ = std::make_unique<SqlDB>(std::move(o));
    return *db_;
  }

  // USE travels with each statement, so the result does not depend on which database an earlier
  // call selected. Results come back as text, with tabs between columns and a newline after each
  // row, which is the form the expectations compare with.
  std::string Sql(const std::string& sql) { return m_->Sql("USE " + database_ + ";" + sql); }

  // Every column of every table and view, and every foreign key, of the
  // test's database.
  std::string Schema() {
    // Both queries are ordered, so equal schemas give equal text and two snapshots can be compared
    // as plain strings.
    return m_->Sql(
               "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, IFNULL(COLUMN_DEFAULT,'-') FROM "
               "information_schema.COLUMNS WHERE TABLE_SCHEMA='" +
               database_ + "' ORDER BY TABLE_NAME, ORDINAL_POSITION") +
           m_->Sql("SELECT TABLE_NAME, COLUMN_NAME, REFERENCED_TABLE_NAME FROM information_schema.KEY_COLUMN_USAGE "
                   "WHERE TABLE_SCHEMA='" +
                   database_ + "' AND REFERENCED_TABLE_NAME IS NOT NULL ORDER BY 1, 2, 3");
  }
  // An upgrade step that added the key again on a later Init would show here as 2 instead of 1.
  // stoi stops at the newline that ends the result.
  int PolicyIdForeignKeys() {
    return std::stoi(m_->Sql("SELECT COUNT(*) FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA='" +
                             database_ +
                             "' AND TABLE_NAME='policy_runhistory' AND COLUMN_NAME='policyid' AND "
                             "REFERENCED_TABLE_NAME='policy_policies'"));
  }
  // Expects database_ to be set, since the grant names it; the database itself need not exist yet.
  void CreateUser(const std::string& name, const std::string& password, const std::string& require) {
    std::string quoted_pw;
    for (char c : password) {
      // The password goes into a quoted SQL literal, so a quote or backslash gets a backslash
      // before it: a'b is sent as a\'b and still means a'b to the server.
      if (c == '\'' || c == '\\') quoted_pw += '\\';
      quoted_pw += c;
    }
    std::string u = "'" + name + "'@'%'";
    // Recorded before the statements run, so that TearDown drops the user even when CREATE USER
    // succeeds and the GRANT after it fails. The quoted form with its host part is kept because
    // DROP USER and GRANT take it as it is.
    users_.push_back(u);
    m_->Sql("CREATE USER " + u + " IDENTIFIED BY '" + quoted_pw + "' " + require + "; GRANT ALL PRIVILEGES ON `" +
            database_ + "`.* TO " + u + ";");
  }

  // Not owned: the server is shared, which is why TearDown removes only this test's database and
  // users.
  const testsupport::MariaDb* m_ = nullptr;
  std::string database_, user_, password_;
  // In order: whether TLS is used, the CA certificate, the client certificate and the client key.
  // TLS is off unless a test assigns other values before Init.
  DBSecureInfo secure_{"no", "", "", ""};
  std::vector<std::string> users_;
  std::unique_ptr<SqlDB> db_;
};

TEST_F(MariaJournal, InitCreatesTheJournalAndASecondInitChangesNothing) {
  ASSERT_EQ(Handle().Init(), nullptr);
  // The filter covers the policy, encryption and integrity tables; the object, chunk, file and
  // metadata tables are not part of this list. The two views must be reported as VIEW, not as
  // tables.
  EXPECT_EQ(m_->Sql("SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA='" +
                    database_ + "' AND (TABLE_NAME LIKE 'policy%' OR TABLE_NAME LIKE '%encrypt%' OR "
                                "TABLE_NAME = 'integrity_runhistory') ORDER BY 1"),
            "core_encrypt_journal\tBASE TABLE\n"
            "encrypt_policy\tBASE TABLE\n"
            "encrypt_pool\tBASE TABLE\n"
            "integrity_runhistory\tBASE TABLE\n"
            "policy_agents\tBASE TABLE\n"
            "policy_cloudaccounts\tBASE TABLE\n"
            "policy_policies\tBASE TABLE\n"
            "policy_runhistory\tBASE TABLE\n"
            "policy_runinfo_latest\tVIEW\n"
            "policy_tiers\tBASE TABLE\n"
            "policy_tiers_view\tVIEW\n");
  // With a row present, the second Init has to preserve data as well as layout; a table dropped
  // and created again would have the same schema but lose this agent.
  Sql("INSERT INTO policy_agents (id, name, iscluster, host, fdn) VALUES ('a1', 'agent1', 1, 'h', 'f')");
  std::string before = Schema();
  EXPECT_EQ(PolicyIdForeignKeys(), 1);

  // A new handle on the same database, as after a restart of a program: every schema step now
  // meets what it has already created.
  ASSERT_EQ(Handle().Init(), nullptr);
  EXPECT_EQ(Schema(), before);
  EXPECT_EQ(PolicyIdForeignKeys(), 1);
  EXPECT_EQ(Sql("SELECT id, name FROM policy_agents"), "a1\tagent1\n");
}

// The tables below lack columns that Init adds, hold errordetails at 100 characters and still have
// a unique policy name. Each has one row, so the upgrade is checked on existing data.
TEST_F(MariaJournal, OlderLayoutIsUpgradedInPlace) {
  m_->Sql("CREATE DATABASE " + database_);
  // Tables and rows come parents first, because policy_tiers and policy_runhistory refer to the
  // others by foreign key. The tier's account 1 and policy 1, and the run's tier 1, rely on
  // AUTO_INCREMENT starting at 1 in the new tables.
  Sql("CREATE TABLE policy_cloudaccounts (id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL, "
      "type VARCHAR(32) NOT NULL, uri VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL, seckeyid VARCHAR(256), "
      "seckey VARBINARY(512) NOT NULL, createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime "
      "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), CONSTRAINT "
      "uc_name UNIQUE (name));"
      "CREATE TABLE policy_agents (id VARCHAR(36) NOT NULL, name VARCHAR(128) NOT NULL, iscluster TINYINT, host "
      "VARCHAR(512) NOT NULL, fdn VARCHAR(512) NOT NULL, createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), "
      "CONSTRAINT uc_agent UNIQUE (name));"
      "CREATE TABLE policy_policies (id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL, "
      "description VARCHAR(512), createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT "
      "NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, version SMALLINT UNSIGNED NOT NULL, rules "
      "VARCHAR(4096) NOT NULL, PRIMARY KEY (id), CONSTRAINT u_policy_name UNIQUE (name));"
      "CREATE TABLE policy_tiers (id INT UNSIGNED NOT NULL AUTO_INCREMENT, agentid VARCHAR(36) NOT NULL, "
      "primaryvolume VARCHAR(16) NOT NULL, secondaryvolume VARCHAR(16) NOT NULL, cloudaccountid INT UNSIGNED NOT "
      "NULL, bucketname VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL, encryption TINYINT UNSIGNED NOT NULL "
      "DEFAULT 0, active TINYINT NOT NULL DEFAULT 0, policyid INT UNSIGNED NOT NULL, schedule VARCHAR(256), "
      "nextrun DATETIME NOT NULL, nextstoprun DATETIME, shadowvolume VARCHAR(256), epoch VARCHAR(256), createtime "
      "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON "
      "UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), CONSTRAINT uc_src_pri UNIQUE (agentid, primaryvolume), FOREIGN "
      "KEY (agentid) REFERENCES policy_agents(id), FOREIGN KEY (cloudaccountid) REFERENCES policy_cloudaccounts(id), "
      "FOREIGN KEY (policyid) REFERENCES policy_policies(id));"
      "CREATE TABLE policy_runhistory (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, instance INT UNSIGNED, "
      "cloudtierid INT UNSIGNED NOT NULL, starttime DATETIME NOT NULL, endtime DATETIME, lastupdatedtime DATETIME "
      "NOT NULL, status VARCHAR(32), errordetails VARCHAR(100), triggersource VARCHAR(32), stopsource VARCHAR(32), "
      "filesmigrated BIGINT UNSIGNED, datasize BIGINT UNSIGNED NOT NULL, filesdeleted BIGINT UNSIGNED, "
      "datasizedeleted BIGINT UNSIGNED, PRIMARY KEY (id), INDEX ic_cloudtierid (cloudtierid), FOREIGN KEY "
      "(cloudtierid) REFERENCES policy_tiers(id));"
      "INSERT INTO policy_cloudaccounts (name, type, uri, region, seckeyid, seckey) VALUES ('acc1', 'AWSS3', "
      "'https://s3', 'us-east-1', 'AKID', 0x00FF80);"
      "INSERT INTO policy_agents (id, name, iscluster, host, fdn) VALUES ('a1', 'agent1', 0, 'h1', 'f1');"
      "INSERT INTO policy_policies (name, version, rules) VALUES ('p', 1, 'r');"
      "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
      "policyid, nextrun) VALUES ('a1', 'vol1', 'vol2', 1, 'bucket1', 'us-east-1', 1, '2024-01-01 00:00:00');"
      "INSERT INTO policy_runhistory (cloudtierid, starttime, lastupdatedtime, status, errordetails, datasize) "
      "VALUES (1, '2024-01-01 00:00:00', '2024-01-01 00:00:00', 'running', 'old', 10);");

  // The first round upgrades the old layout; the second meets the upgraded one and must neither
  // fail nor add anything twice.
  for (int run = 0; run < 2; run++) {
    ASSERT_EQ(Handle().Init(), nullptr) << "run " << run;
  }
  // New columns with their defaults; every row kept.
  EXPECT_EQ(Sql("SELECT name, storageaccountname, HEX(serviceAccountInfo), projectId, HEX(seckey) FROM "
                "policy_cloudaccounts"),
            "acc1\t\t\t\t00FF80\n");
  EXPECT_EQ(Sql("SELECT id, capabilities FROM policy_agents"), "a1\t\n");
  // A policy from before the upgrade gets masterid 0 and status 1 from the column defaults.
  EXPECT_EQ(Sql("SELECT name, masterid, status FROM policy_policies"), "p\t0\t1\n");
  EXPECT_EQ(Sql("SELECT bucketname, isrecall FROM policy_tiers"), "bucket1\t0\n");
  // The old run has no policy to point to, so its new policyid stays NULL, shown here as "-". A
  // foreign key accepts NULL, so the key can be added while such rows exist.
  EXPECT_EQ(Sql("SELECT status, errordetails, estimatedspace, estimateforrecall, IFNULL(policyid,'-') FROM "
                "policy_runhistory"),
            "running\told\t0\t0\t-\n");
  // Widened from the 100 characters of the old table, with the text 'old' kept, as the row above
  // shows.
  EXPECT_EQ(Sql("SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() AND "
                "TABLE_NAME='policy_runhistory' AND COLUMN_NAME='errordetails'"),
            "200\n");
  // The unique policy name is gone; the foreign key of policyid came once.
  Sql("INSERT INTO policy_policies (name, version, rules) VALUES ('p', 2, 'r2')");
  EXPECT_EQ(PolicyIdForeignKeys(), 1);

  auto acc = db_->FindByNameInCloudAccountJournal("acc1");
  ASSERT_TRUE(acc.ok()) << platform::ErrorText(acc.err());
  // The length is given because the key starts with a zero byte, which would end a plain C string
  // at once. The lookup has to return all three bytes of the binary column.
  EXPECT_EQ(acc->SecKey, std::string("\x00\xff\x80", 3));
  EXPECT_EQ(acc->ServiceAccountInfo, "");
}

// Account 1 owns tiers 1 and 2, account 2 owns tier 3. Tier 1 has runs 1, 4 and 9, tier 2 has run
// 5 and tier 3 has run 6; the counts and the view further down follow from this.
TEST_F(MariaJournal, LookupsCountsAndViews) {
  ASSERT_EQ(Handle().Init(), nullptr);
  Sql("INSERT INTO policy_cloudaccounts (id, name, type, uri, region, storageaccountname, seckeyid, seckey, "
      "serviceAccountInfo, projectId) VALUES (1, 'acc1', 'GCS', 'https://gcs', 'eu', 'sa', NULL, 0x00FF80, 0xFF00, "
      "'proj'), (2, 'acc2', 'AWSS3', 'https://s3', 'us', '', 'AKID', 0x01, '', '');"
      "INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) VALUES ('a1', 'agent1', 1, 'h1', "
      "'f1', 'dedup,compress'), ('a2', 'agent2', NULL, 'h2', 'f2', ''), ('a3', 'lonely', 0, 'h3', 'f3', '');"
      "INSERT INTO policy_policies (id, name, version, rules, masterid, status) VALUES (1, 'p1', 1, 'r', 0, 1), "
      "(2, 'p2', 1, 'r', 0, 3);"
      "INSERT INTO policy_tiers (id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
      "policyid, nextrun) VALUES (1, 'a1', 'v1', 's1', 1, 'b1', 'eu', 1, '2024-01-01'), (2, 'a2', 'v2', 's2', 1, "
      "'b2', 'eu-west', 1, '2024-01-01'), (3, 'a1', 'v3', 's3', 2, 'b3', 'us', 2, '2024-01-01');"
      "INSERT INTO policy_runhistory (id, cloudtierid, starttime, lastupdatedtime, status, datasize) VALUES "
      "(1, 1, NOW(), NOW(), 'stopped', 0), (4, 1, NOW(), NOW(), 'running', 0), (9, 1, NOW(), NOW(), 'stopped', 0), "
      "(5, 2, NOW(), NOW(), 'running', 0), (6, 3, NOW(), NOW(), 'stopped', 0);");
  SqlDB& db = *db_;

  auto acc = db.FindByNameInCloudAccountJournal("acc1");
  ASSERT_TRUE(acc.ok()) << platform::ErrorText(acc.err());
  kxalmsg::DbCloudAccount want;
  want.ID = 1;
  want.Name = "acc1";
  want.Type = "GCS";
  want.URI = "https://gcs";
  want.Region = "eu";
  want.StorageAccountName = "sa";
  // A NULL column is read as an empty string, not reported as a failed scan.
  want.SecKeyID = "";  // NULL
  want.SecKey = std::string("\x00\xff\x80", 3);
  want.ServiceAccountInfo = std::string("\xff\x00", 2);
  want.ProjectID = "proj";
  EXPECT_EQ(*acc, want);
  auto by_id = db.FindByIDInCloudAccountJournal(2);
  ASSERT_TRUE(by_id.ok());
  EXPECT_EQ(by_id->Name, "acc2");
  EXPECT_EQ(by_id->ServiceAccountInfo, "");

  auto missing = db.FindByIDInCloudAccountJournal(7);
  // Gives null for an error of another kind, so it is asserted before the code, message and
  // wrapped error are read through it.
  const auto* e = jorverr::AsErrorT(missing.err());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), jorverr::ErrUnknownClAccount);
  EXPECT_EQ(e->Message(), "Queried cloud account not found in JORV");
  ASSERT_EQ(e->OrigErrs().size(), 1u);
  EXPECT_EQ(e->OrigErrs()[0]->Error(), "No rows found with cloud account ID: 7");
  // ACC9 differs from the stored names by more than letter case, so this result does not depend on
  // whether the column compares case-sensitively.
  EXPECT_TRUE(jorverr::HasCode(db.FindByNameInCloudAccountJournal("ACC9").err(), jorverr::ErrUnknownClAccount));

  auto agent = db.FindByAgentNameInAgentsListJournal("agent1");
  ASSERT_TRUE(agent.ok());
  EXPECT_TRUE(agent->AgentIsCls);
  EXPECT_EQ(agent->AgentCapabilities, (std::vector<std::string>{"dedup", "compress"}));
  auto agent2 = db.FindByAgentIDInAgentsListJournal("a2");
  ASSERT_TRUE(agent2.ok()) << platform::ErrorText(agent2.err());
  EXPECT_FALSE(agent2->AgentIsCls);
  // Splitting empty text at commas gives one empty element, not an empty list; callers that count
  // capabilities have to allow for that.
  EXPECT_EQ(agent2->AgentCapabilities, (std::vector<std::string>{""}));
  EXPECT_TRUE(jorverr::HasCode(db.FindByAgentNameInAgentsListJournal("nobody").err(), jorverr::ErrUnknownAgent));

  // An agent with tiers cannot go; one without can; an unknown one is told.
  auto err = db.DeleteFromAgentsListJournal("a1");
  EXPECT_TRUE(jorverr::HasCode(err, jorverr::ErrDBAccessFailed)) << platform::ErrorText(err);
  EXPECT_EQ(db.DeleteFromAgentsListJournal("a3"), nullptr);
  // The same id as the line before: a second deletion finds no row and reports the agent as
  // unknown instead of succeeding silently.
  EXPECT_TRUE(jorverr::HasCode(db.DeleteFromAgentsListJournal("a3"), jorverr::ErrUnknownAgent));

  auto tiers = db.FindByCloudIDInTiersJournal(1);
  ASSERT_TRUE(tiers.ok());
  ASSERT_EQ(tiers->size(), 2u);
  // Collected in a set because the test relies on no particular order of the returned tiers.
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& t : *tiers) {
    got.emplace(t.CloudStorageResrcName, t.Region);
    // The lookup fills only the bucket and region of each record. The other fields keep their
    // defaults, so callers cannot take a tier's id from this result.
    EXPECT_EQ(t.ID, 0u);
    EXPECT_EQ(t.AgentID, "");
  }
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{"b1", "eu"}, {"b2", "eu-west"}}));
  EXPECT_TRUE(db.FindByCloudIDInTiersJournal(9)->empty());

  EXPECT_TRUE(*db.CheckBucketNameExistsRefCloudID("b1", want));
  EXPECT_FALSE(*db.CheckBucketNameExistsRefCloudID("b3", want));  // another account's bucket
  EXPECT_TRUE(*db.CheckPrimaryVolumeRefAgentID("v3", "a1"));
  EXPECT_FALSE(*db.CheckPrimaryVolumeRefAgentID("v2", "a1"));  // another agent's volume
  EXPECT_EQ(*db.GetPolicyCount(), 2);                             // the deleted one counts
  // Runs 4 and 5, which belong to the account's tiers 1 and 2. Account 2 has only the stopped run
  // 6 and so counts 0.
  EXPECT_EQ(*db.CountRunningHistoryStatusFroAccountid(1), 2);
  EXPECT_EQ(*db.CountRunningHistoryStatusFroAccountid(2), 0);
  EXPECT_EQ(*db.GetCountInRHist(), 5);

  // The view keeps one run per tier, the one with the highest id, whatever its status: for tier 1
  // that is the stopped run 9, although run 4 is still running.
  EXPECT_EQ(Sql("SELECT id, cloudtierid FROM policy_runinfo_latest ORDER BY id"), "5\t2\n6\t3\n9\t1\n");
  EXPECT_EQ(Sql("SELECT id, agentname, cloudaccountname, policyname, region FROM policy_tiers_view ORDER BY id"),
            "1\tagent1\tacc1\tp1\teu\n2\tagent2\tacc1\tp1\teu-west\n3\tagent1\tacc2\tp2\tus\n");
}

TEST_F(MariaJournal, DeletionChecksKeepTheirStatementsPrepared) {
  platform::sql::PoolOptions pool;
  pool.max_open = 1;  // every call on one session, whose counters tell
  ASSERT_EQ(Handle(pool).Init(), nullptr);
  Sql("INSERT INTO policy_cloudaccounts (id, name, type, uri, region, seckey, serviceAccountInfo, projectId) "
      "VALUES (1, 'acc1', 'AWSS3', 'u', 'r', 0x01, '', '');"
      "INSERT INTO policy_agents (id, name, iscluster, host, fdn) VALUES ('a1', 'agent1', 0, 'h', 'f');"
      "INSERT INTO policy_policies (id, name, version, rules) VALUES (1, 'p', 1, 'r');"
      "INSERT INTO policy_tiers (id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
      "policyid, nextrun) VALUES (1, 'a1', 'v1', 's1', 1, 'b1', 'r', 1, '2024-01-01');"
      "INSERT INTO policy_runhistory (cloudtierid, starttime, lastupdatedtime, status, datasize) VALUES "
      "(1, NOW(), NOW(), 'running', 0)");
  // Reads the session's count of prepared statements. The row has two columns, name and value; -1
  // stays when the read fails. The pool's single connection makes this the same session the checks
  // run on.
  auto prepared = [&] {
    std::string name;
    int64_t n = -1;
    EXPECT_EQ(db_->db()->QueryRow("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'").Scan(name, n), nullptr);
    return n;
  };
  // The checks of one report, with their outcomes.
  auto checks = [&] {
    auto acc = db_->FindByNameInCloudAccountJournal("acc1");
    // ASSERT leaves only this lambda, not the test, and needs it to return void. It stands before
    // the uses of acc, which must not be dereferenced after a failed lookup.
    ASSERT_TRUE(acc.ok()) << platform::ErrorText(acc.err());
    EXPECT_EQ(acc->ID, 1u);
    // A miss goes through the same kept statement as the hit before it, so the statement must stay
    // usable after a query that found no row.
    EXPECT_TRUE(jorverr::HasCode(db_->FindByNameInCloudAccountJournal("acc9").err(), jorverr::ErrUnknownClAccount));
    EXPECT_TRUE(*db_->CheckBucketNameExistsRefCloudID("b1", *acc));
    EXPECT_FALSE(*db_->CheckBucketNameExistsRefCloudID("b2", *acc));
    EXPECT_EQ(*db_->CountRunningHistoryStatusFroAccountid(1), 1);
  };
  // The first round prepares the kept statements, so it has to come before the counter is read as
  // a baseline.
  checks();
  const int64_t before = prepared();
  // Reading the counter may itself prepare a statement, so that cost is measured by reading twice
  // with nothing in between.
  const int64_t counting = prepared() - before;  // what the count itself prepares
  for (int report = 0; report < 3; report++) checks();
  // Two readings lie between the baseline and this value, so only twice their own cost may have
  // been added. If every lookup prepared anew, the three rounds of five calls would add 15 more.
  EXPECT_EQ(prepared() - before, 2 * counting) << "the checks prepared their statements again";

  // Closed with the journal's statements; the next handle prepares anew.
  ASSERT_EQ(Handle(pool).Init(), nullptr);
  // The new handle starts with empty holders, so its first calls must prepare on the new pool and
  // not reach for a statement of the closed one.
  checks();
}

// With 32 threads on at most 8 connections, calls have to wait for a free connection instead of
// failing or opening a ninth.
TEST_F(MariaJournal, ConcurrentLookupsWithinThePoolLimit) {
  platform::sql::PoolOptions pool;
  pool.max_open = 8;
  ASSERT_EQ(Handle(pool).Init(), nullptr);
  Sql("INSERT INTO policy_cloudaccounts (name, type, uri, region, seckey, serviceAccountInfo, projectId) VALUES "
      "('acc1', 'AWSS3', 'u', 'r', 0x01, '', '')");
  // Threads only count failures; the expectations run on the main thread after all of them have
  // finished.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; i++) {
        // This lookup and the running count below use statements prepared at first use, so the
        // threads also compete for that first preparation.
        auto acc = db_->FindByNameInCloudAccountJournal("acc1");
        auto count = db_->CountRunningHistoryStatusFroAccountid(1);
        auto tiers = db_->FindByCloudIDInTiersJournal(1);
        if (!acc.ok() || acc->Name != "acc1" || !count.ok() || !tiers.ok()) failures++;
      }
    });
  }
  // All threads must be done before the statistics are read and before Handle replaces the db_
  // they use.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto stats = db_->db()->Stats();
  // The limit is checked at the peak, so an excess connection that has closed again would still
  // show.
  EXPECT_LE(stats.peak_open, 8);
  EXPECT_LE(stats.idle, 8);

  // The default limits of the handle.
  ASSERT_EQ(Handle().Init(), nullptr);
  EXPECT_EQ(db_->db()->Stats().max_open, 150);
}

TEST_F(MariaJournal, PasswordWithConnectionStringCharacters) {
  // In an ODBC connection string a semicolon ends an attribute and braces quote a value, so this
  // password would be cut short or break the string if it were inserted unquoted.
  const std::string pw = "p;w:d@x}y/z{";
  // Users belong to the whole server, not to the test's database, so the process id keeps test
  // processes that share the server apart.
  CreateUser("kexo_pw_" + std::to_string(getpid()), pw, "");
  user_ = "kexo_pw_" + std::to_string(getpid());
  password_ = pw;
  // The entry in users_ has the quoted name and host that GRANT needs; user_ holds the bare login
  // name.
  m_->Sql("GRANT CREATE ON *.* TO " + users_.back());
  ASSERT_EQ(Handle().Init(), nullptr);
  EXPECT_EQ(*db_->GetPolicyCount(), 0);
}

class MariaJournalTls : public MariaJournal {
 protected:
  // Asks through the handle's own pool, so the answer describes the journal's connection and not
  // the one the fixture uses for its SQL. A failed query is reported as a test failure and gives
  // an empty string.
  std::string SessionStatus(const std::string& name) {
    std::string var, value;
    auto err = db_->db()->QueryRow("SHOW SESSION STATUS LIKE '" + name + "'").Scan(var, value);
    EXPECT_EQ(err, nullptr) << platform::ErrorText(err);
    return value;
  }
  const testsupport::Pki& pki_ = testsupport::SharedPki();
};

TEST_F(MariaJournalTls, RightCaAndClientPairConnectWithTls) {
  // Assigned before Init, which is when the settings are used to connect.
  secure_ = {"yes", pki_.ca_cert, pki_.client_cert, pki_.client_key};
  ASSERT_EQ(Handle().Init(), nullptr);
  // The prefix accepts TLS 1.2 and 1.3 alike, so the test does not depend on which one server and
  // client agree on.
  EXPECT_THAT(SessionStatus("Ssl_version"), ::testing::StartsWith("TLSv1."));
  EXPECT_NE(SessionStatus("Ssl_cipher"), "");
}

TEST_F(MariaJournalTls, UserThatRequiresX509GetsIn) {
  std::string name = "kexo_x509_" + std::to_string(getpid());
  // REQUIRE X509 makes the server refuse this user without a valid client certificate, even when
  // the password is right.
  CreateUser(name, "x509pw", "REQUIRE X509");
  user_ = name;
  password_ = "x509pw";
  // Without a client certificate the user is refused.
  ASSERT_NE(Handle().Init(), nullptr);
  secure_ = {"yes", pki_.ca_cert, pki_.client_cert, pki_.client_key};
  // User and password are the same as in the refused attempt, so only the TLS settings with the
  // client pair can explain the success.
  ASSERT_EQ(Handle().Init(), nullptr);
  EXPECT_NE(SessionStatus("Ssl_version"), "");
}

TEST_F(MariaJournalTls, CaOfAnotherAuthorityFailsInit) {
  // The client pair is still the right one; only the CA is wrong, so the server's certificate is
  // what cannot be verified.
  secure_ = {"yes", pki_.other_ca_cert, pki_.client_cert, pki_.client_key};
  auto err = Handle().Init();
  ASSERT_NE(err, nullptr);
  // Ties the failure to certificate checking, since Init could also fail for other reasons, such
  // as an unreachable server.
  EXPECT_THAT(platform::ErrorText(err), HasSubstr("certificate"));
  // Error texts may end up in logs, so the password must not appear in them. This needs a root
  // password that is not empty, because every text contains the empty string.
  EXPECT_THAT(platform::ErrorText(err), ::testing::Not(HasSubstr(password_)));
  // Nothing was made on the server.
  EXPECT_EQ(m_->Sql("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME='" + database_ + "'"),
            "0\n");
}

}  // namespace
}  // namespace jorvsql
