// The dashboard layer against a real MariaDB, plain and with TLS: the schema
// Init leaves, a second Init, the view, and which rows a removal takes. Each
// test uses a database of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dashboard/db/dashboarddb.h"
#include "platform/sql/errors.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "testsupport/testsupport.h"

namespace dashboard::db {
namespace {

// Static initialization runs this lambda before main starts any test, so logging is already set up
// when the first Init logs; the bool is just what the initializer has to yield.
const bool kLogSetUp = [] {
  kxlog::KxlogInit({stderr, "error", "dashboarddb_mariadb_test"});
  return true;
}();

// Handle() builds an sqlDb whose settings callbacks read this fixture's members through the
// captured this, so a test sets secure_ first and then calls Handle().Init(). db_ is declared last
// and therefore destroyed first, while the members its callbacks refer to are still alive.
class MariaDashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = &testsupport::SharedMariaDb();
    database_ = testsupport::UniqueName("zarodashboard");
  }
  // Runs while db_ is still alive, since gtest destroys the fixture after TearDown. IF EXISTS
  // covers a test that ended before Init created the database, and a throw from the drop is
  // swallowed so that cleanup cannot turn a passed test into a failed one.
  void TearDown() override {
    try {
      m_->Sql("DROP DATABASE IF EXISTS " + database_);
    } catch (const std::exception&) {
    }
  }

  // Each call builds a new handle and then destroys the previous one, so a reference kept from an
  // earlier call dangles. Two calls of Handle().Init() thus act like two program starts against
  // the same database, not like a repeated Init on one object.
  sqlDb& Handle() {
    sqlDb::Options o;
    o.database = database_;
    dbconn::SettingsSource s;
    s.get_db_creds = [this]() -> platform::Result<dbconn::DBCreds> {
      return dbconn::DBCreds{m_->host() + ":" + std::to_string(m_->port()), m_->root_user(), m_->root_password()};
    };
    // Reads secure_ when the callback is called, not when the handle is built.
    s.get_db_secure_info = [this]() -> platform::Result<dbconn::DBSecureInfo> { return secure_; };
    s.get_db_conn_param = []() -> platform::Result<std::string> { return std::string(); };
    o.settings = s;
    db_ = std::make_unique<sqlDb>(std::move(o));
    return *db_;
  }
  // The USE prefix lets tests write bare table names. It needs the database to exist, so call this
  // after a successful Init. As the expectations show, columns come back separated by tabs and
  // each row ends in a newline.
  std::string Sql(const std::string& sql) { return m_->Sql("USE " + database_ + ";" + sql); }

  const testsupport::MariaDb* m_ = nullptr;
  std::string database_;
  dbconn::DBSecureInfo secure_{"no", "", "", ""};
  std::unique_ptr<sqlDb> db_;
};

TEST_F(MariaDashboard, InitCreatesTablesAndViewAndASecondInitKeepsRows) {
  ASSERT_EQ(Handle().Init(), nullptr);
  // IFNULL prints "-" for a column that has no default. A nullable column without one, such as
  // iscluster, reads NULL instead, because MariaDB reports that default as the text NULL. Ordering
  // by table and position keeps the text stable, and the view's columns are listed among those of
  // the tables.
  EXPECT_EQ(m_->Sql("SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, IFNULL(COLUMN_DEFAULT,'-'), EXTRA "
                    "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA='" +
                    database_ + "' ORDER BY TABLE_NAME, ORDINAL_POSITION"),
            "dashboard_agents\tid\tvarchar(36)\tNO\t-\t\n"
            "dashboard_agents\tname\tvarchar(128)\tNO\t-\t\n"
            "dashboard_agents\tiscluster\ttinyint(4)\tYES\tNULL\t\n"
            "dashboard_agents\thost\tvarchar(512)\tNO\t-\t\n"
            "dashboard_agents\tfdn\tvarchar(512)\tNO\t-\t\n"
            "dashboard_agents\tcapabilities\tvarchar(512)\tNO\t''\t\n"
            "dashboard_agents\thealth\tvarchar(128)\tNO\t'unknown'\t\n"
            "dashboard_agents\tservicehealth\ttext\tYES\t''\t\n"
            "dashboard_agents\tcreatetime\ttimestamp\tNO\tcurrent_timestamp()\t\n"
            "dashboard_agents\tmodifytime\ttimestamp\tNO\tcurrent_timestamp()\ton update current_timestamp()\n"
            "dashboard_runhistory\tid\tint(11)\tNO\t-\tauto_increment\n"
            "dashboard_runhistory\tagentid\tvarchar(128)\tNO\t-\t\n"
            "dashboard_runhistory\tstatus\tvarchar(128)\tNO\t-\t\n"
            "dashboard_runhistory\tstarttime\ttimestamp\tNO\tcurrent_timestamp()\t\n"
            "dashboard_runhistory\tendtime\ttimestamp\tNO\tcurrent_timestamp()\ton update current_timestamp()\n"
            "dashboard_runinfo_latest\tid\tint(11)\tNO\t0\t\n"
            "dashboard_runinfo_latest\tagentid\tvarchar(128)\tNO\t-\t\n"
            "dashboard_runinfo_latest\tstatus\tvarchar(128)\tNO\t-\t\n"
            "dashboard_runinfo_latest\tstarttime\ttimestamp\tNO\tcurrent_timestamp()\t\n"
            "dashboard_runinfo_latest\tendtime\ttimestamp\tNO\tcurrent_timestamp()\t\n");
  // The query above shows no keys, so the primary key on id and the unique name, which keeps two
  // agents from sharing one, are read here.
  EXPECT_EQ(m_->Sql("SELECT CONSTRAINT_NAME, COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE "
                    "TABLE_SCHEMA='" +
                    database_ + "' AND TABLE_NAME='dashboard_agents' ORDER BY 1"),
            "PRIMARY\tid\nuc_agent\tname\n");

  // The three history rows get the ids 1, 2 and 3: agent i1 owns 1 and 3, i2 owns 2. The view is
  // then overwritten with a single column x, so the rows 2 and 3 expected below can come from it
  // only if the second Init replaced it.
  Sql("INSERT INTO dashboard_agents (id, name, iscluster, host, fdn) VALUES ('i1', 'srv1', 0, 'h1', 'f1');"
      "INSERT INTO dashboard_runhistory (agentid, status) VALUES ('i1', 'done'), ('i2', 'done'), ('i1', 'running');"
      "CREATE OR REPLACE VIEW dashboard_runinfo_latest AS SELECT 1 AS x");
  ASSERT_EQ(Handle().Init(), nullptr);
  // The insert named neither health, servicehealth nor capabilities, so this also shows their
  // defaults: "unknown" and two empty texts, which leave nothing between the tabs.
  EXPECT_EQ(Sql("SELECT name, health, servicehealth, capabilities FROM dashboard_agents"), "srv1\tunknown\t\t\n");
  // The view is back, one row per agent: its latest run.
  EXPECT_EQ(Sql("SELECT id, agentid, status FROM dashboard_runinfo_latest ORDER BY id"), "2\ti2\tdone\n3\ti1\trunning\n");
}

