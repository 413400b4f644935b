// kexohealth: the administrator's health check of one server. It checks the
// host set-up, the infrastructure, the API gateway's view of seven services
// and the liveness of the ten core services, then prints a verdict or, with
// -web, writes every result with the verdict to health.json. With -autofix
// it restarts the core services that do not answer and clears the search
// engine's read-only block.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/healthprobe/healthprobe.h"

namespace kexohealth {

inline constexpr const char* kHealthRecord = "/etc/opt/tolvar/kexo/health.json";

// Every result of one run; false unless its check passed.
struct Results {
  bool Docker = false, Kexonet = false, Iptables = false, Ports = false, Masquerade = false, Fluentbit = false;
  bool GwAuth = false, GwData = false, GwMetaData = false, GwMgmt = false, GwCollector = false, GwPolicy = false,
       GwDashboard = false;
  bool Auth = false, Data = false, Metadata = false, Mgmt = false, Collector = false, Policy = false,
       Aggregator = false, Repcollector = false, Repaggregator = false, Dashboard = false;
  bool Zk = false, Kafka = false, Opensearch = false, OsReadonly = false, Db = false;
  bool InfraNodes = true;
  std::optional<std::vector<std::string>> InfraNodesDown;
};

// "Healthy", "Partially Healthy" or "Not Healthy". The host set-up counts
// only while firewalld is active.
std::string Verdict(const Results& r, bool firewall_active);

// The web record: compact JSON and a line end.
std::string Record(const Results& r, bool firewall_active);

// One run with the arguments that follow the program name; returns the
// exit status.
int Run(const std::vector<std::string>& args, const healthprobe::Deps& deps,
        const std::string& record_path = kHealthRecord);

}  // namespace kexohealth
