// The journal layer over a recording fake driver: connection strings of
// both dialects, every SQL Server statement, which set-up failures are
// fatal, and the lookups' handling of odd rows.
#include <algorithm>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/base/files.h"
#include "platform/sql/errors.h"
#include "platform/sql/fake_driver.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "shared/tlscipher/tlscipher.h"
#include "testsupport/testsupport.h"

namespace jorvsql {
namespace {

namespace sql = platform::sql;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs during static initialization, so logging is set up before the first test calls into the
// journal. The returned true only gives the constant a value to hold.
const bool kLogSetUp = [] {
  kxlog::KxlogInit({stderr, "error", "jorvsql_test"});
  return true;
}();

// Counts question marks anywhere in the text, quoted literals included, so comparing the result
// with an argument count works only for statements whose literals contain none.
size_t Placeholders(const std::string& s) { return std::count(s.begin(), s.end(), '?'); }

// The defaults describe an unencrypted SQL Server. A test changes fields before calling Init, and
// the form of the address picks the dialect: "server=db1;port=1433" gives SQL Server, while
// "db1:3306" gives MySQL.
struct FakeSettings {
  std::string address = "server=db1;port=1433";
  std::string user = "kexo";
  std::string password = "pw";
  // The order is the encryption switch, CA file, client certificate and client key. The three
  // paths may be empty, and the switch is compared exactly: "yes" turns encryption on.
  DBSecureInfo secure{"no", "", "", ""};
  std::string connparam;
  std::map<std::string, std::string> env;
  // Two addresses are returned for db1 so that a test can tell which one is picked. Every other
  // host name fails, which stands for a failed DNS lookup.
  HostResolver resolve = [](const std::string& host) -> platform::Result<std::vector<std::string>> {
    if (host == "db1") return std::vector<std::string>{"10.0.0.7", "10.0.0.8"};
    return platform::Errorf("lookup %s: no such host", host);
  };

  // The lambdas capture this, so this object must outlive the returned source, and fields changed
  // after the call are still seen when Init reads them. The resolver is the exception: it is
  // copied here, and a later change to it has no effect.
  SettingsSource Source() const {
    SettingsSource s;
    s.get_db_creds = [this]() -> platform::Result<DBCreds> { return DBCreds{address, user, password}; };
    s.get_db_secure_info = [this]() -> platform::Result<DBSecureInfo> { return secure; };
    s.get_db_conn_param = [this]() -> platform::Result<std::string> { return connparam; };
    // Reads only the env map, never the process environment, so the machine running the tests
    // cannot alter these settings. An unset name gives an empty string, the same as a name set to
    // empty.
    s.getenv = [this](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    s.resolve = resolve;
    return s;
  }
};

// GoogleTest builds a new fixture for each test, so the fake and the settings start from their
// defaults. Within one test the fake's records and planned answers accumulate. A test needing a
// second clean run replaces the fake and then calls Make again.
class FakeJournal : public ::testing::Test {
 protected:
  // Returns a handle on which Init has not been called, so the test can set answers on the fake
  // first and check Init's own result. The handle keeps the driver current at this moment;
  // replacing the fixture's fake later does not redirect it.
  std::unique_ptr<SqlDB> Make() {
    SqlDB::Options o;
    o.driver = fake;
    o.settings = settings.Source();
    return std::make_unique<SqlDB>(std::move(o));
  }
  // The prepared (not run-once) statements, in order.
  std::vector<std::string> PreparedStatements() const {
    // Tests index into this list by position, so filtering out run-once statements matters:
    // counting them would shift every index after them.
    std::vector<std::string> out;
    for (const auto& c : fake->Calls()) {
      if (c.kind == sql::FakeCall::Kind::Prepare && c.mode == sql::PrepareMode::kPrepared) out.push_back(c.sql);
    }
    return out;
  }
  // Keeps run order and drops the arguments. The checks that one statement directly follows
  // another rely on that order.
  std::vector<std::string> RunTexts() const {
    std::vector<std::string> out;
    for (const auto& c : fake->Runs()) out.push_back(c.sql);
    return out;
  }

