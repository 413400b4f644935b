/*
 * Builds one usage record and writes it as a JSON file. Main opens the log and hands over to
 * RunTelemetry, which stops early unless the opt-in file agrees. The status file then fills in the
 * configuration type and, for core types, the environment variables and infraCount; only after
 * that are the keys and journal initialised and the counts taken. All steps fill the same
 * TelemetrySchema, which DumpTelemetry finally stamps with the time and writes. Services stands
 * between this logic and the real installation, so tests can replace each outside call.
 */
#include "tools/kexotelemetry/telemetry.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ostream>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/timefmt.h"
#include "shared/kxlog/kxlog.h"

namespace kexotelemetry {

namespace json = platform::json;

// The order of these assignments is the order of the keys in the file, which the tests compare as
// exact text. Zero counts are written too, so a scale server's record has the same keys as a core
// server's.
json::Json TelemetrySchema::ToJSON() const {
  json::Json j = json::Json::object();
  j["ZAROService"] = Service;
  j["unixtimestamp"] = Timestamp;
  j["configurationType"] = ConfType;
  j["infraCount"] = InfraCount;
  j["gatewayCount"] = GatewayCount;
  j["datascaleCount"] = DataScaleCount;
  j["numPolicies"] = PolicyCount;
  j["numRuns"] = RunHistoryCount;
  j["numFilesMigrated"] = FilesMigrated;
  return j;
}

// The journal functions all go through the one jorvsql instance, so copies of the returned
// Services share a single journal: init must succeed before the counts are asked for, and fini
// ends it for every copy.
Services InstallationServices() {
  Services s;
  // The final argument 1 replaces a value already present in the environment, so the status file
  // wins over what the process inherited.
  s.setenv = [](const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  };
  // Stops at the first failing step. The caller tests only whether an error came back, so the
  // cause has to be logged here.
  s.init = []() -> platform::Error {
    auto pub = crypt::ReadPublicFromKeyFiles("");
    if (!pub.ok()) {
      kxlog::Errorf("Error while initialising public key %s", pub.err());
      return pub.err();
    }
    crypt::SetPublicKey(*pub);
    kxlog::Debug("Init KEXO Keys");
    if (auto err = crypt::InitKEXOKeys()) {
      kxlog::Errorf("Error while initialising KEXO key %s", err);
      return err;
    }
    if (auto err = jorvsql::Instance().Init()) {
      kxlog::Errorf("Failed to initialize DB : %s", err);
      return err;
    }
    return nullptr;
  };
  s.fini = [] { jorvsql::Instance().Fini(); };
  s.policy_count = [] { return jorvsql::Instance().GetPolicyCount(); };
  s.run_count = [] { return jorvsql::Instance().GetCountInRHist(); };
  s.file_count = [] { return jorvsql::Instance().GetCountFromFileJournal(); };
  s.dataservers = [] { return kxzk::GetAllDataServerInfo(); };
  s.gateways = [] { return kxzk::GetAllGatewayInfo(); };
  s.now = [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  return s;
}

// Any doubt means no: an unreadable file, invalid JSON, a document that isn't an object or a value
// that isn't a string all give false. The key is matched without regard to case, the value
// exactly, so {"OPT-IN":"yes"} opts in and {"opt-in":"Yes"} does not.
bool isOptin(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data.ok()) return false;
  auto doc = json::ParseObject(*data);
  if (!doc.ok()) return false;
  std::string optin;
  if (json::GetString(*doc, "opt-in", optin)) return false;
  return optin == "yes";
}

// The comparison is exact: "Core" is not a core type and gets a record with zero counts.
bool IsCoreType(const std::string& conf_type) { return conf_type == "core" || conf_type == "standalone"; }

platform::Error addServerTypeAndInfra(const std::string& status_path, const Services& services,
                                      TelemetrySchema& record) {
  auto data = platform::ReadFile(status_path);
  if (!data.ok()) {
    kxlog::Error("Cannot open configuration file");
    return data.err();
  }
  auto doc = json::Parse(*data);
  if (!doc.ok() || !doc->is_object()) {
    kxlog::Error("Unable to unmarshal configuration file");
    // Two cases meet here: text that doesn't parse has its own error, while valid JSON of another
    // kind, such as ["core"], needs one made for it.
    if (!doc.ok()) return doc.err();
    return platform::NewError("json: cannot unmarshal " + json::TypeWord(*doc) + " into an object");
  }
  // The record is read without a fixed layout: keys match exactly.
  auto member = [&](const char* key) -> const json::Json* {
    auto it = doc->find(key);
    return it == doc->end() ? nullptr : &*it;
  };
  // Only a boolean false stops the run. A missing key or the string "false" lets it continue.
  if (const json::Json* ok = member("kexoConfigSuccess"); ok && ok->is_boolean() && !ok->get<bool>()) {
    kxlog::Info("KEXO is not configured");
    return platform::NewError("KEXO is not configured");
  }
  std::string conf_type = json::TextForm(member("configType"));
  if (IsCoreType(conf_type)) {
    std::string zk = json::TextForm(member("zkURI"));
    // These are set here, before RunTelemetry calls init, so they are in place when the keys and
    // journal are opened. Missing members are set as "<nil>" rather than left out.
    services.setenv("ZK_URI", zk);
    services.setenv("DB_URI", json::TextForm(member("dbURI")));
    services.setenv("DB_USER", json::TextForm(member("dbUser")));
    // Nodes are counted by their separators: "a,b,c,d" has three commas and gives 4. A missing
    // zkURI reads "<nil>", has none and gives 1.
    record.InfraCount = static_cast<int64_t>(std::count(zk.begin(), zk.end(), ',')) + 1;
  }
  if (!conf_type.empty()) record.ConfType = conf_type;
  return nullptr;
}

// The three counts are independent, so one that fails is recorded as 0 and the others are still
// taken.
void addTelemetryDataFromDb(const Services& services, TelemetrySchema& record) {
  // One policy row is the installation's own; the count never goes below 0.
  auto policies = services.policy_count();
  if (!policies.ok()) {
    kxlog::Errorf("Error while counting policies %v", policies.err());
    record.PolicyCount = 0;
  } else {
    // Five rows give 4 and one row gives 0; an empty table would give -1 and is raised to 0.
    record.PolicyCount = std::max<int64_t>(*policies - 1, 0);
  }
  auto runs = services.run_count();
  if (!runs.ok()) kxlog::Errorf("Error while counting runs %v", runs.err());
  record.RunHistoryCount = runs.ok() ? std::max<int64_t>(*runs, 0) : 0;
  auto files = services.file_count();
  if (!files.ok()) kxlog::Errorf("Error while counting migrated files %v", files.err());
  // The file count is unsigned, so it needs no lower bound.
  record.FilesMigrated = files.ok() ? *files : 0;
}

// Both lists are fetched before either count changes, so a failing gateway fetch can't leave the
// data servers counted alone.
void addScaleServerNumbers(const Services& services, TelemetrySchema& record) {
  auto servers = services.dataservers();
  if (!servers.ok()) {
    kxlog::Errorf("Error while getting datascale configuration %v", servers.err());
    return;
  }
  auto gateways = services.gateways();
  if (!gateways.ok()) {
    kxlog::Errorf("Error while getting datascale configuration %v", gateways.err());
    return;
  }
  record.DataScaleCount += static_cast<int64_t>(servers->size());
  record.GatewayCount += static_cast<int64_t>(gateways->size());
  // Each gateway's own server list is added on top of the data servers: 4 servers and gateways
  // listing 2 and 3 give 9. A server listed by two gateways counts for both.
  for (const auto& gw : *gateways) record.DataScaleCount += static_cast<int64_t>(gw.DataserverUri.size());
}

// The name has a resolution of one second, so two runs within the same second share a path.
std::string RecordPath(const std::string& data_dir, int64_t unix_seconds) {
  return data_dir + "/KEXO_" + std::to_string(unix_seconds) + ".json";
}

int DumpTelemetry(const Paths& paths, const Services& services, TelemetrySchema& record,
                  std::ostream& out) {
  // Read once, so the file name and the timestamp inside it agree.
  const int64_t now = services.now();
  const std::string path = RecordPath(paths.data_dir, now);
  record.Timestamp = std::to_string(now);
  std::string content;
  if (auto text = json::MarshalIndent(record.ToJSON(), "", "  "); text.ok()) {
    content = *text;
  } else {
    kxlog::Errorf("Could not marshal %v", text.err());
  }
  // Written whole: a reader never sees a half-written record.
  if (auto err = platform::WriteFileAtomic(path, content, 0644)) {
    kxlog::Errorf("Unable to Write Health to file %s with error %v", path, err);
    out << platform::Sprintf("Unable to Write Health to file %s with error %v", path, err);
    return 1;
  }
  return 0;
}

// Declining, an unusable status file and a failed init all end with status 0 and no record; only a
// failed write gives 1.
int RunTelemetry(const Paths& paths, const Services& services, std::ostream& out) {
  if (!isOptin(paths.optin)) return 0;
  TelemetrySchema record;
  record.Service = kServiceName;
  if (auto err = addServerTypeAndInfra(paths.status, services, record)) {
    kxlog::Errorf("%v", err);
    return 0;
  }
  const bool core = IsCoreType(record.ConfType);
  if (core) {
    if (services.init()) {
      kxlog::Error("Initialization failed, is KEXO configured?");
      return 0;
    }
    addTelemetryDataFromDb(services, record);
    addScaleServerNumbers(services, record);
  }
  // The status is kept so that the journal is closed even when the write failed. fini runs only
  // after a successful init.
  int status = DumpTelemetry(paths, services, record, out);
  if (core) services.fini();
  return status;
}

int Main(const Paths& paths, const Services& services, std::ostream& out, std::ostream& err) {
  // Opened before the opt-in check, so even a run that would write nothing ends with status 1 if
  // the log can't be opened. The message goes to err because the logger isn't set up yet.
  auto log = platform::OpenAppend(paths.log_file, 0666);
  if (!log.ok()) {
    err << platform::FormatLocalTime(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S")
        << " Error while initializing kxlog " << platform::ErrorText(log.err()) << "\n";
    return 1;
  }
  kxlog::KxlogInit({*log, "Error", "YRX-TELEMETRY"});
  return RunTelemetry(paths, services, out);
}

}  // namespace kexotelemetry
