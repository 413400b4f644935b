// kexotelemetry: writes one usage record of the installation when telemetry
// is opted in.
//
// The run reads the opt-in file, the configuration status record and, on
// core and standalone servers, counts data-scale gateways and data servers
// in the configuration store and policies, runs and migrated files in the
// journal. The record goes to <data dir>/KEXO_<unix seconds>.json.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/json/json.h"
#include "shared/kxzk/kxzk.h"

namespace kexotelemetry {

// The usage record; ToJSON writes every key, in this order.
struct TelemetrySchema {
  std::string Service;          // "ZAROService"
  std::string Timestamp;        // "unixtimestamp"
  std::string ConfType;         // "configurationType"
  int64_t InfraCount = 0;       // "infraCount"
  int64_t GatewayCount = 0;     // "gatewayCount"
  int64_t DataScaleCount = 0;   // "datascaleCount"
  int64_t PolicyCount = 0;      // "numPolicies"
  int64_t RunHistoryCount = 0;  // "numRuns"
  uint64_t FilesMigrated = 0;   // "numFilesMigrated"

  platform::json::Json ToJSON() const;
};

inline constexpr const char* kServiceName = "Kexoweave";

// The fixed paths of an installation; tests point them elsewhere.
struct Paths {
  std::string optin = "/etc/opt/tolvar/telemetry/config/telemetry.json";
  std::string status = "/etc/opt/tolvar/kexo/configurationStatus.json";
  std::string data_dir = "/var/opt/tolvar/telemetry/data";
  std::string log_file = "/var/opt/tolvar/log/telemetry/kexotelemetry.log";
};

// What a run needs of the installation beyond its files.
struct Services {
  // Sets an environment variable of the process (main thread only).
  std::function<void(const std::string& name, const std::string& value)> setenv;
  // Loads the public key and the KEXO key and opens the journal; each
  // failure is logged by the step that failed.
  std::function<platform::Error()> init;
  // Closes the journal.
  std::function<void()> fini;
  std::function<platform::Result<int64_t>()> policy_count;
  std::function<platform::Result<int64_t>()> run_count;
  std::function<platform::Result<uint64_t>()> file_count;
  std::function<platform::Result<std::vector<kxzk::DataserverInfo>>()> dataservers;
  std::function<platform::Result<std::vector<kxzk::DatascalegatewayInfo>>()> gateways;
  // The current time in Unix seconds.
  std::function<int64_t()> now;
};

// The installation's keys, journal, store, environment and clock.
Services InstallationServices();

// Whether the opt-in file says "yes" (exactly) under its key "opt-in".
bool isOptin(const std::string& path);

// Whether a configuration type counts its servers, keys and journal.
bool IsCoreType(const std::string& conf_type);

// Reads the status record into the record and, on core and standalone
// servers, sets ZK_URI, DB_URI and DB_USER. An error ends the run without a
// record.
platform::Error addServerTypeAndInfra(const std::string& status_path, const Services& services,
                                      TelemetrySchema& record);

// The journal's counts: never negative; a failed count is logged and
// counts as 0.
void addTelemetryDataFromDb(const Services& services, TelemetrySchema& record);

// The data-scale counts; a failed fetch is logged and leaves both at 0.
void addScaleServerNumbers(const Services& services, TelemetrySchema& record);

// The record file's path for a time.
std::string RecordPath(const std::string& data_dir, int64_t unix_seconds);

// Writes the record whole (mode 0644) to the file named after the current
// time. Failures print their message on out and give status 1.
int DumpTelemetry(const Paths& paths, const Services& services, TelemetrySchema& record,
                  std::ostream& out);

// The whole run after the logger is set up; the exit status.
int RunTelemetry(const Paths& paths, const Services& services, std::ostream& out);

// Opens the log, sets up the logger and runs; the exit status.
int Main(const Paths& paths, const Services& services, std::ostream& out, std::ostream& err);

}  // namespace kexotelemetry
