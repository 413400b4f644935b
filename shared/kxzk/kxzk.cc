// The process-wide session, the parameter table, the log-level watch, the
// Kafka registration and the media-volume lists.
#include "shared/kxzk/kxzk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "platform/base/hostport.h"
#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/lookup.h"
#include "platform/base/text.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxzk/internal.h"
#include "shared/tlscipher/tlscipher.h"

namespace kxzk {

namespace zk = platform::zookeeper;
using internal::Session;

namespace {

constexpr std::chrono::milliseconds kSessionTimeout{1000};
// Bounds each phase of one connection attempt: the TCP connection, the TLS
// handshake and the session handshake. A busy server can take well over a
// second for a TLS handshake, so this is more than the second a bare TCP
// connection would need; the client gives all phases one bound.
constexpr std::chrono::milliseconds kConnectTimeout{5000};
constexpr int kOpenAttempts = 3;
constexpr int kDefaultPort = 2181;
constexpr const char* kInstallDir = "/etc/opt/tolvar/kexo";

// Settings that tests may replace.
struct Settings {
  std::mutex mu;
  std::chrono::milliseconds retry_pause{3000};
  std::string config_file = kConfigFile;
  std::string work_dir;  // empty: the working directory
  std::string install_dir = kInstallDir;
  std::function<void()> gateway_hook;
  std::function<void()> media_volume_hook;
  // Where debug notes go; until one is set, the latest notes wait here.
  std::function<void(const std::string&)> debug_log;
  std::deque<std::string> debug_backlog;
};

Settings& settings() {
  static auto* s = new Settings();
  return *s;
}

// The session, never freed: the log-level task may use it until the
// process ends.
struct State {
  std::mutex init_mu;  // held for a whole set-up
  std::mutex mu;       // guards cur
  std::optional<Session> cur;
  std::atomic<uint64_t> dials{0};
};

State& state() {
  static auto* s = new State();
  return *s;
}

const std::vector<ConfigParam> kParams = {
    {"loglevel", "error"},  {"throttleenabled", "false"}, {"throttleduration", "60"},
    {"throttlefilelimit", "100"}, {"dbuser", ""},        {"dburi", ""},
    {"dbsecure", "no"},     {"dbclientca", ""},          {"dbclientcert", ""},
    {"dbclientkey", ""},    {"dbconnparam", ""},         {"osuri", ""},
    {"ossecuremode", "yes"}, {"esuri", ""},              {"essecuremode", "yes"},
    {"zkuri", ""},          {"kafkauri", ""},            {"kafkasecuremode", "yes"},
    {"clusterenabled", "no"}, {"cbvprefix", "_CBV"},     {"kexokey", ""},
    {"ldapadmin", ""},      {"ldapserverctx", ""},       {"ldaphost", ""},
    {"db_cred", ""},        {"domainnames", ""},         {"hostaddress", ""},
    {"rsa", ""},
};

std::string ConfigPath(const std::string& key) { return std::string(kConfigNode) + "/" + key; }

using platform::SplitAll;

// ZK_PASSWORD: the environment first, else the last ZK_PASSWORD line of the
// settings file (platform::SettingValue). The value is never put into an
// error text.
platform::Result<std::string> ZkPassword() {
  const char* env = std::getenv("ZK_PASSWORD");
  if (env && *env) return std::string(env);
  std::string path;
  {
    std::lock_guard lk(settings().mu);
    path = settings().config_file;
  }
  auto text = platform::ReadFile(path);
  std::string value = text.ok() ? platform::SettingValue(*text, "ZK_PASSWORD") : "";
  if (!value.empty()) return value;
  return jorverr::New(jorverr::ErrConfigReadFailed,
                      platform::Sprintf("ZooKeeper password not set: ZK_PASSWORD is neither in "
                                        "the environment nor in %s",
                                        path),
                      text.ok() ? nullptr : text.err());
}

constexpr size_t kDebugBacklog = 32;

// Hands a debug note to the sink, or keeps it (the latest few) for the sink
// to come. The sink runs without the settings lock held.
void DebugNote(const std::string& note) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lk(settings().mu);
    sink = settings().debug_log;
    if (!sink) {
      auto& q = settings().debug_backlog;
      q.push_back(note);
      if (q.size() > kDebugBacklog) q.pop_front();
      return;
    }
  }
  sink(note);
}

