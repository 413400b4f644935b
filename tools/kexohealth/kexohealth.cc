/*
 * Runs the health probes on threads of their own and folds their answers into one Results, which
 * ends as a printed verdict or a JSON record. Run does the start-up reads on the main thread,
 * where an unreadable config file or an empty server name ends it early, then starts the probe
 * tasks and collects their messages over one channel per stage. Configuration and infrastructure
 * each get one task that makes its checks in turn; gateway and core get one task per service. A
 * stage starts once the messages of the stage before it have been received. Each Results field has
 * a single writer, and Verdict and Record read them only after the tasks are joined.
 */
#include "tools/kexohealth/kexohealth.h"

#include <thread>

#include "platform/base/chan.h"
#include "platform/base/fmt.h"
#include "platform/base/text.h"
#include "platform/flags/flags.h"
#include "platform/json/json.h"

namespace kexohealth {

using healthprobe::Program;
using healthprobe::ServiceStatus;
using healthprobe::Toolkit;

namespace {

// The result of one configuration or infrastructure check.
struct ConfigStatus {
  int Code = 500;
  std::string Status;
};

// Doubles as a marker: print_config compares the text of a message with it and prints nothing on a
// match, so a skipped firewall check leaves no line even with -verbose.
constexpr const char* kFirewallDisabled = "KEXO Firewall disabled: OK";

// Maps the service name carried by a gateway message to its field in r. An unknown name gives
// null, which the caller must test; such a service can pass without being recorded. The pointer is
// good only as long as r lives.
bool* GatewayFlag(Results& r, const std::string& name) {
  if (name == "auth") return &r.GwAuth;
  if (name == "data") return &r.GwData;
  if (name == "mgmt") return &r.GwMgmt;
  if (name == "policy") return &r.GwPolicy;
  if (name == "metadata") return &r.GwMetaData;
  if (name == "collector") return &r.GwCollector;
  if (name == "dashboard") return &r.GwDashboard;
  return nullptr;
}

// The same mapping for the core services, which also include aggregator, repcollector and
// repaggregator. A service added to the core table needs a line here, or its passing result is
// dropped.
bool* CoreFlag(Results& r, const std::string& name) {
  if (name == "auth") return &r.Auth;
  if (name == "data") return &r.Data;
  if (name == "mgmt") return &r.Mgmt;
  if (name == "policy") return &r.Policy;
  if (name == "metadata") return &r.Metadata;
  if (name == "collector") return &r.Collector;
  if (name == "dashboard") return &r.Dashboard;
  if (name == "aggregator") return &r.Aggregator;
  if (name == "repcollector") return &r.Repcollector;
  if (name == "repaggregator") return &r.Repaggregator;
  return nullptr;
}

// The probe tasks of one run, with what start-up found.
struct Probes {
  // Held by reference, like results below: both belong to Run, which joins the tasks before they
  // go out of scope. The probe methods are const yet still write results, since const does not
  // reach through a reference.
  const Toolkit& t;
  bool autofix, verbose, firewall, standalone;
  healthprobe::InfraAddresses infra;
  std::string server;
  healthprobe::DBSettings db;
  Results& results;

  healthprobe::Console& out() const { return t.console(); }

  // A check that passed sets its flag before its text goes out; a failed
  // one prints its failure line and sends an empty text.
  static void Report(platform::Chan<ConfigStatus>& q, healthprobe::Console& out, bool passed, bool* flag,
                     const char* ok, const char* failed) {
    // Either path sends exactly one message, because Run counts messages rather than waiting for
    // an end mark. The failure line is printed from the probe task whether or not -verbose is set.
    if (passed) {
      if (flag) *flag = true;
      q.Send({200, ok});
    } else {
      out.Outln(failed);
      q.Send({500, ""});
    }
  }

