// Tables, the configuration files, and the decoding of the services' replies.
#include <sys/stat.h>

#include <algorithm>

#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/text.h"
#include "platform/json/json.h"
#include "tools/healthprobe/healthprobe.h"

namespace healthprobe {

namespace json = platform::json;

// ---- tables -------------------------------------------------------------------------

namespace {

// Holds the service and port tables of both health programs and turns the configuration files and
// the services' JSON replies into plain records. The constants below are the rows from which
// CoreServices and GatewayServices build their lists. An address read goes from ReadInfraAddresses
// to DeriveInfraAddresses, which cuts out each host with HostOf. The file readers put a failure
// into the record they return, while the reply decoders return it as the Result's error.
const CoreService kMgmt{"mgmt", "KEXO Management Service", "/api/v1/mgmt/isalive", "zaro-kexo-mgmt", ""};
const CoreService kAuth{"auth", "KEXO Authorization Service", "/api/v1/auth/user/isalive", "zaro-kexo-auth", ""};
const CoreService kData{"data", "KEXO Data Service", "/api/v1/data/isalive", "zaro-kexo-data", ""};
const CoreService kMetadata{"metadata", "KEXO MetaData Service", "/api/v1/metadata/isalive", "zaro-kexo-metadata",
                            ""};
const CoreService kPolicy{"policy", "KEXO Policy Service", "/api/v1/policy/isalive", "zaro-kexo-policy", ""};
const CoreService kCollector{"collector", "KEXO Collector Service", "/api/v2/collector/isalive",
                             "zaro-kexo-collector", ""};
const CoreService kDashboard{"dashboard", "KEXO Dashboard Service", "/api/v1/dashboard/isalive", "zaro-dashboard",
                             ""};
const CoreService kRepAggregator{"repaggregator", "KEXO Reporting Aggregator Service",
                                 "/api/v1/repaggregator/isalive", "zaro-kexo-repaggregator", "127.0.0.1:18089"};
const CoreService kRepCollector{"repcollector", "KEXO Reporting Collector Service", "/api/v1/repcollector/isalive",
                                "zaro-kexo-repcollector", "127.0.0.1:18088"};
const CoreService kAggregator{"aggregator", "KEXO Aggregator Service", "/api/v1/aggregator/isalive",
                              "zaro-kexo-aggregator", "127.0.0.1:18087"};

}  // namespace

// Both lists are built on the first call and live until the program ends, so the returned
// reference stays valid. They hold the same ten rows in different orders.
const std::vector<CoreService>& CoreServices(Program p) {
  static const std::vector<CoreService> health = {kMgmt,   kAuth,      kData,          kMetadata,     kPolicy,
                                                  kCollector, kDashboard, kRepAggregator, kRepCollector, kAggregator};
  static const std::vector<CoreService> dashboard = {kRepAggregator, kRepCollector, kMgmt,       kAuth,
                                                     kData,          kMetadata,     kPolicy,     kAggregator,
                                                     kCollector,     kDashboard};
  return p == Program::Health ? health : dashboard;
}

const std::vector<GatewayService>& GatewayServices() {
  static const std::vector<GatewayService> rows = [] {
    std::vector<GatewayService> v;
    // Lists only the services without a local address, in the order the rows keep. The path comes
    // from the short name: auth gives /v1/health/node/kexo-auth.
    for (const CoreService* s : {&kMgmt, &kAuth, &kData, &kMetadata, &kPolicy, &kCollector, &kDashboard}) {
      v.push_back({s->short_name, s->display, std::string("/v1/health/node/kexo-") + s->short_name});
    }
    return v;
  }();
  return rows;
}

const std::vector<std::string>& ServerPorts() {
  static const std::vector<std::string> v = {"24224", "8105", "8343", "8344"};
  return v;
}
const std::vector<std::string>& InfraHAPorts() {
  static const std::vector<std::string> v = {"2181", "2282", "2888", "3888", "9094", "9400"};
  return v;
}
const std::vector<std::string>& K3sPorts() {
  static const std::vector<std::string> v = {"6443", "6444", "2379", "2380", "10250", "8080"};
  return v;
}

std::string CoreAddress(const CoreService& s, const std::string& server_name) {
  if (*s.local) return std::string(s.local) + s.path;
  return server_name + ":8343" + s.path;
}

FileWrite ReplaceFile(const std::string& path, std::string_view data) {
  FileWrite w;
  // Asked before the write, since after a successful one the file would be there in either case.
  w.existed = platform::FileExists(path);
  w.err = platform::ReplaceFile(path, data, platform::LessUmask(0666));
  return w;
}

// ---- infrastructure addresses ---------------------------------------------------------

namespace {

std::string TrimSpace(std::string_view s) { return std::string(platform::TrimChars(s, " \t\r\n\v\f")); }

std::string HostOf(const std::string& entry) { return entry.substr(0, entry.find(':')); }

}  // namespace

InfraAddresses DeriveInfraAddresses(const std::string& zk_value) {
  InfraAddresses a;
  a.zk = zk_value;
  // A comma tells several hosts from one and also changes the Kafka port: zk1:2282 gives zk1:9092,
  // while a:2282,b:2282 gives a:9094,b:9094.
  if (zk_value.find(',') == std::string::npos) {
    const std::string host = HostOf(zk_value);
    a.kafka = host + ":9092";
    a.search = host + ":9400";
    return a;
  }
  for (const std::string& piece : platform::SplitAll(zk_value, ',')) {
    const std::string host = HostOf(piece);
    a.kafka += (a.kafka.empty() ? "" : ",") + host + ":9094";
    a.search += (a.search.empty() ? "" : ",") + host + ":9400";
  }
  return a;
}

InfraAddresses InfraHAAddresses(const std::string& server_name) {
  return {server_name + ":2282", server_name + ":9094", server_name + ":9400"};
}

InfraRead ReadInfraAddresses(const std::string& config_file) {
  InfraRead r;
  auto text = platform::ReadFile(config_file);
  if (!text.ok()) {
    // The stage is taken from the start of the error's text; whatever does not begin with "open "
    // counts as a failure while reading.
    r.failure = text.err()->Error().rfind("open ", 0) == 0 ? InfraRead::Failure::Open : InfraRead::Failure::Scan;
    r.err = text.err();
    return r;
  }
  // Lines of at most 64 KiB; the last line holding ZK_URI and a "=" wins.
  constexpr size_t kMaxLine = 64 * 1024;
  // Tells a missing ZK_URI line, which leaves all lists empty, from a line whose value is empty,
  // which is still derived.
  std::optional<std::string> value;
  for (std::string line : platform::SplitAll(*text, '\n')) {
    // Measured before the carriage return is dropped, so that byte counts. Returning here leaves
    // the addresses empty even if an earlier line gave a value, because they are derived only
    // after the loop.
    if (line.size() > kMaxLine) {
      r.failure = InfraRead::Failure::Scan;
      r.err = platform::NewError("bufio.Scanner: token too long");
      return r;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("ZK_URI") == std::string::npos) continue;
    auto pieces = platform::SplitAll(line, '=');
    if (pieces.size() < 2) continue;
    // Takes the text between the first and the second "=" without the blanks around it; a later
    // matching line overwrites the value.
    value = TrimSpace(pieces[1]);
  }
  if (value) r.addrs = DeriveInfraAddresses(*value);
  return r;
}

// ---- configurationStatus.json ---------------------------------------------------------

ConfigStatusRead ReadConfigurationStatus(const std::string& path) {
  ConfigStatusRead r;
  auto text = platform::ReadFile(path);
  if (!text.ok()) {
    r.failure = ConfigStatusRead::Failure::Open;
    r.err = text.err();
    return r;
  }
  auto doc = json::Parse(*text);
  // Valid JSON that is no object, such as [1,2], fails too, but the parser has no error for it, so
  // one is made below.
  if (!doc.ok() || !doc->is_object()) {
    r.failure = ConfigStatusRead::Failure::Decode;
    r.err = doc.ok() ? platform::NewError("json: cannot unmarshal into an object") : doc.err();
    return r;
  }
  r.values.config_type = json::TextForm(json::Find(*doc, "configType"));
  r.values.services = json::TextForm(json::Find(*doc, "services"));
  r.values.k3s = json::TextForm(json::Find(*doc, "k3s"));
  return r;
}

bool DBSettings::Complete() const {
  return !user.empty() && !uri.empty() && !password.empty() && !secure.empty();
}

// ---- replies -----------------------------------------------------------------------------

platform::Result<InfraNodesStatus> DecodeInfraNodesStatus(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc.ok()) return doc.err();
  if (!doc->is_object()) {
    return platform::Errorf("json: cannot unmarshal %s into a value of type InfraNodesStatus", json::TypeWord(*doc));
  }
  InfraNodesStatus s;
  // All three members are read before the loop looks at the first result, so with several wrong
  // ones the earliest in this order is reported.
  for (auto err : {json::GetInt64(*doc, "nodescount", s.nodescount), json::GetInt64(*doc, "nodesready", s.nodesready),
                   json::GetStringList(*doc, "nodesdown", s.nodesdown)}) {
    if (err) return err;
  }
  return s;
}

