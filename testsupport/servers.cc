// Real servers on free loopback ports: MariaDB, ZooKeeper, and the node
// emulators of S3 and Azure blob storage.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testsupport/internal.h"
#include "testsupport/testsupport.h"

#ifndef KEXO_TESTSUPPORT_DIR
#error "KEXO_TESTSUPPORT_DIR must name this directory of the source tree"
#endif

namespace testsupport {

namespace {

constexpr int kAttempts = 3;  // a free port can be taken before the server binds it

// Fails when the path already exists, so callers must pass a fresh one whose parent is there.
void MakeDir(const std::string& d) {
  if (mkdir(d.c_str(), 0700) != 0) throw std::runtime_error("cannot make directory " + d);
}

// Waits until ready() holds; the reason it did not (the process ended, or
// the time ran out), or "" when ready.
std::string AwaitReady(Process& p, const std::function<bool()>& ready, int timeout_ms) {
  // The steady clock keeps the limit unaffected by changes of the system time. The limit is looked
  // at only between calls of ready(), so a slow check can overrun it, and ready() is asked at
  // least once even with a timeout of 0. Callers compare the result with "exited" to decide on
  // another attempt.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (ready()) return "";
    if (!p.Running()) return "exited";
    if (std::chrono::steady_clock::now() >= deadline) return "timed out";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Unset or empty gives 0, which callers take as "not given". Anything else must be a whole port
// number: "3306x", "0" and "70000" all throw, so a mistyped setting is not mistaken for a missing
// one.
int EnvInt(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return 0;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end || n <= 0 || n > 65535) throw std::runtime_error(std::string("bad ") + name + "=" + v);
  return static_cast<int>(n);
}

// KEXO_TEST_NODE_MODULES wins over the source tree. Only the directory is checked, not the
// packages in it.
std::string NodeModules() {
  const char* env = std::getenv("KEXO_TEST_NODE_MODULES");
  std::string dir = env && *env ? env : std::string(KEXO_TESTSUPPORT_DIR) + "/npm/node_modules";
  if (access(dir.c_str(), R_OK) != 0) {
    throw std::runtime_error(dir + " is missing: run `npm ci` in testsupport/npm (scripts/test.sh does)");
  }
  return dir;
}

std::string NodeProgram() {
  std::string node = FindProgram("node");
  if (node.empty()) throw std::runtime_error("node is not installed");
  return node;
}

}  // namespace

std::string MariaDbDataTemplate() {
  static std::mutex mu;
  static std::unique_ptr<TempDir> dir;
  // Held during the whole install, so threads that ask at the same time wait for one template
  // instead of each making their own.
  std::lock_guard lk(mu);
  if (dir) return dir->File("data");
  const char* shared = std::getenv("KEXO_TEST_MARIADB_TEMPLATE");
  // An unreadable shared template is passed over without an error, and one is installed here
  // instead.
  if (shared && *shared && access(shared, R_OK) == 0) return shared;
  auto d = std::make_unique<TempDir>();
  std::string data = d->File("data");
  // Two installs running at the same moment now and then trip over each
  // other ("Unknown table 'mysql.tmp_user_sys'"): a failed one is made
  // again in a fresh data directory.
  RunResult inst;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // MakeDir refuses an existing directory, so the remains of a failed attempt have to go first.
    // On the first pass there is nothing to remove, which -f accepts.
    Run({"rm", "-rf", data});
    MakeDir(data);
    inst = Run({"mariadb-install-db", "--no-defaults", "--datadir=" + data, "--user=root",
                "--auth-root-authentication-method=socket", "--skip-test-db"});
    if (inst.status == 0) break;
  }
  if (inst.status != 0) {
    throw std::runtime_error("mariadb-install-db failed: " + inst.out + inst.err);
  }
  // Kept only after success: if the install failed, dir is still empty and the next call tries
  // again. Moving the pointer does not move the directory, so data stays valid.
  dir = std::move(d);
  return data;
}