  // Sends six messages on every path, the number Run receives: Docker, network, iptables, two
  // firewall slots and Fluentbit. A check added here must raise that count too.
  void CheckConfiguration(platform::Chan<ConfigStatus>& q) const {
    Report(q, out(), t.UnitActive("docker"), &results.Docker, "Docker Daemon : OK", "Docker Daemon : Failed");
    Report(q, out(), t.NetworkPresent().pass, &results.Kexonet, "KEXO docker Network : OK",
           "KEXO docker Network : Failed");
    const auto subnet = t.NetworkSubnet();
    Report(q, out(), t.Forwarding(subnet.subnet).pass, &results.Iptables, "KEXO Network iptables: OK",
           "KEXO Network iptables: Failed");
    if (firewall) {
      auto zone = t.GetDefaultZone();
      // Both checks below need the zone, so without one they are both reported as failed, which
      // also keeps the message count at six.
      if (!zone.ok()) {
        Report(q, out(), false, nullptr, "", "KEXO Ports: Failed");
        Report(q, out(), false, nullptr, "", "KEXO Network Masquerade: Failed");
      } else {
        Report(q, out(), t.OpenPorts(*zone, healthprobe::ServerPorts()).pass, &results.Ports, "KEXO Ports: OK",
               "KEXO Ports: Failed");
        Report(q, out(), t.Masquerade(*zone).pass, &results.Masquerade, "KEXO Network Masquerade: OK",
               "KEXO Network Masquerade: Failed");
      }
    } else {
      // Fill the two slots of the ports and masquerade checks. Their flags stay false, which does
      // no harm: with the firewall inactive Verdict does not look at them and Record leaves them
      // out.
      q.Send({200, kFirewallDisabled});
      q.Send({200, kFirewallDisabled});
    }
    Report(q, out(), t.UnitActive("zaro-kexo-fluentbit.service"), &results.Fluentbit, "Fluentbit Service : OK",
           "Fluentbit Service : Failed");
  }

  // The read-only pass over the search-engine entries: whether the index
  // of the last entry that gave its settings is writable (after a repair
  // with -autofix). Each reply is decoded on its own, so one entry's state
  // never stands in for another's.
  bool SearchWritable() const {
    // Stays false if no entry gives its settings, so Run then records the engine as read-only and
    // the verdict can be at most "Partially Healthy".
    bool writable = false;
    for (const std::string& entry : platform::SplitAll(infra.search, ',')) {
      auto reply = t.GetSearchSettings(entry);
      if (reply.code != 200) {
        out().Outln("Getting data from Opensearch Failed");
        continue;
      }
      auto flag = healthprobe::DecodeReadOnlyFlag(reply.body, t.SearchIndex());
      if (!flag.ok()) {
        out().Out(platform::Sprintf("JSON unmarshaling failed: %v", flag.err()));
        continue;
      }
      // Overwrites the result of earlier entries. For two entries where the first is read-only and
      // the second is not, without -autofix, the value goes true, false, true and the method
      // returns true. An entry skipped above leaves the value as it was.
      writable = true;
      if (!healthprobe::IsReadOnly(*flag)) continue;
      out().Out(platform::Sprintf(
          "\nOpensearch is on Read only mode since disk space is almost full/full on server - %s \n", entry));
      if (autofix) {
        out().Outln("Setting read_only_allow_delete to false");
        // The repair counts only if the engine answers 200; any other code leaves this entry as
        // not writable.
        writable = t.PutDataToES(entry + "/_settings", "PUT").code == 200;
      } else {
        out().Outln("Ensure that sufficient disk space is available and Run \"kexohealth -autofix\" to fix the issue.");
        writable = false;
      }
    }
    return writable;
  }

