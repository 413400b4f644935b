// kexodashboard's tree over a scripted server: parts by configType, the
// roll-up of statuses, the codes, and the file.
#include "tools/kexodashboard/kexodashboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/base/files.h"
#include "tools/healthprobe/testing/fakes.h"

namespace kexodashboard {
namespace {

namespace fs = std::filesystem;
using healthprobe::Program;
using healthprobe::testing::FakeWorld;
using healthprobe::testing::Script;

// The flag is the text "false", not a JSON boolean, below the name of the index the toolkit looks
// for.
const char* kWritable = R"({"fernwhisk_md":{"settings":{"index":{"blocks":{"read_only_allow_delete":"false"}}}}})";
const char* kReadOnly = R"({"fernwhisk_md":{"settings":{"index":{"blocks":{"read_only_allow_delete":"true"}}}}})";
// A node holds the moment its unit started, not how long it has run: 1700000000 - 50 = 1699999950,
// the number spelled out in InfraHAFile.
constexpr int64_t kStarted = 1700000000 - 50;  // every scripted unit has run 50 s

// Must give the very URL the toolkit probes, or the scripted reply is not found: http for a local
// service, https for the others.
std::string Core(const healthprobe::CoreService& s) { return (*s.local ? "http://" : "https://") + healthprobe::CoreAddress(s, "node1"); }

// A server of the given type where everything passes.
struct Server {
  FakeWorld w;
  std::string dir;
  healthprobe::Paths paths;

  // Scripts a passing reply for each question a tree of the known types asks. A test then
  // overrides only what it is about, before it calls Tree.
  explicit Server(const std::string& status_json = R"({"configType":"core"})") {
    // An array and not a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/kexodashboard-XXXXXX";
    dir = mkdtemp(tmpl);
    paths.config_file = dir + "/config";
    paths.config_status = dir + "/configurationStatus.json";
    // The one address the others are derived from on core and standalone servers: it leads to
    // Kafka at node1.site.lan:9092 and the search engine at node1.site.lan:9400.
    Write("config", "ZK_URI = node1.site.lan:2282\n");
    Write("configurationStatus.json", status_json);
    auto& h = w.host;
    // The server's name is read from the certificate's subject; node1 then appears in the gateway
    // and core URLs and in the infraHA addresses.
    h.Set("openssl x509 -noout -subject -in /etc/opt/tolvar/kexo/certs/servercert.pem", {"subject=CN = node1\n"});
    // Unit names exactly as the activity question spells them. Fluentbit has its suffix here but
    // not in the list of timed units below.
    for (const char* unit : {"firewalld.service", "docker", "zaro-kexo-fluentbit.service", "zaro-kexo-configuration.service",
                             "zaro-kexo-dataatscale", "zaro-kexo-gatewayforscale"}) {
      h.Set(std::string("systemctl is-active ") + unit, {"active\n"});
    }
    std::vector<std::string> timed = {"docker", "zaro-kexo-fluentbit", "zaro-kexo-zk", "zaro-kexo-es", "zaro-kexo-kafka",
                                      "zaro-kexo-dataatscale", "zaro-kexo-gatewayforscale"};
    for (const auto& s : healthprobe::CoreServices(Program::Dashboard)) timed.push_back(s.unit);
    // The units share one process id, so a single ps reply gives each of them the same 50 seconds.
    for (const auto& u : timed) h.Set("systemctl show " + u + " --property MainPID", {"MainPID=4242\n"});
    h.Set("ps -p 4242 -o etimes", {"ELAPSED\n     50\n"});
    // The replies carry quotation marks because the format strings of the docker commands do.
    h.Set(R"(docker network ls --format "{{.Name}}")", {"\"kexonet\"\n"});
    h.Set(R"(docker network inspect -f "{{(index (.IPAM.Config) 0).Subnet}}" kexonet)", {"\"172.18.0.0/16\"\n"});
    // Names the same subnet as the docker reply above; with another one the forwarding check would
    // not pass.
    h.Set("iptables -L FORWARD -n", {"ACCEPT all -- 172.18.0.0/16 0.0.0.0/0\n"});
    h.Set("/usr/bin/firewall-cmd --get-default-zone", {"public\n"});
    // Enough for core, standalone and plain infraHA servers. The k3s ports are missing, so a test
    // with k3s has to script its own list.
    h.Set("/usr/bin/firewall-cmd --zone=public --list-ports",
          {"24224/tcp 8105/tcp 8343/tcp 8344/tcp 2181/tcp 2282/tcp 2888/tcp 3888/tcp 9094/tcp 9400/tcp\n"});
    h.Set("/usr/bin/firewall-cmd --zone=public --query-masquerade", {"yes\n"});
    for (const char* k : {"dbsecure", "dbclientca", "dbclientcert", "dbclientkey", "dbuser", "dburi"}) {
      // The value repeats its key, so the recorded database check shows which setting went into
      // which argument.
      w.store.Set(k, std::string("v-") + k);
    }
    w.store.Set("DB_CRED", "pw");
    for (const auto& g : healthprobe::GatewayServices()) w.services.Reply("https://node1:8343" + g.path, 200);
    for (const auto& s : healthprobe::CoreServices(Program::Dashboard)) w.services.Reply(Core(s), 200);
    // The first two are the hosts of a config file with one or two entries; the last is the
    // address an infraHA server makes from its name.
    for (const char* e : {"node1.site.lan:9400", "node2.site.lan:9400", "node1:9400"}) {
      w.services.Reply(std::string("https://") + e + "/_settings", 200, kWritable);
    }
    // Three of three nodes ready keeps the quorum.
    w.services.Reply("https://node1.site.lan:8105/api/v1/config/checkinfranodes", 200,
                     R"({"nodescount":3,"nodesready":3})");
  }
  ~Server() { fs::remove_all(dir); }

