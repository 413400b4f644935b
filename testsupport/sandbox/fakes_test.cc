// What processes in a sandbox see: names, paths, environment, the fake
// services and commands, the mock Kafka cluster and servers placed in the
// namespace. No ZooKeeper or MariaDB is started here.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "testsupport/sandbox/sandbox.h"

namespace sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A file that does not exist yet gives an empty string, as an empty one does, so callers can poll
// for output without first checking that the file is there.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// curl inside the sandbox, trusting the installation's CA, presenting the
// given client pair (none when empty); prints the status code last.
testsupport::RunResult Curl(Sandbox& sb, const std::string& url, const std::string& cert = "",
                            const std::string& key = "", std::vector<std::string> more = {}) {
  // The blank before %{http_code} parts the code from the body: an empty body with 503 reads "
  // 503". curl writes it after each transfer, so two URLs give two bodies, each followed by its
  // code.
  std::vector<std::string> args = {"-sS", "--max-time", "20", "--cacert", kRootCA, "-w", " %{http_code}"};
  if (!cert.empty()) args.insert(args.end(), {"--cert", cert, "--key", key});
  args.insert(args.end(), more.begin(), more.end());
  // The URL goes last, so `more` can hold options as well as a further URL, which the same curl
  // process then fetches first.
  args.push_back(url);
  return sb.Run("/usr/bin/curl", args);
}

TEST(SandboxProcessTest, NamesPathsAndEnvironmentAreTheSandboxs) {
  Sandbox sb;
  sb.AddHost("gw1", "127.0.0.3");
  sb.WriteFile("/var/opt/tolvar/work/note.txt", "hello\n", 0640);

  // The expected text stops after localhost because WriteHosts puts the machine's own host name
  // next on that line.
  testsupport::RunResult r = sb.Run("getent", {"hosts", "gw1", "localhost"});
  EXPECT_THAT(r.out, StartsWith("127.0.0.3       gw1\n127.0.0.1       localhost")) << r.err;

  RunOptions in_work;
  in_work.env = {{"EXTRA", "1"}};
  in_work.cwd = "/var/opt/tolvar/work";
  r = sb.Run("/bin/sh", {"-c", "pwd; cat note.txt; env"}, in_work);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("/var/opt/tolvar/work\nhello\n"));
  EXPECT_THAT(r.out, HasSubstr("EXTRA=1\n"));
  // The newline in front ties each match to the start of a variable's name. The first line of env
  // is covered too, since note.txt ends with a newline.
  for (const char* scrubbed : {"AWS_CA_BUNDLE=", "SSL_CERT_FILE=", "CURL_CA_BUNDLE=", "ZK_URI="}) {
    EXPECT_THAT(r.out, Not(HasSubstr(std::string("\n") + scrubbed))) << scrubbed;
  }
  EXPECT_EQ(sb.Mode("/var/opt/tolvar/work/note.txt"), 0640);
  EXPECT_THROW(sb.HostPath("/etc/passwd"), std::runtime_error);
  // This path does start with /etc/opt/tolvar/, so the test of the root alone would let it
  // through; it is the check for ".." that refuses it.
  EXPECT_THROW(sb.HostPath("/etc/opt/tolvar/../passwd"), std::runtime_error);
}

