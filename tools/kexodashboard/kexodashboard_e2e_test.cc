// kexodashboard, the real binary, in a sandbox installation: the tree of
// each configType, the roll-up, and the quorum rule through the node server.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include <nlohmann/json.hpp>

#include "tools/healthprobe/testing/health_sandbox.h"

namespace {

using healthprobe::testing::HealthSandbox;
using Json = nlohmann::ordered_json;
using sandbox::CommandReply;
using sandbox::Reply;

// Spelled out rather than taken from kHealthTree, so a change of that constant fails here.
constexpr const char* kTree = "/etc/opt/tolvar/kexo/kexoserver_health.json";

// Every node has its five keys, in order.
void CheckKeys(const Json& n) {
  // The ordered JSON type keeps the keys as the file has them, so comparing the lists checks their
  // order as well as their names.
  std::vector<std::string> keys;
  for (auto it = n.begin(); it != n.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"serviceName", "status", "runningSince", "additionalInfo", "children"}))
      << n.dump();
  // Goes down through the children, so one call on the root covers the tree.
  if (n["children"].is_array()) {
    for (const auto& c : n["children"]) CheckKeys(c);
  }
}

// One line per node: its path, status and codes; children of the gateway and
// core parts (which arrive in any order) sorted.
void Outline(const Json& n, const std::string& prefix, std::vector<std::string>& out) {
  // A failed ports node two levels down gives "    KEXO Ports: Unhealthy KEXO_ErrConfig": two
  // blanks per level, then the codes in order.
  std::string line = prefix + n["serviceName"].get<std::string>() + ": " + n["status"].get<std::string>();
  if (n["additionalInfo"].is_array()) {
    for (const auto& c : n["additionalInfo"]) line += " " + c.get<std::string>();
  }
  out.push_back(line);
  if (!n["children"].is_array()) return;
  std::vector<std::string> kids;
  // The lines keep the order of the tree; TreeOfEachConfigType sorts both sides before it compares
  // them.
  for (const auto& c : n["children"]) Outline(c, prefix + "  ", kids);
  out.insert(out.end(), kids.begin(), kids.end());
}

std::vector<std::string> Outline(const Json& root) {
  std::vector<std::string> out;
  Outline(root, "", out);
  return out;
}

// Searches depth first and returns the first match. A name used in two parts, such as KEXO Data
// Service, is found in the part that comes first in the tree.
const Json* Find(const Json& n, const std::string& name) {
  if (n["serviceName"] == name) return &n;
  if (!n["children"].is_array()) return nullptr;
  for (const auto& c : n["children"]) {
    if (const Json* f = Find(c, name)) return f;
  }
  return nullptr;
}

Json RunDashboard(HealthSandbox& box) {
  auto r = box.Run("kexodashboard");
  // The exit status tells only whether the file was written: a server found Unhealthy exits with 0
  // as well.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string text = box.sb().ReadFile(kTree);
  // The text must end at the closing brace, without a line end.
  EXPECT_NE(text.back(), '\n');
  Json tree = Json::parse(text);
  CheckKeys(tree);
  return tree;
}

// The expected lines of a part in which everything passes: the part itself at two blanks, its
// services at four.
std::vector<std::string> Services(const char* part, const std::vector<std::string>& names) {
  std::vector<std::string> v = {std::string("  ") + part + ": Healthy"};
  for (const auto& n : names) v.push_back("    " + n + ": Healthy");
  return v;
}

