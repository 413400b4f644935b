// The real kexointegrity binary in a sandbox installation: the command
// line, the run status at the policy service, the tree commands with their
// reports and agent requests, signals and unresponsive peers, and the
// start-up failures.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>

#include "testsupport/sandbox/sandbox.h"
#include "tools/kexointegrity/testing/runs.h"

namespace kexointegrity {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using testing::kLog;
using testing::kReports;
using testing::kRunInfo;
using testing::Statuses;

// The seeded tree: root / vol1 (v1) / dir (d1) / a.txt (f1), b.txt (f2,
// under TTL watch), and c (only, alone below f1's sibling dir d2); in vol1
// also "../../../etc/shadow" (climb) and a directory with an empty name
// (hollow) holding a.txt (inhollow); a volume with an empty name (vblank)
// holding vol1 (vnext) and its a.txt (vfile).
class Kexointegrity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sb_ = new sandbox::Sandbox();
    sandbox::Sandbox& sb = *sb_;
    sb.SeedInstallation();
    sandbox::CloudAccount account;
    account.secret = "s3cr3t";
    uint32_t account_id = sb.AddCloudAccount(account);
    sb.AddAgentRow(sandbox::AgentRow{});  // agent1 on host agent1
    sandbox::AgentRow stranger;
    stranger.id = "agent2-id";
    stranger.name = "agent2";
    stranger.host = "localhost:8001";
    sb.AddAgentRow(stranger);
    sandbox::Tier tier;
    tier.account_id = account_id;
    tier.policy_id = sb.AddPolicy("p1");
    uint32_t t1 = sb.AddTier(tier);
    tier.agent_id = "agent2-id";
    tier.primary_volume = "vol2";
    uint32_t t2 = sb.AddTier(tier);
    auto add = [&](const char* id, uint32_t source, const char* parent, const char* name, bool file) {
      sandbox::Metadata m;
      m.fileid = id;
      m.source = source;
      m.parentid = parent;
      m.name = name;
      m.isfile = file;
      sb.AddMetadata(m);
    };
    add("v1", t1, "root", "vol1", false);
    add("d1", t1, "v1", "dir", false);
    add("f1", t1, "d1", "a.txt", true);
    add("f2", t1, "d1", "b.txt", true);
    add("d2", t1, "v1", "lonely", false);
    add("only", t1, "d2", "c", true);
    add("v2", t2, "root", "vol2", false);
    add("x1", t2, "v2", "x.txt", true);
    add("climb", t1, "v1", "../../../etc/shadow", true);
    add("hollow", t1, "v1", "", false);
    add("inhollow", t1, "hollow", "a.txt", true);
    add("vblank", t1, "root", "", false);
    add("vnext", t1, "vblank", "vol1", false);
    add("vfile", t1, "vnext", "a.txt", true);
    sb.AddFileStatus("f2");

    policy_ = &sb.AddPolicyService();
    policy_->On("POST", kRunInfo, sandbox::Reply(200, "{}"));
    agent_ = &sb.AddAgent("agent1", "127.0.0.2");
    // An agent whose certificate comes from another CA.
    agent2_ = &sb.AddService(sandbox::ServiceOptions(8001).WithLeaf(
        {sb.pki().other_server_cert, sb.pki().other_server_key}));
  }
  static void TearDownTestSuite() {
    delete sb_;
    sb_ = nullptr;
  }

  // Runs the program and returns its result with the statuses the policy
  // service received during the run.
  struct Ran {
    testsupport::RunResult r;
    std::vector<std::string> statuses;
  };
  Ran Run(const std::vector<std::string>& args) {
    size_t before = policy_->Requests().size();
    Ran ran{sb_->Run("kexointegrity", args), {}};
    ran.statuses = Statuses(*policy_, before);
    return ran;
  }

  // --get-path of x1 (on vol2) with vol2's tier served by an agent of the
  // given id, name and host instead of agent2.
  Ran GetPathThroughAgent(const std::string& id, const std::string& name, const std::string& host) {
    sandbox::AgentRow row;
    row.id = id;
    row.name = name;
    row.host = host;
    sb_->AddAgentRow(row);
    sb_->Sql("UPDATE policy_tiers SET agentid = '" + id + "' WHERE primaryvolume = 'vol2'");
    Ran ran = Run({"--get-path", "-file-id", "x1"});
    sb_->Sql("UPDATE policy_tiers SET agentid = 'agent2-id' WHERE primaryvolume = 'vol2'");
    return ran;
  }

  static sandbox::Sandbox* sb_;
  static sandbox::FakeService* policy_;
  static sandbox::FakeService* agent_;
  static sandbox::FakeService* agent2_;
};
sandbox::Sandbox* Kexointegrity::sb_ = nullptr;
sandbox::FakeService* Kexointegrity::policy_ = nullptr;
sandbox::FakeService* Kexointegrity::agent_ = nullptr;
sandbox::FakeService* Kexointegrity::agent2_ = nullptr;

