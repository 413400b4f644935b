// kexohealth, the real binary, in a sandbox installation: verdicts, -verbose,
// -autofix and the web record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/base/files.h"
#include "tools/healthprobe/testing/health_sandbox.h"

namespace {

using healthprobe::testing::HealthSandbox;
using sandbox::CommandReply;
using sandbox::Reply;

// Runs the installed kexohealth binary against scripted services and judges it from outside. Each
// test builds a HealthSandbox, sets the replies of its local services and search hosts, runs the
// program and then looks at exit status, printed text, the files left behind and the requests that
// arrived. A sandbox keeps its state between runs, so the order of steps matters: a reply broken
// for one run has to be restored before the next run can be blamed on something else.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(KexoHealthE2E, Verdicts) {
  HealthSandbox box("core");
  box.StartKafka({9092});

  auto r = box.Run("kexohealth");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "\nKEXO Health\n------------------\nStatus : Healthy\n")) << r.out;

  // One core service down: at best partially healthy, and -verbose lists it.
  box.local(18088).On("POST", "/api/v1/repcollector/isalive", Reply(503));
  r = box.Run("kexohealth", {"-verbose"});
  // The exit status says that the checks ran to the end, not how they came out: it is 0 for a
  // partially healthy and for an unhealthy installation too.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Has(r.out, "Status : Partially Healthy\n")) << r.out;
  // The OK lines matter as much as the failed one: a service that is down must not stop the checks
  // that follow it.
  for (const char* line : {"Service repcollector : Failed\n", "Service zaro-kexo-repcollector is Not Reachable.",
                           "Service auth : OK\n", "Gateway Cluster policy : OK\n", "Service Kafka : OK\n",
                           "Service Database : OK\n", "KEXO Ports: OK\n"}) {
    EXPECT_TRUE(Has(r.out, line)) << line << "\n---\n" << r.out;
  }
  // Restored so that the verdict of the next run comes from Kafka and the database alone.
  box.local(18088).On("POST", "/api/v1/repcollector/isalive", Reply(200, "{}"));

  // Kafka and the database down.
  box.StopKafka();
  // The database is not stopped; the address the program is given for it moves to another port.
  box.sb().SetParam("dburi", "127.0.0.1:3307");
  r = box.Run("kexohealth");
  EXPECT_EQ(r.status, 0);
  // These failures are printed without -verbose as well.
  EXPECT_TRUE(Has(r.out, "Kafka Not Reachable\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Database Not Reachable\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Status : Not Healthy\n")) << r.out;
}

