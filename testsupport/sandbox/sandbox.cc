// The sandbox builder: tree, names, servers, seeds and program runs.
#include "testsupport/sandbox/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/base/encoding.h"
#include "platform/zookeeper/zookeeper.h"
#include "testsupport/internal.h"

#ifndef KEXO_BUILD_DIR
#error "KEXO_BUILD_DIR must name the build tree"
#endif
#ifndef KEXO_SANDBOX_SEED_PATH
#error "KEXO_SANDBOX_SEED_PATH must name the seed program"
#endif
#ifndef KEXO_KAFKAMOCK_PATH
#error "KEXO_KAFKAMOCK_PATH must name the mock Kafka holder"
#endif

namespace sandbox {

namespace zk = platform::zookeeper;
using testsupport::RunResult;

namespace {

// The constructor makes these directories under root_, and HostPath refuses a path outside them,
// so a root added here is both created and accepted.
const char* const kFixedRoots[] = {"/etc/opt/tolvar", "/var/opt/tolvar", "/opt/tolvar",
                                   "/etc/ssl/servercerts", "/certs"};

// Variables of the machine that would change what a program trusts or
// where it connects, and the installation's settings variables: removed
// from every process the sandbox runs unless a test sets them.
const char* const kScrubbed[] = {
    "AWS_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE",
    "NODE_EXTRA_CA_CERTS", "GIT_SSL_CAINFO", "CLOUDSDK_CORE_CUSTOM_CA_CERTS_FILE",
    "NIX_SSL_CERT_FILE", "PIP_CERT", "HTTPLIB2_CA_CERTS", "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH",
    "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
    "no_proxy", "NO_PROXY", "ZK_URI", "ZK_PASSWORD", "DB_URI", "DB_USER", "DB_PASS", "UUID",
    "OS_BASIC_AUTH", "OS_URI", "OS_SECURE_MODE", "KAFKA_URI", "KAFKA_SECURE_MODE",
    "CONNECT_DB_USING_IP", "ES_URI", "ES_SECURE_MODE", "LDAP_ADMIN_PASS", "LDAP_ADMIN_DN",
    "LDAP_SERVER_CONTEXT", "LDAP_HOST", "GATEWAY_SERVER", "CLUSTER_ENABLED", "SERVER_CERTIFICATE_PATH",
    "SERVER_KEY_PATH", "CA_CERTIFICATE_PATH"};

// The store's digest user, and the password the sandbox writes for it
// into the config file.
constexpr const char* kZkUser = "kexouser";
// The same value goes into the config file, the session's digest login and the ACL of the nodes
// SetNode creates. If they differed, programs could not open those nodes.
constexpr const char* kZkPassword = "kx-Sandbox1";

// Makes each leading part in turn: "/a/b" gives "/a", then "/a/b". A part that exists is accepted
// with the mode it has, so repeated calls do no harm; `mode` applies to new directories, less the
// umask.
void MkdirAll(const std::string& path, mode_t mode = 0755) {
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    std::string cur = path.substr(0, pos);
    if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      throw std::runtime_error("sandbox: cannot make " + cur);
    }
  }
}

// Gives two digits for each byte, so RandomHex(12) is 24 characters long.
std::string RandomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xff;
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

// Reads two digits at a time, so "4a6f" gives "Jo". An odd last digit is dropped, and a pair that
// does not start as a hex number makes stoi throw.
std::string HexDecode(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Writes raw bytes as an SQL hex literal, "AB" as X'4142', so binary data needs no escaping; empty
// input gives X''. The loop takes unsigned char because a negative char would index outside the
// digits.
std::string HexLiteral(const std::string& raw) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "X'";
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out + "'";
}

// An unset error has no message to ask for, so it is tested before the call.
std::string Text(const platform::Error& e) { return e ? e->Error() : "<nil>"; }

}  // namespace

// ---- tree and names -----------------------------------------------------------------

Sandbox::Sandbox()
    : dir_(std::make_unique<testsupport::TempDir>()), pki_(testsupport::SharedPki()) {
  root_ = dir_->File("root");
  bin_ = dir_->File("bin");
  fakes_ = dir_->File("fakes");
  pki_dir_ = dir_->File("pki");
  logs_ = dir_->File("logs");
  // The directories come first: WriteHosts and the fakes write into this tree, and the fixed roots
  // are laid out below root_.
  for (const auto& d : {root_, bin_, fakes_, pki_dir_, logs_}) MkdirAll(d);
  for (const char* fixed : kFixedRoots) MkdirAll(root_ + fixed);
  net_ = std::make_unique<testsupport::PrivateNetwork>();
  WriteHosts();
  // The hosts file is written before it is listed as a bind, so its source exists by the time a
  // process is started.
  binds_.emplace_back(dir_->File("hosts"), "/etc/hosts");
}

Sandbox::~Sandbox() {
  // The fakes were built on net_ by reference, so they go while the network still exists. The
  // ZooKeeper session is closed here, before the members, its server among them, are destroyed.
  services_.clear();
  slapd_.reset();
  if (zk_conn_) zk_conn_->Close();
}