TEST(KexoDashboardE2E, TreeOfEachConfigType) {
  HealthSandbox box("core");
  // Both ports are needed: the types that read the config file look for the brokers at 9092,
  // infraHA at 9094.
  box.StartKafka({9092, 9094});
  const std::vector<std::string> config_core = {
      "  KEXO-Configuration: Healthy",    "    Docker Daemon: Healthy",          "    KEXO docker Network: Healthy",
      "    KEXO Network iptables: Healthy", "    KEXO Ports: Healthy",          "    KEXO Network Masquerade: Healthy",
      "    Fluentbit Service: Healthy"};
  const std::vector<std::string> gateway =
      Services("KEXO-Gateway", {"KEXO Authorization Service", "KEXO Collector Service", "KEXO Dashboard Service",
                                "KEXO Data Service", "KEXO Management Service", "KEXO MetaData Service",
                                "KEXO Policy Service"});
  const std::vector<std::string> core =
      Services("KEXO Core", {"KEXO Aggregator Service", "KEXO Authorization Service", "KEXO Collector Service",
                             "KEXO Dashboard Service", "KEXO Data Service", "KEXO Management Service",
                             "KEXO MetaData Service", "KEXO Policy Service", "KEXO Reporting Aggregator Service",
                             "KEXO Reporting Collector Service"});
  // Puts a Healthy root in front of the parts; a case with another root status has to replace that
  // first line.
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> v = {"ZARO Kexoweave (KEXO): Healthy"};
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> infra4 = {"    ZooKeeper Service: Healthy", "    Opensearch Service: Healthy",
                                           "    Kafka Service: Healthy", "    Database Service: Healthy"};
  auto infra = [&](const char* name, bool db) {
    std::vector<std::string> v = {std::string("  ") + name + ": Healthy"};
    // Without a database the last line is cut off, so Database Service must stay last in infra4.
    v.insert(v.end(), infra4.begin(), infra4.end() - (db ? 0 : 1));
    return v;
  };

  struct Case {
    const char* name;
    Json status;
    std::function<void(HealthSandbox::Host&)> host;
    std::vector<std::string> outline;
  };
  const Case cases[] = {
      {"standalone", {{"configType", "standalone"}}, nullptr,
       join({config_core, infra("KEXO-Infrastructure", true), gateway, core})},
      {"core", {{"configType", "core"}}, nullptr,
       join({config_core, infra("KEXO Infrastructure Connections", true), gateway, core})},
      {"infraHA", {{"configType", "infraHA"}, {"k3s", "no"}}, nullptr,
       join({{"  KEXO-Configuration: Healthy", "    KEXO Ports: Healthy"}, infra("KEXO-Infrastructure", false)})},
      {"infraHA with k3s, 8080 closed", {{"configType", "infraHA"}, {"k3s", "true"}},
       [](HealthSandbox::Host& h) {
         // Holds the infrastructure ports and the k3s ports except 8080, so only the added k3s
         // list can make the ports node fail.
         h.firewall.On("--zone=public --list-ports",
                       CommandReply("2181/tcp 2282/tcp 2888/tcp 3888/tcp 9094/tcp 9400/tcp 6443/tcp 6444/tcp "
                                    "2379/tcp 2380/tcp 10250/tcp\n"));
       },
       [&] {
         // Called on the spot to build the list: join starts with a Healthy root, but the failed
         // ports node makes the root Unhealthy.
         auto v = join({{"  KEXO-Configuration: Unhealthy", "    KEXO Ports: Unhealthy KEXO_ErrConfig"},
                        infra("KEXO-Infrastructure", false)});
         v[0] = "ZARO Kexoweave (KEXO): Unhealthy";
         return v;
       }()},
      {"scale, both", {{"configType", "scale"}, {"services", "both"}}, nullptr,
       join({{"  KEXO-Configuration: Healthy", "    Docker Daemon: Healthy"},
             Services("KEXO Scale", {"KEXO Data Scale Service", "KEXO Gateway Service"})})},
      {"scale, data", {{"configType", "scale"}, {"services", "data"}}, nullptr,
       join({{"  KEXO-Configuration: Healthy", "    Docker Daemon: Healthy"},
             Services("KEXO Scale", {"KEXO Data Scale Service"})})},
      {"scale, gateway down", {{"configType", "scale"}, {"services", "gateway"}},
       [](HealthSandbox::Host& h) { h.systemctl.On("is-active zaro-kexo-gatewayforscale", CommandReply("inactive\n", 3)); },
       {"ZARO Kexoweave (KEXO): Unhealthy", "  KEXO-Configuration: Healthy", "    Docker Daemon: Healthy",
        "  KEXO Scale: Unhealthy", "    KEXO Gateway Service: Unhealthy Gateway Common_DaemonService2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sandbox is shared by the cases, so each writes its own status file and host replies
    // before the run.
    box.sb().WriteConfigurationStatus(c.status, c.status["configType"].get<std::string>());
    box.SetHost(c.host);
    const Json tree = RunDashboard(box);
    auto got = Outline(tree);
    // Gateway and core children arrive in any order.
    EXPECT_EQ(sorted(got), sorted(c.outline)) << tree.dump(2);
    // Types without Docker, such as infraHA, have no such node and skip the check.
    if (const Json* docker = Find(tree, "Docker Daemon")) {
      const int64_t since = (*docker)["runningSince"];
      // The sandbox's process has run for about 50 seconds. The value is a start time, not a
      // duration, and 30 seconds either way allow for a slow run.
      EXPECT_NEAR(static_cast<double>(since), static_cast<double>(std::time(nullptr) - 50), 30);
    }
  }
}

// The quorum rule, told by the node server of the first ZooKeeper host.
TEST(KexoDashboardE2E, QuorumOfTheInfrastructureNodes) {
  HealthSandbox box("core");
  box.StartKafka({9092});
  // The pairs lie on both sides of the limit: of 4 nodes, 3 ready are enough and 2 are not; of 5,
  // 4 are enough and 3 are not. A single node does not pass even when it is ready.
  const struct {
    int count, ready;
    const char* status;
  } cases[] = {{3, 3, "Healthy"}, {3, 2, "Partially Healthy"}, {4, 3, "Healthy"}, {4, 2, "Partially Healthy"},
               {5, 4, "Healthy"}, {5, 3, "Partially Healthy"}, {1, 1, "Partially Healthy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " nodes, " + std::to_string(c.ready) + " ready");
    // Replaces the reply of the previous case; the rest of the server stays healthy, so the quorum
    // alone decides the status.
    box.nodes().On("POST", "/api/v1/config/checkinfranodes",
                   Reply(200, "{\"nodescount\":" + std::to_string(c.count) + ",\"nodesready\":" +
                                  std::to_string(c.ready) + "}"));
    const Json tree = RunDashboard(box);
    const Json* infra = Find(tree, "KEXO Infrastructure Connections");
    // Stops the test here, since the node is dereferenced next.
    ASSERT_NE(infra, nullptr);
    EXPECT_EQ((*infra)["status"], c.status);
    // The part has codes exactly when the quorum is lost: a Healthy one must have null.
    EXPECT_EQ((*infra)["additionalInfo"].is_null(), std::string(c.status) == "Healthy") << infra->dump();
    EXPECT_EQ(tree["status"], "Healthy");  // a lost quorum leaves the root as it is
  }
}

}  // namespace
