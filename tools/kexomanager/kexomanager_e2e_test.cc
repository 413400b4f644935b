// The kexomanager binary in a sandbox installation: the three removals
// against the sandbox's MariaDB and ZooKeeper, the answers typed on
// standard input, and the start-up failures.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/kxzk/kxzk.h"
#include "testsupport/sandbox/sandbox.h"

namespace {

using ::testing::HasSubstr;

// One installation for the whole program: each test uses names of its own.
class KexomanagerE2E : public ::testing::Test {
 protected:
  // Runs once, before the first test. The log directory has to exist by then: kexomanager opens
  // its log before it looks at its arguments, and a failed open ends the run with status 1.
  static void SetUpTestSuite() {
    sb_ = new sandbox::Sandbox();
    sb_->SeedInstallation();
    std::filesystem::create_directories(sb_->HostPath(sandbox::kLogDir));
  }
  static void TearDownTestSuite() {
    delete sb_;
    sb_ = nullptr;
  }

  // `input` is the whole of standard input, so a run without it meets end of file at the question.
  // `env` goes into the run options; StartUpFailures uses it to set UUID.
  static testsupport::RunResult Manager(const std::vector<std::string>& args, const std::string& input = "",
                                        std::map<std::string, std::string> env = {}) {
    sandbox::RunOptions o;
    o.stdin_data = input;
    o.env = std::move(env);
    return sb_->Run("kexomanager", args, o);
  }
  // The USE line lets the statement name its tables without a prefix. It needs the database to
  // exist, so call this only after a dashboard run has created it.
  static std::string Dashboard(const std::string& sql) {
    return sb_->mariadb().Sql("USE ZARODashboard;\n" + sql);
  }

  // Static because gtest builds a new fixture object for each test, while the installation has to
  // last from one test to the next.
  static sandbox::Sandbox* sb_;
};

sandbox::Sandbox* KexomanagerE2E::sb_ = nullptr;

TEST_F(KexomanagerE2E, DashboardAgentOnAServerWithoutTheDashboardDatabase) {
  // The next run is meant to create the database, so the test stops here if it is already present.
  ASSERT_EQ(sb_->mariadb().Sql("SHOW DATABASES LIKE 'ZARODashboard'"), "");
  const std::vector<std::string> args = {"--deregister-dashboard-agent", "-server-name", "srv1"};

  // The first run makes the database, its tables and its view; srv1 is not
  // listed there yet.
  auto r = Manager(args, "y\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The question is missing from the output because the lookup fails before it is asked; the "y"
  // stays unread.
  EXPECT_EQ(r.out,
            "Failed to find agent in database srv1, error: sql: no rows in result set\n"
            "Agent 'srv1' was not removed: it is not in the dashboard agent list.\n");
  EXPECT_EQ(sb_->mariadb().Sql("SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE "
                               "TABLE_SCHEMA='ZARODashboard' ORDER BY 1"),
            "dashboard_agents\tBASE TABLE\ndashboard_runhistory\tBASE TABLE\ndashboard_runinfo_latest\tVIEW\n");

  // These rows can go in only now that the first run has made the table. srv2 shows that a removal
  // spares other servers, and cluster1, with iscluster 1, that a cluster entry is refused.
  Dashboard(
      "INSERT INTO dashboard_agents (id, name, iscluster, host, fdn) VALUES "
      "('i1', 'srv1', 0, 'srv1.example', 'f'), ('i2', 'srv2', 0, 'srv2.example', 'f'), "
      "('i3', 'cluster1', 1, 'c.example', 'f')");
  r = Manager(args, "n\n");
  // Declining is not a failure: status 0, no further message, and all three rows stay.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Do you want to remove the server from ZARO Health? (y/n): ");
  EXPECT_EQ(Dashboard("SELECT name FROM dashboard_agents ORDER BY name"), "cluster1\nsrv1\nsrv2\n");

  r = Manager(args, "y\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "Do you want to remove the server from ZARO Health? (y/n): "
            "Successfully removed agent 'srv1' from the dashboard agent list.\n");
  EXPECT_EQ(Dashboard("SELECT name FROM dashboard_agents ORDER BY name"), "cluster1\nsrv2\n");

  // A cluster entry is listed but never removed.
  r = Manager({"--deregister-dashboard-agent", "-server-name", "cluster1"}, "y\n");
  // The lookup finds cluster1 and the "y" is accepted, but the removal reports zero rows, which
  // kexomanager turns into status 1.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Agent 'cluster1' was not removed"));
  EXPECT_EQ(Dashboard("SELECT name FROM dashboard_agents ORDER BY name"), "cluster1\nsrv2\n");
}

TEST_F(KexomanagerE2E, PolicyAgentRemovesOnlyTheNamedRow) {
  // The id differs from the name ("pa1-id" for "pa1"), because the program deletes by the id its
  // lookup returned and not by the name typed.
  for (const char* name : {"pa1", "pa2"}) {
    sandbox::AgentRow row;
    row.id = std::string(name) + "-id";
    row.name = row.host = row.fdn = name;
    sb_->AddAgentRow(row);
  }
  // The blank line and the leading space are skipped, so the word read is "y".
  auto r = Manager({"--deregister-policy-agent", "-server-name", "pa1"}, "\n y\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "Do you want to remove the server from Policy Agent list? (y/n): "
            "Successfully removed agent 'pa1' from the policy agent list.\n");
  // pa2 has to survive this test: StartUpFailures, which is defined later, expects to find its
  // row.
  EXPECT_EQ(sb_->Sql("SELECT id, name FROM policy_agents WHERE name LIKE 'pa%' ORDER BY name"), "pa2-id\tpa2\n");

  // No row is named pa9, so the run ends at the lookup, without a question. The second line of
  // output appears only for the unknown-agent error.
  r = Manager({"--deregister-policy-agent", "-server-name", "pa9"}, "y\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out,
            "Failed to find agent in database pa9, error: ErrUnknownAgent: Queried agent not found in JORV, No rows "
            "found with agent name: pa9\n"
            "Agent 'pa9' was not removed: it is not in the policy agent list.\n");
}

TEST_F(KexomanagerE2E, DatascaleServerLeavesTheRestOfTheGatewayList) {
  // The node is named after the gateway with port 8346 and holds a JSON array of data servers with
  // port 8347. The command line gives bare host names; kexomanager adds both ports.
  const std::string node = std::string(kxzk::kDataGatewaysNode) + "/gw1:8346";
  sb_->SetNode(node, R"(["ds1:8347","ds2:8347"])");
  const std::vector<std::string> remove_ds1 = {"--deregister-datascale-server", "-data-server", "ds1",
                                               "-gateway-server", "gw1"};
  auto r = Manager(remove_ds1, "y\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "Do you want to remove the DataScale server? (y/n): "
            "Successfully deregistered data scale server \"ds1\".\n"
            "Please restart the \"zaro-kexo-gatewayforscale.service\" on the gateway server.\n");
  EXPECT_EQ(sb_->GetNode(node), R"(["ds2:8347"])");

  // This action has no lookup before the question, so an unknown data server is noticed only after
  // the "y". The error code appears twice because the store's error is wrapped in a second one.
  r = Manager({"--deregister-datascale-server", "-data-server", "ds9", "-gateway-server", "gw1"}, "y\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("ErrConfigReadFailed: Fail to remove server from datascale, ErrConfigReadFailed: "
                               "Provided server name \"ds9:8347\" not found in datascale server list\n"));
  // A refused removal leaves the list as it was.
  EXPECT_EQ(sb_->GetNode(node), R"(["ds2:8347"])");

  // The test sets no node for gw7, so here the gateway is what cannot be found.
  r = Manager({"--deregister-datascale-server", "-data-server", "ds2", "-gateway-server", "gw7"}, "y\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Please validate the gateway name"));
}

