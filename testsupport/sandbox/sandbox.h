// The sandbox installation: a complete, throw-away installation in which a
// test runs the real program binaries with their fixed paths and ports.
//
// A Sandbox owns a temporary tree bound over the fixed roots
// (/etc/opt/tolvar, /var/opt/tolvar, /opt/tolvar, /etc/ssl/servercerts,
// /certs), its own /etc/hosts, and a private network namespace (loopback
// only). Its ZooKeeper (TLS port 2282, plain port 2181 for seeding) and its
// MariaDB (port 3306, TLS) run inside that namespace, as do the fakes of
// the outside services and every program it runs; nothing reaches the
// machine's own paths or ports.
//
// A typical test:
//
//   sandbox::Sandbox sb;
//   sb.SeedInstallation();                     // config files, certs, key, journal
//   sandbox::CloudAccount acc;
//   acc.secret = "s3cr3t";                     // sealed with the installation's key
//   uint32_t id = sb.AddCloudAccount(acc);
//   sb.SetNode(std::string(kxzk::kAgentConfigNode) + "/agent1", agent_json);
//
//   sandbox::FakeService& policy = sb.AddPolicyService();                // 127.0.0.1:8343
//   sandbox::FakeService& agent = sb.AddAgent("agent1", "127.0.0.2");    // agent1:8000
//   agent.On("POST", "/api/v1/getfileinfo", sandbox::Reply(200, R"({"Size":1})"));
//   sb.AddCommand("systemctl").On("is-active *", sandbox::CommandReply("active\n"));
//
//   testsupport::RunResult r = sb.Run("kexointegrity", {"--get-path", "-file-id", "f1"});
//   EXPECT_EQ(r.status, 0) << r.err;
//   EXPECT_EQ(policy.Requests().front().body, R"({"status":"Started"})");
//   EXPECT_EQ(sb.Mode("/var/opt/tolvar/log/kexo/integrity"), 0777);
//   EXPECT_THAT(sb.ReadFile("/var/opt/tolvar/log/kexo/kexointegrity.log"), HasSubstr("..."));
//
// A Sandbox is used from one test thread; its fakes record requests from
// their own threads and may be read at any time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/slapd/slapd.h"
#include "testsupport/testsupport.h"

namespace httplib {
class Server;
}
namespace platform::zookeeper {
class Conn;
}

namespace sandbox {

// ---- fixed addresses and paths of the installation ---------------------------

inline constexpr int kZooKeeperPort = 2282;       // TLS, client certificate required
inline constexpr int kZooKeeperPlainPort = 2181;  // the sandbox's own seeding
inline constexpr int kMariaDbPort = 3306;
inline constexpr int kPolicyPort = 8343;
inline constexpr int kAgentPort = 8000;
inline constexpr int kNodeServerPort = 8105;
inline constexpr int kLdapsPort = 636;       // StartSlapd
inline constexpr int kLdapPlainPort = 389;   // its set-up and checks

inline constexpr const char* kZkUri = "localhost:2282";
inline constexpr const char* kDbUri = "127.0.0.1:3306";
inline constexpr const char* kDbUser = "kexodb";
inline constexpr const char* kDatabase = "KEXOCore";

inline constexpr const char* kKexoDir = "/etc/opt/tolvar/kexo";
inline constexpr const char* kConfigFile = "/etc/opt/tolvar/kexo/config";
inline constexpr const char* kStatusFile = "/etc/opt/tolvar/kexo/configurationStatus.json";
inline constexpr const char* kTlsConfigFile = "/etc/opt/tolvar/kexo/tls.config";
inline constexpr const char* kCertsDir = "/etc/opt/tolvar/kexo/certs";
inline constexpr const char* kServerCert = "/etc/opt/tolvar/kexo/certs/servercert.pem";
inline constexpr const char* kServerKey = "/etc/opt/tolvar/kexo/certs/serverkey.pem";
inline constexpr const char* kRootCA = "/etc/opt/tolvar/kexo/certs/rootCAs/SSCert.pem";
inline constexpr const char* kAgentClientCert = "/etc/ssl/servercerts/servercert.pem";
inline constexpr const char* kAgentClientKey = "/etc/ssl/servercerts/serverkey.pem";
inline constexpr const char* kAgentTrustDir = "/etc/opt/tolvar/certs";
inline constexpr const char* kS3RootCA = "/certs/rootCAs/SSCert.pem";
inline constexpr const char* kCredsDir = "/etc/opt/tolvar/kexo/.creds";
inline constexpr const char* kLogDir = "/var/opt/tolvar/log/kexo";

// ---- fake HTTP(S) services ----------------------------------------------------

// One scripted answer: Reply(503), Reply(200, R"({"a":1})").Delay(2s).
struct Reply {
  Reply(int status = 200, std::string body = "") : status(status), body(std::move(body)) {}
  Reply& Type(std::string type) { content_type = std::move(type); return *this; }
  Reply& Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Reply& Delay(std::chrono::milliseconds d) { delay = d; return *this; }  // before answering
  Reply& Hang() { hang = true; return *this; }  // never answers (until the service stops)

