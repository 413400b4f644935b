// The probe toolkit of the two health programs, kexohealth and
// kexodashboard: what the server's own configuration says (server name,
// infrastructure addresses, database settings), the host commands
// (systemd units, docker, iptables, firewalld, process run times), the
// HTTPS and HTTP requests to the services, and the probes built on them.
//
// One toolkit serves both programs; where they differ (messages, the order
// of the core services, the search-engine index read, how a failed
// certificate read or an undecodable reply is taken) the Program given to
// the Toolkit decides.
//
// Everything the probes reach outside the process goes through Deps, so
// tests can script host commands, replies and the configuration store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/process/process.h"

namespace healthprobe {

enum class Program { Health, Dashboard };

// ---- fixed paths -------------------------------------------------------------

inline constexpr const char* kConfigFile = "/etc/opt/tolvar/kexo/config";
inline constexpr const char* kConfigStatusFile = "/etc/opt/tolvar/kexo/configurationStatus.json";
inline constexpr const char* kServerCert = "/etc/opt/tolvar/kexo/certs/servercert.pem";
inline constexpr const char* kServerKey = "/etc/opt/tolvar/kexo/certs/serverkey.pem";
inline constexpr const char* kRootCA = "/etc/opt/tolvar/kexo/certs/rootCAs/SSCert.pem";

struct Paths {
  std::string config_file = kConfigFile;
  std::string config_status = kConfigStatusFile;
  std::string server_cert = kServerCert;
  std::string server_key = kServerKey;
  std::string root_ca = kRootCA;
};

// ---- standard output and error --------------------------------------------------

// Where the probes print. Each call writes its text whole, so the texts of
// concurrent tasks interleave but never mix.
class Console {
 public:
  using Sink = std::function<void(std::string_view)>;
  Console(Sink out, Sink err) : out_(std::move(out)), err_(std::move(err)) {}
  // The process's standard output and error.
  static std::shared_ptr<Console> Std();

  void Out(std::string_view text);
  void Outln(std::string_view text);  // text and a line end
  void Err(std::string_view text);

