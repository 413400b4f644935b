// Test support: a throw-away PKI, real servers on free loopback ports, and a
// runner that starts a program inside a private mount namespace.
//
// Every server object starts its process in its constructor-less Start()
// call and stops it (by the PID it started) in its destructor. When the test
// script has already started a shared server, Shared*() hands out that one
// (its address comes from KEXO_TEST_* environment variables) instead of
// starting another.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A temporary directory removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A test PKI made with the openssl command: a CA; a server leaf for
// localhost/127.0.0.1 (serverAuth+clientAuth); a client leaf; a second,
// unrelated CA with its own server leaf; an expired server leaf of the CA.
// All files are PEM; keys are unencrypted PKCS#8 unless noted.
struct Pki {
  std::string dir;
  std::string ca_cert, ca_key;
  std::string server_cert, server_key;      // signed by ca
  std::string server_pem;                   // server key + cert in one file
  std::string client_cert, client_key;      // signed by ca, CN=kexoclient
  std::string other_ca_cert, other_ca_key;  // unrelated CA
  std::string other_server_cert, other_server_key;  // signed by other CA
  std::string expired_cert, expired_key;    // signed by ca, already expired
  std::string wrongname_cert, wrongname_key;  // signed by ca, names only "elsewhere.invalid"
};

// A leaf certificate and its key (PEM files).
struct Leaf {
  std::string cert, key;
};

// Issues a leaf signed by pki's CA for serverAuth and clientAuth, with
// CommonName cn and the subjectAltName entries alt_names ("DNS:agent1",
// "IP:127.0.0.2"; none: no subjectAltName), written as dir/<name>.crt and
// dir/<name>.key. Safe to call from several threads and processes with
// different dirs or names. Throws std::runtime_error on failure.
Leaf IssueLeaf(const Pki& pki, const std::string& dir, const std::string& name,
               const std::string& cn, const std::vector<std::string>& alt_names);

// The process-wide PKI (made once, in a temporary directory, on first use;
// taken from KEXO_TEST_PKI_DIR when the test script made one).
const Pki& SharedPki();

// Makes a new PKI in dir (which must exist), or reads the one MakePki
// already made there (ReadPki); both throw std::runtime_error on failure.
Pki MakePki(const std::string& dir);
Pki ReadPki(const std::string& dir);

// A name unique to this test process and call, for databases, znodes,
// buckets...: prefix + sep + pid + sep + counter (buckets take no '_': pass
// '-').
std::string UniqueName(const std::string& prefix, char sep = '_');

// As an environment value for Process, Run and the namespace runners: the
// variable is removed from the child's environment instead of set.
inline const std::string kUnsetEnv = std::string("\0<unset>", 8);

// A free TCP port on 127.0.0.1 (bound and released).
int FreePort();

// Waits until 127.0.0.1:port accepts a connection; false on time-out.
bool WaitForPort(int port, int timeout_ms);

// A started child process, killed (SIGTERM, then SIGKILL) on destruction.
// It runs in its own process group (Stop signals the whole group), with
// standard input from /dev/null and standard output and error appended to
// log_file (discarded when empty), and is killed by the kernel when the
// test process dies. env adds to (or, with kUnsetEnv, removes from) this
// process's environment. Throws std::runtime_error when it cannot start.
// With err_file, standard error goes there instead of log_file.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
          const std::string& log_file = "", const std::string& err_file = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  int pid() const { return pid_; }
  bool Running() const;
  // SIGTERM to the group, up to grace_ms for the process to end, then
  // SIGKILL to the group; reaps the process. Idempotent.
  void Stop(int grace_ms = 5000);
  // Exit status after the process ended (Stop or Wait): as RunResult.
  int status() const { return status_; }
  // Waits for the process to end by itself; false on time-out.
  bool Wait(int timeout_ms);

 private:
  int pid_ = -1;
  int status_ = -1;
};

// Result of running a program to its end.
struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;  // standard output
  std::string err;  // standard error
  bool timed_out = false;  // killed (SIGKILL) when the time limit passed
};

// Runs argv (no shell) with optional standard input and extra environment
// (as for Process). A program that is not found gives status 127. With a
// time limit (timeout_ms > 0) a program still running after it is killed.
// Throws std::runtime_error only when no process can be started at all.
RunResult Run(const std::vector<std::string>& argv, const std::string& stdin_data = "",
              const std::map<std::string, std::string>& env = {}, int timeout_ms = 0);

// Where a server process runs and on which ports. By default it runs on
// this process's own loopback on free ports; a sandbox runs its servers
// inside its network namespace on the installation's fixed ports.
struct ServerPlacement {
  // Turns the server's command line into the one started (for example
  // through kexo-nsrun into a network namespace). Empty: as it is.
  std::function<std::vector<std::string>(const std::vector<std::string>&)> wrap;
  // Whether 127.0.0.1:port accepts connections where the server runs.
  // Empty: PortOpen in this process.
  std::function<bool(int port)> port_open;
  // Fixed ports, 0 for a free one: MariaDB's port or ZooKeeper's plain
  // port, and ZooKeeper's TLS port. A fixed port is tried once.
  int port = 0;
  int secure_port = 0;
};

// The data directory mariadb-install-db makes, made once per test process
// (or taken from KEXO_TEST_MARIADB_TEMPLATE when the test script made one)
// and copied for each MariaDb: the install takes seconds, a copy a fraction
// of that. Never written to.
std::string MariaDbDataTemplate();