// An open descriptor, closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  void Reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

// Why the status of what may not be trusted: an owner other than the
// running user and root, or write permission for group or others.
platform::Error UntrustedStatus(const struct stat& st, const std::string& what) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return platform::Errorf("%s is owned by another user (uid %d)", what, static_cast<int>(st.st_uid));
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return platform::Errorf("%s is writable by group or others", what);
  return nullptr;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

void PushComponents(std::deque<std::string>& comps, const std::string& path) {
  std::vector<std::string> parts = platform::SplitAll(path, '/');
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!it->empty() && *it != ".") comps.push_front(*it);
  }
}

}  // namespace

platform::Error CheckTrustedFile(const std::string& dir, const std::string& rel) {
  constexpr int kMaxLinks = 40;
  std::string shown = dir.empty() ? "." : dir;
  Fd cur(::open(shown.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cur.fd < 0) return platform::Errorf("directory %q: %s", shown, std::strerror(errno));
  struct stat st;
  if (::fstat(cur.fd, &st) != 0) return platform::Errorf("directory %q: %s", shown, std::strerror(errno));
  if (auto err = UntrustedStatus(st, platform::Sprintf("directory %q", shown))) return err;

  std::deque<std::string> comps;
  PushComponents(comps, rel);
  if (comps.empty()) return platform::Errorf("%q names no file", rel);
  int links = 0;
  while (!comps.empty()) {
    const std::string name = std::move(comps.front());
    comps.pop_front();
    const std::string path = JoinPath(shown, name);
    // Opened without following a link: every step is judged on the
    // descriptor it took, never on a path that could change in between.
    Fd next(::openat(cur.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0 || ::fstat(next.fd, &st) != 0) return platform::Errorf("%q: %s", path, std::strerror(errno));
    if (S_ISLNK(st.st_mode)) {
      // The link lies in a directory already judged; it is judged by what
      // it leads to, walked with the same rule.
      if (++links > kMaxLinks) return platform::Errorf("%q: too many levels of symbolic links", path);
      char target[4096];
      ssize_t n = ::readlinkat(next.fd, "", target, sizeof target);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
        return platform::Errorf("%q: unreadable symbolic link", path);
      }
      const std::string to(target, static_cast<size_t>(n));
      if (to[0] == '/') {
        shown.assign(1, '/');
        cur.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (cur.fd < 0 || ::fstat(cur.fd, &st) != 0) {
          return platform::Errorf("directory \"/\": %s", std::strerror(errno));
        }
        if (auto err = UntrustedStatus(st, "directory \"/\"")) return err;
      }
      PushComponents(comps, to);
      if (comps.empty()) return platform::Errorf("%q: symbolic link to a directory, not a file", path);
      continue;
    }
    const bool last = comps.empty();
    if (last && !S_ISREG(st.st_mode)) return platform::Errorf("%q is not a regular file", path);
    if (!last && !S_ISDIR(st.st_mode)) return platform::Errorf("%q is not a directory", path);
    if (auto err = UntrustedStatus(st, platform::Sprintf(last ? "file %q" : "directory %q", path))) return err;
    shown = path;
    cur.Reset(next.fd);
    next.fd = -1;
  }
  return nullptr;
}

namespace {

// Every address of every element of the server list, as "ip:port", in
// random order. One name that does not resolve fails the whole list.
platform::Result<std::vector<std::string>> ResolveServers(const std::vector<std::string>& elems) {
  std::vector<std::string> out;
  for (const std::string& e : elems) {
    std::string host, port;
    if (auto err = zk::SplitHostPort(e, kDefaultPort, &host, &port)) {
      return platform::Errorf("zk: bad server address: %v", err);
    }
    auto ips = platform::LookupHost(host);
    if (!ips.ok()) {
      const auto* le = platform::As<platform::LookupError>(ips.err());
      return platform::Errorf("zk: lookup %q: %s", host, le ? le->reason() : platform::ErrorText(ips.err()));
    }
    for (std::string ip : *ips) {
      ip = ip.substr(0, ip.find('%'));  // the address alone, without an IPv6 zone
      std::string addr = platform::JoinHostPort(ip, port);
      if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
    }
  }
  if (out.empty()) return platform::NewError("zk: no server addresses");
  std::random_device rd;
  std::mt19937 rng(rd());
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// The TLS settings of a dial with the files: the versions of the TLS
// policy for servers.
zk::TlsOptions TlsOptionsFor(const TLSFiles& files) {
  zk::TlsOptions o;
  o.ca_file = files.ca_file;
  o.cert_file = files.cert_file;
  o.key_file = files.key_file;
  tlscipher::TLSConfigT policy = tlscipher::readTLSConfig("server");
  o.min_version = policy.MinVersion;
  o.max_version = policy.MaxVersion;
  return o;
}

// A session over TLS whose settings tls gives at every dial, authenticated
// as kexouser.
platform::Result<std::shared_ptr<zk::Conn>> Connect(
    const std::vector<std::string>& servers, const std::string& password,
    std::function<platform::Result<zk::TlsOptions>()> tls, std::chrono::milliseconds session_timeout) {
  zk::ConnectOptions o;
  o.dialer = [tls = std::move(tls)](const std::string& host_port, std::chrono::milliseconds timeout)
      -> platform::Result<std::unique_ptr<zk::Stream>> {
    state().dials.fetch_add(1);
    auto options = tls();
    if (!options.ok()) return options.err();
    return zk::TlsDialer(*options)(host_port, timeout);
  };
  o.auth.push_back(zk::AuthInfo{"digest", std::string(kexouser) + ":" + password});
  o.connect_timeout = kConnectTimeout;
  return zk::Conn::Connect(servers, session_timeout, std::move(o));
}

// The current session, or an error when none is open.
platform::Result<Session> RequireSession() {
  if (auto s = internal::CurrentSession()) return *s;
  return jorverr::New(jorverr::ErrConfigReadFailed, "No open ZooKeeper session");
}

const ConfigParam* FindParam(const std::string& key) {
  std::string lower = platform::AsciiLower(key);
  for (const auto& p : kParams) {
    if (lower == p.key) return &p;
  }
  return nullptr;
}

// Opens the session, finds the parameter and makes sure its node exists.
platform::Result<Session> PrepareParam(const std::string& key, const ConfigParam** param) {
  if (auto err = InitKXZK()) return err;
  auto s = RequireSession();
  if (!s.ok()) return s.err();
  *param = FindParam(key);
  if (!*param) return platform::NewError("Invalid config parameter");
  if (auto err = internal::EnsureNode(*s, ConfigPath((*param)->key), (*param)->def)) return err;
  return s;
}

// Writes a parameter conditionally on version, or without one on the
// version an existence check reads just before the write.
platform::Error SetParam(const std::string& key, std::string_view value, std::optional<int32_t> version) {
  const ConfigParam* p = nullptr;
  auto s = PrepareParam(key, &p);
  if (!s.ok()) return s.err();
  const std::string path = ConfigPath(p->key);
  if (!version) {
    auto st = s->conn->Exists(path);
    if (!st.ok()) return st.err();
    if (!st->has_value()) return zk::MakeError(zk::Code::NoNode);
    version = (*st)->version;
  }
  auto set = s->conn->Set(path, value, *version);
  return set.ok() ? nullptr : set.err();
}

// The two media-volume lists with the versions they were read at.
struct MediaLists {
  std::pair<std::string, zk::Stat> paths, names;
};

platform::Result<MediaLists> ReadMediaLists(const Session& s) {
  auto paths = s.conn->Get(kMediaVolPathNode);
  if (!paths.ok()) return paths.err();
  auto names = s.conn->Get(kServerNameNode);
  if (!names.ok()) return names.err();
  return MediaLists{std::move(*paths), std::move(*names)};
}

// The log-level task: hands every value the node takes on to updates.
// When the node can no longer be read (the session closed, the node
// deleted) it delivers nothing more and closes the channel.
void WatchLogLevel(std::shared_ptr<zk::Conn> conn, zk::WatchChan watch,
                   std::shared_ptr<platform::Chan<std::string>> updates) {
  for (;;) {
    // A watch whose channel is already closed counts as fired.
    std::optional<zk::Event> ev = watch->Recv();
    if (ev && ev->err) continue;
    auto r = conn->GetW(kLogLevelNode);
    if (!r.ok()) break;
    watch = r->watch;
    if (!updates->Send(std::move(r->data))) break;
  }
  updates->Close();
}

}  // namespace

// ---- package-internal ----------------------------------------------------------

namespace internal {

std::optional<Session> CurrentSession() {
  State& st = state();
  std::lock_guard lk(st.mu);
  return st.cur;
}

platform::Result<Session> OpenSession() {
  if (auto err = InitKXZK()) return err;
  return RequireSession();
}

platform::Error EnsureNode(const Session& s, const std::string& path, std::string_view data) {
  auto st = s.conn->Exists(path);
  if (!st.ok()) return st.err();
  if (st->has_value()) return nullptr;
  auto made = s.conn->Create(path, data, zk::CreateFlags::Persistent, s.acl);
  if (!made.ok() && zk::CodeOf(made.err()) != zk::Code::NodeExists) return made.err();
  return nullptr;
}

platform::Error CheckNodeName(std::string_view what, const std::string& name) {
  if (name.empty()) {
    return jorverr::New(jorverr::ErrInvalidInput, platform::Sprintf("Empty %s name", what));
  }
  if (name.find('/') != std::string::npos) {
    return jorverr::New(jorverr::ErrInvalidInput,
                        platform::Sprintf("Invalid %s name %q: it must not contain \"/\"", what, name));
  }
  return nullptr;
}

void RunBeforeGatewayWriteHook() {
  std::function<void()> hook;
  {
    std::lock_guard lk(settings().mu);
    hook = settings().gateway_hook;
  }
  if (hook) hook();
}

}  // namespace internal

// ---- session -------------------------------------------------------------------

platform::Error InitKXZK() {
  if (internal::CurrentSession()) return nullptr;
  State& st = state();
  std::lock_guard init(st.init_mu);
  if (internal::CurrentSession()) return nullptr;

  const char* env_uri = std::getenv("ZK_URI");
  std::string uri = env_uri ? env_uri : "";
  if (uri.empty()) return jorverr::New(jorverr::ErrConfigReadFailed, "Invalid ZK details");
  auto password = ZkPassword();
  if (!password.ok()) return password.err();
  std::vector<std::string> elements = platform::SplitAll(uri, ',');

  std::chrono::milliseconds pause;
  {
    std::lock_guard lk(settings().mu);
    pause = settings().retry_pause;
  }
  std::optional<std::vector<std::string>> servers;
  platform::Error last;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    auto r = ResolveServers(elements);
    if (r.ok()) {
      servers = std::move(*r);
      break;
    }
    last = r.err();
    std::this_thread::sleep_for(pause);
  }
  if (!servers) return last;

  auto conn = Connect(*servers, *password, initTLS, kSessionTimeout);
  if (!conn.ok()) return conn.err();
  Session s{*conn, zk::DigestACL(zk::Perm::All, kexouser, *password)};
  const std::pair<const char*, const char*> base[] = {
      {kRootNode, ""},         {kProductNode, ""},        {kConfigNode, ""},
      {kLogLevelNode, "error"}, {kRecoveryNode, ""},       {kMediaVolumeNode, ""},
      {kMediaVolPathNode, ""}, {kServerNameNode, ""},
  };
  for (const auto& [path, data] : base) {
    if (auto err = internal::EnsureNode(s, path, data)) {
      s.conn->Close();
      return err;
    }
  }
  std::lock_guard lk(st.mu);
  st.cur = std::move(s);
  return nullptr;
}

platform::Result<std::shared_ptr<platform::zookeeper::Conn>> DialCheckSession(
    const std::string& uri, const TLSFiles& files, std::chrono::milliseconds session_timeout) {
  auto password = ZkPassword();
  if (!password.ok()) return password.err();
  auto servers = ResolveServers(SplitAll(uri, ','));
  if (!servers.ok()) return servers.err();
  auto tls = [files]() -> platform::Result<zk::TlsOptions> { return TlsOptionsFor(files); };
  return Connect(*servers, *password, tls, session_timeout);
}

const std::vector<ConfigParam>& ConfigParams() { return kParams; }

TLSFiles ChooseTLSFiles() {
  std::string work, install;
  {
    std::lock_guard lk(settings().mu);
    work = settings().work_dir;
    install = settings().install_dir;
  }
  auto choose = [&](const std::string& rel) {
    std::string local = work.empty() ? rel : work + "/" + rel;
    // Anything at the name counts as present, a link that leads nowhere
    // included: its target may be filled in later by whoever owns the
    // directory it points into.
    struct stat st;
    if (::lstat(local.c_str(), &st) == 0 || errno != ENOENT) {
      platform::Error why = CheckTrustedFile(work, rel);
      if (!why) return local;
      DebugNote(platform::Sprintf("Passed over %s under the working directory: %s", rel, why));
    }
    // Not there or not trusted: the installation's file, whose reading
    // fails when it is missing too.
    return install + "/" + rel;
  };
  return {choose("certs/rootCAs/SSCert.pem"), choose("certs/servercert.pem"), choose("certs/serverkey.pem")};
}

platform::Result<platform::zookeeper::TlsOptions> initTLS() {
  zk::TlsOptions o = TlsOptionsFor(ChooseTLSFiles());
  for (const std::string* f : {&o.ca_file, &o.cert_file, &o.key_file}) {
    auto content = platform::ReadFile(*f);
    if (!content.ok()) return content.err();
  }
  return o;
}

platform::Error initzNode(const std::string& path, std::string_view data) {
  auto s = RequireSession();
  if (!s.ok()) return s.err();
  return internal::EnsureNode(*s, path, data);
}

platform::Error initConfigParam(const std::string& key, std::string_view def) {
  return initzNode(ConfigPath(key), def);
}

bool doesFileExists(const std::string& path) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) == 0) return true;
  return errno != ENOENT;
}