// -autofix restarts exactly the unit of the service that did not answer and
// clears the read-only block of the host that reported it; each host's
// settings are read on their own.
TEST(KexoHealthE2E, AutofixAndWebRecord) {
  // Two ZK_URI entries give two search hosts to ask for settings, localhost and node2.
  HealthSandbox box("core", {"ZK_URI=localhost:2282,node2:2282", "OS_BASIC_AUTH=admin:s3cret"});
  box.StartKafka({9094});
  auto& node2 = box.AddSearchHost("node2", "127.0.0.2");
  box.search().On("GET", "/_settings", Reply(200, healthprobe::testing::kSettingsReadOnly));
  // This reply has no blocks entry at all. If the value read from the first host were carried
  // over, node2 would look read-only and be sent a repair.
  node2.On("GET", "/_settings", Reply(200, R"({"insights_file_info":{"settings":{"index":{"uuid":"u2"}}}})"));
  // The replies are used in turn: 503 for the first probe, 200 for the one after the restart.
  // Hence the two requests expected below.
  box.local(18087).On("POST", "/api/v1/aggregator/isalive", {Reply(503), Reply(200, "{}")});

  auto r = box.Run("kexohealth", {"-autofix", "-web"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::vector<std::string>> restarts;
  // Each call is an argument list with the systemctl verb first, so status queries are left out
  // here.
  for (const auto& call : box.host().systemctl.Calls()) {
    if (call.front() == "restart") restarts.push_back(call);
  }
  EXPECT_EQ(restarts, (std::vector<std::vector<std::string>>{{"restart", "zaro-kexo-aggregator"}}));
  EXPECT_EQ(box.local(18087).Requests().size(), 2u);

  std::vector<sandbox::Request> puts;
  for (const auto& req : box.search().Requests()) {
    if (req.method == "PUT") puts.push_back(req);
  }
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/_settings");
  // Null removes the setting from the index, which puts it back to its default.
  EXPECT_EQ(puts[0].body, R"({"index":{"blocks":{"read_only_allow_delete":null}}})");
  for (const auto& req : node2.Requests()) EXPECT_NE(req.method, "PUT");

  // ordered_json keeps the keys in file order; the plain json type would sort them and the
  // comparison below would say nothing about the record's order.
  auto record = nlohmann::ordered_json::parse(box.sb().ReadFile("/etc/opt/tolvar/kexo/health.json"));
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "State",       "Docker",       "Kexonet",      "Iptables",      "Masquerade", "Ports",
                      "Fluentbit",   "GwAuth",       "GwData",       "GwMetaData",    "GwMgmt",     "GwCollector",
                      "GwPolicy",    "GwDashboard",  "Auth",         "Data",          "Metadata",   "Mgmt",
                      "Collector",   "Policy",       "Aggregator",   "Repcollector",  "Repaggregator",
                      "Dashboard",   "Zk",           "Opensearch",   "OsReadonly",    "Db",         "Kafka",
                      "InfraNodes",  "InfraNodesDown"}));
  // The aggregator and the read-only block were both bad when the run began, so the record
  // describes the state after the repairs.
  EXPECT_EQ(record["State"], "Healthy") << record.dump();
  EXPECT_EQ(record["Aggregator"], true);
  EXPECT_EQ(record["OsReadonly"], false);
  EXPECT_EQ(record["InfraNodesDown"], nlohmann::ordered_json::array());

  // A record that cannot be replaced: status 1, nothing half-written.
  const std::string record_path = box.sb().HostPath("/etc/opt/tolvar/kexo/health.json");
  std::filesystem::remove(record_path);
  // A file cannot be renamed over a directory, whatever rights the test runs with, so this fails
  // for root too. The file inside shows afterwards that the directory was not emptied.
  std::filesystem::create_directory(record_path);
  box.sb().WriteFile("/etc/opt/tolvar/kexo/health.json/keep", "x");
  r = box.Run("kexohealth", {"-web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.out, "Unable to Write Healt Status to file /etc/opt/tolvar/kexo/health.json")) << r.out;
  EXPECT_EQ(box.sb().ReadFile("/etc/opt/tolvar/kexo/health.json/keep"), "x");
  // A temporary file would sit beside the record under a name starting with .health.json; rfind
  // from position 0 returns 0 just for such names.
  for (const auto& e : std::filesystem::directory_iterator(box.sb().HostPath("/etc/opt/tolvar/kexo"))) {
    EXPECT_NE(e.path().filename().string().rfind(".health.json", 0), 0u) << e.path();
  }
}

// Run from a directory that anyone may write to, holding another CA as
// certs/rootCAs/SSCert.pem: the store is reached with the installation's
// CA, and a store address that only the planted CA vouches for is sent
// nothing. The host commands (here openssl, first on PATH, recording its
// environment) see none of the secrets set for the program.
TEST(KexoHealthE2E, PlantedCertificatesArePassedOverAndChildrenGetNoSecrets) {
  HealthSandbox box("core", {"ZK_URI=localhost:2282,localhost:2283"});
  box.StartKafka({9094});
  sandbox::Sandbox& sb = box.sb();
  const testsupport::Pki& pki = sb.pki();
  const std::string scratch = sb.ScratchDir();

  // The planted store: TLS with the other CA's leaf, keeping what it receives.
  const std::string received = scratch + "/planted.received";
  // Created empty beforehand, so that an empty file at the end means nothing arrived. A file that
  // cannot be read becomes "unreadable" there and fails the check.
  ASSERT_EQ(platform::WriteFileAtomic(received, "", 0644), nullptr);
  const std::string log = scratch + "/planted.log";
  auto planted = sb.Start("socat",
                          {"-u",
                           "OPENSSL-LISTEN:2283,bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" +
                               pki.other_server_cert + ",key=" + pki.other_server_key,
                           "OPEN:" + received + ",creat,append"},
                          {}, log, log);
  // The program must not start before the planted store listens, or a refused connection would
  // pass for a refused certificate.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10); !sb.network().PortOpen(2283);) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "socat did not listen";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const std::string work = scratch + "/work";
  // mkdir makes one level at a time, so the empty suffix comes first and creates the work
  // directory itself.
  for (const char* d : {"", "/certs", "/certs/rootCAs"}) ASSERT_EQ(mkdir((work + d).c_str(), 0755), 0) << d;
  // Set apart from mkdir, whose mode is cut down by the umask.
  ASSERT_EQ(chmod(work.c_str(), 01777), 0);
  ASSERT_EQ(platform::WriteFileAtomic(work + "/certs/rootCAs/SSCert.pem",
                                      platform::ReadFile(pki.other_ca_cert).value_or(""), 0644),
            nullptr);
  const std::string bin = scratch + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  // The wrapper calls the real openssl by its full path, since the bare name would find the
  // wrapper again. Each call overwrites openssl.env, so the file shows the last one.
  ASSERT_EQ(platform::WriteFileAtomic(bin + "/openssl",
                                      "#!/bin/sh\nenv > " + scratch + "/openssl.env\nexec /usr/bin/openssl \"$@\"\n",
                                      0755),
            nullptr);

  sandbox::RunOptions o;
  o.cwd = work;
  o.env = {{"PATH", bin + ":" + sb.Env().at("PATH")},
           {"ZK_PASSWORD", sandbox::Sandbox::zk_password()},
           {"OS_BASIC_AUTH", "admin:s3cret"}};
  auto r = sb.Run("kexohealth", {"-verbose"}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Service ZooKeeper : OK\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Service Database : OK\n")) << r.out;
  EXPECT_EQ(platform::ReadFile(received).value_or("unreadable"), "");

  const std::string env = platform::ReadFile(scratch + "/openssl.env").value_or("");
  // This proves that the wrapper ran; without it a missing file would satisfy the three checks
  // below. PATH may be the first line, with no newline before it, hence the two forms.
  EXPECT_TRUE(Has(env, "\nPATH=" + bin + ":") || env.rfind("PATH=" + bin + ":", 0) == 0) << env;
  EXPECT_FALSE(Has(env, "ZK_PASSWORD")) << env;
  EXPECT_FALSE(Has(env, "OS_BASIC_AUTH")) << env;
  // The value is searched for as well, in case it was passed on under another name.
  EXPECT_FALSE(Has(env, sandbox::Sandbox::zk_password())) << env;
}

}  // namespace