namespace {

// The Netty jars are needed because the configuration chooses NettyServerCnxnFactory. The command
// line client uses slf4j-nop instead, so that no log lines mix with its answers.
const char* const kZooKeeperClassPath =
    "/usr/share/java/zookeeper.jar:/usr/share/java/netty-codec.jar:"
    "/usr/share/java/netty-resolver.jar:/usr/share/java/slf4j-simple.jar";

// A started HTTP(S) node emulator: tries fresh ports until one holds.
std::unique_ptr<Process> StartNodeServer(const std::string& what, const TempDir& dir,
                                         const std::function<std::vector<std::string>(int)>& argv,
                                         const std::map<std::string, std::string>& env,
                                         const ServerPlacement& where, int& port) {
  std::string log = dir.File(what + ".log");
  std::string why;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The port goes into the command line, so argv is called anew for each attempt, and the
    // caller's port ends up as that of the attempt that worked.
    port = FreePort();
    auto proc = std::make_unique<Process>(Placed(where, argv(port)), env, log);
    why = AwaitReady(*proc, [&] { return Listening(where, port); }, 30000);
    if (why.empty()) return proc;
    // A port lost to another program shows as an early exit, which a new port can cure. A server
    // that hangs would only cost another 30 seconds, so it is not tried again.
    if (why != "exited") break;
  }
  throw std::runtime_error(what + " did not start (" + why + "): " + TailOfFile(log));
}

}  // namespace

// ---- MariaDB

void MariaDb::Start(const ServerPlacement& where) {
  std::string tmpl = MariaDbDataTemplate();
  dir_ = std::make_unique<TempDir>();
  std::string data = dir_->File("data");
  // data must not exist yet: cp would then put the copy inside it, one level too deep for
  // --datadir.
  RunResult copy = Run({"cp", "-a", tmpl, data});
  if (copy.status != 0) throw std::runtime_error("copy of the MariaDB data template failed: " + copy.err);
  socket_ = dir_->File("sock");
  // A server of its own for temporary tables: a starting server removes
  // every "#sql" file in its temporary directory, so servers sharing one
  // would delete each other's.
  MakeDir(dir_->File("tmp"));
  // Kept for Restart(), which has to place the server in the same way.
  where_ = where;
  // The server must be up before the accounts are made, since Sql() connects to its socket.
  Launch(true);
  // Root over TCP has a password; with skip-name-resolve a TCP client is
  // matched by address, so root@localhost (socket only) does not cover it.
  Sql("CREATE USER 'root'@'%' IDENTIFIED BY '" + root_password_ +
      "';"
      "GRANT ALL PRIVILEGES ON *.* TO 'root'@'%' WITH GRANT OPTION;"
      "FLUSH PRIVILEGES;");
}