  // Shared with the handles, so the recorded calls can still be read after a handle is destroyed,
  // as when Init is called on a temporary.
  std::shared_ptr<sql::FakeDriver> fake = std::make_shared<sql::FakeDriver>();
  FakeSettings settings;
};

// ---------------------------------------------------------------------------
// Init on SQL Server

TEST_F(FakeJournal, SqlServerStatements) {
  settings.connparam = ";app name=kexo";
  auto db = Make();
  ASSERT_EQ(db->Init(), nullptr);
  EXPECT_EQ(db->dbType(), DatastoreMSSQL);

  // A server-level string, then the database's, both for FreeTDS with the
  // stored keyword.
  auto strings = fake->conn_strings();
  // Only a lower bound, because the pool may open more connections to the database after the first
  // two.
  ASSERT_GE(strings.size(), 2u);
  // The first string must not name a database, since KEXOCore may not exist until that connection
  // has created it. The second string must name it.
  for (size_t i = 0; i < 2; i++) {
    auto pairs = sql::ParseConnString(strings[i]);
    std::map<std::string, std::string> kv(pairs.begin(), pairs.end());
    EXPECT_EQ(kv["DRIVER"], "FreeTDS");
    EXPECT_EQ(kv["SERVER"], "db1");
    EXPECT_EQ(kv["PORT"], "1433");
    EXPECT_EQ(kv["UID"], "kexo");
    EXPECT_EQ(kv["PWD"], "pw");
    EXPECT_EQ(kv["app name"], "kexo");
    // The count is tested first because operator[] on a missing key would insert an empty value,
    // and an absent keyword would then look like an empty one.
    EXPECT_EQ(kv.count("DATABASE") ? kv["DATABASE"] : "(none)", i == 0 ? "(none)" : "KEXOCore");
  }

  // Every statement run by the set-up is T-SQL and takes no argument; the
  // first creates the database when absent.
  auto runs = fake->Runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_THAT(runs[0].sql, ::testing::StartsWith("IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'KEXOCore')"));
  EXPECT_THAT(runs[0].sql, HasSubstr("CREATE DATABASE [KEXOCore]"));
  for (const auto& r : runs) {
    EXPECT_EQ(Placeholders(r.sql), r.args.size()) << r.sql;
    // Fragments that would show MySQL text reaching SQL Server. "IF NOT EXISTS policy" includes
    // the following word because the T-SQL guards themselves begin with "IF NOT EXISTS (". The
    // match is case-sensitive, so only these spellings are caught.
    for (const char* mysql : {"IF NOT EXISTS policy", "CREATE TABLE IF NOT EXISTS", "AUTO_INCREMENT", "CREATE OR REPLACE",
                              "DATABASE()", "CURRENT_TIMESTAMP", "ADD COLUMN", "`"}) {
      EXPECT_THAT(r.sql, Not(HasSubstr(mysql))) << r.sql;
    }
  }
  const std::vector<std::string> created = {"policy_cloudaccounts", "policy_agents", "policy_policies",
                                            "policy_tiers",         "policy_runhistory", "core_encrypt_journal",
                                            "encrypt_pool",         "encrypt_policy",    "integrity_runhistory"};
  std::vector<std::string> creates;
  for (const auto& r : runs) {
    if (r.sql.rfind("IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='", 0) == 0) {
      // The prefix ends with the first quote in the statement, so the table name lies between that
      // quote and the next one: name='policy_agents' yields policy_agents.
      size_t b = r.sql.find('\'') + 1;
      creates.push_back(r.sql.substr(b, r.sql.find('\'', b) - b));
      EXPECT_THAT(r.sql, HasSubstr("' AND xtype='U') BEGIN CREATE TABLE " + creates.back() + " (")) << r.sql;
      EXPECT_THAT(r.sql, ::testing::EndsWith(") END"));
    }
  }
  // The engine tables come first, in this order.
  ASSERT_GE(creates.size(), created.size());
  // Keeps the first nine names only. A table added after them leaves this test passing, while one
  // inserted among them or moved fails it.
  creates.resize(created.size());
  EXPECT_EQ(creates, created);

  // Triggers and views are made anew: each dropped when present, then
  // created, on its table.
  auto texts = RunTexts();
  // Gives the index of the first statement that starts with the prefix, or texts.size() when there
  // is none, which is the value held in none below.
  auto first = [&](const std::string& prefix) {
    return std::find_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }) -
           texts.begin();
  };
  const long none = static_cast<long>(texts.size());
  const std::pair<std::string, std::string> triggers[] = {
      {"cloudaccounts_modifytime_trigger", "policy_cloudaccounts"}, {"agents_modifytime_trigger", "policy_agents"},
      {"policies_modifytime_trigger", "policy_policies"},           {"policytier_modifytime_trigger", "policy_tiers"},
      {"chunkjournal_time_trigger", "core_chunk_journal"},          {"metajournal_time_trigger", "core_metadata_journal"},
  };
  for (const auto& [name, table] : triggers) {
    SCOPED_TRACE(name);
    // The drop has its own guard and its own batch, because SQL Server requires CREATE TRIGGER to
    // be the first statement of a batch and it therefore cannot sit behind a guard.
    const long drop = first("IF EXISTS (SELECT * FROM sys.triggers WHERE name='" + name + "') BEGIN DROP TRIGGER " +
                            name + " END");
    const long create = first("CREATE TRIGGER " + name + " ON " + table + " AFTER UPDATE AS");
    EXPECT_LT(drop, none);
    // Adjacent positions prove that nothing runs between the two: if the drop is statement 20, the
    // create must be statement 21.
    EXPECT_EQ(create, drop + 1);
  }
  for (const std::string view : {"policy_tiers_view", "policy_runinfo_latest"}) {
    SCOPED_TRACE(view);
    const long drop =
        first("IF EXISTS (SELECT * FROM sys.views WHERE name = '" + view + "') BEGIN DROP VIEW " + view + " END");
    EXPECT_LT(drop, none);
    // CREATE VIEW must also open its batch in SQL Server, so the view follows the same pattern of
    // a guarded drop and then a create on its own.
    EXPECT_EQ(first("CREATE VIEW " + view + " AS SELECT"), drop + 1);
  }
  // WITH TIES also returns the rows that tie with the first one in the sort order, so this view
  // can yield more than one row, unlike a plain TOP 1.
  EXPECT_THAT(texts[first("CREATE VIEW policy_runinfo_latest")], HasSubstr("TOP 1 WITH TIES"));
  // Without this flag the checks inside the loop would pass unnoticed if the upgrade statement
  // were never run.
  bool policies_upgrade = false;
  for (const auto& t : texts) {
    if (t.find("ALTER TABLE policy_policies ADD masterid") != std::string::npos) {
      policies_upgrade = true;
      // The upgrade is guarded by a look at the column, and the same batch also deals with the old
      // unique constraint on the policy name.
      EXPECT_THAT(t, HasSubstr("COLUMN_NAME = 'masterid') BEGIN"));
      EXPECT_THAT(t, HasSubstr("CONSTRAINT_NAME = 'u_policy_name'"));
      EXPECT_THAT(t, HasSubstr("DROP CONSTRAINT [u_policy_name]"));
    }
  }
  EXPECT_TRUE(policies_upgrade);