TEST_F(Kexointegrity, CommandLineAndRunStatus) {
  const std::string host_line = "host name : localhost:8343\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> statuses;
    std::string out;         // exact
    std::string err_substr;  // "" for an empty standard error
  };
  const Case cases[] = {
      {{}, 1, {}, "", ""},
      {{"--bogus"}, 1, {"Started", "Completed"}, host_line, ""},
      {{"-get-path", "-file-id", "f1"}, 1, {"Started", "Completed"}, host_line, ""},
      {{"--Get-Path"}, 1, {"Started", "Completed"}, host_line, ""},
      // A refused option: the parser's message and the usage; the run is
      // still reported as completed.
      {{"--get-path", "-concurrency", "3"}, 2, {"Started", "Completed"}, host_line, "Usage of get-path:\n"},
      {{"--validate-entries-in-db", "-file-id", "f1", "-concurrency", "0"}, 2, {"Started", "Completed"},
       host_line, "value below 1"},
      // Asking for a command's usage runs nothing and reports no run.
      {{"--get-path", "-h"}, 0, {}, "", "Usage of get-path:\n  -file-id string\n"},
      {{"--get-parent", "-file-id", "f1", "--help"}, 0, {}, "", "Usage of get-parent:\n"},
      // A required option missing or empty: the set's own defaults.
      {{"--get-path"}, 1, {"Started", "Completed"}, host_line, "  -file-id string\n"},
      {{"--find-orphan-objects-in-cloud", "-account-name", "acct"}, 1, {"Started", "Completed"}, host_line,
       "  -resource-name string\n"},
      {{"--delete-orphan-objects", "-folder-path", "/no/such/folder"}, 1, {"Started", "Completed"},
       host_line + "filepath argument value is not a valid directory\n", "  -folder-path string\n"},
  };
  for (const auto& c : cases) {
    std::string what = c.args.empty() ? "(none)" : ::testing::PrintToString(c.args);
    Ran ran = Run(c.args);
    EXPECT_EQ(ran.r.status, c.status) << what << "\n" << ran.r.err;
    EXPECT_EQ(ran.statuses, c.statuses) << what;
    EXPECT_EQ(ran.r.out, c.out) << what;
    if (c.err_substr.empty()) {
      EXPECT_EQ(ran.r.err, "") << what;
    } else {
      EXPECT_THAT(ran.r.err, HasSubstr(c.err_substr)) << what;
    }
  }
  // The posts present the installation's server certificate.
  EXPECT_EQ(policy_->Requests().back().client_cn, "localhost");
  EXPECT_EQ(policy_->Requests().back().body, R"({"runningstatus":"Completed"})");
}

