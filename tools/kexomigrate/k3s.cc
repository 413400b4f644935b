// --moveswarmtok3s: the move of a core cluster from Docker Swarm to k3s
// through the node servers: prepare the Kafka data of every broker, make
// every node leave the swarm, enable k3s on the first node and then on the
// others, start k3s on the first node. Every node-server call of a step
// runs in a task of its own and hands its result to the main thread over a
// channel without room.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <cstring>
#include <thread>

#include "platform/base/chan.h"
#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/text.h"
#include "platform/json/json.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxzk/kxzk.h"
#include "tools/kexomigrate/internal.h"

namespace kexomigrate {

namespace json = platform::json;

namespace {

constexpr const char* kPreparePath = "/api/v1/config/preparefork3sha";
constexpr const char* kLeavePath = "/api/v1/config/leaveswarmactivatek3s";
constexpr const char* kEnablePath = "/api/v1/config/enablek3s";
constexpr const char* kStartPath = "/api/v1/config/startk3s";
constexpr auto kShortLimit = std::chrono::seconds(300);
constexpr auto kLongLimit = std::chrono::seconds(900);
constexpr const char* kPort = "8105";

// The result of one node-server call: 0 answered 200, 1 did not.
struct K3sStatus {
  std::string Node;
  int Result = 1;
};
using StatusQueue = platform::Chan<K3sStatus>;

// The body of the prepare call, from which the node server writes the
// broker's meta.properties.
struct MetaProperties {
  std::string Brokerid;
  std::string Clusterid;
  std::string JSON() const {
    json::Json v;
    v["Brokerid"] = Brokerid;
    v["Clusterid"] = Clusterid;
    return json::Marshal(v).value();
  }
};

void ContactFailed(const std::string& node, const platform::Error& err, const char* log_format) {
  kLog.Errorf(log_format, node, kPort, err);
  Message(platform::Sprintf("Failed to contact node server %v at %v.\n", node, kPort));
}

// A node-server call whose result is success exactly when it answers 200.
// A call that cannot be made prints the failure; other statuses are silent
// here.
platform::Result<int> Call(const std::string& node, const std::string& url, const std::string& body,
                           std::chrono::seconds limit, const char* log_format) {
  auto reply = NodeServerPost(url, body, limit);
  if (!reply.ok()) {
    ContactFailed(node, reply.err(), log_format);
    return reply.err();
  }
  return reply->status;
}

// Starts one task per item, each handing a K3sStatus to the queue, and
// returns the tasks.
template <class F>
std::vector<std::jthread> StartTasks(const std::vector<std::string>& items, F task) {
  std::vector<std::jthread> tasks;
  for (const auto& item : items) tasks.emplace_back([item, task] { task(item); });
  return tasks;
}

// Takes one result for each of n tasks, in the order they come; 1 when any
// of them failed.
int TakeResults(StatusQueue& queue, size_t n, const std::function<void(const K3sStatus&, size_t)>& log) {
  int result = 0;
  for (size_t i = 0; i < n; i++) {
    K3sStatus st = queue.Recv().value();
    log(st, i);
    if (st.Result != 0) result = 1;
  }
  return result;
}

// ---- prepare

// The host of a broker's registration: between "OUTSIDE://" and ":9094".
std::string BrokerHost(const std::string& entry) {
  size_t from = entry.find("OUTSIDE://");
  size_t to = entry.find(":9094");
  if (from == std::string::npos || to == std::string::npos || to < from + 10) return "";
  return entry.substr(from + 10, to - from - 10);
}

void PrepareForK3sOnEachNode(const std::string& entry, const std::string& cluster_id, StatusQueue& queue) {
  K3sStatus status{entry, 1};
  const std::string host = BrokerHost(entry);
  if (host.empty()) {
    kLog.Errorf("No OUTSIDE listener in the registration of broker %v", entry);
  } else if (auto err = CheckHost(host)) {
    kLog.Errorf("Failed to contact node server %v at %v.\n", host, kPort);
    Message(platform::Sprintf("Failed to contact node server %v at %v.\n", host, kPort));
  } else {
    // The whole broker identifier: the text before the "/".
    MetaProperties meta{entry.substr(0, entry.find('/')), cluster_id};
    const std::string url = NodeServerURL(host, kPreparePath);
    LineValue("kafka prepare Request is ", url);
    kLog.Infof("kafka prepare Request is %v", url);
    auto code = Call(host, url, meta.JSON(), kShortLimit, "Failed to contact node server %v at %v: %v.\n");
    if (code.ok() && *code == 200) status.Result = 0;
  }
  queue.Send(status);
}

// The identifier of the Kafka cluster from the data of /cluster/id: the
// value of its "id" key.
platform::Result<std::string> ClusterIdFrom(const std::string& data) {
  size_t key = data.find("id");
  size_t end = data.find("\"}");
  if (key == std::string::npos || end == std::string::npos || end < key + 5) {
    return platform::Errorf("no cluster identifier in %q", data);
  }
  return data.substr(key + 5, end - key - 5);
}

struct Prepared {
  std::vector<std::string> nodes;
  bool failed = true;
};

Prepared PrepareForK3s() {
  Prepared out;
  std::string hosts;
  if (GetConfigurationType() == "core") {
    auto zk = GetZkUriFromConfig();
    if (!zk.ok()) {
      LineValue("Error getting zk uri ", platform::ErrorText(zk.err()));
      kLog.Errorf("Error getting zk uri %v", zk.err());
      return out;
    }
    hosts = zk->hosts;
    out.nodes = zk->nodes;
  }
  LineValue("zk uri ", hosts);
  kLog.Infof("zk uri %v", hosts);
  setenv("ZK_URI", hosts.c_str(), 1);
  // The environment is set; tasks may start from here on.
  StartSignalWatcher();

  auto brokers = kxzk::GetKafkaBrokers();
  if (!brokers.ok()) {
    LineValue("Error getting kafka brokers ", platform::ErrorText(brokers.err()));
    kLog.Errorf("Error getting kafka brokers %v", brokers.err());
    return out;
  }
  LineValue("Kafka brokers ", platform::Sprintf("%v", *brokers));
  kLog.Infof("Kafka brokers %v", *brokers);

  auto raw = kxzk::GetKafkaClusterId();
  LineValue("Cluster id ", raw.value_or(""));
  kLog.Infof("Cluster id %v", raw.value_or(""));
  platform::Result<std::string> cluster_id = raw.ok() ? ClusterIdFrom(*raw) : raw.err();
  if (!cluster_id.ok()) {
    LineValue("Error getting kafka cluster id ", platform::ErrorText(cluster_id.err()));
    kLog.Errorf("Error getting kafka cluster id %v", cluster_id.err());
    return out;
  }
  LineValue("Cluster id ", *cluster_id);

  StatusQueue queue;
  auto tasks = StartTasks(*brokers, [&queue, id = *cluster_id](const std::string& entry) {
    PrepareForK3sOnEachNode(entry, id, queue);
  });
  out.failed = TakeResults(queue, tasks.size(), [](const K3sStatus& st, size_t i) {
                 kLog.Infof("Got status for leaving swarm %v on %v", st.Result, i);
               }) != 0;
  return out;
}

// ---- leave

void LeaveSwarmAndActivateK3sOnEachNode(const std::string& node, StatusQueue& queue) {
  K3sStatus status{node, 1};
  const std::string url = NodeServerURL(node, kLeavePath);
  LineValue("Request for leaving swarm ", url);
  kLog.Infof("Request for leaving swarm %v", url);
  auto code = Call(node, url, "", kShortLimit, "Failed to contact node server %v at %v with error %v.\n");
  if (code.ok()) {
    if (*code == 200) {
      status.Result = 0;
    } else {
      kLog.Errorf("Response for leaving swarm on node server %v\n", node);
    }
  }
  queue.Send(status);
}

int LeaveSwarmAndActivateK3s(const std::vector<std::string>& nodes) {
  kLog.Infof("Kafka brokers for leave swarm %v", nodes);
  StatusQueue queue;
  auto tasks = StartTasks(nodes, [&queue](const std::string& node) { LeaveSwarmAndActivateK3sOnEachNode(node, queue); });
  return TakeResults(queue, tasks.size(),
                     [](const K3sStatus& st, size_t) { kLog.Infof("Got status for leaving swarm %v", st.Result); });
}

// ---- enable

void EnableK3sOnNode(const std::string& node, const std::string& body, StatusQueue& queue) {
  K3sStatus status{node, 1};
  auto code = Call(node, NodeServerURL(node, kEnablePath), body, kLongLimit,
                   "Failed to contact node server %v at %v with error %v.\n");
  if (code.ok() && *code == 200) status.Result = 0;
  kLog.Infof("Sending status on enable k3s %v %v", node, status.Result);
  queue.Send(status);
}

int EnableK3s(const std::vector<std::string>& nodes) {
  kLog.Infof("Kafka brokers for enable k3s %v", nodes);
  auto log = [](const K3sStatus& st, size_t) { kLog.Infof("Got status %v", st.Result); };
  StatusQueue queue;
  std::vector<std::jthread> others;
  for (size_t i = 0; i < nodes.size(); i++) {
    // The first node alone, then the first node with the node called.
    std::vector<std::string> list = {nodes[0]};
    if (i > 0) list.push_back(nodes[i]);
    const std::string url = NodeServerURL(nodes[i], kEnablePath);
    LineValue("Command is ", url);
    Message(platform::Sprintf("Parameters are %v", list));
    kLog.Infof("Command is %s and nodes are %v ", url, list);
    const std::string body = json::Marshal(json::Json(list)).value();
    std::jthread task([&queue, node = nodes[i], body] { EnableK3sOnNode(node, body, queue); });
    if (i == 0) {
      // The first node must be enabled before the others join it.
      if (TakeResults(queue, 1, log) != 0) return 1;
    } else {
      others.push_back(std::move(task));
    }
  }
  return TakeResults(queue, others.size(), log);
}

// ---- start

int StartK3s(const std::string& node) {
  const std::string url = NodeServerURL(node, kStartPath);
  LineValue("Command is ", url);
  kLog.Infof("Command is %s", url);
  auto code = Call(node, url, "", kLongLimit, "Failed to contact node server %v at %v with error %v");
  if (!code.ok()) return 1;
  if (*code != 200) {
    kLog.Errorf("Failed to execute startk3s on %v ", node);
    return 1;
  }
  kLog.Infof("Startk3s command is submitted.");
  return 0;
}

}  // namespace

std::string GetConfigurationType() {
  const std::string path = paths().config_status;
  auto content = platform::ReadFile(path);
  if (!content.ok()) Line(platform::ErrorText(content.err()));
  auto doc = json::Parse(content.value_or(""));
  if (!doc.ok()) {
    Line("Unable to unmarshal configuration file");
    return "";
  }
  if (!doc->is_object() || !doc->contains("configType")) return "";
  return json::TextForm(&(*doc)["configType"]);
}

platform::Result<ZkUriNodes> GetZkUriFromConfig() {
  const std::string path = paths().config_file;
  std::ifstream in(path);
  if (!in) {
    Message(platform::Sprintf("Could not open KEXO Config file %s", path));
    return platform::Errorf("open %s: %s", path, std::strerror(errno));
  }
  ZkUriNodes out;
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (line.find("ZK_URI") == std::string::npos || eq == std::string::npos) continue;
    size_t next = line.find('=', eq + 1);
    std::string value(platform::TrimChars(line.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1),
                                          " \t\n\v\f\r"));
    // A single host is no cluster.
    if (value.find(',') == std::string::npos) continue;
    out.nodes.clear();
    for (const auto& entry : platform::SplitAll(value, ',')) out.nodes.push_back(entry.substr(0, entry.find(':')));
  }
  if (in.bad()) {
    Message(platform::Sprintf("Error while scanning file %s", path));
    return platform::Errorf("read %s: %s", path, std::strerror(errno));
  }
  // The nodes go into URLs: each must be a host name or an address.
  for (auto& node : out.nodes) {
    node = std::string(platform::TrimChars(node, " \t\n\v\f\r"));
    if (auto err = CheckHost(node)) {
      return jorverr::New(jorverr::ErrInvalidInput, platform::Sprintf("invalid node %q in the ZK_URI line", node), err);
    }
    out.hosts += (out.hosts.empty() ? "" : ",") + node + ":2282";
  }
  return out;
}

int MoveFromSwarmToK3s() {
  Prepared prep = PrepareForK3s();
  LineValue("Brokers to move to k3s ", platform::Sprintf("%v", prep.nodes));
  kLog.Infof("Brokers to move to k3s %v ", prep.nodes);
  if (prep.failed) {
    Line("Could not create meta.properties for kafka");
    return 1;
  }
  Line("Leaving swarm and activating k3s");
  if (LeaveSwarmAndActivateK3s(prep.nodes) != 0) {
    Line("Error leaving swarm and activating k3s on nodes");
    return 1;
  }
  Line("Enabling K3s");
  kLog.Infof("Enabling k3s");
  // A failed enable step still lets the start step run, but the move has
  // not succeeded.
  const bool enable_failed = EnableK3s(prep.nodes) != 0;
  if (enable_failed) Line("Error enabling K3s on nodes");
  kLog.Infof("Starting k3s");
  if (prep.nodes.empty()) return 1;
  const int started = StartK3s(prep.nodes[0]);
  return started != 0 || enable_failed ? 1 : 0;
}

}  // namespace kexomigrate