  // The statements kept for the process, table by table, with their
  // argument counts; the inserts that give the new row's id read it back in
  // the same batch.
  struct Kept {
    // A prefix is enough to identify a statement, and it leaves the column lists free to change
    // without touching this table.
    std::string start;
    size_t args;
    bool reads_id;
  };
  // The index in this array is the position in which Init prepares the statement, counted from 0.
  // The policy insert is at 3 and the encrypt_policy update at 16, the same positions at which the
  // MySQL test finds its versions. The three identical entries are separate run history lookups
  // that share a beginning and take one argument each.
  const Kept want[] = {
      {"DELETE FROM policy_cloudaccounts ", 1, false},
      {"INSERT INTO policy_agents ", 6, false},
      {"DELETE FROM policy_agents ", 1, false},
      {"INSERT INTO policy_policies ", 6, true},
      {"UPDATE policy_policies SET STATUS = 3 ", 3, false},
      {"UPDATE policy_policies SET name = ?", 4, false},
      {"DELETE FROM policy_tiers ", 1, false},
      {"INSERT INTO policy_runhistory ", 16, true},
      {"SELECT id, instance, cloudtierid, starttime", 1, false},
      {"SELECT id, instance, cloudtierid, starttime", 1, false},
      {"SELECT id, instance, cloudtierid, starttime", 1, false},
      {"UPDATE policy_runhistory SET status = ?", 3, false},
      {"INSERT INTO core_encrypt_journal ", 2, false},
      {"SELECT encryptKey FROM core_encrypt_journal ", 1, false},
      {"SELECT COUNT(*) FROM core_encrypt_journal ", 1, false},
      {"INSERT INTO encrypt_policy ", 1, false},
      {"UPDATE TOP(1) encrypt_policy ", 1, false},
      {"SELECT encryptPol FROM encrypt_policy", 0, false},
      {"INSERT INTO integrity_runhistory ", 3, true},
      {"UPDATE integrity_runhistory SET status = ?", 4, false},
      {"UPDATE integrity_runhistory SET lastupdatedtime = ?", 2, false},
  };
  auto prepared = PreparedStatements();
  // Init may prepare more statements than these 21, but they must come after them.
  ASSERT_GE(prepared.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    SCOPED_TRACE(prepared[i]);
    EXPECT_THAT(prepared[i], ::testing::StartsWith(want[i].start));
    EXPECT_EQ(Placeholders(prepared[i]), want[i].args);
    // Checked in both directions, so a statement marked false must not read an id. SCOPE_IDENTITY
    // sees only inserts of its own session and scope; a separate batch, perhaps on another pooled
    // connection, would not see this row.
    EXPECT_EQ(prepared[i].find("; select SCOPE_IDENTITY()") != std::string::npos, want[i].reads_id);
    // SQL Server has no limit clause; TOP takes its place, as in the encrypt_policy update.
    EXPECT_THAT(prepared[i], Not(HasSubstr("limit")));
  }