 private:
  std::mutex mu_;
  Sink out_, err_;
};

// ---- outside the process ---------------------------------------------------------

// Runs a host command (no shell) within the time limit.
using CommandRunner = std::function<platform::process::RunResult(const std::vector<std::string>& argv,
                                                                  std::chrono::milliseconds limit)>;

// One request of the request operations. target is host[:port] followed by
// the path; the scheme comes from tls.
struct HttpCall {
  bool tls = true;
  std::string target;
  std::string method;
  std::string body;
  bool json_body = false;  // Content-Type: application/json
};

// How far a request got.
struct HttpOutcome {
  enum class Stage {
    Replied,            // status and body (err: the body could not be read whole)
    CaUnreadable,       // the CA bundle could not be read
    KeyPairUnreadable,  // the client certificate or key could not be loaded
    NotBuilt,           // the request could not be made from the target
    NoReply,            // no reply (connection, TLS, time limit)
  };
  Stage stage = Stage::NoReply;
  int status = 0;
  std::string body;
  platform::Error err;
};

using Transport = std::function<HttpOutcome(const HttpCall&)>;

// The requests as the servers' services expect them: HTTPS trusting only the
// root CA file and presenting the server certificate and key (all read anew
// for every request), TLS versions from the TLS policy file; plain HTTP
// otherwise. Every exchange must end within limit.
Transport NewTransport(const Paths& paths, std::chrono::milliseconds limit);

// The configuration store.
struct Store {
  std::function<platform::Result<std::string>(const std::string& key)> get_param;
  // A stored credential (as get_param reads it) opened with the KEXO key,
  // which the first call loads.
  std::function<platform::Result<std::string>(const std::string& sealed)> decrypt;
};

// Reachability checks of the infrastructure.
struct Validators {
  std::function<platform::Error(const std::string& brokers, const std::string& secure, const std::string& ca,
                                const std::string& cert, const std::string& key)>
      kafka;
  std::function<platform::Error(const std::string& uri, const std::string& secure, const std::string& ca,
                                const std::string& cert, const std::string& key)>
      search;
  std::function<platform::Error(const std::string& uri, const std::string& user, const std::string& password,
                                const std::string& secure, const std::string& ca, const std::string& cert,
                                const std::string& key)>
      database;
};

struct Deps {
  Paths paths;
  std::shared_ptr<Console> console;
  CommandRunner run;
  std::chrono::milliseconds command_limit{30000};   // queries of the host set-up
  std::chrono::milliseconds restart_limit{120000};  // systemctl restart
  Transport transport;
  Store store;
  Validators validate;
  std::function<int64_t()> now;  // Unix seconds
  // Sets a variable of the process environment (main thread only).
  std::function<void(const std::string& name, const std::string& value)> set_env;
};

// The installation: real commands, requests (300 s per exchange), store,
// checks, clock and environment.
Deps RealDeps();

// ---- tables ------------------------------------------------------------------------

struct CoreService {
  const char* short_name;  // kexohealth's name
  const char* display;     // kexodashboard's name
  const char* path;        // isalive path
  const char* unit;        // systemd unit
  const char* local;       // "127.0.0.1:<port>" for the server's local services, else ""
};
// The ten core services, in the program's order.
const std::vector<CoreService>& CoreServices(Program p);

struct GatewayService {
  const char* short_name;
  const char* display;
  std::string path;
};
const std::vector<GatewayService>& GatewayServices();

const std::vector<std::string>& ServerPorts();
const std::vector<std::string>& InfraHAPorts();
const std::vector<std::string>& K3sPorts();

// Where a core service's liveness is asked: its local address, else the
// server's API gateway on 8343; followed by its path.
std::string CoreAddress(const CoreService& s, const std::string& server_name);

// ---- records -------------------------------------------------------------------------

// The result of one service probe.
struct ServiceStatus {
  int Code = 500;
  std::string Status;   // kexohealth: a format with one %s for Service
  std::string Service;  // kexohealth: short name; kexodashboard: display name
  int64_t Uptime = 0;   // kexodashboard: runningSince
};

struct InfraAddresses {
  std::string zk;      // as the ZK_URI line gives it
  std::string kafka;   // host:9092, or every host with :9094
  std::string search;  // every host with :9400
};

// The three lists from the value of a ZK_URI line.
InfraAddresses DeriveInfraAddresses(const std::string& zk_value);
// An infrastructure node's own services.
InfraAddresses InfraHAAddresses(const std::string& server_name);

struct InfraRead {
  enum class Failure { None, Open, Scan };
  InfraAddresses addrs;
  Failure failure = Failure::None;
  platform::Error err;
};
// The addresses from the config file's last ZK_URI line (empty lists when
// there is none).
InfraRead ReadInfraAddresses(const std::string& config_file);

// Members of configurationStatus.json, each in its text form ("<nil>"
// when absent).
struct ConfigurationStatus {
  std::string config_type;
  std::string services;
  std::string k3s;
};
struct ConfigStatusRead {
  enum class Failure { None, Open, Decode };
  ConfigurationStatus values;
  Failure failure = Failure::None;
  platform::Error err;
};
ConfigStatusRead ReadConfigurationStatus(const std::string& path);

struct DBSettings {
  std::string uri, user, password, secure, ca, cert, key;
  // dbuser, dburi, the password and dbsecure all set.
  bool Complete() const;
};

// The reply of a node server's infrastructure-node check; other keys are
// ignored, absent ones stay zero or empty.
struct InfraNodesStatus {
  int64_t nodescount = 0;
  int64_t nodesready = 0;
  std::vector<std::string> nodesdown;
};
platform::Result<InfraNodesStatus> DecodeInfraNodesStatus(std::string_view body);

// The quorum holds when more than half of the nodes (rounded down, plus
// one) are ready: 3 of 3, 3 of 4, 4 of 5; never with a single node.
bool QuorumHolds(int64_t nodescount, int64_t nodesready);

// read_only_allow_delete of the index in a GET /_settings reply: nullopt
// when the index, the member or its value is absent or null. A member of
// the wrong JSON type fails the decoding.
platform::Result<std::optional<std::string>> DecodeReadOnlyFlag(std::string_view body, std::string_view index);
// Only the exact text "true" means read-only.
bool IsReadOnly(const std::optional<std::string>& flag);

// The outcome of the infrastructure-node check.
struct InfraNodes {
  bool quorum = true;
  std::optional<std::vector<std::string>> nodes_down;  // kexohealth only
};

struct Reply {
  int code = 500;
  std::string body;
};

// ---- the toolkit ------------------------------------------------------------------------

class Toolkit {
 public:
  Toolkit(Program program, Deps deps);