// ---- parameters ----------------------------------------------------------------

platform::Result<std::string> GetConfigParam(const std::string& key) {
  auto got = GetConfigParamWithVersion(key);
  if (!got.ok()) return got.err();
  return std::move(got->value);
}

platform::Error SetConfigParam(const std::string& key, std::string_view value) {
  return SetParam(key, value, std::nullopt);
}

platform::Result<VersionedValue> GetConfigParamWithVersion(const std::string& key) {
  const ConfigParam* p = nullptr;
  auto s = PrepareParam(key, &p);
  if (!s.ok()) return s.err();
  auto got = s->conn->Get(ConfigPath(p->key));
  if (!got.ok()) return got.err();
  return VersionedValue{std::move(got->first), got->second.version};
}

platform::Error SetConfigParamAtVersion(const std::string& key, std::string_view value,
                                        int32_t version) {
  return SetParam(key, value, version);
}

platform::Result<LogLevelWatch> GetLogLevelW() {
  auto s = internal::OpenSession();
  if (!s.ok()) return s.err();
  auto got = s->conn->GetW(kLogLevelNode);
  if (!got.ok()) return got.err();
  auto updates = std::make_shared<platform::Chan<std::string>>(0);
  std::thread(WatchLogLevel, s->conn, got->watch, updates).detach();
  return LogLevelWatch{std::move(got->data), updates};
}