const char* Sandbox::zk_password() { return kZkPassword; }

// Maps a path as sandboxed programs see it to the file behind it on the machine: "/certs/x"
// becomes root_ + "/certs/x". The file helpers go through here, so their writes stay inside the
// sandbox's own tree.
std::string Sandbox::HostPath(const std::string& fixed) const {
  // ".." is refused as a whole path part, in the middle or at the end. A name that merely contains
  // two dots, such as "a..b", passes.
  if (fixed.find("/../") != std::string::npos || fixed.ends_with("/..")) {
    throw std::runtime_error("sandbox: not a fixed path: " + fixed);
  }
  for (const char* r : kFixedRoots) {
    std::string root = r;
    // The slash after the root matters: without it "/certs2/x" would count as lying under
    // "/certs".
    if (fixed == root || fixed.starts_with(root + "/")) return root_ + fixed;
  }
  throw std::runtime_error("sandbox: not under a fixed root: " + fixed);
}

void Sandbox::WriteFile(const std::string& fixed, const std::string& data, int mode) {
  std::string path = HostPath(fixed);
  // The path comes from HostPath, so it has a slash; the part before the last one is the parent
  // directory.
  MkdirAll(path.substr(0, path.rfind('/')));
  testsupport::WriteWholeFile(path, data, mode);
}

// Throws with the path the test used, not the one on the machine, and treats an absent file and an
// unreadable one alike.
std::string Sandbox::ReadFile(const std::string& fixed) const {
  std::string path = HostPath(fixed);
  if (access(path.c_str(), R_OK) != 0) throw std::runtime_error("sandbox: cannot read " + fixed);
  return testsupport::ReadWholeFile(path);
}

// lstat looks at the entry itself, so a symbolic link counts as existing even if its target does
// not.
bool Sandbox::Exists(const std::string& fixed) const {
  struct stat st;
  return lstat(HostPath(fixed).c_str(), &st) == 0;
}