  // The stream is a temporary and closes at the end of the statement, so the content is on disk
  // before the tree is built. An existing file is overwritten.
  void Write(const std::string& name, const std::string& content) { std::ofstream(dir + "/" + name) << content; }
  // Makes a fresh toolkit for each call, over the same scripted world.
  ServiceHealth Tree() { return BuildTree(healthprobe::Toolkit(Program::Dashboard, w.MakeDeps(paths))); }
};

// The node at the path of names below root, or nullptr.
const ServiceHealth* Find(const ServiceHealth& root, const std::vector<std::string>& path) {
  // An empty path gives the root itself, which the case without a server name uses.
  const ServiceHealth* n = &root;
  for (const auto& name : path) {
    const ServiceHealth* next = nullptr;
    if (n->children) {
      for (const auto& c : *n->children) {
        // Does not stop at a match: of several children with one name, the last is taken.
        if (c.serviceName == name) next = &c;
      }
    }
    if (!next) return nullptr;
    n = next;
  }
  return n;
}

std::string Info(const ServiceHealth& n) {
  // Keeps a node without codes apart from one with an empty list, which would give an empty
  // string. Two codes come out as "KEXO_NoConn|Kafka".
  if (!n.additionalInfo) return "null";
  std::string s;
  for (const auto& c : *n.additionalInfo) s += (s.empty() ? "" : "|") + c;
  return s;
}

// Accepts nullptr and returns no names, so a missing part shows up as a failed comparison instead
// of a crash.
std::vector<std::string> Names(const ServiceHealth* n) {
  std::vector<std::string> v;
  if (n && n->children) {
    for (const auto& c : *n->children) v.push_back(c.serviceName);
  }
  return v;
}

TEST(KexoDashboard, HealthyCoreServer) {
  Server s;
  ServiceHealth root = s.Tree();
  EXPECT_EQ(root.status, kHealthy);
  // The parts are added one after the other, so their order can be compared, unlike that of the
  // gateway and core children.
  EXPECT_EQ(Names(&root), (std::vector<std::string>{"KEXO-Configuration", "KEXO Infrastructure Connections",
                                                    "KEXO-Gateway", "KEXO Core"}));
  EXPECT_EQ(Names(Find(root, {"KEXO-Configuration"})),
            (std::vector<std::string>{"Docker Daemon", "KEXO docker Network", "KEXO Network iptables", "KEXO Ports",
                                      "KEXO Network Masquerade", "Fluentbit Service"}));
  // The order holds although the checks run on two threads, because the children are added after
  // both have ended.
  EXPECT_EQ(Names(Find(root, {"KEXO Infrastructure Connections"})),
            (std::vector<std::string>{"ZooKeeper Service", "Opensearch Service", "Kafka Service", "Database Service"}));
  EXPECT_EQ(Find(root, {"KEXO-Configuration", "Docker Daemon"})->runningSince, kStarted);
  // A node without a unit behind it keeps the run time 0.
  EXPECT_EQ(Find(root, {"KEXO-Configuration", "KEXO Ports"})->runningSince, 0);
  EXPECT_EQ(Find(root, {"KEXO Infrastructure Connections", "Opensearch Service"})->runningSince, kStarted);
  EXPECT_EQ(Find(root, {"KEXO Core", "KEXO Policy Service"})->runningSince, kStarted);
  // The children of the gateway and core parts arrive in any order, so only their number is
  // compared.
  EXPECT_EQ(Find(root, {"KEXO-Gateway"})->children->size(), 7u);
  EXPECT_EQ(Find(root, {"KEXO Core"})->children->size(), 10u);
  EXPECT_EQ((*s.w.env)["ZK_URI"], "node1.site.lan:2282");
  // The exact order can be expected because the three checks run one after the other on the same
  // thread.
  EXPECT_EQ(*s.w.checks, (std::vector<std::string>{"kafka node1.site.lan:9092 yes", "search node1.site.lan:9400 yes",
                                                   "database v-dburi v-dbuser pw v-dbsecure"}));
  // Compares the whole output: apart from the masquerade reply, a healthy run prints nothing.
  EXPECT_EQ(s.w.Out(), "Mosqurade option -  yes\n\n");
}

// The whole file of an infrastructure node, byte for byte.
TEST(KexoDashboard, InfraHAFile) {
  // k3s is a JSON boolean here and still has to count as "true", or the missing port below would
  // go unnoticed.
  Server s(R"({"configType":"infraHA","k3s":true})");
  // Lacks 8080 only, so the ports node fails because of the k3s list and not because of the
  // infrastructure ports.
  s.w.host.Set("/usr/bin/firewall-cmd --zone=public --list-ports",
               {"2181/tcp 2282/tcp 2888/tcp 3888/tcp 9094/tcp 9400/tcp 6443/tcp 6444/tcp 2379/tcp 2380/tcp "
                "10250/tcp\n"});
  const std::string path = s.dir + "/kexoserver_health.json";
  // Written successfully, hence 0, although the tree in the file is Unhealthy.
  EXPECT_EQ(kexodashboard::Run(s.w.MakeDeps(s.paths), path), 0);
  auto file = platform::ReadFile(path);
  ASSERT_TRUE(file.ok());
  // Fixes the indentation, the order of the keys, null for empty lists and the missing line end.
  // There is no database child, since infraHA does not check one.
  const std::string want = R"json({
  "serviceName": "ZARO Kexoweave (KEXO)",
  "status": "Unhealthy",
  "runningSince": 0,
  "additionalInfo": null,
  "children": [
    {
      "serviceName": "KEXO-Configuration",
      "status": "Unhealthy",
      "runningSince": 0,
      "additionalInfo": null,
      "children": [
        {
          "serviceName": "KEXO Ports",
          "status": "Unhealthy",
          "runningSince": 0,
          "additionalInfo": [
            "KEXO_ErrConfig"
          ],
          "children": null
        }
      ]
    },
    {
      "serviceName": "KEXO-Infrastructure",
      "status": "Healthy",
      "runningSince": 0,
      "additionalInfo": null,
      "children": [
        {
          "serviceName": "ZooKeeper Service",
          "status": "Healthy",
          "runningSince": 1699999950,
          "additionalInfo": null,
          "children": null
        },
        {
          "serviceName": "Opensearch Service",
          "status": "Healthy",
          "runningSince": 1699999950,
          "additionalInfo": null,
          "children": null
        },
        {
          "serviceName": "Kafka Service",
          "status": "Healthy",
          "runningSince": 1699999950,
          "additionalInfo": null,
          "children": null
        }
      ]
    }
  ]
})json";
  EXPECT_EQ(*file, want);
  // Made from the server's name and not from the config file, which says node1.site.lan.
  EXPECT_EQ((*s.w.env)["ZK_URI"], "node1:2282");
  EXPECT_EQ(s.w.checks->front(), "kafka node1:9094 yes");
  // One listing must serve the infrastructure and the k3s ports together.
  EXPECT_EQ(s.w.host.Count("/usr/bin/firewall-cmd --zone=public --list-ports"), 1);
}