  // Fini closes every statement and the pool.
  db->Fini();
  EXPECT_EQ(fake->open_stmts(), 0);
  EXPECT_EQ(fake->open_conns(), 0);
}

// The results of the calls are discarded, because the fake has no rows prepared for them. What
// counts is that each statement they run carries as many arguments as it has placeholders.
TEST_F(FakeJournal, SqlServerLookupsBindTheirArguments) {
  auto db = Make();
  ASSERT_EQ(db->Init(), nullptr);
  // Marks where the set-up's statements end, so that only those of the lookups are examined.
  size_t before = fake->Runs().size();
  (void)db->FindByIDInCloudAccountJournal(7);
  (void)db->FindByNameInCloudAccountJournal("acc");
  (void)db->FindByAgentIDInAgentsListJournal("a1");
  (void)db->FindByAgentNameInAgentsListJournal("agent");
  (void)db->FindByCloudIDInTiersJournal(7);
  kxalmsg::DbCloudAccount account;
  account.ID = 7;
  (void)db->CheckBucketNameExistsRefCloudID("b", account);
  (void)db->CheckPrimaryVolumeRefAgentID("v", "a1");
  (void)db->GetPolicyCount();
  (void)db->CountRunningHistoryStatusFroAccountid(7);
  (void)db->GetCountInRHist();
  (void)db->DeleteFromAgentsListJournal("a1");
  auto runs = fake->Runs();
  // Keeps the loop below from passing on an empty range: the eleven calls must have run at least
  // ten statements between them.
  ASSERT_GT(runs.size(), before + 9);
  for (size_t i = before; i < runs.size(); i++) {
    EXPECT_EQ(Placeholders(runs[i].sql), runs[i].args.size()) << runs[i].sql;
  }
}

TEST_F(FakeJournal, TriggerFailures) {
  // The cloud accounts' and agents' triggers are part of their set-up; the
  // policies' and tiers' are not.
  struct Case {
    // Matched anywhere in the statement, which the DROP cases need because the drop stands inside
    // its IF EXISTS guard and not at the start.
    std::string failing;
    std::string message;  // empty: Init succeeds
  };
  const Case cases[] = {
      {"CREATE TRIGGER cloudaccounts_modifytime_trigger", "Error creating cloud accounts triggers"},
      {"DROP TRIGGER cloudaccounts_modifytime_trigger", "Error creating cloud accounts triggers"},
      {"CREATE TRIGGER agents_modifytime_trigger", "Error creating policy agent triggers"},
      {"DROP TRIGGER agents_modifytime_trigger", "Error creating policy agent triggers"},
      {"CREATE TRIGGER policies_modifytime_trigger", ""},
      {"DROP TRIGGER policies_modifytime_trigger", ""},
      {"CREATE TRIGGER policytier_modifytime_trigger", ""},
      {"DROP TRIGGER policytier_modifytime_trigger", ""},
  };
  // A run without failures gives the normal number of prepared statements. The cases below compare
  // against it to show that a tolerated trigger failure cuts nothing short.
  ASSERT_EQ(Make()->Init(), nullptr);
  const size_t all_prepared = PreparedStatements().size();
  for (const auto& c : cases) {
    // A new fake for each case, because otherwise the failures planned earlier and the statements
    // already recorded would carry over into this one.
    fake = std::make_shared<sql::FakeDriver>();
    fake->On(c.failing, sql::FakeResult::Error(std::make_shared<sql::SqlError>("42000", 2714, "boom")));
    auto db = Make();
    auto err = db->Init();
    if (c.message.empty()) {
      EXPECT_EQ(err, nullptr) << c.failing << ": " << platform::ErrorText(err);
      EXPECT_EQ(PreparedStatements().size(), all_prepared) << c.failing;
    } else {
      ASSERT_NE(err, nullptr) << c.failing;
      const auto* e = jorverr::AsErrorT(err);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Code(), jorverr::ErrInitDBFailed);
      // The message is the fixed text alone, while Error() below must also contain the cause
      // reported by the driver.
      EXPECT_EQ(e->Message(), c.message);
      EXPECT_THAT(err->Error(), HasSubstr("boom"));
      // Fini was never called here, so Init itself has to release its connections when it fails.
      EXPECT_EQ(fake->open_conns(), 0) << "the pool is closed";
    }
  }
}