  Program program() const { return program_; }
  const Deps& deps() const { return deps_; }
  Console& console() const { return *deps_.console; }

  // Host commands. A probe prints the program's message when its command
  // fails or writes to standard error, then decides from the standard
  // output.
  platform::process::RunResult RunCommand(const std::vector<std::string>& argv) const;
  bool UnitActive(const std::string& unit) const;
  // firewalld.service active, with each program's report of a failed query.
  bool FirewallActive() const;
  void UnitRestart(const std::string& unit, const std::string& short_name) const;
  // Unix seconds when the unit's main process started; 0 when unknown.
  int64_t GetUpTime(const std::string& unit) const;

  struct Check {
    bool pass = false;
    bool run_failed = false;
  };
  Check NetworkPresent() const;
  struct Subnet {
    std::string subnet;
    bool run_failed = false;
  };
  Subnet NetworkSubnet() const;
  // Passes when the FORWARD chain names the subnet; never for an empty one.
  Check Forwarding(const std::string& subnet) const;
  platform::Result<std::string> GetDefaultZone() const;
  Check OpenPorts(const std::string& zone, const std::vector<std::string>& ports) const;
  Check Masquerade(const std::string& zone) const;

  // The CommonName of the server certificate; empty when none was found.
  std::string ServerName() const;

  // The database settings from the store, each failed read reported and
  // left empty; kexodashboard reads dburi elsewhere.
  DBSettings ReadDBSettings() const;

  // The request operations: status 500 and no body when no reply came.
  Reply MakeSecureReq(const std::string& target, const std::string& method) const;
  Reply MakeNonSecureReq(const std::string& target, const std::string& method) const;
  Reply MakeSecureReqWithData(const std::string& target, const std::string& method, const std::string& body) const;
  // PUT of the body that clears the index's read-only block.
  Reply PutDataToES(const std::string& target, const std::string& method) const;

  // POST to the core service's isalive path (plain HTTP for the local
  // services); the reply's status.
  int ProbeLiveness(const CoreService& s, const std::string& server_name) const;
  // GET of the node health of one service through the API gateway.
  ServiceStatus CheckGatewayHealth(const GatewayService& s, const std::string& server_name) const;
  // Asks the node servers of the ZooKeeper hosts in turn; the first that
  // answers 200 decides.
  void CheckInfraNodesHealth(const std::string& zk_list, InfraNodes& out) const;

  // The index whose settings the program reads.
  const char* SearchIndex() const;
  Reply GetSearchSettings(const std::string& entry) const;

 private:
  void ReportFailedRun(const platform::process::RunResult& r, const char* format) const;

  Program program_;
  Deps deps_;
};

// Replaces the file whole (temporary file beside it, then rename), keeping
// the mode, owner and group of the file it replaces; a new file gets 0666
// less the umask.
struct FileWrite {
  platform::Error err;
  bool existed = false;  // whether there was a file to replace
};
FileWrite ReplaceFile(const std::string& path, std::string_view data);

// The request body that clears the read-only block.
inline constexpr const char* kPutSettingsBody = R"({"index":{"blocks":{"read_only_allow_delete":null}}})";

}  // namespace healthprobe
