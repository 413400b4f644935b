// kexo-cmdfs: a FUSE file system that answers the volume file system's and
// the cluster services' command files the way those services do: a request
// written into an open command file is answered in place, and reading the
// same open file from offset 0 gives the reply. Replies come from a JSON
// description of the cluster (re-read at every request, so a test can change
// it between requests); every operation on a command file is logged as one
// JSON line.
//
//   kexo-cmdfs --config FILE --log FILE --mount DIR [--unshare]
//              [--bind REL=TARGET]... [--mtab FILE] [-- PROGRAM ARGS...]
//
// --unshare: first move into a mount namespace of its own (the mount is
//   then seen through /proc/<pid>/root/DIR).
// --bind: after mounting, bind DIR/REL over TARGET (for example
//   _admin=/_admin), creating TARGET when it is missing.
// --mtab: /etc/mtab shows the content of FILE (needs --unshare): /etc gets
//   an overlay whose upper layer holds mtab as a regular file, and the mounts
//   that lay under /etc are bound back on top of it.
// -- PROGRAM: run the program with the file system mounted, then unmount
//   and end with the program's exit status. Without it the file system is
//   served until SIGTERM or SIGINT.
#define FUSE_USE_VERSION 31

#include <fuse3/fuse.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace {

using nlohmann::json;

constexpr const char* kHeader = "<virtualIO><datastream name=\"command\"/></virtualIO>";
constexpr const char* kManageFile = "/_admin/Manage_DUV/manage.cmd";
constexpr const char* kConfigFile = "/admin/Tolvar/Cluster/ClusterConfig.cmd";
constexpr const char* kClusterManageFile = "/admin/Tolvar/Cluster/ClusterManage.cmd";

std::string g_config_path;
std::string g_log_path;
std::mutex g_mu;  // guards the handles and the log
std::map<uint64_t, std::string> g_replies;  // reply of each open handle
uint64_t g_next_handle = 1;

json LoadConfig() {
  std::ifstream in(g_config_path);
  json cfg = json::parse(in, nullptr, false);
  if (cfg.is_discarded() || !cfg.is_object()) cfg = json::object();
  return cfg;
}

bool ClusterFiles(const json& cfg) { return cfg.value("cluster", true); }

void Log(json entry) {
  // Caller holds g_mu.
  std::ofstream out(g_log_path, std::ios::app);
  out << entry.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string Elem(const char* name, const json& r, const char* key) {
  return std::string("<") + name + ">" + Escape(r.value(key, "")) + "</" + name + ">";
}

std::string ErrorReply(const char* root, const std::string& why) {
  return std::string("<") + root + "><result value=\"22\"><description>" + Escape(why) +
         "</description></result></" + root + ">";
}

// The reply to one write on a command file.
std::string Answer(const std::string& path, const std::string& written) {
  json cfg = LoadConfig();
  const bool duv = path == kManageFile;
  const char* reply_root = duv ? "duvReply" : "klrReply";
  const char* request_root = duv ? "duvRequest" : "klrRequest";
  if (cfg.contains("replies") && cfg["replies"].contains(path)) {
    return cfg["replies"][path].get<std::string>();
  }
  if (written.rfind(kHeader, 0) != 0) return ErrorReply(reply_root, "missing command header");
  pugi::xml_document doc;
  std::string body = written.substr(std::strlen(kHeader));
  if (!doc.load_string(body.c_str())) return ErrorReply(reply_root, "malformed request");
  pugi::xml_node req = doc.child(request_root);
  if (!req) return ErrorReply(reply_root, "unexpected request element");

  std::string out = std::string("<") + reply_root + ">";
  if (duv) {
    pugi::xml_node info = req.child("pool").child("getPoolInfo");
    if (!info) return ErrorReply(reply_root, "unknown request");
    std::string pool = info.child("poolName").text().get();
    const json pools = cfg.value("pools", json::object());
    if (!pools.contains(pool)) return ErrorReply(reply_root, "pool not found: " + pool);
    out += "<pool><getPoolInfo><poolName>" + Escape(pool) + "</poolName><volumeInfo>";
    for (const auto& v : pools[pool]) out += "<volumeName>" + Escape(v.get<std::string>()) + "</volumeName>";
    out += "</volumeInfo></getPoolInfo></pool>";
  } else {
    const bool manage = path == kClusterManageFile;
    const char* section = manage ? "clusterManage" : "clusterConfig";
    if (!req.child(section).child("listClusterResources")) return ErrorReply(reply_root, "unknown request");
    out += std::string("<") + section + "><listClusterResources>";
    for (const auto& r : cfg.value("resources", json::array())) {
      out += "<resourceInfo>" + Elem("name", r, "name") + Elem("resourceType", r, "type");
      if (manage) {
        out += Elem("state", r, "state") + Elem("location", r, "location") +
               Elem("incarnation", r, "incarnation") + Elem("revision", r, "revision") +
               Elem("upSince", r, "upSince");
      } else {
        out += Elem("ipAddress", r, "ip") + Elem("distinguishedName", r, "dn") + Elem("poolName", r, "pool");
      }
      out += "</resourceInfo>";
    }
    out += "<result value=\"0\"><description>success</description></result>";
    out += std::string("</listClusterResources></") + section + ">";
  }
  out += std::string("</") + reply_root + ">";
  return out;
}

bool IsCommandFile(const std::string& p, const json& cfg) {
  if (p == kManageFile) return true;
  return ClusterFiles(cfg) && (p == kConfigFile || p == kClusterManageFile);
}

bool IsDir(const std::string& p) {
  static const std::set<std::string> dirs = {"/", "/_admin", "/_admin/Manage_DUV", "/admin", "/admin/Tolvar",
                                             "/admin/Tolvar/Cluster"};
  return dirs.count(p) > 0;
}

int FsGetattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  std::string p = path;
  if (IsDir(p)) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (IsCommandFile(p, LoadConfig())) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    return 0;
  }
  return -ENOENT;
}

int FsReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  std::string p = path;
  if (!IsDir(p)) return -ENOENT;
  fill(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
  fill(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
  json cfg = LoadConfig();
  std::string prefix = p == "/" ? "/" : p + "/";
  std::set<std::string> names;
  for (const char* f : {kManageFile, kConfigFile, kClusterManageFile}) {
    std::string s = f;
    if (!IsCommandFile(s, cfg) || s.rfind(prefix, 0) != 0) continue;
    std::string rest = s.substr(prefix.size());
    names.insert(rest.substr(0, rest.find('/')));
  }
  for (const auto& n : names) fill(buf, n.c_str(), nullptr, 0, FUSE_FILL_DIR_PLUS);
  return 0;
}

int FsOpen(const char* path, fuse_file_info* fi) {
  if (!IsCommandFile(path, LoadConfig())) return -ENOENT;
  std::lock_guard lk(g_mu);
  fi->fh = g_next_handle++;
  fi->direct_io = 1;
  g_replies[fi->fh] = "";
  Log({{"op", "open"}, {"path", path}, {"handle", fi->fh}, {"flags", fi->flags}});
  return 0;
}

int FsWrite(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  std::string data(buf, size);
  std::string reply = Answer(path, data);
  // A service that takes less than it was given (short_writes) reports
  // one byte fewer.
  const bool short_write = LoadConfig().value("short_writes", false) && size > 0;
  std::lock_guard lk(g_mu);
  g_replies[fi->fh] = reply;
  Log({{"op", "write"}, {"path", path}, {"handle", fi->fh}, {"offset", off}, {"size", size}, {"data", data}});
  return static_cast<int>(short_write ? size - 1 : size);
}

int FsRead(const char* path, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  std::lock_guard lk(g_mu);
  const std::string& reply = g_replies[fi->fh];
  size_t n = 0;
  if (static_cast<size_t>(off) < reply.size()) {
    n = std::min(size, reply.size() - static_cast<size_t>(off));
    std::memcpy(buf, reply.data() + off, n);
  }
  Log({{"op", "read"}, {"path", path}, {"handle", fi->fh}, {"offset", off}, {"size", n}});
  return static_cast<int>(n);
}

int FsTruncate(const char* path, off_t, fuse_file_info*) {
  return IsCommandFile(path, LoadConfig()) ? 0 : -ENOENT;
}

int FsRelease(const char* path, fuse_file_info* fi) {
  std::lock_guard lk(g_mu);
  g_replies.erase(fi->fh);
  Log({{"op", "release"}, {"path", path}, {"handle", fi->fh}});
  return 0;
}

void* FsInit(fuse_conn_info*, fuse_config* cfg) {
  cfg->direct_io = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return nullptr;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "kexo-cmdfs: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(125);
}


// The mount points below /etc, outermost first, from this namespace's
// mount table (octal escapes decoded).
std::vector<std::string> MountsUnderEtc() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    std::string decoded;
    for (size_t i = 0; i < point.size(); i++) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded.push_back(static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8)));
        i += 3;
      } else {
        decoded.push_back(point[i]);
      }
    }
    if (decoded.rfind("/etc/", 0) != 0) continue;
    bool nested = false;
    for (const auto& o : out) nested = nested || decoded.rfind(o + "/", 0) == 0;
    if (!nested) out.push_back(decoded);
  }
  return out;
}

