#include "platform/base/files.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/fmt.h"
#include "platform/base/termhold.h"

namespace platform {

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

std::string Errno(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

// name in dir, as a path: dir is "" for the working directory.
std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The text of the link that fd (opened with O_PATH | O_NOFOLLOW) is.
Result<std::string> ReadLink(int fd, const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlinkat(fd, "", buf.data(), buf.size());
    if (n < 0) return NewError(Errno("readlink", path, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Writes all of data at offset 0 of fd; false with errno set on failure.
bool WriteAllAt(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = pwrite(fd, data.data() + off, data.size() - off, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewError(Errno("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

void Wipe(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

// Flushes the entries of the directory name in at.
void SyncDirAt(int at, const char* name) {
  int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

Error Ending(const std::string& path) {
  return NewError("write " + path + ": not started, the process is ending on a signal");
}

// Whether a link may be followed where the kernel's rule for shared
// directories (fs.protected_symlinks) would follow it: in a sticky
// world-writable directory only a link of this user or of the directory's
// owner, so that nobody else can make a write land where they choose.
bool MayFollow(const struct stat& dir, const struct stat& link) {
  if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

// Where a write lands: a name in a directory held open.
struct Target {
  Fd dir;
  std::string dir_path;  // the directory as the path and its links name it
  std::string name;
  std::string path() const { return Join(dir_path, name); }
};

// Pushes the names of path onto the names still to walk, the first on top;
// a path that ends in "/" ends in an empty name.
void PushNames(std::vector<std::string>& names, const std::string& path) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < path.size();) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    if (slash > i) parts.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  if (!path.empty() && path.back() == '/') parts.emplace_back();
  names.insert(names.end(), parts.rbegin(), parts.rend());
}

// The path of name in dir followed by the names still to walk.
std::string PathOf(const std::string& dir, const std::string& name, const std::vector<std::string>& rest) {
  std::string p = Join(dir, name);
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) p += "/" + *it;
  return p;
}

// Walks path one name at a time from a directory descriptor, as the kernel
// does, and judges every link met on the way (in a directory part as well
// as at the end) by MayFollow against the directory that holds it. The end
// is the directory the walk stops in and the last name, not followed when
// it is no link (or nothing yet).
Result<Target> Resolve(const std::string& path) {
  if (path.empty()) return NewError(Errno("open", path, ENOENT));
  const bool absolute = path.front() == '/';
  Target at;
  at.dir = Fd(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.dir.fd < 0) return NewError(Errno("open", path, errno));
  at.dir_path = absolute ? "/" : "";
  std::vector<std::string> names;
  PushNames(names, path);
  int links = 0;
  while (!names.empty()) {
    std::string name = std::move(names.back());
    names.pop_back();
    const bool last = names.empty();
    if (name.empty() || name == "." || name == "..") {
      // A file is written in a directory, never as one.
      if (last) return NewError(Errno("open", Join(at.dir_path, name), EISDIR));
      if (name == "..") {
        Fd up(openat(at.dir.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (up.fd < 0) return NewError(Errno("open", PathOf(at.dir_path, name, names), errno));
        at.dir = std::move(up);
      }
      at.dir_path = Join(at.dir_path, name);
      continue;
    }
    Fd fd(openat(at.dir.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
      // An absent file is created; one that cannot be looked at fails
      // where it is written.
      if (last) {
        at.name = std::move(name);
        return at;
      }
      return NewError(Errno("open", PathOf(at.dir_path, name, names), errno));
    }
    if (S_ISLNK(st.st_mode)) {
      const std::string link = Join(at.dir_path, name);
      if (++links > kMaxLinks) return NewError(Errno("open", path, ELOOP));
      struct stat dst;
      if (fstat(at.dir.fd, &dst) != 0) return NewError(Errno("stat", Join(at.dir_path, "."), errno));
      if (!MayFollow(dst, st)) {
        return NewError("open " + link +
                        ": a link in a sticky world-writable directory, owned by neither this user nor the "
                        "directory's owner, is not followed");
      }
      auto text = ReadLink(fd.fd, link);
      if (!text.ok()) return text.err();
      if (text->empty()) return NewError(Errno("open", link, ENOENT));
      // An absolute link goes on from the root, a relative one from the
      // directory that holds it.
      if (text->front() == '/') {
        at.dir = Fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (at.dir.fd < 0) return NewError(Errno("open", link, errno));
        at.dir_path = "/";
      }
      PushNames(names, *text);
      continue;
    }
    if (last) {
      at.name = std::move(name);
      return at;
    }
    if (!S_ISDIR(st.st_mode)) return NewError(Errno("open", PathOf(at.dir_path, name, names), ENOTDIR));
    at.dir = std::move(fd);
    at.dir_path = Join(at.dir_path, name);
  }
  return NewError(Errno("open", path, ENOENT));  // not reached: the last name returns
}

// Six letters or digits for a staged file's name.
std::string RandomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<uint64_t> counter{0};
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t v = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32) ^
                 (counter++ * 0x9E3779B97F4A7C15ull);
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(v);
      v >>= 8;
    }
  }
  std::string out;
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

// Files staged by StageFile and not yet committed or discarded: removed
// when a signal ends the process. Changed only under a TerminationHold, so
// the removal, which runs once no hold is taken and none can be, reads it
// while nothing changes it.
struct Staged {
  int dir;  // its directory, held open
  std::string name;
  std::string path;  // as StageFile returned it
};
struct StagedFiles {
  std::mutex mu;
  std::vector<Staged> files;
};
std::atomic<StagedFiles*> g_staged{nullptr};

// Async-signal-safe: reads and unlinks only.
void RemoveStaged() {
  if (const StagedFiles* s = g_staged.load()) {
    for (const Staged& f : s->files) unlinkat(f.dir, f.name.c_str(), 0);
  }
}

StagedFiles& Registry() {
  // Never destroyed: a signal may end the process while it exits.
  static StagedFiles* const staged = [] {
    auto* s = new StagedFiles;
    g_staged.store(s);
    SetSignalEndCleanup(&RemoveStaged);
    return s;
  }();
  return *staged;
}

// The staged file registered as path, taken out of the registry: the
// caller closes its dir.
std::optional<Staged> Take(const std::string& path) {
  StagedFiles& r = Registry();
  std::lock_guard lk(r.mu);
  for (auto it = r.files.begin(); it != r.files.end(); ++it) {
    if (it->path != path) continue;
    Staged s = std::move(*it);
    r.files.erase(it);
    return s;
  }
  return std::nullopt;
}

// Puts data in place of fd's whole content and leaves mode on it; current
// is the mode the file has, kept up to date. Neither content ever lies under
// more than the mode both allow: bits taken away go before the first byte,
// bits added only after the content is flushed. On failure the operation and
// errno are returned.
std::pair<const char*, int> Overwrite(int fd, std::string_view data, mode_t& current, mode_t mode) {
  const mode_t narrow = current & mode;
  if (narrow != current) {
    if (fchmod(fd, narrow) != 0) return {"chmod", errno};
    current = narrow;
  }
  if (!WriteAllAt(fd, data) || ftruncate(fd, static_cast<off_t>(data.size())) != 0) return {"write", errno};
  if (fsync(fd) != 0) return {"sync", errno};
  if (mode != current) {
    if (fchmod(fd, mode) != 0) return {"chmod", errno};
    current = mode;
    if (fsync(fd) != 0) return {"sync", errno};
  }
  return {nullptr, 0};
}

// Rewrites the target in place with the staged file's content and mode:
// for a file that a rename cannot replace (mounted on its own). The old
// content is put back when the new one cannot be written whole. A link at
// the target is not followed: it is already the end of any links. Runs
// under the caller's TerminationHold.
Error WriteInPlace(int sdir, const std::string& sname, const std::string& spath, const Target& t) {
  int sfd = openat(sdir, sname.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (sfd < 0) return NewError(Errno("open", spath, errno));
  struct stat sst;
  Result<std::string> data = fstat(sfd, &sst) == 0 ? ReadAll(sfd, spath) : NewError(Errno("stat", spath, errno));
  close(sfd);
  if (!data.ok()) return data.err();

  const std::string target = t.path();
  int fd = openat(t.dir.fd, t.name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    Wipe(*data);
    return NewError(Errno("open", target, e));
  }
  struct stat st;
  Result<std::string> old = fstat(fd, &st) == 0 ? ReadAll(fd, target) : NewError(Errno("stat", target, errno));
  if (!old.ok()) {
    close(fd);
    Wipe(*data);
    return old.err();
  }
  const mode_t mode = sst.st_mode & 07777, old_mode = st.st_mode & 07777;
  mode_t current = old_mode;
  auto [op, err] = Overwrite(fd, *data, current, mode);
  if (op) Overwrite(fd, *old, current, old_mode);  // best effort
  Wipe(*data);
  Wipe(*old);
  if (close(fd) != 0 && !op) {
    op = "close";
    err = errno;
  }
  if (op) return NewError(Errno(op, target, err));
  return nullptr;
}

// The second half of a whole-file write: the staged file (sname in sdir)
// takes the target's place, by a rename where one can, else in place. The
// staged file is gone after it, whatever the outcome.
Error Commit(int sdir, const std::string& sname, const std::string& spath, const Target& t) {
  if (renameat(sdir, sname.c_str(), t.dir.fd, t.name.c_str()) == 0) {
    SyncDirAt(t.dir.fd, ".");
    return nullptr;
  }
  int e = errno;
  Error err;
  if (e == EBUSY || e == EXDEV) {
    err = WriteInPlace(sdir, sname, spath, t);
  } else {
    err = NewError(Errno("rename", t.path(), e));
  }
  unlinkat(sdir, sname.c_str(), 0);
  return err;
}

// Stages data beside the target with mode, and with the owner and group of
// owner when set; returns the staged file's name in the target's directory.
Result<std::string> StageIn(const Target& t, std::string_view data, mode_t mode,
                            const struct stat* owner = nullptr) {
  std::string name;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; tries++) {
    name = "." + t.name + "." + RandomSuffix();
    fd = openat(t.dir.fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return NewError(Errno("open", t.path(), errno));
  auto fail = [&](const std::string& op) {
    int e = errno;
    close(fd);
    unlinkat(t.dir.fd, name.c_str(), 0);
    return NewError(Errno(op, t.path(), e));
  };
  // The final mode before the first byte: the creation's 0600 may be wider
  // than what a key file needs.
  if (fchmod(fd, mode) != 0) return fail("chmod");
  if (!WriteAllAt(fd, data)) return fail("write");
  if (fsync(fd) != 0) return fail("sync");
  if (owner && (owner->st_uid != geteuid() || owner->st_gid != getegid()) &&
      fchown(fd, owner->st_uid, owner->st_gid) != 0) {
    return fail("chown");
  }
  if (close(fd) != 0) {
    int e = errno;
    unlinkat(t.dir.fd, name.c_str(), 0);
    return NewError(Errno("close", t.path(), e));
  }
  return name;
}

struct AfterWriteHook {
  std::mutex mu;
  std::function<void(const std::string&)> hook;
};
AfterWriteHook& Hook() {
  static AfterWriteHook* const h = new AfterWriteHook;
  return *h;
}
std::atomic<bool> g_hook_set{false};

// Passes err on, after the test hook when the write put its file in place.
Error AfterWrite(const std::string& path, Error err) {
  if (!err && g_hook_set.load()) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lk(Hook().mu);
      hook = Hook().hook;
    }
    if (hook) hook(path);
  }
  return err;
}

// Stages data for t and commits it: the two halves in one.
Error StageAndCommit(const Target& t, std::string_view data, mode_t mode, const struct stat* owner) {
  auto name = StageIn(t, data, mode, owner);
  if (!name.ok()) return name.err();
  return Commit(t.dir.fd, *name, Join(t.dir_path, *name), t);
}

}  // namespace

Result<std::string> WriteTarget(const std::string& path) {
  auto t = Resolve(path);
  if (!t.ok()) return t.err();
  return t->path();
}

mode_t LessUmask(mode_t mode) {
  // Read without changing it: other threads may be creating files.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    char* end = nullptr;
    unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
    if (end != line.c_str() + 6) return mode & ~static_cast<mode_t>(mask);
  }
  const mode_t mask = umask(0);
  umask(mask);
  return mode & ~mask;
}

Result<std::string> StageFile(const std::string& path, std::string_view data, mode_t mode) {
  TerminationHold hold;
  if (!hold.held()) return Ending(path);
  auto t = Resolve(path);
  if (!t.ok()) return t.err();
  auto name = StageIn(*t, data, mode);
  if (!name.ok()) return name.err();
  Staged s{fcntl(t->dir.fd, F_DUPFD_CLOEXEC, 0), *name, Join(t->dir_path, *name)};
  if (s.dir < 0) {
    int e = errno;
    unlinkat(t->dir.fd, name->c_str(), 0);
    return NewError(Errno("open", t->path(), e));
  }
  StagedFiles& r = Registry();
  std::lock_guard lk(r.mu);
  r.files.push_back(s);
  return s.path;
}

Error CommitFile(const std::string& staged, const std::string& path) {
  TerminationHold hold;
  // The staged file is removed as the process ends.
  if (!hold.held()) return Ending(path);
  auto s = Take(staged);
  if (!s) return NewError("write " + path + ": " + staged + " is not a staged file");
  auto t = Resolve(path);
  Error err = t.ok() ? Commit(s->dir, s->name, s->path, *t) : t.err();
  if (!t.ok()) unlinkat(s->dir, s->name.c_str(), 0);
  close(s->dir);
  return AfterWrite(path, std::move(err));
}

void DiscardStaged(const std::string& staged) {
  TerminationHold hold;
  // Else the staged file is removed as the process ends.
  if (!hold.held()) return;
  if (auto s = Take(staged)) {
    unlinkat(s->dir, s->name.c_str(), 0);
    close(s->dir);
  }
}

void SyncDir(const std::string& dir) { SyncDirAt(AT_FDCWD, dir.c_str()); }

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  TerminationHold hold;
  if (!hold.held()) return Ending(path);
  auto t = Resolve(path);
  if (!t.ok()) return t.err();
  return AfterWrite(path, StageAndCommit(*t, data, mode, nullptr));
}

Error ReplaceFile(const std::string& path, std::string_view data, mode_t new_mode) {
  TerminationHold hold;
  if (!hold.held()) return Ending(path);
  auto t = Resolve(path);
  if (!t.ok()) return t.err();
  struct stat st;
  const bool exists = fstatat(t->dir.fd, t->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // The end of the links is no link: one there now was put there since.
  if (exists && S_ISLNK(st.st_mode)) return NewError(Errno("open", t->path(), ELOOP));
  return AfterWrite(path, exists ? StageAndCommit(*t, data, st.st_mode & 07777, &st)
                                 : StageAndCommit(*t, data, new_mode, nullptr));
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NewError(Errno("open", path, errno));
  auto out = ReadAll(fd, path);
  close(fd);
  return out;
}

Result<std::FILE*> OpenAppend(const std::string& path, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return NewError(Errno("open", path, errno));
  std::FILE* f = fdopen(fd, "a");
  if (!f) {
    int e = errno;
    close(fd);
    return NewError(Errno("open", path, e));
  }
  return f;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

namespace testing {

void SetAfterWriteHook(std::function<void(const std::string& path)> hook) {
  std::lock_guard lk(Hook().mu);
  g_hook_set.store(hook != nullptr);
  Hook().hook = std::move(hook);
}

}  // namespace testing

}  // namespace platform