// Integer division sets the threshold: for 5 nodes (5 + 1) / 2 is 3, so 3 ready fail and 4 pass;
// for 4 nodes it is 2, so 3 pass.
bool QuorumHolds(int64_t nodescount, int64_t nodesready) { return nodesready > (nodescount + 1) / 2; }

// Walks down from the named index through settings, index and blocks to the flag. At each level a
// wrong type ends in an error and an absent member in an empty optional.
platform::Result<std::optional<std::string>> DecodeReadOnlyFlag(std::string_view body, std::string_view index) {
  auto doc = json::Parse(body);
  if (!doc.ok()) return doc.err();
  if (!doc->is_object()) {
    return platform::Errorf("json: cannot unmarshal %s into a value of type EsSettings", json::TypeWord(*doc));
  }
  std::optional<std::string> none;
  const json::Json* idx = nullptr;
  if (auto err = json::GetObject(*doc, index, idx)) return err;
  if (!idx) return none;
  const json::Json* settings = nullptr;
  if (auto err = json::GetObject(*idx, "settings", settings)) return err;
  if (!settings) return none;
  const json::Json* in = nullptr;
  if (auto err = json::GetObject(*settings, "index", in)) return err;
  if (!in) return none;
  // Every text member of the index settings must be a text.
  std::string scratch;
  // Only the types matter, the values are thrown away. A number_of_shards of 1 instead of "1"
  // fails the whole reply, whatever the flag says.
  for (const char* key :
       {"number_of_shards", "provided_name", "creation_date", "number_of_replicas", "uuid"}) {
    if (auto err = json::GetString(*in, key, scratch)) return err;
  }
  const json::Json* version = nullptr;
  if (auto err = json::GetObject(*in, "version", version)) return err;
  if (version) {
    if (auto err = json::GetString(*version, "created", scratch)) return err;
  }
  const json::Json* blocks = nullptr;
  if (auto err = json::GetObject(*in, "blocks", blocks)) return err;
  if (!blocks) return none;
  // Looked up before GetString, which hands back only an error: without this an absent flag would
  // come out as an empty text instead of no value.
  const json::Json* flag = json::Find(*blocks, "read_only_allow_delete");
  if (!flag || flag->is_null()) return none;
  std::string value;
  if (auto err = json::GetString(*blocks, "read_only_allow_delete", value)) return err;
  return std::optional<std::string>(value);
}

bool IsReadOnly(const std::optional<std::string>& flag) { return flag && *flag == "true"; }

}  // namespace healthprobe