TEST_F(Kexointegrity, GetPath) {
  agent_->On("POST", "/api/v1/getfileinfo", sandbox::Reply(200, R"({"Size":3,"ModTime":"2024-01-02T03:04:05Z"})"));
  struct Case {
    std::string fileid;
    std::string out;
  };
  const Case cases[] = {
      {"f1",
       "Full path for given fileid f1 after successfully validating path on server "
       "agent1:/media/duv/vol1_CBV/dir/a.txt\n"},
      {"f2",  // under TTL watch: no cloud-back suffix
       "Full path for given fileid f2 after successfully validating path on server agent1:/media/duv/vol1/dir/b.txt\n"},
      {"v1", "Full path for given fileid v1 after successfully validating path on server agent1:/media/duv/vol1_CBV\n"},
      {"nosuch", "Error while getting name for fileid nosuch in database: sql: no rows in result set\n"},
  };
  for (const auto& c : cases) {
    Ran ran = Run({"--get-path", "-file-id", c.fileid});
    EXPECT_EQ(ran.r.status, 0) << c.fileid << ran.r.err;
    EXPECT_EQ(ran.r.out, "host name : localhost:8343\n" + c.out) << c.fileid;
    EXPECT_EQ(ran.statuses, (std::vector<std::string>{"Started", "Completed"}));
  }
  EXPECT_EQ(agent_->Requests().back().body, R"("/media/duv/vol1_CBV")");
  EXPECT_EQ(agent_->Requests().back().client_cn, "localhost");

  // The suffix is the store's cbvprefix.
  sb_->SetParam("cbvprefix", "-cloud");
  Ran suffixed = Run({"--get-path", "-file-id", "f1"});
  // An empty one: the volume's name alone.
  sb_->SetParam("cbvprefix", "");
  Ran unsuffixed = Run({"--get-path", "-file-id", "f1"});
  sb_->SetParam("cbvprefix", "_CBV");
  EXPECT_THAT(suffixed.r.out, HasSubstr("on server agent1:/media/duv/vol1-cloud/dir/a.txt\n"));
  EXPECT_EQ(unsuffixed.r.status, 0) << unsuffixed.r.err;
  EXPECT_THAT(unsuffixed.r.out, HasSubstr("on server agent1:/media/duv/vol1/dir/a.txt\n"));
  EXPECT_EQ(agent_->Requests().back().body, R"("/media/duv/vol1/dir/a.txt")");

  // The agent does not know the path.
  agent_->On("POST", "/api/v1/getfileinfo", sandbox::Reply(400, "no such file"));
  Ran missing = Run({"--get-path", "-file-id", "f1", "-log-level", "verbose"});
  EXPECT_EQ(missing.r.status, 0);
  EXPECT_EQ(missing.r.out,
            "host name : localhost:8343\n"
            "Error while validating path on server for fileid f1: Bad Request\n"
            "Full path for given fileid f1 in db\n"
            "Could not verify path /media/duv/vol1_CBV/dir/a.txt on agent agent1\n");
  // An unknown log level is reported in the log; the command ran.
  EXPECT_THAT(sb_->ReadFile(kLog), HasSubstr("Set to default log level Error"));

  // An agent whose certificate comes from another CA gets no request.
  Ran stranger = Run({"--get-path", "-file-id", "x1"});
  EXPECT_EQ(stranger.r.status, 0);
  EXPECT_THAT(stranger.r.out, HasSubstr("Could not verify path /media/duv/vol2_CBV/x.txt on agent localhost:8001\n"));
  EXPECT_THAT(agent2_->Requests(), IsEmpty());
}

TEST_F(Kexointegrity, GetPathRefusesNamesThatWouldLeaveTheVolume) {
  // A journal name or a stored suffix that climbs out of the volume, or an
  // empty name that drops out of the path (with an empty suffix, the
  // empty volume's path would be that of the volume below it): the agent
  // is asked nothing, and the run ends with status 1.
  agent_->On("POST", "/api/v1/getfileinfo", sandbox::Reply(200, R"({"Size":3})"));
  size_t asked = agent_->Requests().size();
  Ran name = Run({"--get-path", "-file-id", "climb"});
  Ran empty = Run({"--get-path", "-file-id", "inhollow"});
  sb_->SetParam("cbvprefix", "/../../../root");
  Ran suffix = Run({"--get-path", "-file-id", "f1"});
  sb_->SetParam("cbvprefix", "");
  Ran volume = Run({"--get-path", "-file-id", "vfile"});
  sb_->SetParam("cbvprefix", "_CBV");
  EXPECT_EQ(name.r.out,
            "host name : localhost:8343\n"
            "Error while getting name for fileid climb in database: the journal name of fileid climb is "
            "\"../../../etc/shadow\", which cannot go into a volume path (it holds \"/\")\n");
  EXPECT_EQ(suffix.r.out,
            "host name : localhost:8343\n"
            "Error while getting name for fileid f1 in database: the configuration parameter cbvprefix is "
            "\"/../../../root\", which cannot go into a volume path (it holds \"/\")\n");
  EXPECT_EQ(empty.r.out,
            "host name : localhost:8343\n"
            "Error while getting name for fileid inhollow in database: the journal name of fileid hollow is "
            "\"\", which cannot go into a volume path\n");
  EXPECT_EQ(volume.r.out,
            "host name : localhost:8343\n"
            "Error while getting name for fileid vfile in database: the journal name of fileid vblank is "
            "\"\", which cannot go into a volume path\n");
  for (const Ran* r : {&name, &empty, &suffix, &volume}) {
    EXPECT_EQ(r->r.status, 1) << r->r.err;
    EXPECT_EQ(r->statuses, (std::vector<std::string>{"Started", "Completed"}));
  }
  EXPECT_EQ(agent_->Requests().size(), asked);
}