  // Sends four messages on every path, for ZooKeeper, Kafka, the search engine and the database,
  // and then may go on working without sending. The validators return a true value on failure,
  // hence the negations.
  void CheckInfraServiceHealth(platform::Chan<ConfigStatus>& q) const {
    if (verbose) out().Out("\nKEXO Infrastructure Services\n" + std::string(28, '-') + "\n");
    const auto& p = t.deps().paths;
    const auto& v = t.deps().validate;
    // ZooKeeper gets no probe of its own here: it passes if the database settings read at start-up
    // were complete.
    Report(q, out(), db.Complete(), &results.Zk, "Service ZooKeeper : OK", "ZooKeeper Not Reachable");
    Report(q, out(), !v.kafka(infra.kafka, "yes", p.root_ca, p.server_cert, p.server_key), &results.Kafka,
           "Service Kafka : OK", "Kafka Not Reachable");
    if (v.search(infra.search, "yes", p.root_ca, p.server_cert, p.server_key)) {
      Report(q, out(), false, nullptr, "", "Opensearch Not Reachable");
    } else {
      // Worked out only once the engine has answered. If it has not, OsReadonly stays false, but
      // the missing Opensearch flag already makes the verdict "Not Healthy".
      results.OsReadonly = !SearchWritable();
      Report(q, out(), true, &results.Opensearch, "Service Opensearch : OK", "");
    }
    Report(q, out(), !v.database(db.uri, db.user, db.password, db.secure, db.ca, db.cert, db.key), &results.Db,
           "Service Database : OK\n", "Database Not Reachable");
    // Runs after the fourth message, so Run may already be in the gateway stage while these two
    // fields are written; only the join makes them ready to read. A standalone server skips this
    // and keeps the defaults, InfraNodes true and no list of nodes that are down.
    if (!standalone) {
      healthprobe::InfraNodes nodes;
      t.CheckInfraNodesHealth(infra.zk, nodes);
      results.InfraNodes = nodes.quorum;
      results.InfraNodesDown = nodes.nodes_down;
    }
  }