TEST_F(FakeJournal, FailingStepStopsTheSequence) {
  // The tiers view comes before the run history steps in the sequence, so failing it leaves later
  // work whose absence can be checked.
  fake->On("CREATE VIEW policy_tiers_view",
           sql::FakeResult::Error(std::make_shared<sql::SqlError>("42S02", 208, "Invalid object name")));
  auto db = Make();
  auto err = db->Init();
  ASSERT_TRUE(jorverr::HasCode(err, jorverr::ErrInitDBFailed));
  EXPECT_EQ(jorverr::AsErrorT(err)->Message(), "Error creating tiers view table");
  for (const auto& t : RunTexts()) {
    EXPECT_THAT(t, Not(HasSubstr("policy_runhistory"))) << "a later step ran";
  }
  EXPECT_EQ(fake->open_conns(), 0);

  // The encryption steps return the driver's error itself.
  fake = std::make_shared<sql::FakeDriver>();
  auto driver_err = std::make_shared<sql::SqlError>("42000", 1, "no prepare");
  // Fails at prepare and not at run, which is the other point where a set-up step can break.
  fake->OnPrepare("SELECT encryptPol FROM encrypt_policy", driver_err);
  db = Make();
  // Compares pointers, so the very same error object must come back, with no wrapping and no added
  // code.
  EXPECT_EQ(db->Init(), driver_err);
}

TEST_F(FakeJournal, SettingsFailuresEndInit) {
  auto creds_err = jorverr::New(jorverr::ErrInitDBFailed, "Failed to get DB details");
  auto source = settings.Source();
  source.get_db_creds = [&]() -> platform::Result<DBCreds> { return creds_err; };
  SqlDB::Options o;
  o.driver = fake;
  o.settings = source;
  SqlDB db(o);
  // The same object again: an error from the settings source is passed through unchanged, and no
  // connection is attempted.
  EXPECT_EQ(db.Init(), creds_err);
  EXPECT_EQ(fake->connects(), 0);

  auto param_err = platform::NewError("zk: connection closed");
  // Built afresh so that the credentials lookup succeeds again and Init gets as far as the
  // connection parameters.
  source = settings.Source();
  source.get_db_conn_param = [&]() -> platform::Result<std::string> { return param_err; };
  settings.address = "db1:3306";  // read on MySQL too
  o.settings = source;
  SqlDB db2(o);
  EXPECT_EQ(db2.Init(), param_err);
  EXPECT_EQ(fake->connects(), 0);
}

TEST_F(FakeJournal, StoredKeywordsCannotTurnEncryptionOff) {
  settings.secure = {"yes", "", "", ""};
  // The stored keyword is in lower case, while the encrypted connection string spells it
  // "Encryption". ODBC keywords ignore case, so the refusal has to cover this spelling as well.
  settings.connparam = ";app name=kexo;encryption=off";
  auto db = Make();
  auto err = db->Init();
  EXPECT_TRUE(jorverr::HasCode(err, jorverr::ErrInvalidInput)) << platform::ErrorText(err);
  EXPECT_THAT(platform::ErrorText(err), HasSubstr("may not set \"encryption\""));
  EXPECT_EQ(fake->connects(), 0);
}

TEST_F(FakeJournal, ConnectUsingIp) {
  settings.env["CONNECT_DB_USING_IP"] = "yes";
  auto db = Make();
  ASSERT_EQ(db->Init(), nullptr);
  EXPECT_THAT(fake->conn_strings()[0], HasSubstr("SERVER=10.0.0.7;PORT=1433"));

  // A host that does not resolve ends Init: an empty address would reach
  // another server.
  fake = std::make_shared<sql::FakeDriver>();
  settings.address = "server=nowhere;port=1433";
  db = Make();
  auto err = db->Init();
  EXPECT_TRUE(jorverr::HasCode(err, jorverr::ErrInitDBFailed)) << platform::ErrorText(err);
  EXPECT_EQ(fake->connects(), 0);
}