  int status;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  bool hang = false;
};

// One request as the service received it.
struct Request {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path with the query, as sent
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  std::string client_cn;  // CommonName of the client certificate, if any
};

// Where and how a fake service listens: ServiceOptions(9400, "127.0.0.4").Plain().
struct ServiceOptions {
  explicit ServiceOptions(int port, std::string address = "127.0.0.1")
      : address(std::move(address)), port(port) {}
  ServiceOptions& Plain() { tls = false; return *this; }
  ServiceOptions& AnyClient() { client_cert = false; return *this; }
  ServiceOptions& Silent() { silent = true; return *this; }
  ServiceOptions& WithLeaf(testsupport::Leaf l) { leaf = std::move(l); return *this; }

  std::string address;  // any loopback address
  int port;
  bool tls = true;
  // With tls: the client must present a certificate of the sandbox CA.
  bool client_cert = true;
  // The server certificate; empty: the localhost leaf of the sandbox PKI.
  testsupport::Leaf leaf;
  // Accepts TCP connections but never reads, handshakes or answers.
  bool silent = false;
};

// A fake HTTP or HTTPS service inside the sandbox's network namespace
// (cpp-httplib): answers as scripted per method and path and records every
// request. Unscripted requests get 404 with an empty body.
class FakeService {
 public:
  FakeService(const ServiceOptions& options, const testsupport::Pki& pki,
              const testsupport::PrivateNetwork& net);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Answers for method ("*": any) and path (a trailing "*" matches any
  // rest). Successive matching requests take successive replies; the last
  // one repeats. A later On for the same method and path replaces it.
  FakeService& On(const std::string& method, const std::string& path, std::vector<Reply> replies);
  FakeService& On(const std::string& method, const std::string& path, const Reply& reply) {
    return On(method, path, std::vector<Reply>{reply});
  }

  // Every request so far, in arrival order (also while requests run).
  std::vector<Request> Requests() const;
  // Waits until at least n requests arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Releases hanging and delayed answers and stops serving. Idempotent.
  void Stop();

  std::string url(const std::string& path = "/") const;
  const ServiceOptions& options() const { return options_; }

 private:
  struct Route {
    std::string method, path;
    std::vector<Reply> replies;
    size_t next = 0;
  };
  Reply Pick(const std::string& method, const std::string& path);

  ServiceOptions options_;
  std::unique_ptr<httplib::Server> server_;
  int silent_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Route> routes_;
  std::vector<Request> requests_;
};

// ---- fake commands ----------------------------------------------------------------

// What a fake command does: CommandReply("active\n"), CommandReply("", 3, "failed\n").
struct CommandReply {
  CommandReply(std::string out = "", int status = 0, std::string err = "")
      : out(std::move(out)), err(std::move(err)), status(status) {}
  CommandReply& Hang() { hang = true; return *this; }  // after its output, sleeps until killed

  std::string out;  // standard output
  std::string err;  // standard error
  int status;
  bool hang = false;
};

// A fake of a host command: a script that records its arguments and answers
// as scripted. A name is found first on the program's PATH; an absolute
// path is bound over that path inside the mount namespace.
class FakeCommand {
 public:
  FakeCommand(std::string name, std::string script, std::string record);
  // The reply to calls whose arguments, joined by single blanks, match the
  // shell pattern (as in `case`: "*", "is-active *", "status zaro-kexo-?");
  // the first matching rule wins. No rule matches: status 0, no output.
  FakeCommand& On(const std::string& args_pattern, const CommandReply& reply);
  // The argument lists of every call so far, in order.
  std::vector<std::vector<std::string>> Calls() const;
  const std::string& name() const { return name_; }
  // The script on the host (for binds and checks).
  const std::string& script() const { return script_; }