  // Sends one message on each of its paths. With -autofix a failing service is restarted and
  // probed once more, and only the second code counts, so a service that comes back is recorded as
  // passed.
  void CheckKEXOServiceHealth(const healthprobe::CoreService& s, platform::Chan<ServiceStatus>& q) const {
    const std::string name = s.short_name;
    int code = t.ProbeLiveness(s, server);
    if (code != 200) {
      out().Out(platform::Sprintf("Service %s : Failed\n", name));
      if (!autofix) {
        out().Out(platform::Sprintf("Service %s is Not Reachable.Please try one of the following", s.unit) +
                  "\n1. Check logs in /var/opt/tolvar/log/kexo/microservices\n" +
                  platform::Sprintf("2. Check systemctl service log using command journalctl -fu %s ", s.unit) +
                  "\n3. Run kexohealth tool with autofix option to automatically restart the service e.g. "
                  "kexohealth -autofix\n");
        q.Send({code, "", name, 0});
        return;
      }
      out().Out(platform::Sprintf("Restarting Service %s \n", s.unit));
      t.UnitRestart(s.unit, name);
      code = t.ProbeLiveness(s, server);
      if (code != 200) {
        out().Out(platform::Sprintf("Service %s : Failed after Restart\n", name));
        q.Send({code, "", name, 0});
        return;
      }
    }
    // The text is still a format: Run fills in the service name when it prints, so "auth" gives
    // "Service auth : OK".
    q.Send({200, "Service %s : OK\n", name, 0});
  }
};

}  // namespace

std::string Verdict(const Results& r, bool firewall_active) {
  // With the firewall inactive this is true whatever the host checks found, so even a failed
  // Docker check does not lower the verdict.
  const bool host = !firewall_active ||
                    (r.Docker && r.Kexonet && r.Iptables && r.Masquerade && r.Ports && r.Fluentbit);
  const bool gateway =
      r.GwAuth && r.GwData && r.GwMetaData && r.GwMgmt && r.GwCollector && r.GwPolicy && r.GwDashboard;
  const bool infra = r.Zk && r.Opensearch && r.Db && r.Kafka;
  const bool core = r.Auth && r.Data && r.Metadata && r.Policy && r.Mgmt && r.Collector && r.Aggregator && r.Dashboard;
  if (!(host && gateway && infra && core)) return "Not Healthy";
  // These four can only lower the verdict one step. With everything else passing, a false
  // Repcollector gives "Partially Healthy", while a false Collector has already returned "Not
  // Healthy" above.
  if (r.Repaggregator && r.Repcollector && !r.OsReadonly && r.InfraNodes) return "Healthy";
  return "Partially Healthy";
}

std::string Record(const Results& r, bool firewall_active) {
  platform::json::Json j = platform::json::Json::object();
  j["State"] = Verdict(r, firewall_active);
  j["Docker"] = r.Docker;
  j["Kexonet"] = r.Kexonet;
  j["Iptables"] = r.Iptables;
  // The set of keys depends on the firewall: a reader finds either Masquerade and Ports or
  // IsFirewallDisabled, not both.
  if (firewall_active) {
    j["Masquerade"] = r.Masquerade;
    j["Ports"] = r.Ports;
  } else {
    j["IsFirewallDisabled"] = true;
  }
  const std::pair<const char*, bool> rest[] = {
      {"Fluentbit", r.Fluentbit},     {"GwAuth", r.GwAuth},         {"GwData", r.GwData},
      {"GwMetaData", r.GwMetaData},   {"GwMgmt", r.GwMgmt},         {"GwCollector", r.GwCollector},
      {"GwPolicy", r.GwPolicy},       {"GwDashboard", r.GwDashboard}, {"Auth", r.Auth},
      {"Data", r.Data},               {"Metadata", r.Metadata},     {"Mgmt", r.Mgmt},
      {"Collector", r.Collector},     {"Policy", r.Policy},         {"Aggregator", r.Aggregator},
      {"Repcollector", r.Repcollector}, {"Repaggregator", r.Repaggregator}, {"Dashboard", r.Dashboard},
      {"Zk", r.Zk},                   {"Opensearch", r.Opensearch}, {"OsReadonly", r.OsReadonly},
      {"Db", r.Db},                   {"Kafka", r.Kafka},           {"InfraNodes", r.InfraNodes},
  };
  for (const auto& [k, v] : rest) j[k] = v;
  // Null means that no list was set, as on a standalone server, and differs from an empty array.
  j["InfraNodesDown"] = r.InfraNodesDown ? platform::json::Json(*r.InfraNodesDown) : platform::json::Json(nullptr);
  auto text = platform::json::Marshal(j);
  return (text.ok() ? *text : std::string("{}")) + "\n";
}

int Run(const std::vector<std::string>& args, const healthprobe::Deps& deps, const std::string& record_path) {
  platform::flags::FlagSet fs("kexohealth", platform::flags::ErrorHandling::ContinueOnError);
  bool autofix = false, verbose = false, web = false;
  fs.BoolVar(&autofix, "autofix", false, "Auto Restarts the KEXO services if not working");
  fs.BoolVar(&verbose, "verbose", false, " Displays detailed Health Status");
  fs.BoolVar(&web, "web", false, "Write KEXO Health status in /etc/opt/tolvar/kexo/health.json");
  // A request for help is a normal end with status 0; any other parse error gives 2. The failures
  // further down give 1.
  if (auto err = fs.Parse(args)) return err == platform::flags::ErrHelp ? 0 : 2;

  Toolkit t(Program::Health, deps);
  healthprobe::Console& out = t.console();

  // Start-up.
  const bool firewall = t.FirewallActive();
  const auto infra = healthprobe::ReadInfraAddresses(deps.paths.config_file);
  if (infra.failure == healthprobe::InfraRead::Failure::Open) {
    out.Out(platform::Sprintf("Could not open KEXO Config file %s", deps.paths.config_file));
    return 1;
  }
  if (infra.failure == healthprobe::InfraRead::Failure::Scan) {
    out.Out(platform::Sprintf("Error while scanning file %s", deps.paths.config_file));
    return 1;
  }
  const std::string server = t.ServerName();
  if (server.empty()) return 1;

  const auto status = healthprobe::ReadConfigurationStatus(deps.paths.config_status);
  if (status.failure == healthprobe::ConfigStatusRead::Failure::Open) out.Outln(platform::ErrorText(status.err));
  // Not fatal, unlike the failures above: the run goes on as if the server were not standalone, so
  // the infrastructure nodes are checked.
  if (status.failure != healthprobe::ConfigStatusRead::Failure::None) {
    out.Outln("Unable to unmarshal configuration file");
  }
  const bool standalone =
      status.failure == healthprobe::ConfigStatusRead::Failure::None && status.values.config_type == "standalone";

  out.Out("\nFetching Information from ZooKeeper\n" + std::string(35, '-') + "\n");
  // Set here, on the main thread, before any probe task starts.
  deps.set_env("ZK_URI", infra.addrs.zk);
  const healthprobe::DBSettings db = t.ReadDBSettings();
  // Also not fatal; the incomplete settings show up again as a failed ZooKeeper check in
  // CheckInfraServiceHealth.
  if (!db.Complete()) out.Outln("Error getting Database Info");

  // The probe tasks; the main task collects their results.
  Results results;
  // Filled by position, with four bools in a row: swapping two of them would still compile, so
  // keep the order of the members.
  Probes run{t, autofix, verbose, firewall, standalone, infra.addrs, server, db, results};
  std::vector<std::thread> tasks;
  auto print_config = [&](const ConfigStatus& s) {
    if (verbose && s.Status != kFirewallDisabled) out.Outln(s.Status);
  };

  if (verbose) out.Out("\nCheck KEXO Configuration\n" + std::string(23, '-') + "\n");
  platform::Chan<ConfigStatus> q1;
  tasks.emplace_back([&] { run.CheckConfiguration(q1); });
  // Must match the number of sends in CheckConfiguration. Receiving all six here also finishes the
  // configuration output before the infrastructure checks begin.
  for (int i = 0; i < 6; i++) print_config(*q1.Recv());

  platform::Chan<ConfigStatus> q2;
  tasks.emplace_back([&] { run.CheckInfraServiceHealth(q2); });
  for (int i = 0; i < 4; i++) print_config(*q2.Recv());

  if (verbose) out.Out("\nKEXO Gateway Health\n" + std::string(20, '-') + "\n");
  platform::Chan<ServiceStatus> q3;
  for (const auto& row : healthprobe::GatewayServices()) {
    // Capturing row by reference is sound because it is itself a reference to a table entry, not a
    // copy that ends with each pass of the loop. The entries must outlive the tasks.
    tasks.emplace_back([&t, &q3, &server, &row] { q3.Send(t.CheckGatewayHealth(row, server)); });
  }
  // One message per task, in the order the probes finish rather than table order, so the name in
  // the message decides which flag is set.
  for (size_t i = 0; i < healthprobe::GatewayServices().size(); i++) {
    ServiceStatus s = *q3.Recv();
    if (s.Code != 200) continue;
    if (bool* flag = GatewayFlag(results, s.Service)) *flag = true;
    if (verbose) out.Out(platform::Sprintf(s.Status, s.Service));
  }

  if (verbose) out.Out("\nKEXO Core Services\n" + std::string(17, '-') + "\n");
  platform::Chan<ServiceStatus> q4;
  const auto& core = healthprobe::CoreServices(Program::Health);
  for (const auto& row : core) {
    tasks.emplace_back([&run, &q4, &row] { run.CheckKEXOServiceHealth(row, q4); });
  }
  for (size_t i = 0; i < core.size(); i++) {
    ServiceStatus s = *q4.Recv();
    if (s.Code != 200) continue;
    if (bool* flag = CoreFlag(results, s.Service)) *flag = true;
    if (verbose) out.Out(platform::Sprintf(s.Status, s.Service));
  }
  // Needed before results is read, as the infrastructure task may still be writing its node
  // fields, and before any return, as the tasks use locals of this function and destroying an
  // unjoined std::thread ends the process. The early returns above come before the first task
  // starts.
  for (auto& task : tasks) task.join();

  // The exit status tells whether the run was completed, not what it found: "Not Healthy" also
  // returns 0.
  if (!web) {
    out.Out("\nKEXO Health\n" + std::string(18, '-') + "\nStatus : " + Verdict(results, firewall) + "\n");
    return 0;
  }
  // The record is replaced whole: the web view reads it at any moment.
  auto w = healthprobe::ReplaceFile(record_path, Record(results, firewall));
  if (w.err) {
    out.Out(platform::Sprintf(w.existed ? "Unable to Write Healt Status to file %s" : "Error Creating %s", record_path));
    return 1;
  }
  return 0;
}

}  // namespace kexohealth