class MariaDb {
 public:
  // Starts mariadbd with TLS (server leaf of the shared PKI, CA of the PKI).
  // Its data directory is a copy of one made once per test process.
  void Start(const ServerPlacement& where = {});
  // Kills the server (SIGKILL, as a crash) and starts it again on the same
  // port and data; for servers started by Start.
  void Kill();
  void Restart();
  ~MariaDb();
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  std::string socket() const { return socket_; }
  // Root has a password on TCP; the socket is local-only root.
  std::string root_user() const { return "root"; }
  std::string root_password() const { return root_password_; }
  // Runs SQL through the mariadb command-line client over the socket;
  // returns its output (tab-separated, no headers) or throws on failure.
  std::string Sql(const std::string& sql) const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
  std::string socket_;
  std::string root_password_ = "kexo-test-root";
  ServerPlacement where_;
  void Launch(bool pick_port);
  friend const MariaDb& SharedMariaDb();
};

class ZooKeeper {
 public:
  // Starts ZooKeeper with a plain port and a TLS port (ssl.clientAuth=need,
  // trusting the shared PKI's CA). The TLS port presents server_leaf, else
  // the shared PKI's server leaf.
  void Start(const ServerPlacement& where = {}, const std::optional<Leaf>& server_leaf = std::nullopt);
  ~ZooKeeper();
  int plain_port() const { return plain_port_; }
  int secure_port() const { return secure_port_; }
  // Runs commands through the Java command-line client on the plain port;
  // returns its standard output followed by its standard error (where it
  // writes "Created /x" and errors such as "Node does not exist: /x").
  std::string Cli(const std::string& commands) const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Process> proc_;
  int plain_port_ = 0, secure_port_ = 0;
  friend const ZooKeeper& SharedZooKeeper();
};

class S3rver {
 public:
  // Starts s3rver; with tls, HTTPS with the shared PKI's server leaf.
  void Start(bool tls = false, const ServerPlacement& where = {});
  ~S3rver();
  int port() const { return port_; }
  std::string endpoint() const;  // http(s)://127.0.0.1:port
  std::string access_key() const { return "S3RVER"; }
  std::string secret_key() const { return "S3RVER"; }
  // Where it keeps its buckets: a directory per bucket, three files per
  // object.
  std::string data_dir() const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
  bool tls_ = false;
};

class Azurite {
 public:
  // Starts azurite's blob service; with tls, HTTPS with the PKI's server leaf.
  void Start(bool tls = false, const std::string& accounts = "",
             const ServerPlacement& where = {});
  ~Azurite();
  int port() const { return port_; }
  std::string endpoint() const;  // http(s)://127.0.0.1:port
  static constexpr const char* kAccount = "devstoreaccount1";
  static constexpr const char* kKey =
      "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
  bool tls_ = false;
};

// Shared servers: started once per test process, or taken from the test
// script (KEXO_TEST_MARIADB_PORT/_SOCKET/_ROOTPW, KEXO_TEST_ZK_PLAIN_PORT/
// _SECURE_PORT, KEXO_TEST_PKI_DIR, KEXO_TEST_MARIADB_TEMPLATE) when it
// started them. Never stopped by
// the test. Tests sharing them run in parallel: each uses names of its own
// (UniqueName).
const MariaDb& SharedMariaDb();
const ZooKeeper& SharedZooKeeper();

// Runs argv inside a private mount namespace in which each fixed root
// (/etc/opt/tolvar, /var/opt/tolvar, /opt/tolvar, /etc/ssl/servercerts,
// /certs) is replaced by the same path under `root` (created when missing).
// Needs root (CAP_SYS_ADMIN); missing mount points are created on the host
// as empty directories.
RunResult RunInPrivateRoots(const std::string& root, const std::vector<std::string>& argv,
                            const std::string& stdin_data = "",
                            const std::map<std::string, std::string>& env = {});

// Runs body in a forked child inside a private mount namespace (mounts
// made there are gone with it; the test runs as root) and returns what body
// returned: an empty text when everything held, else what went wrong.
std::string InMountNamespace(const std::function<std::string()>& body);

// A network namespace of its own with only a loopback interface (up), for
// fakes that must serve fixed ports. It lives as long as this object.
// Enter() moves the calling thread into it: sockets that thread then makes
// (a fake server's listener) live in it, and keep serving from any thread.
class PrivateNetwork {
 public:
  PrivateNetwork();  // throws std::runtime_error
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;
  void Enter() const;  // throws std::runtime_error
  // Runs fn on a thread of its own inside the namespace and waits for it;
  // threads fn starts stay inside. An exception of fn is passed on.
  void Do(const std::function<void()>& fn) const;
  // Whether ip:port accepts a connection inside the namespace now.
  bool PortOpen(int port, const std::string& ip = "127.0.0.1") const;
  // A path naming the namespace, for NsOptions::netns.
  std::string path() const;

 private:
  int fd_ = -1;
};

struct NsOptions {
  // Join this network namespace (PrivateNetwork::path()).
  std::string netns;
  // Or run in a new, empty network namespace with loopback up.
  bool private_network = false;
  // More bind mounts (source, target) made after the fixed roots: a file
  // over a file (a fake of an absolute-path command) or a directory over a
  // directory. A missing target is created: under a fixed root in the
  // test's tree, elsewhere in a private overlay of its nearest existing
  // directory, so the machine's own tree is never changed.
  std::vector<std::pair<std::string, std::string>> binds;
  // The working directory of the program (a path as the program sees it).
  std::string cwd;
};

// The command line that runs argv as RunInPrivateRoots does, with the
// options: for Process, when the program must keep running.
std::vector<std::string> PrivateRootsArgv(const std::string& root,
                                          const std::vector<std::string>& argv,
                                          const NsOptions& opts = {});

RunResult RunInPrivateNamespaces(const std::string& root, const std::vector<std::string>& argv,
                                 const NsOptions& opts, const std::string& stdin_data = "",
                                 const std::map<std::string, std::string>& env = {});

}  // namespace testsupport
