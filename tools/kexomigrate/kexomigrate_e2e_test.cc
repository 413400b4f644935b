// The real kexomigrate binary in the sandbox installation: the command
// line, the log file, the key-pair commands against the sandbox's
// ZooKeeper (the key files checked by the openssl command), and the flows
// against the fakes of the search engine, the node servers, the document
// count service, the command files, java and the scale script.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "microservices/common/crypt/crypt.h"
#include "platform/base/files.h"
#include "platform/base/text.h"
#include "shared/kxlog/kxlog.h"
#include "testsupport/cmdfs/cmdfs.h"
#include "testsupport/sandbox/sandbox.h"
#include "testsupport/searchfake/searchfake.h"
#include "testsupport/testsupport.h"

namespace kexomigrate {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using sandbox::Reply;
using sandbox::ServiceOptions;

constexpr const char* kLog = "/var/opt/tolvar/log/kexo/kexomigration.log";
constexpr const char* kPrivateKey = "/etc/opt/tolvar/kexo/certs/eprivatekey.pem";
constexpr const char* kPublicKey = "/etc/opt/tolvar/kexo/certs/epublickey.pem";
constexpr const char* kBackupCert = "/etc/opt/tolvar/kexo/backup/certs/servercert.pem";
constexpr const char* kBackupKey = "/etc/opt/tolvar/kexo/backup/certs/serverkey.pem";

// The test's own key handling logs nowhere near the program's log.
const bool kLogSetUp = [] {
  kxlog::KxlogInit({stderr, "Error", "kexomigrate_e2e_test"});
  return true;
}();

testsupport::RunResult Migrate(sandbox::Sandbox& sb, const std::vector<std::string>& args) {
  sandbox::RunOptions o;
  o.cwd = "/";
  return sb.Run("kexomigrate", args, o);
}

// The sandbox's CA as the system's trusted roots of the programs it runs.
void TrustSandboxCA(sandbox::Sandbox& sb) { sb.Bind(sb.pki().ca_cert, "/etc/ssl/certs/ca-certificates.crt"); }

// The requests a fake received from the index `from` on, as "METHOD path body".
std::vector<std::string> Asked(const sandbox::FakeService& fake, size_t from = 0) {
  std::vector<std::string> out;
  auto reqs = fake.Requests();
  for (size_t i = from; i < reqs.size(); i++) {
    out.push_back(reqs[i].method + " " + reqs[i].path + (reqs[i].body.empty() ? "" : " " + reqs[i].body));
  }
  return out;
}

TEST(KexomigrateE2eTest, CommandLineAndLogFile) {
  sandbox::Sandbox sb;
  // No log directory: the run ends before anything else.
  auto r = Migrate(sb, {"--generate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error while initializing "
                                  "kxlog open /var/opt/tolvar/log/kexo/kexomigration.log: .*\n"));
  EXPECT_FALSE(sb.Exists(kPrivateKey));

  sb.WriteFile(kLog, "");
  r = Migrate(sb, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out + r.err, "");
  r = Migrate(sb, {"--generate", "-zk_uri", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Usage of generate:"));
  r = Migrate(sb, {"--javaversion-not", "x"});
  EXPECT_EQ(r.status, 1);
}

TEST(KexomigrateE2eTest, GenerateWritesAPairThatOpensslReads) {
  sandbox::Sandbox sb;
  sb.InstallCertificates();
  sb.WriteFile(kLog, "");
  auto r = Migrate(sb, {"--generate"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(sb.Mode(kPrivateKey), 0640);
  EXPECT_EQ(sb.Mode(kPublicKey), 0640);
  const std::string priv = sb.ReadFile(kPrivateKey);
  const std::string pub = sb.ReadFile(kPublicKey);
  EXPECT_THAT(priv, HasSubstr("-----BEGIN RSA PRIVATE KEY-----"));

  auto check = testsupport::Run({"openssl", "rsa", "-in", sb.HostPath(kPrivateKey), "-check", "-noout"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_THAT(check.out, HasSubstr("RSA key ok"));
  auto modulus = testsupport::Run({"openssl", "rsa", "-in", sb.HostPath(kPrivateKey), "-modulus", "-noout"});
  auto pub_modulus =
      testsupport::Run({"openssl", "rsa", "-RSAPublicKey_in", "-in", sb.HostPath(kPublicKey), "-modulus", "-noout"});
  ASSERT_EQ(pub_modulus.status, 0) << pub_modulus.err;
  EXPECT_EQ(pub_modulus.out, modulus.out);
  auto bits = testsupport::Run({"openssl", "rsa", "-in", sb.HostPath(kPrivateKey), "-text", "-noout"});
  EXPECT_THAT(bits.out, HasSubstr("(2048 bit"));

  r = Migrate(sb, {"--generate"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sb.ReadFile(kPrivateKey), priv);
  EXPECT_EQ(sb.ReadFile(kPublicKey), pub);
}

TEST(KexomigrateE2eTest, StandaloneMovesTheKeyToTheRsaPairAndVerifyChecksBothWays) {
  sandbox::Sandbox sb;
  sb.StartServers();
  sb.WriteConfig();
  sb.InstallCertificates();
  sb.WriteFile(kLog, "");
  // An installation of the earlier release: its KEXO key wrapped with the
  // key of the server certificate kept in the backup directory.
  const auto& pki = sb.pki();
  sb.WriteFile(kBackupCert, platform::ReadFile(pki.server_cert).value());
  sb.WriteFile(kBackupKey, platform::ReadFile(pki.server_key).value(), 0600);
  const std::string kexo_key(32, '\x5a');
  ASSERT_FALSE(crypt::InitKeysFromCerts(pki.server_cert, pki.server_key));
  auto wrapped = crypt::WrapKEXOKey(kexo_key);
  ASSERT_TRUE(wrapped.ok()) << platform::ErrorText(wrapped.err());
  crypt::testing::ResetState();
  sb.SetParam("kexokey", *wrapped);

  auto r = Migrate(sb, {"--standalone", "-zk_uri", sandbox::kZkUri, "-prefix_path", "/media/vol1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Generating RSA Public/Private keys.\n");
  EXPECT_TRUE(sb.GetParam("rsa").has_value());
  auto stored = sb.GetParam("kexokey");
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(*stored, *wrapped);
  EXPECT_EQ(sb.ReadFile("/etc/opt/tolvar/kexo/.encKEXOKey"), *stored);
  // The stored key unwraps with the new pair to the same key.
  ASSERT_FALSE(crypt::InitKeys(sb.HostPath("/etc/opt/tolvar/kexo/certs")));
  auto unwrapped = crypt::UnwrapKEXOKey(*stored);
  crypt::testing::ResetState();
  ASSERT_TRUE(unwrapped.ok()) << platform::ErrorText(unwrapped.err());
  EXPECT_EQ(*unwrapped, kexo_key);

  r = Migrate(sb, {"--verify", "-zk_uri", sandbox::kZkUri, "-key_pair", "rsa"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  r = Migrate(sb, {"--verify", "-zk_uri", sandbox::kZkUri, "-key_pair", "cert"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Verify: Failed to initialize KEXO encryption keys using certificates.\n");
  EXPECT_THAT(sb.ReadFile(kLog), HasSubstr("Failed to get the kexoKey"));
}


TEST(KexomigrateE2eTest, UpdateRegistersThePathOnceAndOpenSearchCopiesTheSettings) {
  sandbox::Sandbox sb;
  sb.SeedInstallation();
  sb.WriteFile(kLog, "");
  sb.WriteFile("/etc/opt/tolvar/Lumora/conf/qvd.conf", "server-name=srv1\n");
  searchfake::Options so;
  so.cert_file = sb.pki().server_cert;
  so.key_file = sb.pki().server_key;
  so.client_ca_file = sb.pki().ca_cert;
  so.port = 9200;
  so.netns = sb.network().path();
  searchfake::SearchFake search(so);
  for (int i = 1; i <= 3; i++) search.PutDoc("cloudstat_cache", std::to_string(i), {{"FullPath", "/f" + std::to_string(i)}});
  auto kafka = sb.StartKafkaMock(1);
  sb.SetParam("osuri", "127.0.0.1:9200");
  sb.SetParam("ossecuremode", "yes");
  sb.SetParam("kafkauri", kafka->bootstrap());
  sb.SetParam("kafkasecuremode", "no");

  // A server outside a cluster: the volume file system's command file only.
  testsupport::TempDir dir;
  cmdfs::Cluster cluster;
  cluster.cluster = false;
  cmdfs::WriteConfig(dir.File("cluster.json"), cluster);
  ASSERT_FALSE(platform::WriteFileAtomic(dir.File("mtab"), "VOL1 /media/vol1 duvvol rw 0 0\n", 0644));
  auto update = [&] {
    auto argv = sb.Argv({sb.ProgramPath("kexomigrate"), "--update", "-zk_uri", sandbox::kZkUri, "-prefix_path",
                         "/media/vol1/"},
                        "/");
    return testsupport::Run(
        cmdfs::WrapperArgv(dir.File("cluster.json"), dir.File("ops.log"), dir.File("mnt"), dir.File("mtab"), argv), "",
        sb.Env());
  };

  auto r = update();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\rCompleted 100.00%...\n"));
  // The old insights indices were never there: the path is registered all
  // the same.
  EXPECT_THAT(r.out, HasSubstr("Old insight indices not found"));
  EXPECT_FALSE(search.HasIndex("cloudstat_cache"));
  EXPECT_EQ(search.Docs("reporting_cache").size(), 3u);
  auto mapping = search.Mapping("reporting_cache");
  ASSERT_TRUE(mapping.has_value());
  EXPECT_EQ((*mapping)["mappings"]["_doc"]["properties"]["ChunkInfo"]["properties"]["isupload"]["type"], "boolean");
  auto mediavolpath = sb.GetNode("/dransel/kexo/config/mediavolume/mediavolpath");
  auto servername = sb.GetNode("/dransel/kexo/config/mediavolume/servername");
  ASSERT_TRUE(mediavolpath && servername);
  EXPECT_TRUE(mediavolpath->ends_with(",/media/vol1")) << *mediavolpath;
  EXPECT_TRUE(servername->ends_with(",srv1")) << *servername;
  // Every search-engine request presented the client certificate.
  for (const auto& req : search.Requests()) EXPECT_TRUE(req.client_cert) << req.method << " " << req.target;

  r = update();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Update: ZooKeeper is already updated. Skipping. \n");
  EXPECT_EQ(sb.GetNode("/dransel/kexo/config/mediavolume/mediavolpath"), mediavolpath);

  sb.SetParam("osuri", "");
  sb.SetParam("esuri", "es1:9200");
  sb.SetParam("essecuremode", "yes");
  r = Migrate(sb, {"--opensearch", "-zk_uri", sandbox::kZkUri});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sb.GetParam("osuri"), "es1:9200");
  EXPECT_EQ(sb.GetParam("ossecuremode"), "yes");
}

// A core cluster of two nodes (127.0.0.2 and .3): their node servers on
// port 8105 and their ZooKeeper port, which a relay inside the namespace
// hands to the sandbox's ZooKeeper.
class MoveToK3sTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.StartServers();
    sb_.WriteConfig({"ZK_URI=127.0.0.2:2282,127.0.0.3:2282"});
    sb_.WriteConfigurationStatus({}, "core");
    sb_.InstallCertificates();
    sb_.WriteFile(kLog, "");
    TrustSandboxCA(sb_);
    const auto leaf = sb_.IssueLeaf("nodes", {"IP:127.0.0.2", "IP:127.0.0.3"});
    for (const std::string ip : {"127.0.0.2", "127.0.0.3"}) {
      relays_.push_back(std::make_unique<testsupport::Process>(
          sb_.Argv({"socat", "OPENSSL-LISTEN:2282,bind=" + ip + ",reuseaddr,fork,verify=0,cert=" + leaf.cert +
                                 ",key=" + leaf.key,
                    "OPENSSL:127.0.0.1:2282,verify=0,cert=" + sb_.pki().server_cert + ",key=" + sb_.pki().server_key}),
          sb_.Env(), sb_.ScratchDir() + "/relay-" + ip + ".log"));
      nodes_.push_back(&sb_.AddService(ServiceOptions(sandbox::kNodeServerPort, ip).AnyClient().WithLeaf(leaf)));
      for (const char* step : {"preparefork3sha", "leaveswarmactivatek3s", "enablek3s", "startk3s"}) {
        nodes_.back()->On("POST", std::string("/api/v1/config/") + step, Reply(200));
      }
    }
    for (const std::string ip : {"127.0.0.2", "127.0.0.3"}) {
      for (int i = 0; i < 500 && !sb_.network().PortOpen(2282, ip); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    sb_.SetNode("/brokers/ids/12",
                R"({"endpoints":["INSIDE://kafka-1:9092","OUTSIDE://127.0.0.2:9094"],"host":"kafka-1","port":9092})");
    sb_.SetNode("/cluster/id", R"({"version":"1","id":"Q2x1c3Rlcg"})");
  }

  sandbox::Sandbox sb_;
  std::vector<std::unique_ptr<testsupport::Process>> relays_;
  std::vector<sandbox::FakeService*> nodes_;
};

TEST_F(MoveToK3sTest, PreparesLeavesEnablesAndStarts) {
  auto r = Migrate(sb_, {"--moveswarmtok3s", "ignored"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("zk uri  127.0.0.2:2282,127.0.0.3:2282\n"));
  EXPECT_THAT(r.out, HasSubstr("Cluster id  Q2x1c3Rlcg\n"));
  EXPECT_THAT(r.out, HasSubstr("Brokers to move to k3s  [127.0.0.2 127.0.0.3]\n"));
  // The broker's meta.properties from its whole identifier.
  EXPECT_THAT(Asked(*nodes_[0]),
              ElementsAre(R"(POST /api/v1/config/preparefork3sha {"Brokerid":"12","Clusterid":"Q2x1c3Rlcg"})",
                          "POST /api/v1/config/leaveswarmactivatek3s", R"(POST /api/v1/config/enablek3s ["127.0.0.2"])",
                          "POST /api/v1/config/startk3s"));
  EXPECT_THAT(Asked(*nodes_[1]), ElementsAre("POST /api/v1/config/leaveswarmactivatek3s",
                                             R"(POST /api/v1/config/enablek3s ["127.0.0.2","127.0.0.3"])"));
  for (const auto& req : nodes_[0]->Requests()) {
    EXPECT_EQ(req.headers.find("Content-Type")->second, "application/json; charset=UTF-8");
  }
}

TEST_F(MoveToK3sTest, FailedStepsEndWithStatusOne) {
  const std::string leave = "/api/v1/config/leaveswarmactivatek3s";
  const std::string enable = "/api/v1/config/enablek3s";
  // One leave refused: no node is enabled or started.
  nodes_[1]->On("POST", leave, Reply(500));
  auto r = Migrate(sb_, {"--moveswarmtok3s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Error leaving swarm and activating k3s on nodes\n"));
  ASSERT_EQ(Asked(*nodes_[0]).size(), 2u);
  EXPECT_EQ(Asked(*nodes_[0])[1], "POST " + leave);
  EXPECT_THAT(Asked(*nodes_[1]), ElementsAre("POST " + leave));

  // Enabling fails on the second node: k3s is started all the same.
  nodes_[1]->On("POST", leave, Reply(200));
  nodes_[1]->On("POST", enable, Reply(500));
  size_t seen0 = nodes_[0]->Requests().size();
  r = Migrate(sb_, {"--moveswarmtok3s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Error enabling K3s on nodes\n"));
  EXPECT_EQ(Asked(*nodes_[0], seen0).back(), "POST /api/v1/config/startk3s");

  // Enabling fails on the first node: the others are not asked.
  nodes_[1]->On("POST", enable, Reply(200));
  nodes_[0]->On("POST", enable, Reply(503));
  seen0 = nodes_[0]->Requests().size();
  size_t seen1 = nodes_[1]->Requests().size();
  r = Migrate(sb_, {"--moveswarmtok3s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(Asked(*nodes_[1], seen1), ElementsAre("POST " + leave));
  EXPECT_EQ(Asked(*nodes_[0], seen0).back(), "POST /api/v1/config/startk3s");

  // Not a core server: the store is never reached, no node is asked.
  sb_.WriteConfigurationStatus({}, "standalone");
  seen0 = nodes_[0]->Requests().size();
  r = Migrate(sb_, {"--moveswarmtok3s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("zk uri  \n"));
  EXPECT_THAT(r.out, HasSubstr("Brokers to move to k3s  []\nCould not create meta.properties for kafka\n"));
  EXPECT_EQ(nodes_[0]->Requests().size(), seen0);
}

// A request for help after the commands without options runs nothing: no
// node is asked, java is not started, nothing is logged.
TEST_F(MoveToK3sTest, HelpRunsNothing) {
  auto& java = sb_.AddCommand("java");
  java.On("--version", sandbox::CommandReply("openjdk 21.0.1 2023-10-17\n"));
  const std::vector<std::vector<std::string>> asks = {
      {"--moveswarmtok3s", "-h"},    {"--moveswarmtok3s", "--help"}, {"--moveswarmtok3s", "ignored", "-help"},
      {"--javaversion", "-h"},       {"--javaversion", "--h"},
  };
  for (const auto& args : asks) {
    SCOPED_TRACE(args[0] + " " + args.back());
    auto r = Migrate(sb_, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, MatchesRegex("Usage of kexomigrate " + args[0] + ": [^\n]*\n"));
  }
  EXPECT_THAT(nodes_[0]->Requests(), IsEmpty());
  EXPECT_THAT(nodes_[1]->Requests(), IsEmpty());
  EXPECT_THAT(java.Calls(), IsEmpty());
  EXPECT_EQ(sb_.ReadFile(kLog), "");
}

TEST(KexomigrateE2eTest, ScaleRunsTheScriptOnlyForAnAcceptedRegistration) {
  sandbox::Sandbox sb;
  sb.InstallCertificates();
  sb.WriteFile(kLog, "");
  TrustSandboxCA(sb);
  auto& kexo = sb.AddService(
      ServiceOptions(sandbox::kNodeServerPort, "127.0.0.2").AnyClient().WithLeaf(sb.IssueLeaf("kexo", {"IP:127.0.0.2"})));
  auto& script = sb.AddCommand("/opt/tolvar/kexo/bin/scale_config.sh");
  const std::string path = "/api/v1/config/registerscalewithkexo";
  const std::string uuid = "3f2c9a4e-7b1d-4c8e-9f60-0a1b2c3d4e5f";
  auto scale = [&] { return Migrate(sb, {"--scale", "-zk_uri", "zk1:2282,zk2:2282", "-kexo_server", "127.0.0.2"}); };

  kexo.On("POST", path, Reply(200, R"({"uuid":")" + uuid + R"(","extra":1})"));
  auto r = scale();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(script.Calls(), ElementsAre(ElementsAre("-type", "config", "-uuid", uuid)));
  // The pair was made for the registration; the key sent is the DER of the
  // public key file, which is its PEM body.
  EXPECT_TRUE(sb.Exists(kPrivateKey));
  std::string pem_body;
  for (const auto& line : platform::SplitAll(sb.ReadFile(kPublicKey), '\n')) {
    if (!line.empty() && !line.starts_with("-----")) pem_body += line;
  }
  ASSERT_EQ(kexo.Requests().size(), 1u);
  EXPECT_EQ(kexo.Requests()[0].body, R"({"zk_uri":"zk1:2282,zk2:2282","key":")" + pem_body + R"(","configured":false})");

  struct Case {
    Reply reply;
    const char* out;
  } cases[] = {
      {Reply(500, R"({"uuid":")" + uuid + R"("})"), "Registration refused by KEXO server 127.0.0.2: 500 Internal Server Error\n"},
      {Reply(200, R"({"status":"registered"})"), "No valid uuid in the response from KEXO server : 127.0.0.2\n"},
      {Reply(200, R"({"uuid":"-rf"})"), "No valid uuid in the response from KEXO server : 127.0.0.2\n"},
      {Reply(200, "<html>"), "Failed to decode the response from KEXO server : 127.0.0.2\n"},
  };
  for (const auto& c : cases) {
    kexo.On("POST", path, c.reply);
    r = scale();
    EXPECT_EQ(r.status, 1) << c.reply.body;
    EXPECT_EQ(r.out, c.out) << c.reply.body;
  }
  EXPECT_EQ(script.Calls().size(), 1u);
}

// --count against the fakes of the two search engines, with a count files'
// directory of the test's own bound over /tmp (sticky and open to all,
// like the real one).
class CountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.InstallCertificates();
    sb_.WriteFile(kLog, "");
    // Were the client to fall back to the system's roots, it would reach
    // the fakes.
    TrustSandboxCA(sb_);
    // Bound last: later binds could not reach their sources under /tmp.
    ASSERT_EQ(chmod(tmp_.path().c_str(), 01777), 0);
    // A build tree under /tmp (a checkout there) is bound again inside the
    // new /tmp, so the program can still be started.
    const std::string program = sb_.ProgramPath("kexomigrate");
    if (program.rfind("/tmp/", 0) == 0) {
      const std::string top = program.substr(0, program.find('/', 5));
      ASSERT_EQ(mkdir((tmp_.path() + top.substr(4)).c_str(), 0755), 0);
      sb_.Bind(top, tmp_.path() + top.substr(4));
    }
    sb_.Bind(tmp_.path(), "/tmp");
  }

  testsupport::RunResult Count(const std::string& elastic, const std::string& index) {
    return Migrate(sb_, {"--count", "-zk_uri", "localhost", "-elastic", elastic, "-index", index});
  }
  std::string CountFile(const std::string& name) { return platform::ReadFile(tmp_.File(name)).value_or("<none>"); }

  sandbox::Sandbox sb_;
  testsupport::TempDir tmp_;
};

TEST_F(CountTest, LeavesTheCountInItsFile) {
  auto& opensearch = sb_.AddService(ServiceOptions(9400));
  auto& older = sb_.AddService(ServiceOptions(9500));
  opensearch.On("GET", "/reporting_cache/_count",
                Reply(200, R"({"count":42,"_shards":{"total":1,"successful":1,"skipped":0,"failed":0}})"));
  older.On("GET", "/_all/_count", Reply(200, "not json"));

  auto r = Count("false", "reporting_cache");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(CountFile("kexoopensearchcountreporting_cache"), "42");
  struct stat st;
  ASSERT_EQ(stat(tmp_.File("kexoopensearchcountreporting_cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 less the mask
  EXPECT_EQ(opensearch.Requests().back().client_cn, "localhost");

  r = Count("true", "all");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, MatchesRegex("syntax error at byte offset [0-9]+Unmarshalling error while getting item from "
                                  "Analytics in cache  .* \"not json\"\n"));
  EXPECT_EQ(CountFile("kexoelasticcount"), "-1");

  // A missing index holds nothing; every other refusal is a failure, not
  // an empty index.
  struct Case {
    Reply reply;
    int status;
    const char* count;
  } cases[] = {
      {Reply(404, R"({"error":{"type":"index_not_found_exception"},"status":404})"), 0, "0"},
      {Reply(404), 0, "0"},
      {Reply(401, R"({"count":7})"), 1, "-1"},
      {Reply(403), 1, "-1"},
      {Reply(500, R"({"count":7})"), 1, "-1"},
      {Reply(503), 1, "-1"},
      {Reply(200, R"({"_shards":{"total":1}})"), 1, "-1"},
      {Reply(200, R"({"count":0})"), 0, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.reply.status) + " " + c.reply.body);
    ASSERT_FALSE(platform::WriteFileAtomic(tmp_.File("kexoopensearchcountx"), "stale", 0644));
    opensearch.On("GET", "/x/_count", c.reply);
    r = Count("false", "x");
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(CountFile("kexoopensearchcountx"), c.count);
  }

  // Names that would leave the directory or the path are refused.
  const size_t asked = opensearch.Requests().size();
  r = Count("false", "../x");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Invalid index name \"../x\"\n");
  EXPECT_EQ(opensearch.Requests().size(), asked);
}

// Refused arguments fail the count like a failed request: an earlier count
// in the file is never left for the caller to read.
TEST_F(CountTest, RefusedArgumentsLeaveMinusOne) {
  auto& opensearch = sb_.AddService(ServiceOptions(9400));
  struct Case {
    std::vector<std::string> args;
    const char* file;
    const char* out;
  } cases[] = {
      {{"-zk_uri", "localhost:9400", "-elastic", "false", "-index", "x"}, "kexoopensearchcountx",
       "Invalid search engine host \"localhost:9400\"\n"},
      {{"-zk_uri", "localhost", "-elastic", "false", "-index", "a b"}, "kexoopensearchcounta b",
       "Invalid index name \"a b\"\n"},
      {{"-zk_uri", "localhost", "-elastic", "true", "-index", "x?y"}, "kexoelasticcountx?y",
       "Invalid index name \"x?y\"\n"},
      {{"-zk_uri", "bad host", "-elastic", "true"}, "kexoelasticcount", "Invalid search engine host \"bad host\"\n"},
      // No host at all: the options are shown on standard error.
      {{"-zk_uri", "", "-elastic", "false", "-index", "x"}, "kexoopensearchcountx", ""},
      {{"-elastic", "true", "-index", "all"}, "kexoelasticcount", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_FALSE(platform::WriteFileAtomic(tmp_.File(c.file), "42", 0644));
    std::vector<std::string> args{"--count"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Migrate(sb_, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(CountFile(c.file), "-1");
  }
  EXPECT_THAT(opensearch.Requests(), IsEmpty());

  // Without -elastic the caller's file is not known: nothing is written.
  ASSERT_FALSE(platform::WriteFileAtomic(tmp_.File("kexoopensearchcountx"), "42", 0644));
  auto r = Migrate(sb_, {"--count", "-index", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(CountFile("kexoopensearchcountx"), "42");

  // A name that is not written through stays as it was.
  const std::string name = tmp_.File("kexoopensearchcountx");
  ASSERT_FALSE(platform::WriteFileAtomic(tmp_.File("precious"), "keep", 0644));
  ASSERT_EQ(unlink(name.c_str()), 0);
  ASSERT_EQ(symlink("/tmp/precious", name.c_str()), 0);
  r = Migrate(sb_, {"--count", "-zk_uri", "h:1", "-elastic", "false", "-index", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(platform::ReadFile(tmp_.File("precious")).value_or(""), "keep");
  struct stat st;
  ASSERT_EQ(lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The count client trusts only the installation's CA bundle and always
// presents its certificate: a bundle without a usable certificate, or none
// at all, fails the request before it is sent, even where the system's
// roots and a server that asks for no certificate would have let it pass.
TEST_F(CountTest, WithoutAUsableCABundleNothingIsSent) {
  auto& opensearch = sb_.AddService(ServiceOptions(9400).AnyClient());
  opensearch.On("GET", "/reporting_cache/_count", Reply(200, R"({"count":42})"));
  // The bundle of the installation (run from /, the program would take
  // certs/rootCAs/SSCert.pem there first).
  ASSERT_EQ(unlink(sb_.HostPath(sandbox::kS3RootCA).c_str()), 0);
  const std::string bundle = sandbox::kRootCA;
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

  // Damaged blocks beside the CA are passed over.
  sb_.WriteFile(bundle, damaged + sb_.ReadFile(bundle));
  auto r = Count("false", "reporting_cache");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(CountFile("kexoopensearchcountreporting_cache"), "42");
  const size_t asked = opensearch.Requests().size();

  for (const std::string& content : std::vector<std::string>{damaged, "no certificate here\n", ""}) {
    SCOPED_TRACE(content.empty() ? "no bundle" : content);
    if (content.empty()) {
      ASSERT_EQ(unlink(sb_.HostPath(bundle).c_str()), 0);
    } else {
      sb_.WriteFile(bundle, content);
    }
    r = Count("false", "reporting_cache");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Error Performing Analytics Query "));
    // The file was open: the failure is written down.
    EXPECT_EQ(CountFile("kexoopensearchcountreporting_cache"), "-1");
  }
  EXPECT_EQ(opensearch.Requests().size(), asked);
}

// The count file's name in /tmp may be taken by anyone beforehand: only a
// file of the running user with no other name is written; anything else
// under the name is replaced, and what it was stays as it was.
TEST_F(CountTest, NeverWritesAFileItDoesNotOwnAlone) {
  auto& opensearch = sb_.AddService(ServiceOptions(9400));
  opensearch.On("GET", "/reporting_cache/_count", Reply(200, R"({"count":42})"));
  const std::string name = tmp_.File("kexoopensearchcountreporting_cache");
  struct stat st;

  // A plain file planted by another user, open for all to write.
  ASSERT_FALSE(platform::WriteFileAtomic(name, "999", 0666));
  ASSERT_EQ(chmod(name.c_str(), 0666), 0);
  ASSERT_EQ(chown(name.c_str(), 4242, 4242), 0);
  const int planted = open(name.c_str(), O_RDONLY);
  ASSERT_GE(planted, 0);
  struct stat before;
  ASSERT_EQ(fstat(planted, &before), 0);
  auto r = Count("false", "reporting_cache");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before.st_ino);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(CountFile("kexoopensearchcountreporting_cache"), "42");
  struct stat after;
  ASSERT_EQ(fstat(planted, &after), 0);
  char buf[8] = {};
  EXPECT_EQ(pread(planted, buf, sizeof buf, 0), 3);
  close(planted);
  EXPECT_EQ(std::string(buf), "999");
  EXPECT_EQ(after.st_uid, 4242u);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // A hard link to a file of the same user.
  const std::string precious = tmp_.File("precious");
  ASSERT_FALSE(platform::WriteFileAtomic(precious, "keep", 0644));
  ASSERT_EQ(unlink(name.c_str()), 0);
  ASSERT_EQ(link(precious.c_str(), name.c_str()), 0);
  r = Count("false", "reporting_cache");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(platform::ReadFile(precious).value_or(""), "keep");
  ASSERT_EQ(stat(precious.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(CountFile("kexoopensearchcountreporting_cache"), "42");

  // A symbolic link is not followed, nor replaced.
  ASSERT_EQ(unlink(name.c_str()), 0);
  ASSERT_EQ(symlink("/tmp/precious", name.c_str()), 0);
  r = Count("false", "reporting_cache");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error initializing client.");
  EXPECT_EQ(platform::ReadFile(precious).value_or(""), "keep");
}

TEST(KexomigrateE2eTest, JavaVersionOfTheRealAndAnOldJava) {
  sandbox::Sandbox sb;
  sb.WriteFile(kLog, "");
  // The machine's Java (17 or later).
  auto r = Migrate(sb, {"--javaversion", "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  sb.AddCommand("java").On("--version", sandbox::CommandReply("openjdk 11.0.9 2020-10-20\nOpenJDK Runtime\n"));
  r = Migrate(sb, {"--javaversion"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

// java sees none of the secrets set for kexomigrate; the scale
// configuration script, which lies outside the tool set, gets the whole
// environment.
TEST(KexomigrateE2eTest, SecretsReachTheScaleScriptButNotJava) {
  sandbox::Sandbox sb;
  sb.InstallCertificates();
  sb.WriteFile(kLog, "");
  TrustSandboxCA(sb);
  const std::string scratch = sb.ScratchDir();
  const std::string bin = scratch + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(platform::WriteFileAtomic(
                bin + "/java", "#!/bin/sh\nenv > " + scratch + "/java.env\necho 'openjdk 17.0.2 2022-01-18'\n", 0755),
            nullptr);
  sb.WriteFile("/opt/tolvar/kexo/bin/scale_config.sh", "#!/bin/sh\nenv > " + scratch + "/scale.env\n", 0755);
  auto& kexo = sb.AddService(
      ServiceOptions(sandbox::kNodeServerPort, "127.0.0.2").AnyClient().WithLeaf(sb.IssueLeaf("kexo", {"IP:127.0.0.2"})));
  kexo.On("POST", "/api/v1/config/registerscalewithkexo", Reply(200, R"({"uuid":"3f2c9a4e-7b1d-4c8e-9f60-0a1b2c3d4e5f"})"));

  sandbox::RunOptions o;
  o.cwd = "/";
  o.env = {{"PATH", bin + ":" + sb.Env().at("PATH")},
           {"ZK_PASSWORD", "zk-secret-1"},
           {"OS_BASIC_AUTH", "admin:os-secret-2"}};
  auto r = sb.Run("kexomigrate", {"--javaversion"}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string java = platform::ReadFile(scratch + "/java.env").value_or("");
  EXPECT_THAT(java, HasSubstr("PATH=" + bin + ":"));
  EXPECT_THAT(java, Not(HasSubstr("secret")));

  r = sb.Run("kexomigrate", {"--scale", "-zk_uri", "zk1:2282", "-kexo_server", "127.0.0.2"}, o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string scale = platform::ReadFile(scratch + "/scale.env").value_or("");
  EXPECT_THAT(scale, HasSubstr("ZK_PASSWORD=zk-secret-1\n"));
  EXPECT_THAT(scale, HasSubstr("OS_BASIC_AUTH=admin:os-secret-2\n"));
}

}  // namespace
}  // namespace kexomigrate
