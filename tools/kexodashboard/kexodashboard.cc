/*
 * Works out how healthy this server is and writes the answer as a JSON tree. Run makes the
 * toolkit, has BuildTree collect the tree, turns it into text with Encode and replaces the target
 * file. BuildTree reads the server's type and calls the part builders that type needs; a part
 * probes its services, settles its own status from its children and hands the finished subtree up.
 * The infrastructure, gateway and core parts probe on threads that report through a channel, and
 * join them before handing over the result. ZK_URI has to be in the environment before the
 * infrastructure threads use the store.
 */
#include "tools/kexodashboard/kexodashboard.h"

#include <future>
#include <thread>

#include "platform/base/chan.h"
#include "platform/base/fmt.h"
#include "platform/base/text.h"
#include "platform/json/json.h"

namespace kexodashboard {

using healthprobe::Program;
using healthprobe::ServiceStatus;
using healthprobe::Toolkit;

void ServiceHealth::AddInfo(std::initializer_list<std::string> codes) {
  // The list exists from the first call on, so a node without codes stays null in the file. Later
  // calls append and keep duplicates.
  if (!additionalInfo) additionalInfo.emplace();
  additionalInfo->insert(additionalInfo->end(), codes);
}

// Does not look at the child's status: the caller rolls it up itself, before it moves the child in
// here.
void ServiceHealth::AddChild(ServiceHealth child) {
  if (!children) children.emplace();
  children->push_back(std::move(child));
}

namespace {

platform::json::Json ToJson(const ServiceHealth& n) {
  platform::json::Json j = platform::json::Json::object();
  j["serviceName"] = n.serviceName;
  j["status"] = n.status;
  j["runningSince"] = n.runningSince;
  // Both arms need the same type, hence the null wrapped in a Json. A missing list is written as
  // null, not as an empty array.
  j["additionalInfo"] = n.additionalInfo ? platform::json::Json(*n.additionalInfo) : platform::json::Json(nullptr);
  if (n.children) {
    platform::json::Json kids = platform::json::Json::array();
    for (const auto& c : *n.children) kids.push_back(ToJson(c));
    j["children"] = std::move(kids);
  } else {
    j["children"] = nullptr;
  }
  return j;
}

// Partially Healthy and Unavailable do not count here, so a parent that cares about them has to
// test for them itself.
bool IsUnhealthy(const ServiceHealth& n) { return n.status == kUnhealthy; }

// What the tree is built from.
struct Server {
  // Borrowed, and used by the probe threads too: the toolkit must outlive them.
  const Toolkit& t;
  std::string type, services, k3s, name;
  bool CoreOrStandalone() const { return type == "core" || type == "standalone"; }
  bool InfraHA() const { return type == "infraHA"; }
};

// A unit's node: its run time when active, else the codes.
ServiceHealth DaemonNode(const Toolkit& t, const char* name, const std::string& unit_active,
                         const std::string& unit_uptime, std::initializer_list<std::string> codes) {
  ServiceHealth n{name};
  // The two questions may need different spellings of one unit: Fluentbit is asked for as
  // zaro-kexo-fluentbit.service here and as zaro-kexo-fluentbit for its run time.
  if (t.UnitActive(unit_active)) {
    n.runningSince = t.GetUpTime(unit_uptime);
  } else {
    n.status = kUnhealthy;
    n.AddInfo(codes);
  }
  return n;
}

ServiceHealth ConfigHealth(const Server& s) {
  const Toolkit& t = s.t;
  ServiceHealth conf{"KEXO-Configuration"};
  // This unit has no node of its own, so its failure shows only as the part's status, without a
  // code.
  if (!t.UnitActive("zaro-kexo-configuration.service")) conf.status = kUnhealthy;

  // The host set-up nodes; those absent on this kind of server stay empty.
  std::optional<ServiceHealth> docker, network, iptables, ports, masquerade, fluentbit;
  if (!s.InfraHA()) docker = DaemonNode(t, "Docker Daemon", "docker", "docker", {"Docker", "Common_DaemonService2"});
  auto failed = [](ServiceHealth& n) {
    n.status = kUnhealthy;
    n.AddInfo({"KEXO_ErrConfig"});
  };
  if (s.CoreOrStandalone()) {
    network = ServiceHealth{"KEXO docker Network"};
    // The two results are judged apart. A command that could not run and also did not pass leaves
    // KEXO_ErrConfig twice in the node.
    auto present = t.NetworkPresent();
    if (present.run_failed) network->AddInfo({"KEXO_ErrConfig"});
    if (!present.pass) failed(*network);

    iptables = ServiceHealth{"KEXO Network iptables"};
    // The forwarding rule is looked up by the subnet, so without a subnet that question is not
    // asked and the node fails with a single code.
    auto subnet = t.NetworkSubnet();
    if (subnet.run_failed) {
      failed(*iptables);
    } else {
      auto forwarding = t.Forwarding(subnet.subnet);
      if (forwarding.run_failed) iptables->AddInfo({"KEXO_ErrConfig"});
      if (!forwarding.pass) failed(*iptables);
    }

    // With the firewall off these two nodes are left out of the tree rather than shown as failed.
    if (t.FirewallActive()) {
      ports = ServiceHealth{"KEXO Ports"};
      masquerade = ServiceHealth{"KEXO Network Masquerade"};
      // One zone serves both questions; if it cannot be read, both nodes fail.
      auto zone = t.GetDefaultZone();
      if (!zone.ok()) {
        failed(*ports);
        failed(*masquerade);
      } else {
        if (!t.OpenPorts(*zone, healthprobe::ServerPorts()).pass) failed(*ports);
        if (!t.Masquerade(*zone).pass) failed(*masquerade);
      }
    }
  }
  // Unlike on core and standalone servers, the ports node is made here even when the firewall is
  // off.
  if (s.InfraHA()) {
    ports = ServiceHealth{"KEXO Ports"};
    // A local copy, so that the k3s ports can be appended for this run only.
    std::vector<std::string> wanted = healthprobe::InfraHAPorts();
    if (s.k3s == "true") wanted.insert(wanted.end(), healthprobe::K3sPorts().begin(), healthprobe::K3sPorts().end());
    auto zone = t.GetDefaultZone();
    if (!zone.ok() || !t.OpenPorts(*zone, wanted).pass) failed(*ports);
  }
  if (s.CoreOrStandalone()) {
    fluentbit = DaemonNode(t, "Fluentbit Service", "zaro-kexo-fluentbit.service", "zaro-kexo-fluentbit",
                           {"FluentBit", "Common_DaemonService2"});
  }

  // Ports and masquerade count only while the firewall runs. On an infraHA server with the
  // firewall off and a port closed, the ports node is Unhealthy but this part stays Healthy.
  const bool firewall = t.FirewallActive();
  for (const auto* n : {&docker, &network, &iptables, &fluentbit}) {
    if (*n && IsUnhealthy(**n)) conf.status = kUnhealthy;
  }
  if (firewall) {
    for (const auto* n : {&ports, &masquerade}) {
      if (*n && IsUnhealthy(**n)) conf.status = kUnhealthy;
    }
  }
  // Moves the nodes out, so it must follow the roll-up above. This list, not the order of the
  // checks, fixes the order of the children.
  for (auto* n : {&docker, &network, &iptables, &ports, &masquerade, &fluentbit}) {
    if (*n) conf.AddChild(std::move(**n));
  }
  return conf;
}

// Kafka, then the search engine with its read-only pass.
ServiceHealth KafkaHealth(const Toolkit& t, const healthprobe::InfraAddresses& a) {
  const auto& p = t.deps().paths;
  ServiceHealth n{"Kafka Service"};
  // The check returns an error, which is true on failure: the branch taken is the failing one.
  if (t.deps().validate.kafka(a.kafka, "yes", p.root_ca, p.server_cert, p.server_key)) {
    n.status = kUnhealthy;
    n.AddInfo({"KEXO_NoConn", "Kafka"});
  } else {
    n.runningSince = t.GetUpTime("zaro-kexo-kafka");
  }
  return n;
}

ServiceHealth SearchHealth(const Toolkit& t, const healthprobe::InfraAddresses& a) {
  const auto& p = t.deps().paths;
  ServiceHealth n{"Opensearch Service"};
  bool read_only = false;
  if (t.deps().validate.search(a.search, "yes", p.root_ca, p.server_cert, p.server_key)) {
    n.status = kUnhealthy;
  } else {
    bool writable = false;
    std::string failed;
    for (const std::string& entry : platform::SplitAll(a.search, ',')) {
      auto reply = t.GetSearchSettings(entry);
      bool usable = reply.code == 200;
      if (!usable) n.status = kUnhealthy;
      // A reply other than 200 is turned into an error here, so that it and an undecodable body
      // share the path below.
      auto flag = usable ? healthprobe::DecodeReadOnlyFlag(reply.body, t.SearchIndex())
                         : platform::Result<std::optional<std::string>>(platform::NewError("no reply"));
      if (!flag.ok()) {
        // Keeps the host up to its first dot: node1.site.lan:9400 becomes node1. An entry without
        // a dot is kept whole, port included.
        failed += (failed.empty() ? "" : ", ") + entry.substr(0, entry.find('.'));
        continue;
      }
      if (healthprobe::IsReadOnly(*flag)) {
        n.AddInfo({"KEXO_OpensearchReadOnly"});
        writable = false;
      } else {
        writable = true;
      }
    }
    if (!failed.empty()) n.AddInfo({"KEXO_NoConn", "OpenSearch", failed});
    read_only = !writable;
  }
  // Asked before the read-only downgrade, so an engine that answers but is read-only still shows
  // its run time.
  if (n.status == kHealthy) n.runningSince = t.GetUpTime("zaro-kexo-es");
  // Comes last and replaces an Unhealthy set in the loop: when no entry gives usable settings,
  // writable is still false and the node ends Partially Healthy.
  if (read_only) {
    n.status = kPartiallyHealthy;
    n.AddInfo({"KEXO_ESReadOnly"});
  }
  return n;
}

ServiceHealth InfraHealth(const Server& s) {
  const Toolkit& t = s.t;
  ServiceHealth infra{s.type == "core" ? "KEXO Infrastructure Connections" : "KEXO-Infrastructure"};
  healthprobe::InfraAddresses addrs;
  if (s.InfraHA()) {
    // An infraHA server derives the addresses from its own name and does not read the config file.
    addrs = healthprobe::InfraHAAddresses(s.name);
  } else {
    auto read = healthprobe::ReadInfraAddresses(t.deps().paths.config_file);
    // Returns before a thread is started, with no children, since there is no address to probe.
    if (read.failure != healthprobe::InfraRead::Failure::None) {
      infra.status = kUnhealthy;
      infra.AddInfo({"KEXO_ErrReadInfraAddr"});
      return infra;
    }
    addrs = read.addrs;
  }
  // Set on the main thread before the tasks that use the store start.
  t.deps().set_env("ZK_URI", addrs.zk);

  // Carries four messages: one from zk_task and three from other_task. The receiving loop counts
  // on exactly that number.
  platform::Chan<std::string> statuses;
  // Each node is written by one task alone and read here only after the joins, so no lock is
  // needed.
  ServiceHealth zk{"ZooKeeper Service"}, search, kafka, db{"Database Service"};
  bool quorum = true;
  // Hands the database address from the ZooKeeper task to the database check, which waits for it.
  std::promise<std::string> dburi_promise;
  std::shared_future<std::string> dburi = dburi_promise.get_future().share();

  std::thread zk_task([&] {
    auto uri = t.deps().store.get_param("dburi");
    if (!uri.ok()) t.console().Outln("Error accessing zk  " + platform::ErrorText(uri.err()));
    // Must be reached on failure too, with an empty address, or dburi.get() in the other task
    // would wait forever. The message above is printed first, so it precedes any database error.
    dburi_promise.set_value(uri.ok() ? *uri : "");
    if (!uri.ok() || uri->empty()) {
      zk.status = kUnhealthy;
      if (!s.InfraHA()) zk.AddInfo({"KEXO_NoDBInfoInZK"});
    } else {
      zk.runningSince = t.GetUpTime("zaro-kexo-zk");
    }
    statuses.Send(zk.status);
  });
  std::thread other_task([&] {
    kafka = KafkaHealth(t, addrs);
    statuses.Send(kafka.status);
    search = SearchHealth(t, addrs);
    statuses.Send(search.status);
    if (s.InfraHA()) {
      // Only marks the database as not checked: it counts neither as unhealthy nor as partial, and
      // the child is dropped below.
      db.status = kUnavailable;
    } else {
      healthprobe::DBSettings settings = t.ReadDBSettings();
      // Blocks until zk_task has read the store. An empty address is passed on and left to the
      // check to judge.
      settings.uri = dburi.get();
      if (auto err = t.deps().validate.database(settings.uri, settings.user, settings.password, settings.secure,
                                                settings.ca, settings.cert, settings.key)) {
        t.console().Outln("Error validate db  " + platform::ErrorText(err));
        db.status = kUnhealthy;
        db.AddInfo({"KEXO_DBCredInvalid"});
      }
    }
    if (s.type == "core") {
      healthprobe::InfraNodes nodes;
      t.CheckInfraNodesHealth(addrs.zk, nodes);
      quorum = nodes.quorum;
    }
    statuses.Send(db.status);
  });

  bool unhealthy = false, partial = false;
  for (int i = 0; i < 4; i++) {
    const std::string st = *statuses.Recv();
    unhealthy = unhealthy || st == kUnhealthy;
    partial = partial || st == kPartiallyHealthy;
  }
  // The tasks still write to the nodes, quorum and the channel, so both must end before those are
  // moved, read or destroyed.
  zk_task.join();
  other_task.join();
  if (unhealthy) {
    infra.status = kUnhealthy;
  } else if (partial) {
    infra.status = kPartiallyHealthy;
  }
  // A lost quorum adds its code in any case but lowers the status only from Healthy to Partially
  // Healthy; an Unhealthy part stays so.
  if (!quorum) {
    infra.AddInfo({"KEXO_InfraUnhealthy"});
    if (infra.status != kUnhealthy) infra.status = kPartiallyHealthy;
  }
  infra.AddChild(std::move(zk));
  infra.AddChild(std::move(search));
  infra.AddChild(std::move(kafka));
  if (db.status != kUnavailable) infra.AddChild(std::move(db));
  return infra;
}

// A child per result, in the order the results arrive.
ServiceHealth ServiceChild(const ServiceStatus& r) {
  ServiceHealth n{r.Service};
  if (r.Code == 200) {
    n.runningSince = r.Uptime;
  } else {
    n.status = kUnhealthy;
    n.AddInfo({r.Service, "Common_Inactive"});
  }
  return n;
}

ServiceHealth GatewayHealth(const Server& s) {
  ServiceHealth gw{"KEXO-Gateway"};
  platform::Chan<ServiceStatus> q;
  std::vector<std::thread> tasks;
  for (const auto& row : healthprobe::GatewayServices()) {
    // The tasks run on after the loop has ended, so the table's rows must outlive it.
    tasks.emplace_back([&, &row = row] { q.Send(s.t.CheckGatewayHealth(row, s.name)); });
  }
  // Takes one result per task, as it arrives, so the order of the children can differ between
  // runs. A task that sent nothing would block this loop.
  for (size_t i = 0; i < tasks.size(); i++) {
    ServiceHealth child = ServiceChild(*q.Recv());
    if (IsUnhealthy(child)) gw.status = kUnhealthy;
    gw.AddChild(std::move(child));
  }
  for (auto& task : tasks) task.join();
  return gw;
}

ServiceHealth CoreHealth(const Server& s) {
  ServiceHealth core{"KEXO Core"};
  platform::Chan<ServiceStatus> q;
  std::vector<std::thread> tasks;
  for (const auto& row : healthprobe::CoreServices(Program::Dashboard)) {
    tasks.emplace_back([&, &row = row] {
      const int code = s.t.ProbeLiveness(row, s.name);
      // The run time is asked only of a service that answered 200; any other code leaves it 0.
      q.Send(code == 200 ? ServiceStatus{200, "", row.display, s.t.GetUpTime(row.unit)}
                         : ServiceStatus{code, "", row.display, 0});
    });
  }
  bool essential_failed = false, reporting_failed = false;
  for (size_t i = 0; i < tasks.size(); i++) {
    ServiceStatus r = *q.Recv();
    if (r.Code != 200) {
      // Matched by display name: a row renamed in the table would count as essential. The
      // reporting collector failing alone gives Partially Healthy, together with the policy
      // service Unhealthy.
      const bool reporting =
          r.Service == "KEXO Reporting Aggregator Service" || r.Service == "KEXO Reporting Collector Service";
      (reporting ? reporting_failed : essential_failed) = true;
    }
    core.AddChild(ServiceChild(r));
  }
  for (auto& task : tasks) task.join();
  if (essential_failed) {
    core.status = kUnhealthy;
  } else if (reporting_failed) {
    core.status = kPartiallyHealthy;
  }
  return core;
}

ServiceHealth ScaleHealth(const Server& s) {
  ServiceHealth scale{"KEXO Scale"};
  auto add = [&](const char* name, const char* unit, std::initializer_list<std::string> codes) {
    ServiceHealth n = DaemonNode(s.t, name, unit, unit, codes);
    if (IsUnhealthy(n)) scale.status = kUnhealthy;
    scale.AddChild(std::move(n));
  };
  // Any other value of services adds no child and leaves the part Healthy.
  if (s.services == "both" || s.services == "data") {
    add("KEXO Data Scale Service", "zaro-kexo-dataatscale", {"Data Server", "Common_DaemonService2"});
  }
  if (s.services == "both" || s.services == "gateway") {
    add("KEXO Gateway Service", "zaro-kexo-gatewayforscale", {"Gateway", "Common_DaemonService2"});
  }
  return scale;
}

}  // namespace

std::string Encode(const ServiceHealth& root) {
  auto text = platform::json::MarshalIndent(ToJson(root), "", "  ");
  // Empty text stands for failure, which is unambiguous because an encoded object has at least its
  // braces.
  return text.ok() ? *text : std::string();
}

ServiceHealth BuildTree(const Toolkit& t) {
  ServiceHealth root{"ZARO Kexoweave (KEXO)"};
  const auto cfg = healthprobe::ReadConfigurationStatus(t.deps().paths.config_status);
  if (cfg.failure != healthprobe::ConfigStatusRead::Failure::None) {
    root.status = kUnhealthy;
    root.AddInfo({"KEXO_ErrReadConfig"});
  }
  Server s{t, cfg.values.config_type, cfg.values.services, cfg.values.k3s, t.ServerName()};
  // So far only an unreadable status file can have made the root Unhealthy. The type is unknown
  // then, so the tree ends here without children.
  if (IsUnhealthy(root)) return root;
  if (s.name.empty()) {
    // Without the server's name nothing can be probed: a server whose
    // certificate names none is misconfigured, not healthy.
    root.status = kUnhealthy;
    root.AddInfo({"KEXO_ErrConfig"});
    return root;
  }

  // Added for every type, an unknown one included, so root.children is set when the loop below
  // dereferences it.
  root.AddChild(ConfigHealth(s));
  if (s.type == "standalone" || s.type == "infraHA" || s.type == "core") root.AddChild(InfraHealth(s));
  if (s.CoreOrStandalone()) {
    root.AddChild(GatewayHealth(s));
    root.AddChild(CoreHealth(s));
  }
  if (s.type == "scale") root.AddChild(ScaleHealth(s));

  // Only a partial core part reaches the root. A partial infrastructure part, such as after a lost
  // quorum, leaves the root Healthy.
  bool core_partial = false;
  for (const auto& part : *root.children) {
    if (IsUnhealthy(part)) root.status = kUnhealthy;
    core_partial = core_partial || (part.serviceName == "KEXO Core" && part.status == kPartiallyHealthy);
  }
  if (!IsUnhealthy(root) && core_partial) root.status = kPartiallyHealthy;
  return root;
}

int Run(const healthprobe::Deps& deps, const std::string& path) {
  Toolkit t(Program::Dashboard, deps);
  const std::string data = Encode(BuildTree(t));
  // Gives up before the file is touched, so the previous tree stays in place.
  if (data.empty()) {
    t.console().Out("Unable to Marshal Health struct, error json: unsupported value");
    return 1;
  }
  // Replaced whole: the dashboard may read the file at any moment.
  auto w = healthprobe::ReplaceFile(path, data);
  if (w.err) {
    // existed picks the message: a target that was there could not be replaced, or a new one could
    // not be created.
    t.console().Out(w.existed ? platform::Sprintf("Unable to Write Health to file %s with error %v", path, w.err)
                              : platform::Sprintf("Error Creating %s", path));
    return 1;
  }
  return 0;
}

}  // namespace kexodashboard