platform::Result<bool> DoesNodeExists(const std::string& name) {
  auto s = RequireSession();
  if (!s.ok()) return platform::Result<bool>(false, s.err());
  auto st = s->conn->Exists(ConfigPath(name));
  if (!st.ok()) return platform::Result<bool>(false, st.err());
  return st->has_value();
}

// ---- Kafka registration --------------------------------------------------------

platform::Result<std::vector<std::string>> GetKafkaBrokers() {
  auto s = internal::OpenSession();
  if (!s.ok()) return s.err();
  auto ids = s->conn->Children(kBrokerIdsNode);
  if (!ids.ok()) return ids.err();
  std::vector<std::string> out;
  for (const std::string& id : *ids) {
    auto got = s->conn->Get(std::string(kBrokerIdsNode) + "/" + id);
    if (!got.ok()) return got.err();
    out.push_back(id + "/" + got->first);
  }
  return out;
}

platform::Result<std::string> GetKafkaClusterId() {
  auto s = internal::OpenSession();
  if (!s.ok()) return s.err();
  auto got = s->conn->Get(kClusterIdNode);
  if (!got.ok()) return got.err();
  return std::move(got->first);
}

// ---- media-volume lists ----------------------------------------------------------

platform::Error SetMediaVolume(const std::string& path, const std::string& name) {
  for (const std::string* entry : {&path, &name}) {
    if (entry->find(',') != std::string::npos) {
      return jorverr::New(jorverr::ErrInvalidInput,
                          platform::Sprintf("Invalid media volume entry %q: it must not contain \",\"",
                                            *entry));
    }
  }
  auto s = internal::OpenSession();
  if (!s.ok()) return s.err();
  // Each list is read with the version it has, and both are written in one
  // transaction conditional on those versions: the lists never fall out of
  // step and a concurrent extension makes this call store nothing.
  auto lists = ReadMediaLists(*s);
  if (!lists.ok()) return lists.err();
  const auto& [paths, names] = *lists;
  {
    std::function<void()> hook;
    {
      std::lock_guard lk(settings().mu);
      hook = settings().media_volume_hook;
    }
    if (hook) hook();
  }
  std::vector<zk::Op> ops = {
      zk::Op::MakeSet(kMediaVolPathNode, paths.first + "," + path, paths.second.version),
      zk::Op::MakeSet(kServerNameNode, names.first + "," + name, names.second.version),
  };
  auto done = s->conn->Multi(ops);
  return done.ok() ? nullptr : done.err();
}