// With pick_port a new port is chosen; without it port_ keeps its value, so clients find a
// restarted server at the same address. On return the server answers; on failure proc_ is empty
// and the end of the error log is in the exception.
void MariaDb::Launch(bool pick_port) {
  const Pki& pki = SharedPki();
  const ServerPlacement& where = where_;
  std::string data = dir_->File("data");
  std::string log = dir_->File("err.log");
  std::string why;
  // Another attempt helps only if it can use another port. A fixed port or a restart therefore
  // gets one attempt, and a freely chosen port gets three.
  for (int attempt = 0; attempt < (where.port || !pick_port ? 1 : kAttempts); ++attempt) {
    if (pick_port) port_ = PickPort(where.port);
    // --no-defaults keeps the machine's own option files out and has to be the first option. The
    // socket, pid file and temporary directory lie in this server's own directory, so several
    // servers can run side by side.
    proc_ = std::make_unique<Process>(
        Placed(where, std::vector<std::string>{
            "mariadbd", "--no-defaults", "--datadir=" + data, "--socket=" + socket_,
            "--port=" + std::to_string(port_), "--bind-address=127.0.0.1", "--user=root",
            "--pid-file=" + dir_->File("pid"), "--log-error=" + log, "--tmpdir=" + dir_->File("tmp"),
            "--skip-name-resolve",
            "--innodb-buffer-pool-size=64M", "--character-set-server=utf8mb4",
            // Many test processes with connection pools share one server.
            "--max-connections=1000",
            // Throw-away data: no need to wait for the disk.
            "--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0",
            "--ssl-ca=" + pki.ca_cert, "--ssl-cert=" + pki.server_cert,
            "--ssl-key=" + pki.server_key}),
        std::map<std::string, std::string>{}, dir_->File("mariadbd.out"));
    why = AwaitReady(
        *proc_,
        [&] {
          // The port check comes first, so mariadb-admin is not started while the port is still
          // closed. The ping goes through this server's socket, so another program listening on
          // the port does not pass for it.
          return Listening(where, port_) &&
                 Run({"mariadb-admin", "--no-defaults", "--socket=" + socket_, "-uroot", "ping"})
                         .status == 0;
        },
        60000);
    if (why.empty()) return;
    // Cleared before another attempt or the throw, so that proc_ is set only for a server that
    // came up. Kill() relies on this.
    proc_.reset();
    if (why != "exited") break;
  }
  throw std::runtime_error("mariadbd did not start (" + why + "): " + TailOfFile(log));
}

void MariaDb::Kill() {
  if (!proc_) throw std::runtime_error("MariaDb::Kill: this server was not started here");
  // SIGKILL leaves the server no time to shut down, as in a crash. Since the log is not flushed at
  // each commit, commits of about the last second may be gone after a restart. The directory,
  // socket path and port are kept for Restart().
  kill(proc_->pid(), SIGKILL);
  proc_->Stop(0);
  proc_.reset();
}

void MariaDb::Restart() {
  // A server taken over from the environment has no directory here, so it can be neither killed
  // nor restarted through this class.
  if (!dir_) throw std::runtime_error("MariaDb::Restart: this server was not started here");
  Launch(false);
}

MariaDb::~MariaDb() = default;

std::string MariaDb::Sql(const std::string& sql) const {
  // Logs in through the socket as the template's root account, which uses socket authentication
  // and needs no password. -N and -B give bare rows with tabs between columns: SELECT 1, 2 returns
  // "1\t2\n".
  RunResult r = Run({"mariadb", "--no-defaults", "--socket=" + socket_, "-uroot", "-N", "-B", "-e", sql});
  if (r.status != 0) throw std::runtime_error("mariadb: " + r.err);
  return r.out;
}

// ---- ZooKeeper