TEST(SandboxProcessTest, BackgroundProgramTakesSigterm) {
  Sandbox sb;
  std::string out = sb.ScratchDir() + "/bg.out", err = sb.ScratchDir() + "/bg.err";
  // "ready" is printed after the trap is set, so a signal sent once it is seen cannot kill the
  // shell by default. bash runs a trap after the current foreground command ends, and the short
  // sleep keeps that wait to about 0.05 seconds.
  auto p = sb.Start("/bin/bash",
                    {"-c", "trap 'echo stopping >&2; exit 3' TERM; echo ready; while :; do sleep 0.05; done"},
                    {}, out, err);
  // Waits at most 1000 times 10 ms, about ten seconds, and leaves as soon as there is output.
  for (int i = 0; i < 1000 && Slurp(out).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(Slurp(out), "ready\n");
  kill(p->pid(), SIGTERM);
  ASSERT_TRUE(p->Wait(10000));
  // Status 3 comes from the trap itself, so it shows that the signal sent to pid() reached bash
  // and that its exit status came back through the wrapping.
  EXPECT_EQ(p->status(), 3);
  EXPECT_EQ(Slurp(err), "stopping\n");
}

TEST(FakeServiceTest, MutualTlsRecordsRequestsAndRefusesOtherClients) {
  Sandbox sb;
  sb.InstallCertificates();
  FakeService& policy = sb.AddPolicyService();
  policy.On("POST", "/api/v1/status", Reply(201, R"({"ok":true})"));
  FakeService& agent = sb.AddAgent("agent1", "127.0.0.2");
  agent.On("*", "/api/v1/*", Reply(200, "agent"));

  testsupport::RunResult r = Curl(sb, "https://localhost:8343/api/v1/status?run=7", kAgentClientCert,
                                  kAgentClientKey, {"-H", "X-Test: yes", "-d", R"({"status":"Started"})"});
  EXPECT_EQ(r.out, R"({"ok":true} 201)") << r.err;
  // The agent's certificate names agent1, which /etc/hosts maps to 127.0.0.2.
  r = Curl(sb, "https://agent1:8000/api/v1/getfileinfo", kServerCert, kServerKey);
  EXPECT_EQ(r.out, "agent 200") << r.err;
  // No route matches /other. The fake answers 404 and still records the request, which the count
  // below includes.
  r = Curl(sb, "https://localhost:8343/other", kServerCert, kServerKey);
  EXPECT_EQ(r.out, " 404") << r.err;

  // A client that resumes its TLS session on a new connection is served.
  r = Curl(sb, "https://localhost:8343/api/v1/status", kServerCert, kServerKey,
           {"-H", "Connection: close", "-d", "{}", "https://localhost:8343/api/v1/status"});
  EXPECT_EQ(r.out, R"({"ok":true} 201{"ok":true} 201)") << r.err;

  // The four are the first POST, the unmatched /other and the two POSTs of the resumed session.
  // The call to agent1 is held by that fake's own list. A failed count ends the test here, before
  // element 0 is read.
  ASSERT_EQ(policy.Requests().size(), 4u);
  Request got = policy.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/api/v1/status");
  EXPECT_EQ(got.target, "/api/v1/status?run=7");
  EXPECT_THAT(got.query, ElementsAre(std::pair<const std::string, std::string>("run", "7")));
  EXPECT_EQ(got.body, R"({"status":"Started"})");
  // InstallCertificates writes the server's pair as the agent's client pair too, hence this name.
  EXPECT_EQ(got.client_cn, "localhost");
  EXPECT_EQ(got.headers.find("X-Test")->second, "yes");

  // A client certificate of another CA, or none, is refused in the
  // handshake: nothing reaches the handler.
  const testsupport::Pki& pki = sb.pki();
  r = Curl(sb, "https://localhost:8343/api/v1/status", pki.other_server_cert, pki.other_server_key);
  // This is curl's exit status, not an HTTP code: a failed handshake leaves no response to take a
  // code from.
  EXPECT_NE(r.status, 0);
  r = Curl(sb, "https://localhost:8343/api/v1/status");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(policy.Requests().size(), 4u);
}

TEST(FakeServiceTest, SequencesHangsDelaysAndSilence) {
  Sandbox sb;
  FakeService& search = sb.AddService(ServiceOptions(9400, "127.0.0.4").Plain());
  // The replies are used in turn and the last one repeats, so three calls give 503, 200, 200.
  search.On("GET", "/_cluster/health", {Reply(503), Reply(200, "green")});
  search.On("GET", "/hang", Reply().Hang());
  search.On("GET", "/slow", Reply().Delay(std::chrono::seconds(30)));
  sb.AddService(ServiceOptions(kNodeServerPort, "127.0.0.5").Silent());

  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) got.push_back(Curl(sb, "http://127.0.0.4:9400/_cluster/health").out);
  EXPECT_THAT(got, ElementsAre(" 503", "green 200", "green 200"));

  // The counts run on from the three health calls: /hang makes four, /slow makes five, and the
  // silent service adds nothing to the search fake's list.
  struct Case {
    std::string url;
    size_t recorded;  // requests the search fake holds afterwards
  };
  for (const Case& c : {Case{"http://127.0.0.4:9400/hang", 4}, Case{"http://127.0.0.4:9400/slow", 5},
                        Case{"https://127.0.0.5:8105/", 5}}) {
    // One second is far below the 30-second delay of /slow. A port where nothing listens would end
    // curl with status 7 instead of 28, so the silent case also shows that something holds the
    // port.
    testsupport::RunResult r = sb.Run("/usr/bin/curl", {"-sS", "-k", "--max-time", "1", c.url});
    EXPECT_EQ(r.status, 28) << c.url << ": " << r.err;  // curl's time-out
    EXPECT_EQ(search.Requests().size(), c.recorded) << c.url;
  }
  // Stopping releases the hanging and the delayed answers at once.
  search.Stop();
}