TEST_F(FakeJournal, EncryptedSqlServerUsesPrivateFreeTdsSection) {
  // The path is empty when FREETDSCONF was already set before the process started, and the rest of
  // this test has no private file to inspect in that case.
  ASSERT_FALSE(FreeTdsConfPath().empty()) << "FREETDSCONF was set by the environment";
  EXPECT_EQ(std::string(std::getenv("FREETDSCONF")), FreeTdsConfPath());
  settings.secure = {"yes", "/etc/opt/tolvar/kexo/certs/dbca.pem", "", ""};
  // Holds a closing brace and an equals sign, the characters that ODBC quoting usually handles by
  // wrapping the value in braces and doubling the closing one.
  settings.password = "p}w=x";
  auto db = Make();
  ASSERT_EQ(db->Init(), nullptr);
  auto strings = fake->conn_strings();
  ASSERT_GE(strings.size(), 2u);
  for (const auto& cs : strings) {
    auto pairs = sql::ParseConnString(cs);
    std::map<std::string, std::string> kv(pairs.begin(), pairs.end());
    EXPECT_EQ(kv.count("SERVER"), 0u) << "FreeTDS takes SERVER or SERVERNAME, not both";
    EXPECT_EQ(kv.count("PORT"), 0u);
    EXPECT_EQ(kv["Encryption"], "require");
    EXPECT_EQ(kv["PWD"], "p}w=x");
    EXPECT_THAT(cs, HasSubstr(";PWD=p}w=x;")) << "a brace the driver would keep doubled";
    // An internal keyword that carries the CA path; it must be used up before the string reaches
    // the driver.
    EXPECT_EQ(kv.count("KEXOTDSCAFILE"), 0u);
    ASSERT_EQ(kv.count("SERVERNAME"), 1u);
    auto conf = platform::ReadFile(FreeTdsConfPath());
    ASSERT_TRUE(conf.ok());
    // The section named by SERVERNAME carries what the connection string leaves out: host and
    // port, plus the CA file and the host name check. If the two names differed, FreeTDS would not
    // find these settings.
    EXPECT_THAT(*conf, HasSubstr("[" + kv["SERVERNAME"] + "]\n\thost = db1\n\tport = 1433\n\tencryption = "
                                 "require\n\tca file = /etc/opt/tolvar/kexo/certs/dbca.pem\n\tcheck certificate "
                                 "hostname = yes\n"));
  }
  // Encryption changes the connection only; the first prepared statement is the same as without
  // it.
  EXPECT_EQ(PreparedStatements()[0], "DELETE FROM policy_cloudaccounts WHERE id = ?");
}

// ---------------------------------------------------------------------------
// MySQL over the fake: the TLS profile and the odd rows

class FakeMySQL : public FakeJournal {
 protected:
  // Runs before each test body. An address without "server=" selects MySQL, and the policyid
  // answer is planned here because Init asks for it.
  void SetUp() override {
    settings.address = "db1:3306";
    HasPolicyId(1);
  }
  // Answers the query that counts policyid columns: 1 means the column exists, 0 that it is
  // missing. The answer belongs to the current fake, so a test that replaces the fake and expects
  // Init to succeed must call this again.
  void HasPolicyId(int n) {
    fake->On("COLUMN_NAME = 'policyid'", sql::FakeResult::Rows({"c"}, {{int64_t(n)}}));
  }
};

TEST_F(FakeMySQL, PolicyIdForeignKeyOnlyWithTheColumn) {
  auto db = Make();
  ASSERT_EQ(db->Init(), nullptr);
  std::string alter;
  for (const auto& t : RunTexts()) {
    if (t.rfind("ALTER TABLE policy_runhistory", 0) == 0) alter = t;
  }
  // Compared in full, so any mention of policyid would fail. MySQL would add another unnamed
  // foreign key each time the clause ran, which is why it must stay out once the column exists.
  EXPECT_EQ(alter,
            "ALTER TABLE policy_runhistory ADD COLUMN IF NOT EXISTS estimatedspace BIGINT DEFAULT 0, ADD COLUMN IF "
            "NOT EXISTS estimateforrecall TINYINT DEFAULT 0, MODIFY errordetails VARCHAR(200)");

  fake = std::make_shared<sql::FakeDriver>();
  HasPolicyId(0);
  db = Make();
  ASSERT_EQ(db->Init(), nullptr);
  for (const auto& t : RunTexts()) {
    if (t.rfind("ALTER TABLE policy_runhistory", 0) == 0) alter = t;
  }
  // With a count of 0, the column is added before the foreign key that refers to it, and both go
  // into the same ALTER.
  EXPECT_THAT(alter, HasSubstr(", ADD COLUMN IF NOT EXISTS policyid INT(10) unsigned, ADD FOREIGN KEY (policyid) "
                               "references policy_policies(id), MODIFY errordetails VARCHAR(200)"));
  auto prepared = PreparedStatements();
  // Ends without any statement that reads the new id back, unlike the SQL Server insert at the
  // same position.
  EXPECT_EQ(prepared[3],
            "INSERT INTO policy_policies (name, description, version, rules, masterid, status) VALUES (?, ?, ?, ?, "
            "?, ?)");
  EXPECT_EQ(prepared[16], "UPDATE encrypt_policy set encryptPol=? limit 1 ");
}