void ZooKeeper::Start(const ServerPlacement& where, const std::optional<Leaf>& server_leaf) {
  const Pki& pki = SharedPki();
  dir_ = std::make_unique<TempDir>();
  std::string data = dir_->File("data");
  MakeDir(data);
  std::string server_pem = pki.server_pem;
  // A PEM key store is one file with both key and certificate, so the two are joined. Mode 0600
  // because the private key is in it.
  if (server_leaf) {
    server_pem = dir_->File("server.pem");
    WriteWholeFile(server_pem, ReadWholeFile(server_leaf->key) + ReadWholeFile(server_leaf->cert), 0600);
  }
  std::string cfg = dir_->File("zoo.cfg");
  std::string log = dir_->File("zookeeper.log");
  std::string why;
  // One attempt only when both ports are given. If either is left open, a new attempt can still
  // choose a different one.
  bool fixed = where.port && where.secure_port;
  for (int attempt = 0; attempt < (fixed ? 1 : kAttempts); ++attempt) {
    plain_port_ = PickPort(where.port);
    secure_port_ = PickPort(where.secure_port);
    // Neither port is bound yet, so both picks can return the same number, and the server could
    // not listen on it twice.
    if (secure_port_ == plain_port_) secure_port_ = FreePort();
    // Written again for each attempt because the ports are in it. The secure port demands a client
    // certificate signed by the shared CA; the plain port asks for none.
    WriteWholeFile(cfg,
                   "tickTime=2000\n"
                   "dataDir=" + data + "\n"
                   "clientPort=" + std::to_string(plain_port_) + "\n"
                   "clientPortAddress=127.0.0.1\n"
                   "secureClientPort=" + std::to_string(secure_port_) + "\n"
                   "secureClientPortAddress=127.0.0.1\n"
                   "serverCnxnFactory=org.apache.zookeeper.server.NettyServerCnxnFactory\n"
                   "ssl.keyStore.location=" + server_pem + "\n"
                   "ssl.keyStore.type=PEM\n"
                   "ssl.trustStore.location=" + pki.ca_cert + "\n"
                   "ssl.trustStore.type=PEM\n"
                   "ssl.clientAuth=need\n"
                   "admin.enableServer=false\n"
                   "4lw.commands.whitelist=ruok,srvr,stat\n"
                   // Many test processes connect from 127.0.0.1 at once.
                   "maxClientCnxns=0\n");
    proc_ = std::make_unique<Process>(
        Placed(where, {"java", "-Xmx256m", "-XX:+UseSerialGC", "-Xshare:auto", "-cp",
                       kZooKeeperClassPath, "org.apache.zookeeper.server.ZooKeeperServerMain", cfg}),
        std::map<std::string, std::string>{}, log);
    // Both listeners must be open, because callers may go straight to either port.
    why = AwaitReady(
        *proc_,
        [&] { return Listening(where, plain_port_) && Listening(where, secure_port_); }, 60000);
    if (why.empty()) return;
    proc_.reset();
    if (why != "exited") break;
  }
  throw std::runtime_error("zookeeper did not start (" + why + "): " + TailOfFile(log));
}

ZooKeeper::~ZooKeeper() = default;

std::string ZooKeeper::Cli(const std::string& commands) const {
  std::string input = commands;
  // Without the line break "ls /" would run into the next line as "ls /quit". The closing quit
  // makes the client end. The exit status is not checked: a failed command shows only in the
  // returned text.
  if (!input.empty() && input.back() != '\n') input += '\n';
  input += "quit\n";
  RunResult r = Run({"java", "-Xmx128m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
                     "-Xshare:auto", "-cp",
                     "/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-nop.jar",
                     "org.apache.zookeeper.ZooKeeperMain", "-server",
                     "127.0.0.1:" + std::to_string(plain_port_)},
                    input);
  // The CLI writes results on standard output but confirmations ("Created
  // /x") and errors ("Node does not exist: /x") on standard error.
  return r.out + r.err;
}

// ---- s3rver

void S3rver::Start(bool tls, const ServerPlacement& where) {
  tls_ = tls;
  const Pki& pki = SharedPki();
  std::string script = NodeModules() + "/s3rver/bin/s3rver.js";
  std::string node = NodeProgram();
  dir_ = std::make_unique<TempDir>();
  std::string data = dir_->File("data");
  MakeDir(data);
  proc_ = StartNodeServer(
      "s3rver", *dir_,
      [&](int port) {
        // Without the legacy provider, listings that page fail with 500 on
        // current node.
        std::vector<std::string> argv = {node,  "--openssl-legacy-provider", script,
                                         "-d",  data,
                                         "-a",  "127.0.0.1",
                                         "-p",  std::to_string(port),
                                         "--silent"};
        // The key and certificate go together, and they come from the shared PKI, so a client has
        // to trust its CA.
        if (tls) {
          argv.insert(argv.end(), {"--key", pki.server_key, "--cert", pki.server_cert});
        }
        return argv;
      },
      {}, where, port_);
}

S3rver::~S3rver() = default;

// Empty until Start() has made the directory.
std::string S3rver::data_dir() const { return dir_ ? dir_->File("data") : std::string(); }

std::string S3rver::endpoint() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// ---- azurite