TEST_F(MariaDashboard, RemovalTakesOnlyPlainServerRows) {
  ASSERT_EQ(Handle().Init(), nullptr);
  // The rows cover the three values iscluster can take here: 0, 1 and NULL. In SQL, NULL = 0 is
  // not true, so a delete restricted to iscluster = 0 passes over odd1 just as it does over cls1.
  Sql("INSERT INTO dashboard_agents (id, name, iscluster, host, fdn) VALUES "
      "('i1', 'srv1', 0, 'h1', 'f'), ('i2', 'cls1', 1, 'h2', 'f'), ('i3', 'odd1', NULL, 'h3', 'f'), "
      "('i4', 'srv2', 0, 'h4', 'f')");
  auto host = db_->GetHostFromName("srv1");
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(host->host, "h1");
  EXPECT_EQ(host->id, "i1");

  // The order matters, since all cases work on the same table. The first srv1 removes its row and
  // gives 1; the second finds no row at the lookup and fails. cls1 and odd1 pass the lookup but
  // the delete matches nothing, which gives 0 and no error.
  const struct {
    const char* name;
    int64_t removed;  // -1: fails
  } cases[] = {{"srv1", 1}, {"cls1", 0}, {"odd1", 0}, {"srv1", -1}, {"nobody", -1}};
  for (const auto& c : cases) {
    auto r = db_->DeRegisterAgent(c.name);
    if (c.removed < 0) {
      EXPECT_TRUE(jorverr::HasCode(r.err(), jorverr::ErrDBDeleteFailed)) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << platform::ErrorText(r.err());
      EXPECT_EQ(*r, c.removed) << c.name;
    }
  }
  // The lookup hands out the plain no-rows error, while the removal above wraps it in
  // ErrDBDeleteFailed.
  EXPECT_EQ(db_->GetHostFromName("nobody").err(), platform::sql::ErrNoRows);
  EXPECT_EQ(Sql("SELECT name FROM dashboard_agents ORDER BY name"), "cls1\nodd1\nsrv2\n");
}

TEST_F(MariaDashboard, SecureModeConnectsWithTls) {
  const testsupport::Pki& pki = testsupport::SharedPki();
  secure_ = {"yes", pki.ca_cert, pki.client_cert, pki.client_key};
  ASSERT_EQ(Handle().Init(), nullptr);
  std::string var, value;
  // The server leaves Ssl_version empty on an unencrypted session, so a value starting with
  // "TLSv1." shows that this very connection uses TLS.
  ASSERT_EQ(db_->db()->QueryRow("SHOW SESSION STATUS LIKE 'Ssl_version'").Scan(var, value), nullptr);
  EXPECT_THAT(value, ::testing::StartsWith("TLSv1."));

  // A CA that did not sign the server's certificate is refused.
  secure_ = {"yes", pki.other_ca_cert, pki.client_cert, pki.client_key};
  // A new handle reads the changed secure_, so this Init has to take up the other CA rather than
  // keep the one the first Init loaded. The server is the same and still running, which leaves the
  // CA as the one difference.
  auto err = Handle().Init();
  EXPECT_TRUE(jorverr::HasCode(err, jorverr::ErrInitDBFailed)) << platform::ErrorText(err);
}

}  // namespace
}  // namespace dashboard::db