TEST_F(FakeMySQL, CustomTlsProfile) {
  const auto& pki = testsupport::SharedPki();
  settings.secure = {"yes", pki.ca_cert, pki.client_cert, pki.client_key};
  auto db = Make();
  ASSERT_EQ(db->Init(), nullptr);
  // Init registers the profile under this name as a side effect, so the lookup has to come after
  // it.
  auto profile = LookupTLSProfile("custom");
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->ca_file, pki.ca_cert);
  for (const auto& cs : fake->conn_strings()) {
    auto pairs = sql::ParseConnString(cs);
    std::map<std::string, std::string> kv(pairs.begin(), pairs.end());
    EXPECT_EQ(kv["SSLCA"], pki.ca_cert);
    EXPECT_EQ(kv["SSLCERT"], pki.client_cert);
    EXPECT_EQ(kv["SSLKEY"], pki.client_key);
    EXPECT_EQ(kv["SSLVERIFY"], "1");
    EXPECT_EQ(kv["FORCETLS"], "1");
    auto policy = tlscipher::readTLSConfig("server");
    int bits = 0;
    // Builds the expected bit mask: TLS 1.1 is 1, TLS 1.2 is 2 and TLS 1.3 is 4. A policy from 1.2
    // to 1.3 therefore gives 2 + 4 = 6. The loop relies on the version numbers being consecutive.
    for (uint16_t v = tlscipher::VersionTLS11, bit = 1; v <= tlscipher::VersionTLS13; v++, bit <<= 1) {
      if (v >= policy.MinVersion && v <= policy.MaxVersion) bits |= bit;
    }
    EXPECT_EQ(kv["TLSVERSION"], std::to_string(bits));
    // Another internal keyword that must be removed before the driver sees the string.
    EXPECT_EQ(kv.count("KEXOTLSPROFILE"), 0u);
  }

  // A CA file without certificates, an unreadable CA file and a key that
  // is not the certificate's fail Init before any connection.
  testsupport::TempDir tmp;
  ASSERT_EQ(platform::WriteFileAtomic(tmp.File("empty.pem"), "no certificates here\n", 0600), nullptr);
  struct Case {
    DBSecureInfo secure;
    std::string want;
  };
  // The last case pairs the client certificate with the server's key: both files are readable and
  // well formed, so only comparing the two can reveal the mismatch.
  const Case cases[] = {
      {{"yes", tmp.File("empty.pem"), pki.client_cert, pki.client_key}, "Failed to Append certs from pem"},
      {{"yes", tmp.File("missing.pem"), pki.client_cert, pki.client_key}, "missing.pem"},
      {{"yes", pki.ca_cert, pki.client_cert, pki.server_key}, "private key does not match"},
  };
  for (const auto& c : cases) {
    fake = std::make_shared<sql::FakeDriver>();
    settings.secure = c.secure;
    db = Make();
    auto err = db->Init();
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err->Error(), HasSubstr(c.want));
    EXPECT_EQ(fake->connects(), 0);
  }
}

TEST_F(FakeMySQL, UpperCaseYesIsNotSecure) {
  // The switch is case-sensitive, so this value counts as off and no TLS keyword may appear in the
  // string.
  settings.secure = {"YES", "", "", ""};
  auto db = Make();
  ASSERT_EQ(db->Init(), nullptr);
  for (const auto& cs : fake->conn_strings()) {
    EXPECT_THAT(cs, Not(HasSubstr("SSL")));
    EXPECT_THAT(cs, Not(HasSubstr("TLS")));
  }
}