// Gives -1 when nothing is there. The mask keeps the permission bits with setuid, setgid and
// sticky, and drops the file type. For a symbolic link it is the link's own mode.
int Sandbox::Mode(const std::string& fixed) const {
  struct stat st;
  if (lstat(HostPath(fixed).c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Takes effect for processes started afterwards, because Argv copies the list at each start. One
// that is already running keeps the binds it was given.
void Sandbox::Bind(const std::string& host_path, const std::string& target) {
  binds_.emplace_back(host_path, target);
}

// The pair is stored address first, the column order of the hosts file. A name added twice gets
// two lines, in the order of the calls.
void Sandbox::AddHost(const std::string& name, const std::string& ip) {
  hosts_.emplace_back(ip, name);
  WriteHosts();
}

void Sandbox::WriteHosts() const {
  char host[256] = {0};
  // The buffer is zeroed and its last byte is withheld from gethostname, so the name ends in a
  // null byte even if it was cut short.
  gethostname(host, sizeof host - 1);
  // localhost only on IPv4: the servers listen on 127.0.0.1, and the
  // certificates name that address.
  std::string text = std::string("127.0.0.1\tlocalhost ") + host + "\n::1\tip6-localhost ip6-loopback\n";
  // The text is rebuilt from the whole list each time, so names added earlier survive the
  // truncation below.
  for (const auto& [ip, name] : hosts_) text += ip + "\t" + name + "\n";
  // Rewritten in place: a running process's bind keeps seeing the file.
  std::ofstream f(dir_->File("hosts"), std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("sandbox: cannot write the hosts file");
}

std::string Sandbox::ScratchDir() const { return logs_; }

// The counter gives each leaf its own file name, leaf1, leaf2 and so on, so a second certificate
// for the same name does not replace the first.
testsupport::Leaf Sandbox::IssueLeaf(const std::string& cn, const std::vector<std::string>& alt_names) {
  return testsupport::IssueLeaf(pki_, pki_dir_, "leaf" + std::to_string(++leaves_), cn, alt_names);
}

// ---- running processes --------------------------------------------------------------

std::vector<std::string> Sandbox::Argv(const std::vector<std::string>& argv, const std::string& cwd) const {
  // Run, Start and, through Placement, the servers build their command lines here, so they share
  // one network, one tree and one list of binds. The list is read at this moment.
  testsupport::NsOptions o;
  o.netns = net_->path();
  o.binds = binds_;
  o.cwd = cwd;
  return testsupport::PrivateRootsArgv(root_, argv, o);
}

// Later steps win: PATH first, then the removal marks, then the caller's values. Seed relies on
// this when it passes ZK_URI, which is on the scrubbed list.
std::map<std::string, std::string> Sandbox::Env(const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("PATH");
  // bin_ comes first so that a fake command hides the machine's command of the same name. An unset
  // or empty PATH falls back to the usual directories, or nothing but the fakes would be found.
  env["PATH"] = bin_ + ":" + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  for (const char* v : kScrubbed) env[v] = testsupport::kUnsetEnv;
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

// The server wraps its command with one callback and probes for readiness inside the namespace
// with the other, since its ports do not show on the machine's loopback. Both callbacks hold
// `this`, so they must not be called after the sandbox is gone. Callers that need fixed ports set
// them on the copy.
testsupport::ServerPlacement Sandbox::Placement() const {
  testsupport::ServerPlacement p;
  p.wrap = [this](const std::vector<std::string>& argv) { return Argv(argv); };
  p.port_open = [this](int port) { return net_->PortOpen(port); };
  return p;
}

// A name with a slash is used as it stands. A bare name is looked for in the build tree first,
// "foo" as tools/foo/foo, and is otherwise left to the search of PATH, as with "getent".
std::string Sandbox::ProgramPath(const std::string& program) const {
  if (program.find('/') != std::string::npos) return program;
  std::string built = std::string(KEXO_BUILD_DIR) +
                      (program == "scalefeed" ? "/microservices/deploy/gateway-control-plane/scalefeed/"
                                              : "/tools/" + program + "/") +
                      program;
  // A built program wins over PATH, so a fake command with the name of a built tool is not reached
  // by passing that bare name to Run or Start. A shell inside the sandbox would still find the
  // fake.
  return access(built.c_str(), X_OK) == 0 ? built : program;
}

// Waits for the program to end and returns its status and both outputs; Start is the form for
// programs that keep running.
RunResult Sandbox::Run(const std::string& program, const std::vector<std::string>& args,
                       const RunOptions& options) {
  std::vector<std::string> argv = {ProgramPath(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::Run(Argv(argv, options.cwd), options.stdin_data, Env(options.env),
                          options.timeout_ms);
}

// Of the options, cwd and env are used here; stdin_data and timeout_ms have no effect on a
// background process. The caller owns the result and decides when to signal or wait.
std::unique_ptr<testsupport::Process> Sandbox::Start(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     const RunOptions& options,
                                                     const std::string& out_file,
                                                     const std::string& err_file) {
  std::vector<std::string> argv = {ProgramPath(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<testsupport::Process>(Argv(argv, options.cwd), Env(options.env), out_file,
                                                err_file);
}

// ---- servers -----------------------------------------------------------------------------

void Sandbox::StartServers() {
  // The session is the last thing set up, so its presence means that a whole start has succeeded,
  // and the helpers can call this freely.
  if (zk_conn_) return;
  auto t0 = std::chrono::steady_clock::now();
  testsupport::ServerPlacement zp = Placement(), dp = Placement();
  // ZooKeeper gets a plain and a secure port: the session below uses the plain one. MariaDB gets a
  // single port.
  zp.port = kZooKeeperPlainPort;
  zp.secure_port = kZooKeeperPort;
  dp.port = kMariaDbPort;
  // Both servers are held in locals until both have started, so if either fails the members stay
  // as they were and the locals are destroyed.
  auto zk = std::make_unique<testsupport::ZooKeeper>();
  auto db = std::make_unique<testsupport::MariaDb>();
  std::string zk_error, db_error;
  // The two servers start side by side, so the wait is that of the slower one rather than the sum.
  // An exception leaving the thread's function would end the whole process, so its text is carried
  // out in zk_error.
  std::thread zt([&] {
    try {
      zk->Start(zp);
    } catch (const std::exception& e) {
      zk_error = e.what();
    }
  });
  // Caught here as well, because an exception that passed the join would destroy a running thread
  // object, and that also ends the process.
  try {
    db->Start(dp);
  } catch (const std::exception& e) {
    db_error = e.what();
  }
  zt.join();
  if (!zk_error.empty() || !db_error.empty()) {
    throw std::runtime_error("sandbox servers: " + zk_error + (zk_error.empty() ? "" : "; ") + db_error);
  }
  zk_ = std::move(zk);
  db_ = std::move(db);

  // Hex digits need no escaping inside the quoted SQL below. SeedStore later hands the same
  // password to the store.
  db_password_ = RandomHex(12);
  db_->Sql(std::string("CREATE USER '") + kDbUser + "'@'%' IDENTIFIED BY '" + db_password_ +
           "'; GRANT ALL PRIVILEGES ON *.* TO '" + kDbUser + "'@'%'; FLUSH PRIVILEGES;");

  // The seeding session lives in the namespace: its connection thread
  // (and every reconnection it makes) is started there.
  zk::ConnectOptions o;
  // The login must match the identity in the ACL that SetNode uses, or the session could not read
  // back or change its own nodes.
  o.auth.push_back(zk::AuthInfo{"digest", std::string(kZkUser) + ":" + kZkPassword});
  // A Result needs a value or an error from the start; the lambda below replaces this one.
  platform::Result<std::shared_ptr<zk::Conn>> conn = platform::NewError("not connected");
  net_->Do([&] {
    conn = zk::Conn::Connect({"127.0.0.1:" + std::to_string(kZooKeeperPlainPort)},
                             std::chrono::milliseconds(10000), o);
  });
  if (!conn.ok()) throw std::runtime_error("sandbox: ZooKeeper session: " + Text(conn.err()));
  zk_conn_ = *conn;
  // Counts from before the servers were launched to the open session, so creating the database
  // user is included. Later calls return early and leave the figure alone.
  startup_time_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

// Throws instead of starting the servers, unlike Zk(). Sql comes through here, so a test must have
// started or seeded something before it touches the journal.
const testsupport::MariaDb& Sandbox::mariadb() const {
  if (!db_) throw std::runtime_error("sandbox: servers not started");
  return *db_;
}

// The server object is kept after the kill, so this check still passes and RestartMariaDb can
// bring the same one back.
void Sandbox::KillMariaDb() {
  if (!db_) throw std::runtime_error("sandbox: servers not started");
  db_->Kill();
}

void Sandbox::RestartMariaDb() {
  if (!db_) throw std::runtime_error("sandbox: servers not started");
  db_->Restart();
}

// Started once and then shared. The member is set after Start returns, so if Start throws the next
// call tries afresh instead of handing out a server that is not running.
const testsupport::S3rver& Sandbox::StartS3rver() {
  if (!s3_) {
    auto s3 = std::make_unique<testsupport::S3rver>();
    s3->Start(true, Placement());
    s3_ = std::move(s3);
  }
  return *s3_;
}

std::string Sandbox::S3Endpoint() const {
  if (!s3_) throw std::runtime_error("sandbox: s3rver not started");
  return s3_->endpoint();
}

CloudAccount Sandbox::S3rverAccount(const std::string& name) const {
  CloudAccount a;
  a.name = name;
  a.type = "S3OTH";
  // S3Endpoint throws when the server is not started, so this line must stay ahead of the two that
  // use s3_ directly.
  a.uri = S3Endpoint();
  a.key_id = s3_->access_key();
  a.secret = s3_->secret_key();
  return a;
}

// Does nothing if the server is not running. After a stop, StartS3rver creates a new one, so an
// endpoint or account taken earlier should be fetched again.
void Sandbox::StopS3rver() { s3_.reset(); }

// The keys travel one to a line on standard input, so a key cannot itself contain a newline.
void Sandbox::S3Put(const std::string& bucket, const std::vector<std::string>& keys) {
  std::string input;
  for (const auto& k : keys) input += k + "\n";
  Seed({"s3-put", S3Endpoint(), bucket}, input);
}

std::vector<std::string> Sandbox::S3List(const std::string& bucket) {
  std::vector<std::string> keys;
  std::string out = Seed({"s3-list", S3Endpoint(), bucket}, "").out;
  // Splits at newlines and skips blank lines: "a\n\nb" gives "a" and "b". A last line without a
  // newline ends at the end of the text, and `end + 1` then stops the loop.
  for (size_t at = 0, end; at < out.size(); at = end + 1) {
    end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (end > at) keys.push_back(out.substr(at, end - at));
  }
  return keys;
}

// Starts the servers on first use, so the node helpers that come through here need no start call
// before them.
zk::Conn& Sandbox::Zk() {
  StartServers();
  return *zk_conn_;
}

// ---- seeds ---------------------------------------------------------------------------------

void Sandbox::SeedInstallation(const Installation& inst) {
  // The config file and the certificates are in place before SeedStore, since Seed writes default
  // ones where it finds none. A null status becomes an empty object, meaning no overrides.
  WriteConfig(inst.config_lines);
  WriteConfigurationStatus(inst.status.is_null() ? nlohmann::json::object() : inst.status,
                           inst.config_type);
  WriteTlsConfig();
  InstallCertificates();
  SeedStore(inst.db_tls);
  // Made explicitly because no file is written there, and WriteFile would otherwise be what
  // creates a directory.
  MkdirAll(HostPath(kLogDir));
}

// The store's address and password come first and the caller's lines follow. A further call
// replaces the file rather than adding to it.
void Sandbox::WriteConfig(const std::vector<std::string>& lines) {
  std::string text = std::string("ZK_URI=") + kZkUri + "\nZK_PASSWORD=" + kZkPassword + "\n";
  for (const auto& l : lines) text += l + "\n";
  WriteFile(kConfigFile, text, 0600);
}

void Sandbox::WriteConfigurationStatus(const nlohmann::json& overrides, const std::string& config_type) {
  nlohmann::ordered_json status = {
      {"zkURI", kZkUri},    {"kexoConfigSuccess", true}, {"configType", config_type},
      {"services", "both"}, {"k3s", "no"},               {"dbUser", kDbUser},
      {"dbURI", kDbUri},    {"gateway", ""},             {"osURI", ""},
      {"kafkaURI", ""},     {"esURI", ""}};
  // A null removes the key, and another value replaces it or adds a new one. {"gateway": null,
  // "k3s": "yes"} drops gateway and turns k3s to "yes". The ordered type keeps the keys in the
  // order written above.
  for (const auto& [key, value] : overrides.items()) {
    if (value.is_null()) {
      status.erase(key);
    } else {
      status[key] = value;
    }
  }
  WriteFile(kStatusFile, status.dump(2) + "\n", 0644);
}

void Sandbox::WriteTlsConfig(const std::string& min, const std::string& max) {
  WriteFile(kTlsConfigFile, "min_version=" + min + "\nmax_version=" + max + "\n", 0644);
}

// One server pair serves both as the server's certificate and as the agent's client certificate,
// and one CA is written to each place where a program looks for its roots. Private keys get mode
// 0600, the rest 0644.
void Sandbox::InstallCertificates() {
  std::string cert = testsupport::ReadWholeFile(pki_.server_cert);
  std::string key = testsupport::ReadWholeFile(pki_.server_key);
  std::string ca = testsupport::ReadWholeFile(pki_.ca_cert);
  WriteFile(kServerCert, cert, 0644);
  WriteFile(kServerKey, key, 0600);
  WriteFile(kRootCA, ca, 0644);
  WriteFile(kAgentClientCert, cert, 0644);
  WriteFile(kAgentClientKey, key, 0600);
  WriteFile(std::string(kAgentTrustDir) + "/SSCert.pem", ca, 0644);
  WriteFile(kS3RootCA, ca, 0644);
}

// Runs the seed program inside the sandbox and throws, with its error output, on a status other
// than zero, so callers need not check. It starts ZooKeeper and MariaDB even for the S3 seeds.
RunResult Sandbox::Seed(const std::vector<std::string>& args, const std::string& input) {
  StartServers();
  // Defaults are written when the files are absent, so a config or certificate that a test put
  // there first is kept.
  if (!Exists(kConfigFile)) WriteConfig();
  if (!Exists(kServerCert)) InstallCertificates();
  std::vector<std::string> argv = {KEXO_SANDBOX_SEED_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  // Env marks ZK_URI for removal, so it has to be passed explicitly here. The limit is 120
  // seconds.
  RunResult r = testsupport::Run(Argv(argv), input, Env({{"ZK_URI", kZkUri}}), 120000);
  if (r.status != 0) {
    throw std::runtime_error("sandbox seed " + args.front() + " failed (" + std::to_string(r.status) +
                             "): " + r.err);
  }
  return r;
}

void Sandbox::SeedStore(bool db_tls) {
  // Called here although Seed does it too, because db_ is used before Seed is reached.
  StartServers();
  // REQUIRE NONE is sent when TLS is off, not left out, so that seeding again without TLS undoes
  // an earlier REQUIRE SSL.
  db_->Sql(std::string("ALTER USER '") + kDbUser + "'@'%' " + (db_tls ? "REQUIRE SSL" : "REQUIRE NONE") +
           ";");
  // Server and store must agree: the same flag that makes the account demand TLS fills in the CA
  // and client pair, and without it those three are empty.
  nlohmann::json in = {{"dburi", kDbUri},
                       {"dbuser", kDbUser},
                       {"dbpass", db_password_},
                       {"dbsecure", db_tls ? "yes" : "no"},
                       {"dbclientca", db_tls ? kRootCA : ""},
                       {"dbclientcert", db_tls ? kServerCert : ""},
                       {"dbclientkey", db_tls ? kServerKey : ""}};
  Seed({"store"}, in.dump());
}

// The sealed bytes are binary, so they go to the seed program as hex text. What it prints is
// returned unchanged.
std::string Sandbox::Unseal(const std::string& sealed) {
  return Seed({"unseal"}, platform::HexEncode(sealed)).out;
}

void Sandbox::SeedKeyPair() {
  StartServers();
  // Runs the seed program directly instead of through Seed, so no default config or certificates
  // appear and ZK_URI stays unset. The directory is made beforehand.
  MkdirAll(HostPath(kCertsDir) + "/rootCAs");
  RunResult r = testsupport::Run(Argv({KEXO_SANDBOX_SEED_PATH, "keypair"}), "", Env(), 120000);
  if (r.status != 0) throw std::runtime_error("sandbox seed keypair failed: " + r.err);
}

std::string Sandbox::Seal(const std::string& clear) {
  std::string hex = Seed({"seal"}, clear).out;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  // The line end is stripped first: "0a0b\n" has five characters, and what remains must be digit
  // pairs alone. The result is raw bytes, which AddCloudAccount stores through HexLiteral.
  return HexDecode(hex);
}

// ---- ZooKeeper -------------------------------------------------------------------------------

void Sandbox::SetNode(const std::string& path, const std::string& data) {
  zk::Conn& c = Zk();
  auto acl = zk::DigestACL(zk::Perm::All, kZkUser, kZkPassword);
  // Creates the parents from the top, since ZooKeeper refuses a node whose parent is absent. For
  // "/a/b/c" that is "/a", then "/a/b"; the search starts at 1 to pass the leading slash. Parents
  // that exist keep their data.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    auto made = c.Create(path.substr(0, pos), "", zk::CreateFlags::Persistent, acl);
    if (!made.ok() && zk::CodeOf(made.err()) != zk::Code::NodeExists) {
      throw std::runtime_error("sandbox: create " + path.substr(0, pos) + ": " + Text(made.err()));
    }
  }
  // Create is tried first and Set follows if the node is there, so the call works for new and
  // existing nodes. The ACL applies on creation; a node that already exists keeps its own.
  auto made = c.Create(path, data, zk::CreateFlags::Persistent, acl);
  if (made.ok()) return;
  if (zk::CodeOf(made.err()) != zk::Code::NodeExists) {
    throw std::runtime_error("sandbox: create " + path + ": " + Text(made.err()));
  }
  // Version -1 matches any version, so the write goes through whatever changes came before.
  auto set = c.Set(path, data, -1);
  if (!set.ok()) throw std::runtime_error("sandbox: set " + path + ": " + Text(set.err()));
}

// An absent node gives no value, while a node without data gives an empty string. Other errors
// throw, so a lost session is not mistaken for an absent node.
std::optional<std::string> Sandbox::GetNode(const std::string& path) {
  auto got = Zk().Get(path);
  if (got.ok()) return got->first;
  if (zk::CodeOf(got.err()) == zk::Code::NoNode) return std::nullopt;
  throw std::runtime_error("sandbox: get " + path + ": " + Text(got.err()));
}

std::optional<int32_t> Sandbox::NodeVersion(const std::string& path) {
  auto st = Zk().Exists(path);
  if (!st.ok()) throw std::runtime_error("sandbox: exists " + path + ": " + Text(st.err()));
  // Here absence is a successful answer with nothing in it, not a NoNode error as in GetNode. A
  // new node has version 0 and each Set adds one, so a test can tell whether a node was rewritten
  // with equal data.
  if (!st->has_value()) return std::nullopt;
  return (*st)->version;
}

// ZooKeeper promises no order for children, so they are sorted to make comparisons stable. An
// absent node and one without children both give an empty list.
std::vector<std::string> Sandbox::Children(const std::string& path) {
  auto kids = Zk().Children(path);
  if (!kids.ok()) {
    if (zk::CodeOf(kids.err()) == zk::Code::NoNode) return {};
    throw std::runtime_error("sandbox: children of " + path + ": " + Text(kids.err()));
  }
  std::vector<std::string> out = *kids;
  std::sort(out.begin(), out.end());
  return out;
}

// Removes the children first, because ZooKeeper refuses to delete a node that has any. NoNode is
// accepted, so an absent path, or a node that a program removed meanwhile, is no error.
void Sandbox::DeleteNode(const std::string& path) {
  for (const auto& kid : Children(path)) DeleteNode(path + "/" + kid);
  auto err = Zk().Delete(path, -1);
  if (err && zk::CodeOf(err) != zk::Code::NoNode) {
    throw std::runtime_error("sandbox: delete " + path + ": " + Text(err));
  }
}

void Sandbox::SetReadOnlyNode(const std::string& path, const std::string& data) {
  SetNode(path, "");  // its parents
  // The node is removed and created again because SetNode would keep the ACL it has. Children go
  // with it. Afterwards the session can read the node but not write it, so a later SetNode on this
  // path throws; DeleteNode still works, as ZooKeeper checks that right on the parent.
  DeleteNode(path);
  auto made = Zk().Create(path, data, zk::CreateFlags::Persistent, zk::WorldACL(zk::Perm::Read));
  if (!made.ok()) throw std::runtime_error("sandbox: create " + path + ": " + Text(made.err()));
}

// A key with slashes becomes nested nodes, since SetNode creates the levels between.
void Sandbox::SetParam(const std::string& key, const std::string& value) {
  SetNode("/dransel/kexo/config/" + key, value);
}

std::optional<std::string> Sandbox::GetParam(const std::string& key) {
  return GetNode("/dransel/kexo/config/" + key);
}

// ---- journal -----------------------------------------------------------------------------------

std::string Sandbox::Sql(const std::string& statements) {
  // The database is selected at the start of each batch, so callers can use bare table names.
  return mariadb().Sql(std::string("USE ") + kDatabase + ";\n" + statements);
}

// A backslash goes before quotes and backslashes, so O'Neil becomes 'O\'Neil'. This relies on the
// server's default mode, in which backslash is an escape character. Binary values go through
// HexLiteral instead.
std::string Sandbox::Quote(const std::string& value) const {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Both statements go in one batch because LAST_INSERT_ID belongs to the connection; on another one
// it would not know this insert. The statement is passed without its closing semicolon, and must
// be the one that generates the id.
uint64_t Sandbox::InsertReturningId(const std::string& insert) {
  std::string out = Sql(insert + ";\nSELECT LAST_INSERT_ID();");
  return std::stoull(out);
}

// The secret and the service account text are stored sealed, as hex literals because the sealed
// form is binary. Empty ones are not sealed but stored as empty values, so a test can tell an
// account without a secret. Returns the id that a Tier takes as account_id.
uint32_t Sandbox::AddCloudAccount(const CloudAccount& a) {
  std::string secret = a.secret.empty() ? "" : Seal(a.secret);
  std::string info = a.service_account_info.empty() ? "" : Seal(a.service_account_info);
  return static_cast<uint32_t>(InsertReturningId(
      "INSERT INTO policy_cloudaccounts (name, type, uri, region, storageaccountname, seckeyid, seckey, "
      "serviceAccountInfo, projectId) VALUES (" +
      Quote(a.name) + ", " + Quote(a.type) + ", " + Quote(a.uri) + ", " + Quote(a.region) + ", " +
      Quote(a.storage_account) + ", " + Quote(a.key_id) + ", " + HexLiteral(secret) + ", " +
      HexLiteral(info) + ", " + Quote(a.project_id) + ")"));
}

// The id is text chosen by the caller, so unlike accounts, policies and tiers there is nothing to
// return.
void Sandbox::AddAgentRow(const AgentRow& a) {
  Sql("INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) VALUES (" + Quote(a.id) +
      ", " + Quote(a.name) + ", " + (a.cluster ? "1" : "0") + ", " + Quote(a.host) + ", " + Quote(a.fdn) +
      ", " + Quote(a.capabilities) + ")");
}

// The policy starts at version 1 with an empty rules object. Its id is what a Tier takes as
// policy_id.
uint32_t Sandbox::AddPolicy(const std::string& name) {
  return static_cast<uint32_t>(
      InsertReturningId("INSERT INTO policy_policies (name, version, rules) VALUES (" + Quote(name) + ", 1, '{}')"));
}

// The next run is set to the database's current time, so the tier is due as soon as it is
// inserted.
uint32_t Sandbox::AddTier(const Tier& t) {
  return static_cast<uint32_t>(InsertReturningId(
      "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
      "policyid, isrecall, nextrun) VALUES (" +
      Quote(t.agent_id) + ", " + Quote(t.primary_volume) + ", " + Quote(t.secondary_volume) + ", " +
      std::to_string(t.account_id) + ", " + Quote(t.bucket) + ", " + Quote(t.region) + ", " +
      std::to_string(t.policy_id) + ", " + (t.recall ? "1" : "0") + ", NOW())"));
}

// The hash is a filler of 64 zeros and the use count starts at 1, so a test that depends on either
// must update the row itself.
void Sandbox::AddObject(const JournalObject& o) {
  Sql("INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, usecount) VALUES (" +
      Quote(o.objectid) + ", " + std::to_string(o.source) + ", " + std::to_string(o.target) + ", " +
      Quote(o.bucket) + ", " + std::to_string(o.size) + ", REPEAT('0', 64), 1)");
}

// Ties a chunk to its object. Together with AddFileChunk this forms the path from a file through
// its chunks to the objects that hold them.
void Sandbox::AddChunk(const std::string& chunkid, const std::string& objectid) {
  Sql("INSERT INTO core_chunk_journal (chunkid, objectid) VALUES (" + Quote(chunkid) + ", " + Quote(objectid) +
      ")");
}

// The offset orders the chunks within a file, so a file of several chunks takes one call for each.
void Sandbox::AddFileChunk(const std::string& fileid, const std::string& chunkid, int64_t offset) {
  Sql("INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES (" + Quote(fileid) + ", " +
      Quote(chunkid) + ", " + std::to_string(offset) + ")");
}

// A file and a directory share this table and differ in isfile; parentid links an entry to the
// directory that contains it.
void Sandbox::AddMetadata(const Metadata& m) {
  Sql("INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES (" +
      Quote(m.fileid) + ", " + std::to_string(m.source) + ", " + Quote(m.parentid) + ", " + Quote(m.name) +
      ", " + (m.isfile ? "1" : "0") + ", " + Quote(m.metadata) + ")");
}

// The expiry is one day ahead by the database's clock, so the row does not lapse during a test.
void Sandbox::AddFileStatus(const std::string& fileid) {
  Sql("INSERT INTO file_status_monitor (fileid, ttl) VALUES (" + Quote(fileid) + ", NOW() + INTERVAL 1 DAY)");
}

// The start time is also used as the last update, and the data size is 0, so the row looks like a
// run that has made no progress. Returns the new run's id.
uint64_t Sandbox::AddRun(const RunRow& r) {
  return InsertReturningId(
      "INSERT INTO policy_runhistory (cloudtierid, starttime, lastupdatedtime, status, datasize) VALUES (" +
      std::to_string(r.tier) + ", " + Quote(r.start) + ", " + Quote(r.start) + ", " + Quote(r.status) + ", 0)");
}

// ---- fakes ---------------------------------------------------------------------------------------

FakeService& Sandbox::AddService(const ServiceOptions& options) {
  // The services are held by pointer, so a reference given out here stays valid when later calls
  // make the vector grow. The sandbox owns them until it is destroyed.
  services_.push_back(std::make_unique<FakeService>(options, pki_, *net_));
  return *services_.back();
}

FakeService& Sandbox::AddPolicyService() {
  // This one route is answered from the start, so a program that posts its run information gets a
  // 200 without each test registering it. On returns the service, so a test can add further
  // routes.
  return AddService(ServiceOptions(kPolicyPort))
      .On("POST", "/api/v1/policy/integrity/update_run_info", Reply(200, "{}"));
}

FakeService& Sandbox::AddHostService(const std::string& name, const std::string& ip, int port) {
  AddHost(name, ip);
  // The certificate carries both the name and the address, so a client can connect by either and
  // still verify it.
  return AddService(ServiceOptions(port, ip).WithLeaf(IssueLeaf(name, {"DNS:" + name, "IP:" + ip})));
}

FakeCommand& Sandbox::AddCommand(const std::string& name_or_path) {
  std::string flat = name_or_path;
  // Turns a path into a single file name: "/usr/sbin/iptables" becomes "_usr_sbin_iptables", so
  // fakes of the same program in different directories do not collide.
  std::replace(flat.begin(), flat.end(), '/', '_');
  std::string script;
  if (!name_or_path.empty() && name_or_path[0] == '/') {
    script = fakes_ + "/" + flat;
    // An absolute path is covered by a bind, which leaves the machine's own file alone. It holds
    // for processes started from now on, so add the fake before running the program.
    binds_.emplace_back(script, name_or_path);
  } else {
    // A relative path such as "sbin/x" is refused: flattening changes it to "sbin_x", and the
    // difference shows that it had a slash. It could neither be found on PATH nor serve as a bind
    // target.
    if (name_or_path.empty() || flat != name_or_path) {
      throw std::runtime_error("sandbox: a fake command is a name or an absolute path: " + name_or_path);
    }
    script = bin_ + "/" + name_or_path;
  }
  // The record of calls goes to fakes_ for both kinds, so bin_, which is on PATH, receives the
  // scripts alone.
  commands_.push_back(std::make_unique<FakeCommand>(name_or_path, script, fakes_ + "/" + flat + ".calls"));
  return *commands_.back();
}

// ---- Kafka ---------------------------------------------------------------------------------------

std::unique_ptr<KafkaMock> Sandbox::StartKafkaMock(int brokers, const std::vector<std::string>& topics) {
  std::vector<std::string> argv = {KEXO_KAFKAMOCK_PATH, "--brokers", std::to_string(brokers)};
  for (const auto& t : topics) argv.insert(argv.end(), {"--topic", t});
  // A unique base name lets several mocks run in one sandbox without reading each other's output.
  std::string base = logs_ + "/" + testsupport::UniqueName("kafkamock");
  auto proc = std::make_unique<testsupport::Process>(Argv(argv), Env(), base + ".out", base + ".err");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::string out = testsupport::ReadWholeFile(base + ".out");
    size_t at = out.find("bootstrap=");
    // The line may be half written when it is read, so the address is taken once its newline is
    // there too. If "bootstrap=" was not found, the search from npos finds nothing either.
    size_t end = out.find('\n', at);
    if (at != std::string::npos && end != std::string::npos) {
      // The text "bootstrap=" is 10 characters long, so the address runs from at + 10 up to the
      // newline. The process moves into the result, so the caller, not the sandbox, decides how
      // long the mock lives.
      return std::make_unique<KafkaMock>(std::move(proc), out.substr(at + 10, end - at - 10));
    }
    // A mock that has exited is reported at once instead of after the full 30 seconds, with its
    // error output in the message. The process object is destroyed as the exception leaves.
    if (!proc->Running() || std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("sandbox: kafka mock did not start: " + testsupport::ReadWholeFile(base + ".err"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- LDAP ------------------------------------------------------------------------------------------

testsupport::Slapd& Sandbox::StartSlapd() {
  // Later calls return the server already running, with whatever entries a test has put into it.
  if (slapd_) return *slapd_;
  testsupport::ServerPlacement where = Placement();
  where.port = kLdapPlainPort;
  where.secure_port = kLdapsPort;
  auto slapd = std::make_unique<testsupport::Slapd>();
  slapd->Start(where);
  // Stored after Start has returned, so a failed start leaves the member empty and a later call
  // begins again.
  slapd_ = std::move(slapd);
  return *slapd_;
}

// Builds a shell script that runs its arguments while `file` lies on a file system with no room
// left, so writes that need more space fail. With sh -c the first argument after the script is $0,
// so the command starts at the second. Both paths go in unquoted and must not contain blanks. The
// mounts need a process that is allowed to make them.
std::string OnFullFileSystem(const std::string& file, const std::string& copy_to) {
  // The order matters: the file is copied in while there is room, then dd fills the rest of the
  // 64k and is expected to fail, hence "|| true" under set -e. The bind then puts the full file
  // system's copy in place of the file. set +e lets the script go on when the command fails, so
  // the file is still copied out and the command's own status is returned.
  return "set -e\n"
         "mkdir -p /var/opt/tolvar/full\n"
         "mount -t tmpfs -o size=64k kexotest /var/opt/tolvar/full\n"
         "cp " + file + " /var/opt/tolvar/full/file\n"
         "dd if=/dev/zero of=/var/opt/tolvar/full/fill bs=4k 2>/dev/null || true\n"
         "mount --bind /var/opt/tolvar/full/file " + file + "\n"
         "set +e\n"
         "\"$@\"\n"
         "status=$?\n"
         "cp " + file + " " + copy_to + "\n"
         "exit $status\n";
}

}  // namespace sandbox