// The report named in the command's last line, with its time stamp.
struct Report {
  std::string path;
  std::string ts;
};

Report ReportOf(const std::string& out, const std::string& kind, const std::string& stem) {
  std::smatch m;
  std::regex line("Reports can be found at location (" + std::string(kReports) + kind + "/" + stem +
                  "([0-9]+)\\.json)\n$");
  EXPECT_TRUE(std::regex_search(out, m, line)) << out;
  return m.empty() ? Report{} : Report{m[1], m[2]};
}

TEST_F(Kexointegrity, ParentsAndSiblingsReports) {
  // Directories 0777 and files 0600 before the file-creation mask. Runs in
  // the same second write the same report: each is read right away.
  mode_t mask = ::umask(0);
  auto before = std::chrono::system_clock::now();
  Ran parents = Run({"--get-parent", "-file-id", "f1"});
  auto after = std::chrono::system_clock::now();
  Report p = ReportOf(parents.r.out, "get-parent", "parents");
  std::string parents_report = sb_->ReadFile(p.path);
  Ran siblings = Run({"--list-siblings", "-file-id", "f1"});
  Report s = ReportOf(siblings.r.out, "list-siblings", "siblings");
  std::string siblings_report = sb_->ReadFile(s.path);
  Ran alone = Run({"--list-siblings", "-file-id", "only"});
  Report a = ReportOf(alone.r.out, "list-siblings", "siblings");
  std::string alone_report = sb_->ReadFile(a.path);
  Ran unknown = Run({"--get-parent", "-file-id", "nosuch"});
  ::umask(mask);

  for (const Ran* r : {&parents, &siblings, &alone, &unknown}) {
    EXPECT_EQ(r->r.status, 0) << r->r.err;
    EXPECT_EQ(r->statuses, (std::vector<std::string>{"Started", "Completed"}));
  }
  auto t = std::chrono::system_clock::from_time_t(std::stoll(p.ts.empty() ? "0" : p.ts));
  EXPECT_GE(t, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_LE(t, after);
  EXPECT_EQ(parents_report,
            "{\n  \"FileId\": \"f1\",\n  \"TimeStamp\": \"" + p.ts + "\",\n  \"Parents\": [\n    \"d1\"\n  ]\n}");
  EXPECT_EQ(sb_->Mode(p.path), 0600);
  EXPECT_EQ(sb_->Mode(std::string(kReports) + "get-parent"), 0777);

  EXPECT_THAT(siblings.r.out, HasSubstr("Number of Siblings: 1\n"));
  EXPECT_EQ(siblings_report, "{\n  \"FileId\": \"f1\",\n  \"ParentId\": \"d1\",\n  \"TimeStamp\": \"" + s.ts +
                                 "\",\n  \"Siblings\": [\n    \"f2\"\n  ]\n}");

  EXPECT_THAT(alone.r.out, HasSubstr("Number of Siblings: 0\n"));
  EXPECT_THAT(alone_report, HasSubstr("\"Siblings\": null\n}"));
  EXPECT_EQ(sb_->Mode(a.path), 0600);

  EXPECT_EQ(unknown.r.out,
            "host name : localhost:8343\nError sql: no rows in result set while finding parent for fileid nosuch in "
            "table\n ");
}

TEST_F(Kexointegrity, SigtermWhileTheAgentIsSlowPostsCompletedOnce) {
  agent_->On("POST", "/api/v1/getfileinfo", sandbox::Reply(200, "{}").Delay(60s));
  size_t asked = agent_->Requests().size();
  size_t posted = policy_->Requests().size();
  const std::string out = sb_->ScratchDir() + "/sigterm.out";
  auto p = sb_->Start("kexointegrity", {"--get-path", "-file-id", "f1"}, {}, out, out);
  ASSERT_TRUE(agent_->WaitForRequests(asked + 1, 60s));
  ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
  ASSERT_TRUE(p->Wait(60000));
  EXPECT_EQ(p->status(), 1);
  EXPECT_EQ(Statuses(*policy_, posted), (std::vector<std::string>{"Started", "Completed"}));
}

TEST_F(Kexointegrity, AnAgentThatNeverAnswersDoesNotHangTheRun) {
  // It accepts the connection, then neither handshakes nor answers.
  auto& silent = sb_->AddService(sandbox::ServiceOptions(8000, "127.0.0.9").Silent());
  (void)silent;
  sb_->AddHost("agent9", "127.0.0.9");
  Ran ran = GetPathThroughAgent("agent9-id", "agent9", "agent9");
  EXPECT_EQ(ran.r.status, 0);
  EXPECT_THAT(ran.r.out, HasSubstr("Could not verify path /media/duv/vol2_CBV/x.txt on agent agent9\n"));
  EXPECT_EQ(ran.statuses, (std::vector<std::string>{"Started", "Completed"}));
}

TEST_F(Kexointegrity, AnAgentAddressThatIsNoHostIsRefusedUnsent) {
  // Put into a URL as it stands, "a/b@c" would reach host a on port 443.
  auto& a = sb_->AddHostService("a", "127.0.0.11", 443);
  auto& c = sb_->AddAgent("c", "127.0.0.12");
  a.On("POST", "/b@c:8000/api/v1/getfileinfo", sandbox::Reply(200, "{}"));
  c.On("POST", "/api/v1/getfileinfo", sandbox::Reply(200, "{}"));
  Ran ran = GetPathThroughAgent("agent3-id", "agent3", "a/b@c");
  EXPECT_EQ(ran.r.status, 0) << ran.r.err;
  EXPECT_EQ(ran.r.out,
            "host name : localhost:8343\n"
            "Error while validating path on server for fileid x1: address \"a/b@c\": invalid host\n"
            "Full path for given fileid x1 in db\n"
            "Could not verify path /media/duv/vol2_CBV/x.txt on agent a/b@c\n");
  EXPECT_EQ(ran.statuses, (std::vector<std::string>{"Started", "Completed"}));
  EXPECT_THAT(a.Requests(), IsEmpty());
  EXPECT_THAT(c.Requests(), IsEmpty());
  EXPECT_THAT(sb_->ReadFile(kLog), HasSubstr("Error generating post request for Agent: https://a/b@c:8000 with error"));
}

TEST(KexointegrityHelp, NeedsNoInstallation) {
  sandbox::Sandbox sb;
  testsupport::RunResult r = sb.Run("kexointegrity", {"--validate-entries-in-volume", "-help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Usage of validate-entries-in-volume:\n  -concurrency int\n"));
  EXPECT_FALSE(sb.Exists(kLog));
}

// Start-up failures break the installation: a sandbox of their own.
TEST(KexointegrityStartUp, FailuresEndWithStatusOneAndPostNothing) {
  sandbox::Sandbox sb;
  sb.SeedInstallation();
  // The policy service presents a certificate of another CA: "Started"
  // cannot be posted and no request reaches it.
  auto& policy = sb.AddService(sandbox::ServiceOptions(8343).WithLeaf({sb.pki().other_server_cert,
                                                                        sb.pki().other_server_key}));
  policy.On("POST", kRunInfo, sandbox::Reply(200, "{}"));
  testsupport::RunResult r = sb.Run("kexointegrity", {"--get-path", "-file-id", "f1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith("host name : localhost:8343\nUnable to update the Integrity running status to "
                                "policy, err : "));
  EXPECT_THAT(policy.Requests(), IsEmpty());

  // Each failure that ends the start-up: one line on standard error with
  // the reason and the log's path, the log's own line, nothing posted.
  const std::string date = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  const std::string details = "; details in /var/opt/tolvar/log/kexo/kexointegrity.log\n";
  const std::string status_file = sb.ReadFile(sandbox::kStatusFile);
  const std::string dburi = sb.GetParam("dburi").value_or("");
  const std::string connparam = sb.GetParam("dbconnparam").value_or("");
  const std::string dbuser = sb.GetParam("dbuser").value_or("");
  const std::string db_cred = sb.GetParam("db_cred").value_or("");
  const std::string kexokey = sb.GetParam("kexokey").value_or("");
  auto move_away = [&](const std::string& fixed) {
    return [&sb, fixed] { std::filesystem::rename(sb.HostPath(fixed), sb.HostPath(fixed) + ".away"); };
  };
  auto move_back = [&](const std::string& fixed) {
    return [&sb, fixed] { std::filesystem::rename(sb.HostPath(fixed) + ".away", sb.HostPath(fixed)); };
  };
  // A library whose loading leaves "<path>.loaded".
  testsupport::TempDir tmp;
  const std::string mark_driver = tmp.File("markdriver.so");
  std::filesystem::copy_file(KEXO_MARK_DRIVER, mark_driver);
  struct Case {
    const char* what;
    std::function<void()> breaks, mends;
    std::string err;  // a regular expression for standard error
    std::string log;  // in the log ("" when there is none)
  };
  const Case cases[] = {
      {"no log directory", move_away("/var/opt/tolvar/log/kexo"), move_back("/var/opt/tolvar/log/kexo"),
       date + "Error while initializing kxlog open /var/opt/tolvar/log/kexo/kexointegrity.log: [^\n]*\n", ""},
      {"no configurationStatus.json", [&] { std::filesystem::remove(sb.HostPath(sandbox::kStatusFile)); },
       [&] { sb.WriteFile(sandbox::kStatusFile, status_file); },
       date + "Failed to initialize the KEXO key: [^\n]* \\(no ZooKeeper address: open "
              "/etc/opt/tolvar/kexo/configurationStatus.json: [^\n]*\\)" + details,
       "level=fatal msg=\"Failed to initialize the KEXO key\""},
      {"no KEXO key", [&] { sb.DeleteNode("/dransel/kexo/config/kexokey"); },
       [&] { sb.SetParam("kexokey", kexokey); },
       date + "Failed to initialize the KEXO key: [^\n]*Failed to get the kexoKey[^\n]*" + details,
       "level=fatal msg=\"Failed to initialize the KEXO key\""},
      {"no journal", [&] { sb.SetParam("dburi", "127.0.0.1:1"); }, [&] { sb.SetParam("dburi", dburi); },
       date + "Error initializing DB: [^\n]+" + details, "level=fatal msg=\"Error initializing DB, exiting, err: "},
      {"a stored SQL Server keyword behind a control character",
       [&] {
         sb.SetParam("dburi", "server=127.0.0.1;port=1");
         sb.SetParam("dbconnparam", ";\vDRIVER=" + mark_driver);
       },
       [&] {
         sb.SetParam("dburi", dburi);
         sb.SetParam("dbconnparam", connparam);
       },
       date + "Error initializing DB: [^\n]*\\(dbconnparam\\) may not hold control characters[^\n]*" + details,
       "level=fatal msg=\"Error initializing DB, exiting, err: "},
      // Characters the driver manager reads as one byte each: "\u013b" as
      // ";", "\u0144" as "D", "\u017d" as "}", "\u017b" as "{".
      {"a stored SQL Server user name in which the driver manager reads a DRIVER",
       [&] {
         sb.SetParam("dburi", "server=127.0.0.1;port=1");
         sb.SetParam("dbuser", "kexo\u013b\u0144RIVER=" + mark_driver);
       },
       [&] {
         sb.SetParam("dburi", dburi);
         sb.SetParam("dbuser", dbuser);
       },
       date + "Error initializing DB: [^\n]*The database user \\(dbuser or DB_USER\\) cannot be passed to the "
              "database driver[^\n]*" + details,
       "level=fatal msg=\"Error initializing DB, exiting, err: "},
      {"a stored MariaDB user name in which the driver manager reads a DRIVER",
       [&] { sb.SetParam("dbuser", "kexo\u017d\u013b\u0144RIVER=" + mark_driver + "\u013bA=\u017b"); },
       [&] { sb.SetParam("dbuser", dbuser); },
       date + "Error initializing DB: [^\n]*The database user \\(dbuser or DB_USER\\) cannot be passed to the "
              "database driver[^\n]*" + details,
       "level=fatal msg=\"Error initializing DB, exiting, err: "},
      // A NUL, at which the driver would end the connection string and
      // drop the password and the TLS keywords behind it (dbsecure is
      // "yes").
      {"a stored MariaDB user name holding a NUL",
       [&] { sb.SetParam("dbuser", std::string("kexo\0x", 6)); },
       [&] { sb.SetParam("dbuser", dbuser); },
       date + "Error initializing DB: [^\n]*The database user \\(dbuser or DB_USER\\) cannot be passed to the "
              "database driver: it holds a NUL character[^\n]*" + details,
       "level=fatal msg=\"Error initializing DB, exiting, err: "},
      {"a sealed journal password holding a NUL",
       [&] { sb.SetParam("db_cred", sb.Seal(std::string("kexo-pw\0tail", 12))); },
       [&] { sb.SetParam("db_cred", db_cred); },
       date + "Error initializing DB: [^\n]*The database password \\(DB_CRED or DB_PASS\\) cannot be passed to "
              "the database driver: it holds a NUL character[^\n]*" + details,
       "level=fatal msg=\"Error initializing DB, exiting, err: "},
      {"no agent client certificate", move_away("/etc/ssl/servercerts/servercert.pem"),
       move_back("/etc/ssl/servercerts/servercert.pem"),
       date + "Error initializing the agent client: [^\n]*servercert.pem[^\n]*" + details,
       "level=fatal msg=\"Error initializing http Client, exiting, err: "},
      {"a directory among the policy client's CAs",
       [&] { std::filesystem::create_directory(sb.HostPath("/etc/opt/tolvar/kexo/certs/rootCAs/nested")); },
       [&] { std::filesystem::remove(sb.HostPath("/etc/opt/tolvar/kexo/certs/rootCAs/nested")); },
       date + "Error initializing the policy service client: [^\n]*rootCAs/nested[^\n]*" + details,
       "level=fatal msg=\"Error initializing http Client to policy, exiting, err: "},
  };
  for (const auto& c : cases) {
    size_t log_size = sb.ReadFile(kLog).size();
    c.breaks();
    r = sb.Run("kexointegrity", {"--get-path", "-file-id", "f1"});
    c.mends();
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_THAT(r.err, MatchesRegex(c.err)) << c.what;
    if (!c.log.empty()) {
      EXPECT_THAT(sb.ReadFile(kLog).substr(log_size), HasSubstr(c.log)) << c.what;
    }
  }
  EXPECT_THAT(policy.Requests(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(mark_driver + ".loaded")) << "the driver manager loaded a stored library";

  // Mended, the installation runs again.
  policy.Stop();
  auto& answering = sb.AddPolicyService();
  r = sb.Run("kexointegrity", {"--get-parent", "-file-id", "f1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Statuses(answering), (std::vector<std::string>{"Started", "Completed"}));
}

// Journal accounts whose names and passwords are not ASCII, in which the
// driver manager reads no keyword of its own ("\u043b" reads as ";"),
// connect as they are.
TEST(KexointegrityStartUp, NonAsciiJournalAccountsConnect) {
  sandbox::Sandbox sb;
  sb.SeedInstallation();
  auto& policy = sb.AddPolicyService();
  const std::pair<std::string, std::string> accounts[] = {
      {"k\u00e4se", "p\u00e4ssw\u00f6rd"},
      {"\u0432\u043b\u0430\u0434", "\u043f\u0430\u0440\u043e\u043b\u044c"},
      {"\u7528\u6237", "\u5bc6\u7801"},
  };
  for (const auto& [user, password] : accounts) {
    SCOPED_TRACE(user);
    sb.Sql("CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + password + "'; GRANT ALL ON *.* TO '" + user +
           "'@'%';");
    sb.SetParam("dbuser", user);
    sb.SetParam("db_cred", sb.Seal(password));
    const size_t before = policy.Requests().size();
    testsupport::RunResult r = sb.Run("kexointegrity", {"--get-parent", "-file-id", "f1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(sb.ReadFile(kLog), Not(HasSubstr("Error initializing DB")));
    EXPECT_EQ(Statuses(policy, before), (std::vector<std::string>{"Started", "Completed"}));
  }
}

}  // namespace
}  // namespace kexointegrity