 private:
  void Write() const;
  std::string name_, script_, record_;
  std::vector<std::pair<std::string, CommandReply>> rules_;
};

// ---- librdkafka's mock cluster --------------------------------------------------

// A mock Kafka cluster (plaintext) kept up by kexo-kafkamock inside the
// sandbox's network namespace until this object goes away.
class KafkaMock {
 public:
  KafkaMock(std::unique_ptr<testsupport::Process> proc, std::string bootstrap)
      : proc_(std::move(proc)), bootstrap_(std::move(bootstrap)) {}
  // "127.0.0.1:port,..." as seen inside the namespace.
  const std::string& bootstrap() const { return bootstrap_; }
  testsupport::Process& process() { return *proc_; }

 private:
  std::unique_ptr<testsupport::Process> proc_;
  std::string bootstrap_;
};

// ---- journal rows -------------------------------------------------------------------

struct CloudAccount {
  std::string name = "acc1";
  std::string type = "AWSS3";  // "AWSS3", "S3OTH", "Azure", "GCS"
  std::string uri;
  std::string region = "us-east-1";
  std::string storage_account;
  std::string key_id;
  std::string secret;  // sealed with the installation's KEXO key when stored
  std::string project_id;
  std::string service_account_info;  // sealed like secret when not empty
};

struct AgentRow {
  std::string id = "agent1-id";
  std::string name = "agent1";
  std::string host = "agent1";
  std::string fdn = "agent1";
  bool cluster = false;
  std::string capabilities;
};

struct Tier {
  std::string agent_id = "agent1-id";
  std::string primary_volume = "vol1";
  std::string secondary_volume = "vol1cbv";
  uint32_t account_id = 1;
  std::string bucket = "bucket1";
  std::string region = "us-east-1";
  uint32_t policy_id = 1;
  bool recall = false;
};

struct JournalObject {
  std::string objectid;  // 36-character lower-case UUID text
  uint32_t source = 1;   // tier
  uint32_t target = 1;   // cloud account
  std::string bucket = "bucket1";
  int64_t size = 0;
};

struct Metadata {
  std::string fileid;
  uint32_t source = 1;  // tier
  std::string parentid;
  std::string name;
  bool isfile = true;
  std::string metadata = "{}";  // JSON text
};

struct RunRow {
  uint32_t tier = 1;
  std::string status = "completed";
  std::string start = "2024-01-01 00:00:00";
};

// ---- running programs ----------------------------------------------------------------

struct RunOptions {
  std::string stdin_data;
  // Added to (or, with testsupport::kUnsetEnv, removed from) the sandbox's
  // environment: PATH with the fake commands first, the machine's CA
  // variables and the installation's settings variables removed.
  std::map<std::string, std::string> env;
  std::string cwd;  // as the program sees it; empty: the test's own
  int timeout_ms = 120000;  // then the program is killed (RunResult::timed_out)
};

// ---- the sandbox ------------------------------------------------------------------

class Sandbox {
 public:
  // Makes the tree, the network namespace and /etc/hosts; starts nothing.
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // ---- files at fixed paths. A fixed path lies under one of the fixed
  // roots; anything else throws.
  std::string HostPath(const std::string& fixed) const;
  // Written whole, parent directories made (0755).
  void WriteFile(const std::string& fixed, const std::string& data, int mode = 0644);
  std::string ReadFile(const std::string& fixed) const;  // throws when unreadable
  bool Exists(const std::string& fixed) const;
  int Mode(const std::string& fixed) const;  // permission bits; -1 when absent
  // Binds a host file or directory over an absolute path for every process
  // the sandbox runs (a missing target appears in the sandbox only).
  void Bind(const std::string& host_path, const std::string& target);

  // ---- names: /etc/hosts of every process the sandbox runs.
  void AddHost(const std::string& name, const std::string& ip);

  // ---- PKI: the CA, the localhost leaf (server_cert, CommonName
  // localhost, DNS:localhost, IP:127.0.0.1) and the other CA's leaf.
  const testsupport::Pki& pki() const { return pki_; }
  // A further leaf of the CA (serverAuth and clientAuth); alt_names as
  // "DNS:agent1", "IP:127.0.0.2".
  testsupport::Leaf IssueLeaf(const std::string& cn, const std::vector<std::string>& alt_names);

  // ---- servers: ZooKeeper and MariaDB, started together inside the
  // namespace. Idempotent; the seeds call it.
  void StartServers();
  std::chrono::milliseconds startup_time() const { return startup_time_; }
  const testsupport::MariaDb& mariadb() const;
  // Kills the MariaDB server (as a crash) and starts it again on its data.
  void KillMariaDb();
  void RestartMariaDb();
  // The MariaDB account of the installation (dbuser); its password is the
  // one sealed as db_cred.
  const std::string& db_password() const { return db_password_; }
  static const char* zk_password();

