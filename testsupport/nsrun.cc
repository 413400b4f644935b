// kexo-nsrun: runs a program in a private mount namespace in which the
// installation's fixed roots are directories of a test, so that programs
// keep their real absolute paths while tests use throw-away trees.
//
//   kexo-nsrun [--net | --netns PATH] [--chdir DIR] [--bind SRC DST]... ROOT -- PROGRAM [ARG]...
//
// Each fixed root R is replaced by ROOT/R (made when missing; a missing
// mount point R is made on the host as an empty directory). --bind adds a
// mount of SRC over DST (file or directory); a missing DST under a fixed
// root is made in ROOT's tree, any other missing DST in a private overlay
// of its nearest existing directory (backed by a tmpfs on ROOT/.nsrun), so
// that the host's tree stays as it is. --net runs in a new network
// namespace with only loopback, up; --netns joins an existing one. --chdir
// changes into DIR once everything is mounted. Exit status 125 when the
// namespace cannot be set up, else the program's.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/loopback.h"

namespace {

const char* const kFixedRoots[] = {"/etc/opt/tolvar", "/var/opt/tolvar", "/opt/tolvar",
                                   "/etc/ssl/servercerts", "/certs"};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "kexo-nsrun: %s: %s\n", what.c_str(), std::strerror(errno));
  _exit(125);
}

[[noreturn]] void Usage(const char* msg) {
  std::fprintf(stderr,
               "kexo-nsrun: %s\nusage: kexo-nsrun [--net | --netns PATH] [--chdir DIR] [--bind SRC DST]... "
               "ROOT -- PROGRAM [ARG]...\n",
               msg);
  _exit(125);
}

bool IsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

void MkdirAll(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    cur = path.substr(0, next);
    if (!cur.empty() && !IsDir(cur) && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      Fail("mkdir " + cur);
    }
    pos = next;
  }
}

std::string Parent(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

bool UnderFixedRoot(const std::string& p) {
  for (const char* fixed : kFixedRoots) {
    std::string f = fixed;
    if (p == f || p.compare(0, f.size() + 1, f + "/") == 0) return true;
  }
  return false;
}

// Makes the missing bind target dst appear in this namespace only: its
// nearest existing directory gets a writable overlay whose upper layer lies
// on a tmpfs at scratch, and the missing part is made there.
void OverlayFor(const std::string& dst, const std::string& scratch,
                std::vector<std::string>& overlays) {
  std::string dir = Parent(dst);
  while (dir != "/" && !IsDir(dir)) dir = Parent(dir);
  if (dir == "/") {
    errno = EINVAL;
    Fail("no directory below / to overlay for " + dst);
  }
  for (const auto& done : overlays) {
    if (done == dir) return;
  }
  if (overlays.empty()) {
    MkdirAll(scratch);
    if (mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0700") != 0) Fail("tmpfs on " + scratch);
  }
  std::string n = std::to_string(overlays.size());
  overlays.push_back(dir);
  std::string upper = scratch + "/upper" + n, work = scratch + "/work" + n;
  if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0) Fail("mkdir " + upper);
  std::string opts = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0) Fail("overlay on " + dir);
}

void Bind(const std::string& src, const std::string& dst) {
  if (IsDir(src)) {
    if (!IsDir(dst)) MkdirAll(dst);
  } else if (!Exists(dst)) {
    MkdirAll(dst.substr(0, dst.rfind('/')));
    int fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) Fail("create " + dst);
    close(fd);
  }
  if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    Fail("bind " + src + " over " + dst);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool new_net = false;
  std::string netns, chdir_to;
  std::vector<std::pair<std::string, std::string>> binds;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--net") {
      new_net = true;
    } else if (a == "--netns" && i + 1 < argc) {
      netns = argv[++i];
    } else if (a == "--chdir" && i + 1 < argc) {
      chdir_to = argv[++i];
    } else if (a == "--bind" && i + 2 < argc) {
      binds.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    } else {
      break;
    }
  }
  if (i + 2 >= argc || std::string(argv[i + 1]) != "--") Usage("missing ROOT -- PROGRAM");
  std::string root = argv[i];
  if (root.empty() || root[0] != '/') Usage("ROOT must be an absolute path");
  char** prog = argv + i + 2;

  // Opened before anything changes: the path may only resolve from here.
  int netns_fd = -1;
  if (!netns.empty()) {
    netns_fd = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (netns_fd < 0) Fail("open " + netns);
  }

  if (unshare(CLONE_NEWNS) != 0) Fail("unshare(CLONE_NEWNS)");
  // Nothing mounted here may reach the host's namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("make / private");
  for (const char* fixed : kFixedRoots) MkdirAll(fixed);
  // Overlays first: one laid over a directory that holds a fixed root
  // would hide the root's mount.
  std::vector<std::string> overlays;
  for (const auto& [src, dst] : binds) {
    if (dst.empty() || dst[0] != '/') Usage("bind targets must be absolute paths");
    if (!Exists(dst) && !UnderFixedRoot(dst)) OverlayFor(dst, root + "/.nsrun", overlays);
  }
  for (const char* fixed : kFixedRoots) {
    std::string src = root + fixed;
    MkdirAll(src);
    Bind(src, fixed);
  }
  for (const auto& [src, dst] : binds) Bind(src, dst);
  if (!chdir_to.empty() && chdir(chdir_to.c_str()) != 0) Fail("chdir " + chdir_to);

  if (netns_fd >= 0) {
    if (setns(netns_fd, CLONE_NEWNET) != 0) Fail("join " + netns);
    close(netns_fd);
  } else if (new_net) {
    if (unshare(CLONE_NEWNET) != 0) Fail("unshare(CLONE_NEWNET)");
    if (!testsupport::BringLoopbackUp()) Fail("bring lo up");
  }

  execvp(prog[0], prog);
  int e = errno;
  std::fprintf(stderr, "kexo-nsrun: %s: %s\n", prog[0], std::strerror(e));
  _exit(e == ENOENT ? 127 : 126);
}