void Azurite::Start(bool tls, const std::string& accounts, const ServerPlacement& where) {
  tls_ = tls;
  const Pki& pki = SharedPki();
  std::string script = NodeModules() + "/azurite/dist/src/blob/main.js";
  std::string node = NodeProgram();
  dir_ = std::make_unique<TempDir>();
  std::string data = dir_->File("data");
  MakeDir(data);
  std::map<std::string, std::string> env;
  // Without this variable Azurite serves its built-in development account, so an empty list is
  // passed as kUnsetEnv and not as an empty value.
  env["AZURITE_ACCOUNTS"] = accounts.empty() ? kUnsetEnv : accounts;
  proc_ = StartNodeServer(
      "azurite", *dir_,
      [&](int port) {
        // --skipApiVersionCheck lets clients send a newer storage API version than this emulator
        // knows; it would otherwise refuse their requests.
        std::vector<std::string> argv = {node,          script,
                                         "--blobHost",  "127.0.0.1",
                                         "--blobPort",  std::to_string(port),
                                         "--location",  data,
                                         "--disableTelemetry",
                                         "--silent",    "--skipApiVersionCheck"};
        if (tls) argv.insert(argv.end(), {"--cert", pki.server_cert, "--key", pki.server_key});
        return argv;
      },
      env, where, port_);
}

Azurite::~Azurite() = default;

std::string Azurite::endpoint() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// ---- shared servers

const MariaDb& SharedMariaDb() {
  SharedPki();  // made first, so that it outlives the server at exit
  static std::mutex mu;
  static std::unique_ptr<MariaDb> db;
  // A failed start is remembered: later callers get the same message at once instead of waiting
  // through another start of up to a minute.
  static std::string failure;
  std::lock_guard lk(mu);
  if (db) return *db;
  if (!failure.empty()) throw std::runtime_error(failure);
  auto d = std::make_unique<MariaDb>();
  try {
    // A server that is already running is taken over by filling in its port, socket and password.
    // Nothing is started, and no directory or process belongs to the object.
    if (int port = EnvInt("KEXO_TEST_MARIADB_PORT")) {
      const char* sock = std::getenv("KEXO_TEST_MARIADB_SOCKET");
      const char* pw = std::getenv("KEXO_TEST_MARIADB_ROOTPW");
      // The password may be empty but must be set; the socket path must not be empty.
      if (!sock || !*sock || !pw) {
        throw std::runtime_error("KEXO_TEST_MARIADB_PORT is set without _SOCKET and _ROOTPW");
      }
      d->port_ = port;
      d->socket_ = sock;
      d->root_password_ = pw;
    } else {
      d->Start();
    }
  } catch (const std::exception& e) {
    failure = std::string("shared MariaDB: ") + e.what();
    throw std::runtime_error(failure);
  }
  // Published only when fully set up, so no caller sees a half-started server.
  db = std::move(d);
  return *db;
}

const ZooKeeper& SharedZooKeeper() {
  // Statics are destroyed in the reverse order of their construction, so the certificates made
  // here first are still there when the server is torn down.
  SharedPki();
  static std::mutex mu;
  static std::unique_ptr<ZooKeeper> zk;
  static std::string failure;
  std::lock_guard lk(mu);
  if (zk) return *zk;
  if (!failure.empty()) throw std::runtime_error(failure);
  auto z = std::make_unique<ZooKeeper>();
  try {
    // The plain port decides: when it is set the secure port must be set as well, and when it is
    // not the secure one is never read and a new server is started.
    if (int plain = EnvInt("KEXO_TEST_ZK_PLAIN_PORT")) {
      int secure = EnvInt("KEXO_TEST_ZK_SECURE_PORT");
      if (!secure) throw std::runtime_error("KEXO_TEST_ZK_PLAIN_PORT is set without _SECURE_PORT");
      z->plain_port_ = plain;
      z->secure_port_ = secure;
    } else {
      z->Start();
    }
  } catch (const std::exception& e) {
    failure = std::string("shared ZooKeeper: ") + e.what();
    throw std::runtime_error(failure);
  }
  zk = std::move(z);
  return *zk;
}

}  // namespace testsupport