  // ---- seeds of a configured installation.
  struct Installation {
    std::string config_type = "standalone";
    bool db_tls = true;                      // dbsecure "yes" with client certificates
    std::vector<std::string> config_lines;   // more KEY=VALUE lines for the config file
    nlohmann::json status;                   // keys of configurationStatus.json (null drops one)
  };
  // All of the steps below, in this order, and the installation's log
  // directory /var/opt/tolvar/log/kexo.
  void SeedInstallation(const Installation& inst);
  void SeedInstallation() { SeedInstallation(Installation{}); }
  // /etc/opt/tolvar/kexo/config: the ZK_URI and ZK_PASSWORD lines, then lines.
  void WriteConfig(const std::vector<std::string>& lines = {});
  // configurationStatus.json: zkURI, kexoConfigSuccess, configType and the
  // other keys of a standalone installation, merged with overrides.
  void WriteConfigurationStatus(const nlohmann::json& overrides = nlohmann::json::object(),
                                const std::string& config_type = "standalone");
  void WriteTlsConfig(const std::string& min = "TLS12", const std::string& max = "TLS13");
  // The certificate files at their fixed paths: the localhost leaf and the
  // CA under kexo/certs, the agent client pair under /etc/ssl/servercerts,
  // the CA in the agents' trust directory and under /certs/rootCAs.
  void InstallCertificates();
  // With the project's own code (the seed program, inside the sandbox): the
  // RSA pair, the wrapped KEXO key (kexokey), dburi, dbuser, the sealed
  // db_cred and the database settings, and the journal KEXOCore with its
  // schema.
  void SeedStore(bool db_tls = true);
  // clear sealed with the installation's KEXO key (raw bytes), and back:
  // both load the RSA pair from the certificate directory and the wrapped
  // KEXO key from the store, as the programs do.
  std::string Seal(const std::string& clear);
  std::string Unseal(const std::string& sealed);
  // Only the RSA pair in the certificate directory (with an empty
  // rootCAs/ beside it), made with the project's own code: what a host
  // holds before its first configuration. The servers are started; nothing
  // is stored and no certificate installed.
  void SeedKeyPair();

  // ---- ZooKeeper (as kexouser, nodes with the kexouser ACL).
  void SetNode(const std::string& path, const std::string& data);  // parents made
  std::optional<std::string> GetNode(const std::string& path);
  // The node's data version (how many times it was written since it was
  // made); nullopt when it does not exist.
  std::optional<int32_t> NodeVersion(const std::string& path);
  std::vector<std::string> Children(const std::string& path);
  void DeleteNode(const std::string& path);  // with its children; absent is fine
  // Makes path anew (parents made, children gone) holding data, with an ACL
  // that lets everyone read it and nobody write it: a write of the
  // programs fails there.
  void SetReadOnlyNode(const std::string& path, const std::string& data);
  void SetParam(const std::string& key, const std::string& value);  // /dransel/kexo/config/<key>
  std::optional<std::string> GetParam(const std::string& key);

  // ---- the journal KEXOCore (after SeedStore).
  // Runs statements; returns the rows, tab-separated, one per line.
  std::string Sql(const std::string& statements);
  uint32_t AddCloudAccount(const CloudAccount& account);
  void AddAgentRow(const AgentRow& agent);
  uint32_t AddPolicy(const std::string& name);
  uint32_t AddTier(const Tier& tier);
  void AddObject(const JournalObject& object);
  void AddChunk(const std::string& chunkid, const std::string& objectid);
  void AddFileChunk(const std::string& fileid, const std::string& chunkid, int64_t offset);
  void AddMetadata(const Metadata& entry);
  void AddFileStatus(const std::string& fileid);  // a file_status_monitor (TTL) row
  uint64_t AddRun(const RunRow& run);

  // ---- fakes.
  FakeService& AddService(const ServiceOptions& options);
  // The policy service on 127.0.0.1:8343 with the localhost leaf; it
  // answers the integrity run-status posts with 200 until a test scripts
  // them otherwise.
  FakeService& AddPolicyService();
  // A service at a host name (agents, node servers, gateways): name mapped
  // to ip in /etc/hosts, HTTPS on ip:port with a leaf naming both.
  FakeService& AddHostService(const std::string& name, const std::string& ip, int port);
  // An agent: AddHostService on the agents' port.
  FakeService& AddAgent(const std::string& name, const std::string& ip) {
    return AddHostService(name, ip, kAgentPort);
  }
  // A fake of a command by name (on PATH) or absolute path (bound over it).
  FakeCommand& AddCommand(const std::string& name_or_path);