TEST_F(FakeMySQL, NullColumnsReadAsEmpty) {
  // A default sql::Value stands for NULL. The secret key holds a zero byte and 0xff, so reading it
  // as a C string or as text would lose or change data.
  fake->On("FROM policy_cloudaccounts WHERE id = ?",
           sql::FakeResult::Rows({"id", "name", "type", "uri", "region", "storageaccountname", "seckeyid", "seckey",
                                  "serviceAccountInfo", "projectId"},
                                 {{uint64_t(3), "acc", "AWSS3", "u", "r", "", sql::Value(), sql::Bytes{0, 0xff},
                                   sql::Bytes{}, ""}}));
  fake->On("FROM policy_agents WHERE id = ?",
           sql::FakeResult::Rows({"id", "name", "iscluster", "host", "fdn", "capabilities"},
                                 {{"a1", "agent", sql::Value(), "h", "f", "x,y"}}));
  // iscluster is 2 here, neither 0 nor 1. The lookup must report an error for it and not round it
  // to true.
  fake->On("FROM policy_agents WHERE name = ?",
           sql::FakeResult::Rows({"id", "name", "iscluster", "host", "fdn", "capabilities"},
                                 {{"a2", "odd", int64_t(2), "h", "f", ""}}));
  auto db = Make();
  ASSERT_EQ(db->Init(), nullptr);
  auto acc = db->FindByIDInCloudAccountJournal(3);
  ASSERT_TRUE(acc.ok()) << platform::ErrorText(acc.err());
  EXPECT_EQ(acc->SecKeyID, "");
  // The explicit length of 2 is needed because a plain literal would end at the leading zero byte
  // and compare as empty.
  EXPECT_EQ(acc->SecKey, std::string("\0\xff", 2));
  auto agent = db->FindByAgentIDInAgentsListJournal("a1");
  ASSERT_TRUE(agent.ok()) << platform::ErrorText(agent.err());
  // NULL in iscluster reads as false, in contrast to the out-of-range 2 checked below.
  EXPECT_FALSE(agent->AgentIsCls);
  EXPECT_EQ(agent->AgentCapabilities, (std::vector<std::string>{"x", "y"}));
  auto odd = db->FindByAgentNameInAgentsListJournal("odd");
  EXPECT_TRUE(jorverr::HasCode(odd.err(), jorverr::ErrDBAccessFailed));
}

TEST_F(FakeMySQL, TierListCutShortIsAnError) {
  auto rows = sql::FakeResult::Rows({"bucketname", "region"}, {{"b1", "r1"}, {"b2", "r2"}});
  // The error arises after both rows have been delivered, so it shows only if the reader checks
  // for one when the rows run out. Returning b1 and b2 as a complete list would hide the lost
  // connection.
  rows.row_err = std::make_shared<sql::SqlError>("08S01", 2013, "Lost connection");
  fake->On("SELECT bucketname, region FROM policy_tiers", rows);
  auto db = Make();
  ASSERT_EQ(db->Init(), nullptr);
  auto tiers = db->FindByCloudIDInTiersJournal(1);
  ASSERT_FALSE(tiers.ok());
  EXPECT_TRUE(jorverr::HasCode(tiers.err(), jorverr::ErrDBAccessFailed));
  EXPECT_EQ(jorverr::AsErrorT(tiers.err())->Message(), "Error occurred during query DB for tiers");
}

TEST_F(FakeMySQL, DeleteAgentOutcomes) {
  auto db = Make();
  ASSERT_EQ(db->Init(), nullptr);
  // Nothing deleted and no such agent.
  auto err = db->DeleteFromAgentsListJournal("a1");
  // The fake reports no affected rows and finds no agent by that id, and the two together mean an
  // unknown agent.
  ASSERT_TRUE(jorverr::HasCode(err, jorverr::ErrUnknownAgent)) << platform::ErrorText(err);
  EXPECT_EQ(jorverr::AsErrorT(err)->Message(), "Requested agent not found in JORV");
  // Nothing deleted but the agent is still there.
  fake->On("SELECT id, name, iscluster, host, fdn, capabilities FROM policy_agents WHERE id = ?",
           sql::FakeResult::Rows({"id", "name", "iscluster", "host", "fdn", "capabilities"},
                                 {{"a1", "agent", int64_t(0), "h", "f", ""}}));
  err = db->DeleteFromAgentsListJournal("a1");
  // Again no row is affected, but the lookup by id now finds a1, so the delete itself is reported
  // as failed.
  ASSERT_TRUE(jorverr::HasCode(err, jorverr::ErrDBAccessFailed)) << platform::ErrorText(err);
  EXPECT_EQ(jorverr::AsErrorT(err)->Message(), "Error occurred during DB access for delete");
  // Deleted.
  fake->On("DELETE FROM policy_agents", sql::FakeResult::Affected(1));
  // The planned answer that finds the agent is still in place, so success here comes from the
  // affected count of 1 alone.
  EXPECT_EQ(db->DeleteFromAgentsListJournal("a1"), nullptr);
}

TEST(Handle, InstanceIsOneHandle) {
  // Compares addresses: repeated calls must give the same process-wide object, not equal copies.
  EXPECT_EQ(&Instance(), &Instance());
  // Lookups before Init fail cleanly.
  SqlDB db;
  EXPECT_TRUE(jorverr::HasCode(db.FindByIDInCloudAccountJournal(1).err(), jorverr::ErrDBAccessFailed));
  EXPECT_FALSE(db.GetPolicyCount().ok());
}

}  // namespace
}  // namespace jorvsql