platform::Result<MediaVolumes> GetMediaVolume() {
  auto s = internal::OpenSession();
  if (!s.ok()) return s.err();
  auto lists = ReadMediaLists(*s);
  if (!lists.ok()) return lists.err();
  return MediaVolumes{std::move(lists->paths.first), std::move(lists->names.first)};
}

// ---- test seams ------------------------------------------------------------------

namespace testing {

void SetRetryPause(std::chrono::milliseconds pause) {
  std::lock_guard lk(settings().mu);
  settings().retry_pause = pause;
}

void SetConfigFilePath(const std::string& path) {
  std::lock_guard lk(settings().mu);
  settings().config_file = path;
}

void SetTLSDirs(const std::string& work_dir, const std::string& install_dir) {
  std::lock_guard lk(settings().mu);
  settings().work_dir = work_dir;
  settings().install_dir = install_dir.empty() ? kInstallDir : install_dir;
}

void ResetSession() {
  State& st = state();
  std::lock_guard init(st.init_mu);
  std::optional<Session> old;
  {
    std::lock_guard lk(st.mu);
    old.swap(st.cur);
  }
  if (old) old->conn->Close();
}

uint64_t DialAttempts() { return state().dials.load(); }

void SetBeforeGatewayWriteHook(std::function<void()> hook) {
  std::lock_guard lk(settings().mu);
  settings().gateway_hook = std::move(hook);
}

void SetBeforeMediaVolumeWriteHook(std::function<void()> hook) {
  std::lock_guard lk(settings().mu);
  settings().media_volume_hook = std::move(hook);
}

}  // namespace testing

void SetDebugLog(std::function<void(const std::string&)> sink) {
  std::deque<std::string> backlog;
  {
    std::lock_guard lk(settings().mu);
    settings().debug_log = sink;
    if (sink) backlog.swap(settings().debug_backlog);
  }
  for (const auto& note : backlog) sink(note);
}

}  // namespace kxzk