TEST(FakeCommandTest, FakesOnPathAndOverAnAbsolutePathRecordTheirCalls) {
  Sandbox sb;
  FakeCommand& systemctl = sb.AddCommand("systemctl");
  // "is-active zaro-kexo-api" matches both of the first two patterns and must get the answer of
  // the first, so the narrower pattern is registered before the wider one.
  systemctl.On("is-active zaro-kexo-*", CommandReply("active\n"))
      .On("is-active *", CommandReply("inactive\n", 3, "unit down\n"))
      .On("hang*", CommandReply().Hang());
  const std::string fw = "/usr/sbin/kexo-sandbox-absent/firewall-cmd";
  struct stat st;
  // The path must be absent on the machine beforehand, or the last two checks of this test would
  // prove nothing.
  ASSERT_NE(stat(fw.c_str(), &st), 0) << "the machine has " << fw;
  FakeCommand& firewall = sb.AddCommand(fw);
  firewall.On("--state", CommandReply("running\n"));
  FakeCommand& iptables = sb.AddCommand("/usr/sbin/iptables");  // may exist on the machine

  // 'fire walld' is one argument with a blank in it; the recorded calls must keep it whole. The
  // final 124 is the status of timeout, which ends the hanging fake after half a second.
  testsupport::RunResult r = sb.Run(
      "/bin/bash", {"-c",
                    "systemctl is-active zaro-kexo-api; systemctl is-active 'fire walld'; echo rc=$?; " + fw +
                        " --state; /usr/sbin/iptables -L; timeout 0.5 systemctl hang; echo rc=$?"});
  EXPECT_EQ(r.out, "active\ninactive\nrc=3\nrunning\nrc=124\n");
  EXPECT_EQ(r.err, "unit down\n");
  EXPECT_THAT(systemctl.Calls(),
              ElementsAre(ElementsAre("is-active", "zaro-kexo-api"), ElementsAre("is-active", "fire walld"),
                          ElementsAre("hang")));
  EXPECT_THAT(firewall.Calls(), ElementsAre(ElementsAre("--state")));
  EXPECT_THAT(iptables.Calls(), ElementsAre(ElementsAre("-L")));
  // The machine's tree is as it was.
  EXPECT_NE(stat(fw.c_str(), &st), 0);
  EXPECT_NE(stat("/usr/sbin/kexo-sandbox-absent", &st), 0);
}

TEST(SandboxServersTest, KafkaMockAndS3rverServeProgramsInTheNamespace) {
  Sandbox sb;
  auto kafka = sb.StartKafkaMock(3, {"InsightsEvents:3"});
  ASSERT_THAT(kafka->bootstrap(), StartsWith("127.0.0.1:"));
  // The listing runs as a second process inside the sandbox, so it reaches the brokers through the
  // namespace's loopback, as a program under test would.
  testsupport::RunResult r = sb.Run(KEXO_KAFKAMOCK_PATH, {"--list", kafka->bootstrap()});
  EXPECT_EQ(r.out, "InsightsEvents\n") << r.err;

  testsupport::S3rver s3;
  s3.Start(false, sb.Placement());
  r = sb.Run("/usr/bin/curl", {"-sS", "--max-time", "20", s3.endpoint() + "/"});
  EXPECT_THAT(r.out, HasSubstr("ListAllMyBucketsResult")) << r.err;
  // Nothing of it listens on the machine's own loopback.
  EXPECT_FALSE(testsupport::WaitForPort(s3.port(), 0));
}

TEST(SandboxServersTest, TwoSandboxesServeTheSameFixedPort) {
  // Each sandbox has a network of its own, so both can bind port 8343 on 127.0.0.1. The differing
  // bodies show that a program reaches the service of its own sandbox.
  Sandbox a, b;
  a.AddService(ServiceOptions(kPolicyPort).Plain()).On("GET", "/", Reply(200, "a"));
  b.AddService(ServiceOptions(kPolicyPort).Plain()).On("GET", "/", Reply(200, "b"));
  EXPECT_EQ(a.Run("/usr/bin/curl", {"-sS", "http://127.0.0.1:8343/"}).out, "a");
  EXPECT_EQ(b.Run("/usr/bin/curl", {"-sS", "http://127.0.0.1:8343/"}).out, "b");
}

}  // namespace
}  // namespace sandbox