TEST_F(KexomanagerE2E, StartUpFailures) {
  // No action: the usage, and the run's log is there.
  auto logs = [] {
    // Collects the paths before anything is deleted, so the loop below does not remove files from
    // a directory it is still iterating over. `rfind(prefix, 0) == 0` is true only for names that
    // begin with the prefix.
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(sb_->HostPath(sandbox::kLogDir))) {
      if (e.path().filename().string().rfind("kexomanager_", 0) == 0) out.push_back(e.path());
    }
    return out;
  };
  // Earlier tests left logs of their own; with those gone, the count below belongs to this one
  // run.
  for (const auto& p : logs()) std::filesystem::remove(p);
  auto r = Manager({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Usage: kexomanager [--deregister-dashboard-agent | --deregister-policy-agent | "
                   "--deregister-datascale-server] <OPTIONS>\n");
  auto made = logs();
  // Stops the test on a wrong count, since the next check reads made[0].
  ASSERT_EQ(made.size(), 1u);
  EXPECT_THAT(made[0].filename().string(), ::testing::MatchesRegex("kexomanager_[0-9]{8}_[0-9]{6}\\.log"));

  // The KEXO key cannot be loaded (UUID names no stored key): fatal.
  r = Manager({"--deregister-dashboard-agent", "-server-name", "srv1"}, "y\n", {{"UUID", "no-such-server"}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "Failed to initialize the KEXO key.\n");

  // Without the status record the store cannot be found: nothing is done.
  std::string status = sb_->ReadFile(sandbox::kStatusFile);
  std::filesystem::remove(sb_->HostPath(sandbox::kStatusFile));
  r = Manager({"--deregister-policy-agent", "-server-name", "pa2"}, "y\n");
  sb_->WriteFile(sandbox::kStatusFile, status);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // A missing file is parsed as empty text, hence a JSON error and not one about opening the file.
  EXPECT_EQ(r.out, "Failed to unmarshal config.json file, error: unexpected end of JSON input\n");

  // A stored user name in which the driver manager, reading each character
  // as one byte, reads a DRIVER naming a library: nothing is loaded and the
  // row stays ("\u017d" reads as "}", "\u013b" as ";", "\u0144" as "D",
  // "\u017b" as "{").
  testsupport::TempDir tmp;
  // The copy lies in a fresh temporary directory, so a ".loaded" file next to it can only come
  // from this run.
  const std::string mark_driver = tmp.File("markdriver.so");
  std::filesystem::copy_file(KEXO_MARK_DRIVER, mark_driver);
  const std::string dbuser = sb_->GetParam("dbuser").value_or("");
  // Keeping the low byte of each character turns U+017D into 0x7D and U+0144 into 0x44, so the
  // value reads as `kexo};DRIVER=<path>;A={`.
  sb_->SetParam("dbuser", "kexo\u017d\u013b\u0144RIVER=" + mark_driver + "\u013bA=\u017b");
  r = Manager({"--deregister-policy-agent", "-server-name", "pa2"}, "y\n");
  // Restores the seeded user name before the checks.
  sb_->SetParam("dbuser", dbuser);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("The database user (dbuser or DB_USER) cannot be passed to the database driver"));
  EXPECT_FALSE(std::filesystem::exists(mark_driver + ".loaded")) << "the driver manager loaded a stored library";
  EXPECT_EQ(sb_->Sql("SELECT name FROM policy_agents WHERE name = 'pa2'"), "pa2\n");
}

}  // namespace