  // ---- programs.
  // A program of the build tree by name (tools/<name>/<name>, scalefeed in
  // its own folder), else program itself (a path, or a name on the PATH).
  std::string ProgramPath(const std::string& program) const;
  testsupport::RunResult Run(const std::string& program, const std::vector<std::string>& args,
                             const RunOptions& options = {});
  // Started in the background (standard input empty); standard output and
  // error go to the files. Signal it by pid(), then Wait().
  std::unique_ptr<testsupport::Process> Start(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const RunOptions& options,
                                              const std::string& out_file,
                                              const std::string& err_file);
  // The pieces of both, for any other process: the command line that runs
  // argv in the sandbox's mount and network namespaces, and the environment.
  std::vector<std::string> Argv(const std::vector<std::string>& argv, const std::string& cwd = "") const;
  std::map<std::string, std::string> Env(const std::map<std::string, std::string>& extra = {}) const;
  // Where a testsupport server (S3rver, Azurite...) runs so that programs
  // in the sandbox reach it on 127.0.0.1.
  testsupport::ServerPlacement Placement() const;
  const testsupport::PrivateNetwork& network() const { return *net_; }
  // A directory of the test's own (host path) for logs and scratch files.
  std::string ScratchDir() const;

  // ---- S3: s3rver inside the namespace (HTTPS with the localhost leaf,
  // which the programs' S3 client trusts through /certs/rootCAs/SSCert.pem).
  // A cloud account of type "S3OTH" with S3Endpoint() as its URI and the
  // key id and secret "S3RVER" reaches it. Idempotent.
  const testsupport::S3rver& StartS3rver();
  std::string S3Endpoint() const;
  // A cloud account row of that name on it, for AddCloudAccount.
  CloudAccount S3rverAccount(const std::string& name) const;
  // Stops it, as a store that goes away; StartS3rver then starts a new,
  // empty one.
  void StopS3rver();
  // With the project's S3 client inside the sandbox: makes the bucket when
  // absent and stores a small object under each key; lists a bucket's keys.
  void S3Put(const std::string& bucket, const std::vector<std::string>& keys);
  std::vector<std::string> S3List(const std::string& bucket);

  // ---- Kafka: a mock cluster of brokers with topics ("name" or
  // "name:partitions").
  std::unique_ptr<KafkaMock> StartKafkaMock(int brokers = 1, const std::vector<std::string>& topics = {});

  // ---- LDAP: the directory of testsupport::Slapd (its administrator,
  // reader and schema) inside the namespace, LDAPS on 127.0.0.1:636 with
  // the localhost leaf. Idempotent; it lives as long as the sandbox.
  testsupport::Slapd& StartSlapd();

 private:
  testsupport::RunResult Seed(const std::vector<std::string>& args, const std::string& input);
  void WriteHosts() const;
  platform::zookeeper::Conn& Zk();
  std::string Quote(const std::string& value) const;
  uint64_t InsertReturningId(const std::string& insert);

  std::unique_ptr<testsupport::TempDir> dir_;
  std::string root_, bin_, fakes_, pki_dir_, logs_;
  testsupport::Pki pki_;
  std::unique_ptr<testsupport::PrivateNetwork> net_;
  std::vector<std::pair<std::string, std::string>> hosts_;
  std::vector<std::pair<std::string, std::string>> binds_;
  std::unique_ptr<testsupport::ZooKeeper> zk_;
  std::unique_ptr<testsupport::MariaDb> db_;
  std::unique_ptr<testsupport::S3rver> s3_;
  std::shared_ptr<platform::zookeeper::Conn> zk_conn_;
  std::string db_password_;
  std::chrono::milliseconds startup_time_{0};
  std::vector<std::unique_ptr<FakeService>> services_;
  std::vector<std::unique_ptr<FakeCommand>> commands_;
  std::unique_ptr<testsupport::Slapd> slapd_;
  int leaves_ = 0;
};

// A wrapper script for running a program (its arguments are "$@") with
// `file` bind-mounted on its own from a 64 KB file system that has no room
// left: the file holds what it held before, but cannot grow. After the run
// the script copies what `file` then holds to `copy_to` and ends with the
// program's status.
std::string OnFullFileSystem(const std::string& file, const std::string& copy_to);

}  // namespace sandbox