// /etc with mtab as a regular file holding the content of source: an
// overlay over /etc whose upper layer (on a tmpfs under work) has mtab,
// with the mounts that lay under /etc bound back on top.
void ReplaceMtab(const std::string& source, const std::string& work) {
  std::ifstream in(source);
  if (!in.is_open()) Die("read " + source);
  std::stringstream content;
  content << in.rdbuf();
  std::filesystem::create_directories(work);
  if (mount("tmpfs", work.c_str(), "tmpfs", 0, "mode=0755") != 0) Die("tmpfs on " + work);
  const std::string upper = work + "/upper", ovl = work + "/work", keep = work + "/keep";
  for (const auto& d : {upper, ovl, keep}) std::filesystem::create_directories(d);
  { std::ofstream(upper + "/mtab") << content.str(); }

  // The mounts under /etc stay reachable through bindings kept aside.
  const auto under = MountsUnderEtc();
  for (size_t i = 0; i < under.size(); i++) {
    const std::string kept = keep + "/" + std::to_string(i);
    if (std::filesystem::is_directory(under[i])) {
      std::filesystem::create_directories(kept);
    } else {
      std::ofstream{kept};
    }
    if (mount(under[i].c_str(), kept.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) Die("keep " + under[i]);
  }
  const std::string opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + ovl;
  if (mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) Die("overlay on /etc");
  for (size_t i = 0; i < under.size(); i++) {
    if (under[i] == "/etc/mtab") continue;
    const std::string kept = keep + "/" + std::to_string(i);
    if (mount(kept.c_str(), under[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) Die("restore " + under[i]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mountpoint;
  bool unshare_ns = false;
  std::vector<std::pair<std::string, std::string>> binds;
  std::string mtab;
  std::vector<char*> program;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kexo-cmdfs: %s needs a value\n", a.c_str());
        std::exit(125);
      }
      return argv[++i];
    };
    if (a == "--config") {
      g_config_path = next();
    } else if (a == "--log") {
      g_log_path = next();
    } else if (a == "--mount") {
      mountpoint = next();
    } else if (a == "--unshare") {
      unshare_ns = true;
    } else if (a == "--mtab") {
      mtab = next();
    } else if (a == "--bind") {
      std::string v = next();
      size_t eq = v.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "kexo-cmdfs: --bind takes REL=TARGET\n");
        return 125;
      }
      binds.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--") {
      for (int j = i + 1; j < argc; j++) program.push_back(argv[j]);
      break;
    } else {
      std::fprintf(stderr, "kexo-cmdfs: unknown argument %s\n", a.c_str());
      return 125;
    }
  }
  if (g_config_path.empty() || g_log_path.empty() || mountpoint.empty()) {
    std::fprintf(stderr, "usage: kexo-cmdfs --config FILE --log FILE --mount DIR [--unshare] [--bind REL=TARGET]... [--mtab FILE] [-- PROGRAM ARGS...]\n");
    return 125;
  }
  g_config_path = std::filesystem::absolute(g_config_path);
  g_log_path = std::filesystem::absolute(g_log_path);

  if (unshare_ns) {
    if (unshare(CLONE_NEWNS) != 0) Die("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make / private");
  }
  if (!mtab.empty()) {
    if (!unshare_ns) {
      std::fprintf(stderr, "kexo-cmdfs: --mtab needs --unshare\n");
      return 125;
    }
    ReplaceMtab(mtab, mountpoint + ".etc");
  }
  std::filesystem::create_directories(mountpoint);

  fuse_operations ops{};
  ops.getattr = FsGetattr;
  ops.readdir = FsReaddir;
  ops.open = FsOpen;
  ops.read = FsRead;
  ops.write = FsWrite;
  ops.truncate = FsTruncate;
  ops.release = FsRelease;
  ops.init = FsInit;

  // The signals that end serving are taken by the main thread alone.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  fuse_opt_add_arg(&args, "kexo-cmdfs");
  fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (!fs) Die("fuse_new");
  if (fuse_mount(fs, mountpoint.c_str()) != 0) Die("fuse_mount " + mountpoint);
  // Serving starts before anything looks into the mount (the binds do).
  std::thread loop([fs] { fuse_loop(fs); });

  for (const auto& [rel, target] : binds) {
    std::string src = mountpoint + "/" + rel;
    std::error_code ec;
    std::filesystem::create_directories(target, ec);
    if (mount(src.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) Die("bind " + src + " over " + target);
  }

  int status = 0;
  if (program.empty()) {
    // The log file's existence tells a waiting test that the mount is up.
    { std::ofstream(g_log_path, std::ios::app); }
    int sig = 0;
    while (sigwait(&sigs, &sig) != 0) {
    }
  } else {
    program.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
      pthread_sigmask(SIG_UNBLOCK, &sigs, nullptr);
      execvp(program[0], program.data());
      std::fprintf(stderr, "kexo-cmdfs: exec %s: %s\n", program[0], std::strerror(errno));
      _exit(127);
    }
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (auto it = binds.rbegin(); it != binds.rend(); ++it) umount2(it->second.c_str(), MNT_DETACH);
  fuse_exit(fs);
  // Unmounting ends the loop's wait for the next request.
  fuse_unmount(fs);
  loop.join();
  fuse_destroy(fs);
  if (program.empty()) return 0;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
