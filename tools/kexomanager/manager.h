// kexomanager: removes one server from one list per run, after the operator
// confirms with "y" on standard input:
//
//   --deregister-dashboard-agent -server-name <name>   the dashboard's server list
//   --deregister-policy-agent -server-name <name>      the policy service's agents
//   --deregister-datascale-server -data-server <host> -gateway-server <host>
//                                                      a data-scale gateway's list
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "microservices/common/kxalmsg/kxalmsg.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "shared/kxzk/kxzk.h"

namespace kexomanager {

inline constexpr const char* kUsage =
    "Usage: kexomanager [--deregister-dashboard-agent | --deregister-policy-agent | "
    "--deregister-datascale-server] <OPTIONS>";

// The fixed paths of an installation; tests point them elsewhere.
struct Paths {
  std::string status = "/etc/opt/tolvar/kexo/configurationStatus.json";
  std::string log_dir = "/var/opt/tolvar/log/kexo";
};

// The per-run log file for a start time: kexomanager_YYYYMMDD_hhmmss.log.
std::string LogFilePath(const std::string& log_dir, std::chrono::system_clock::time_point start);

// What the actions need of the installation.
struct Services {
  // Sets an environment variable of the process (main thread only).
  std::function<void(const std::string& name, const std::string& value)> setenv;
  std::function<platform::Error()> init_keys;

  // The dashboard database.
  std::function<platform::Error()> dashboard_init;
  // The server's host; the SQL layer's no-rows error when it is not listed.
  std::function<platform::Error(const std::string& name)> dashboard_lookup;
  // The number of rows removed.
  std::function<platform::Result<int64_t>(const std::string& name)> dashboard_deregister;

  // The journal.
  std::function<platform::Error()> journal_init;
  std::function<platform::Result<kxalmsg::DbAgent>(const std::string& name)> find_agent;
  std::function<platform::Error(const std::string& id)> delete_agent;

  // The configuration store.
  std::function<platform::Error(const std::string& gateway, const kxzk::DataserverInfo& server)>
      remove_datascale;

  std::function<std::chrono::system_clock::time_point()> now;
};

// The installation's keys, databases, store, environment and clock.
Services InstallationServices();

// Runs the program with the arguments after its name; the exit status.
int Main(const std::vector<std::string>& args, const Paths& paths, const Services& services,
         std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace kexomanager