TEST(KexoDashboard, RollUpAndCodes) {
  using Node = std::tuple<std::vector<std::string>, std::string, std::string>;  // path, status, codes
  // A case starts from a server where everything passes and applies change to it. Only the listed
  // nodes are compared, and the paths in absent must not exist in the tree.
  struct Case {
    const char* name;
    std::string status_json;
    std::function<void(Server&)> change;
    std::string root;
    std::vector<Node> nodes;
    std::vector<std::vector<std::string>> absent;
  };
  const std::vector<std::string> conf = {"KEXO-Configuration"};
  const std::vector<std::string> infra = {"KEXO Infrastructure Connections"};
  // Takes the path by value, so conf and infra can be extended again and again without being
  // changed.
  auto under = [](std::vector<std::string> p, const std::string& leaf) {
    p.push_back(leaf);
    return p;
  };
  auto core_fails = [](std::vector<std::string> names) {
    // Captures the names by copy: the returned function runs later, when the argument is gone.
    return [names](Server& s) {
      for (const auto& row : healthprobe::CoreServices(Program::Dashboard)) {
        for (const auto& n : names) {
          // Overrides the reply for a matching display name; a name that is not in the table would
          // change nothing.
          if (n == row.display) s.w.services.Reply(Core(row), 503);
        }
      }
    };
  };
  const std::string core = R"({"configType":"core"})";
  const Case cases[] = {
      {"only the reporting collector fails", core, core_fails({"KEXO Reporting Collector Service"}),
       kPartiallyHealthy,
       {{{"KEXO Core"}, kPartiallyHealthy, "null"},
        {{"KEXO Core", "KEXO Reporting Collector Service"}, kUnhealthy,
         "KEXO Reporting Collector Service|Common_Inactive"}},
       {}},
      {"reporting aggregator and policy fail", core,
       core_fails({"KEXO Reporting Aggregator Service", "KEXO Policy Service"}), kUnhealthy,
       {{{"KEXO Core"}, kUnhealthy, "null"}},
       {}},
      {"a gateway probe fails", core,
       [](Server& s) { s.w.services.Reply("https://node1:8343/v1/health/node/kexo-data", 500); }, kUnhealthy,
       {{{"KEXO-Gateway"}, kUnhealthy, "null"},
        {{"KEXO-Gateway", "KEXO Data Service"}, kUnhealthy, "KEXO Data Service|Common_Inactive"}},
       {}},
      {"Kafka unreachable and the quorum lost", core,
       [](Server& s) {
         // Two faults at once: Kafka makes the part Unhealthy, and the lost quorum must add its
         // code without lifting the status back to Partially Healthy.
         s.w.kafka_error = "kafka: all brokers down";
         s.w.services.Reply("https://node1.site.lan:8105/api/v1/config/checkinfranodes", 200,
                            R"({"nodescount":4,"nodesready":2})");
       },
       kUnhealthy,
       {{infra, kUnhealthy, "KEXO_InfraUnhealthy"}, {under(infra, "Kafka Service"), kUnhealthy, "KEXO_NoConn|Kafka"}},
       {}},
      {"quorum lost alone leaves the root", core,
       [](Server& s) {
         // Three of five ready is too few. The part becomes Partially Healthy, but the root takes
         // over only a partial core part and stays Healthy.
         s.w.services.Reply("https://node1.site.lan:8105/api/v1/config/checkinfranodes", 200,
                            R"({"nodescount":5,"nodesready":3})");
       },
       kHealthy, {{infra, kPartiallyHealthy, "KEXO_InfraUnhealthy"}}, {}},
      {"quorum check reply undecodable", core,
       [](Server& s) { s.w.services.Reply("https://node1.site.lan:8105/api/v1/config/checkinfranodes", 200, "<html>"); },
       kHealthy, {{infra, kPartiallyHealthy, "KEXO_InfraUnhealthy"}}, {}},
      {"two search entries without settings", core,
       [](Server& s) {
         // Two entries, so that the names of the failed hosts are joined: "node1, node2".
         s.Write("config", "ZK_URI = node1.site.lan:2282,node2.site.lan:2282\n");
         // The two ways to fail: a status other than 200, and a 200 whose body is not JSON. The
         // 500 sets Unhealthy first, which the read-only result then replaces by Partially
         // Healthy.
         s.w.services.Reply("https://node1.site.lan:9400/_settings", 500);
         s.w.services.Reply("https://node2.site.lan:9400/_settings", 200, "{not json");
       },
       kHealthy,
       {{infra, kPartiallyHealthy, "null"},
        {under(infra, "Opensearch Service"), kPartiallyHealthy, "KEXO_NoConn|OpenSearch|node1, node2|KEXO_ESReadOnly"}},
       {}},
      {"read-only then writable", core,
       [](Server& s) {
         s.Write("config", "ZK_URI = node1.site.lan:2282,node2.site.lan:2282\n");
         // Only the first entry changes; the second keeps its writable reply. The code of the
         // first stays in the node although the status is Healthy.
         s.w.services.Reply("https://node1.site.lan:9400/_settings", 200, kReadOnly);
       },
       kHealthy, {{under(infra, "Opensearch Service"), kHealthy, "KEXO_OpensearchReadOnly"}}, {}},
      {"search engine unreachable", core, [](Server& s) { s.w.search_error = "Opensearch validation failed"; },
       kUnhealthy, {{under(infra, "Opensearch Service"), kUnhealthy, "null"}}, {}},
      {"no dburi in the store", core, [](Server& s) { s.w.store.Set("dburi", ""); }, kUnhealthy,
       {{under(infra, "ZooKeeper Service"), kUnhealthy, "KEXO_NoDBInfoInZK"}}, {}},
      {"database refuses", core, [](Server& s) { s.w.database_error = "Access denied"; }, kUnhealthy,
       {{under(infra, "Database Service"), kUnhealthy, "KEXO_DBCredInvalid"}}, {}},
      {"config file unreadable", core, [](Server& s) { fs::remove(s.paths.config_file); }, kUnhealthy,
       {{infra, kUnhealthy, "KEXO_ErrReadInfraAddr"}}, {under(infra, "ZooKeeper Service")}},
      {"default zone unreadable", core,
       [](Server& s) { s.w.host.Set("/usr/bin/firewall-cmd --get-default-zone", {"", "not running", 252}); },
       kUnhealthy,
       {{conf, kUnhealthy, "null"},
        {under(conf, "KEXO Ports"), kUnhealthy, "KEXO_ErrConfig"},
        {under(conf, "KEXO Network Masquerade"), kUnhealthy, "KEXO_ErrConfig"}},
       {}},
      {"docker network list fails", core,
       [](Server& s) { s.w.host.Set(R"(docker network ls --format "{{.Name}}")", {"", "daemon down", 1}); }, kUnhealthy,
       {{under(conf, "KEXO docker Network"), kUnhealthy, "KEXO_ErrConfig|KEXO_ErrConfig"}}, {}},
      {"subnet unknown: forwarding not asked", core,
       [](Server& s) {
         // Gives one code, where the failed network list above gives two, since the forwarding
         // question is skipped.
         s.w.host.Set(R"(docker network inspect -f "{{(index (.IPAM.Config) 0).Subnet}}" kexonet)", {"", "", 1});
       },
       kUnhealthy, {{under(conf, "KEXO Network iptables"), kUnhealthy, "KEXO_ErrConfig"}}, {}},
      {"firewalld inactive on a core server", core,
       [](Server& s) {
         s.w.host.Set("systemctl is-active firewalld.service", {"inactive\n", "", 3});
         // The zone would fail if it counted. A Healthy part shows that with the firewall off it
         // does not.
         s.w.host.Set("/usr/bin/firewall-cmd --get-default-zone", {"", "not running", 252});
       },
       kHealthy, {{conf, kHealthy, "null"}},
       {under(conf, "KEXO Ports"), under(conf, "KEXO Network Masquerade")}},
      {"configuration service inactive", core,
       [](Server& s) { s.w.host.Set("systemctl is-active zaro-kexo-configuration.service", {"failed\n", "", 3}); },
       kUnhealthy, {{conf, kUnhealthy, "null"}}, {}},
      {"fluentbit inactive", R"({"configType":"standalone"})",
       [](Server& s) { s.w.host.Set("systemctl is-active zaro-kexo-fluentbit.service", {"inactive\n", "", 3}); },
       kUnhealthy,
       {{under(conf, "Fluentbit Service"), kUnhealthy, "FluentBit|Common_DaemonService2"},
        {{"KEXO-Infrastructure"}, kHealthy, "null"}},
       {}},
      {"infraHA, firewalld inactive, a port closed", R"({"configType":"infraHA"})",
       [](Server& s) {
         // With the firewall off, the ports node is still built and Unhealthy, but it must not
         // pull the configuration part down.
         s.w.host.Set("systemctl is-active firewalld.service", {"inactive\n", "", 3});
         // Two of the infrastructure ports only, so the ports check fails.
         s.w.host.Set("/usr/bin/firewall-cmd --zone=public --list-ports", {"2181/tcp 2282/tcp\n"});
         // Makes the ZooKeeper node Unhealthy, and through it the root. On infraHA that node
         // carries no code.
         s.w.store.Set("dburi", "");
       },
       kUnhealthy,
       {{conf, kHealthy, "null"},
        {under(conf, "KEXO Ports"), kUnhealthy, "KEXO_ErrConfig"},
        {{"KEXO-Infrastructure", "ZooKeeper Service"}, kUnhealthy, "null"}},
       {under(conf, "Docker Daemon"), {"KEXO-Infrastructure", "Database Service"}}},
      {"scale, data only", R"({"configType":"scale","services":"data"})", [](Server&) {}, kHealthy,
       {{under(conf, "Docker Daemon"), kHealthy, "null"},
        {{"KEXO Scale", "KEXO Data Scale Service"}, kHealthy, "null"}},
       {under(conf, "KEXO docker Network"), {"KEXO Scale", "KEXO Gateway Service"}, {"KEXO-Infrastructure"}}},
      {"scale, gateway inactive", R"({"configType":"scale","services":"both"})",
       [](Server& s) { s.w.host.Set("systemctl is-active zaro-kexo-gatewayforscale", {"inactive\n", "", 3}); },
       kUnhealthy,
       {{{"KEXO Scale"}, kUnhealthy, "null"},
        {{"KEXO Scale", "KEXO Gateway Service"}, kUnhealthy, "Gateway|Common_DaemonService2"},
        {{"KEXO Scale", "KEXO Data Scale Service"}, kHealthy, "null"}},
       {}},
      {"another configType", R"({"configType":"edge"})", [](Server&) {}, kHealthy,
       {{under(conf, "Docker Daemon"), kHealthy, "null"}}, {under(conf, "Fluentbit Service"), {"KEXO Scale"}}},
      {"configurationStatus.json not an object", "[]", [](Server&) {}, kUnhealthy, {}, {conf}},
      {"no server name", core,
       [](Server& s) {
         // Without a certificate subject there is no name to probe with, so the root gets the code
         // itself and has no children.
         s.w.host.Set("openssl x509 -noout -subject -in /etc/opt/tolvar/kexo/certs/servercert.pem", {"", "", 1});
       },
       kUnhealthy, {{{}, kUnhealthy, "KEXO_ErrConfig"}}, {conf}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so no override leaks into the next.
    Server s(c.status_json);
    c.change(s);
    ServiceHealth root = s.Tree();
    EXPECT_EQ(root.status, c.root) << Encode(root);
    for (const auto& [path, status, codes] : c.nodes) {
      const ServiceHealth* n = Find(root, path);
      // Ends the test at a missing node, because the lines below dereference it.
      ASSERT_NE(n, nullptr) << path.back() << "\n" << Encode(root);
      EXPECT_EQ(n->status, status) << path.back();
      EXPECT_EQ(Info(*n), codes) << path.back();
    }
    for (const auto& path : c.absent) EXPECT_EQ(Find(root, path), nullptr) << path.back();
  }
}

TEST(KexoDashboard, MessagesOnStandardOutput) {
  Server s;
  // The state of the firewall is asked twice while the configuration part is built, hence the
  // message twice in the expected output.
  s.w.host.Set("systemctl is-active firewalld.service", {"inactive\n", "", 3});
  // Unlike an empty dburi, a failed read also prints a message; the check of the database goes on
  // with an empty address.
  s.w.store.Fail("dburi");
  s.w.database_error = "dial failed";
  s.Tree();
  // The order is certain although two threads print: the store's message is written before the
  // address is handed over, and the database check waits for it.
  EXPECT_EQ(s.w.Out(),
            "Error occured while firewall Status : Error occured while firewall Status : "
            "Error accessing zk  zk: cannot read dburi\n"
            "Error validate db  dial failed\n");
  // The two blanks after "database" enclose the empty address.
  EXPECT_EQ(s.w.checks->back(), "database  v-dbuser pw v-dbsecure");
}

TEST(KexoDashboard, FileReplacedWholeOrStatusOne) {
  // An unknown type is enough here: the test is about the file, not about what the tree says.
  Server s(R"({"configType":"bogus"})");
  const std::string path = s.dir + "/kexoserver_health.json";
  // Far longer than the new tree, so text left over from an overwrite in place would still be
  // found.
  s.Write("kexoserver_health.json", std::string(20000, '#'));
  // The new file has to take over the mode of the one it replaces.
  chmod(path.c_str(), 0600);
  EXPECT_EQ(kexodashboard::Run(s.w.MakeDeps(s.paths), path), 0);
  auto file = platform::ReadFile(path);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->find('#'), std::string::npos);
  EXPECT_EQ(file->back(), '}');
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The directory does not exist, so the file can neither be found nor created: the message for a
  // new file is expected.
  const std::string missing_dir = s.dir + "/gone/kexoserver_health.json";
  EXPECT_EQ(kexodashboard::Run(s.w.MakeDeps(s.paths), missing_dir), 1);
  EXPECT_NE(s.w.Out().find("Error Creating " + missing_dir), std::string::npos);

  // The target is a directory with something in it, which a file cannot replace. It did exist, so
  // the other message is expected, with the error.
  fs::create_directories(s.dir + "/busy/kexoserver_health.json/x");
  EXPECT_EQ(kexodashboard::Run(s.w.MakeDeps(s.paths), s.dir + "/busy/kexoserver_health.json"), 1);
  EXPECT_NE(s.w.Out().find("Unable to Write Health to file " + s.dir + "/busy/kexoserver_health.json with error "),
            std::string::npos);
  // Only the target itself may remain in the directory: a failed replacement leaves no temporary
  // file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.dir + "/busy"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kexodashboard
