#include "platform/base/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/fmt.h"
#include "platform/base/termhold.h"

namespace platform {

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

std::string Errno(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A link's target as seen from the directory that holds the link.
std::string FromDir(const std::string& dir, const std::string& target) {
  if (!target.empty() && target.front() == '/') return target;
  if (dir == ".") return target;
  if (dir == "/") return "/" + target;
  return dir + "/" + target;
}

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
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

// Whether a link may be followed where the kernel's rule for shared
// directories (fs.protected_symlinks) would follow it: in a sticky
// world-writable directory only a link of this user or of the directory's
// owner, so that nobody else can make a write land where they choose.
bool MayFollow(const struct stat& dir, const struct stat& link) {
  if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return link.st_uid == geteuid() || link.st_uid == dir.st_uid;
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

// Rewrites target in place with the staged file's content and mode: for a
// file that a rename cannot replace (mounted on its own). The old content
// is put back when the new one cannot be written whole. A signal that ends
// the process waits until the rewrite is done. A link at target is not
// followed: target is already the end of any links.
Error WriteInPlace(const std::string& staged, const std::string& target) {
  int sfd = open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (sfd < 0) return NewError(Errno("open", staged, errno));
  struct stat sst;
  Result<std::string> data = fstat(sfd, &sst) == 0 ? ReadAll(sfd, staged) : NewError(Errno("stat", staged, errno));
  close(sfd);
  if (!data.ok()) return data.err();

  int fd = open(target.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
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
  const char* op = nullptr;
  int err = 0;
  {
    TerminationHold hold;
    if (hold.held()) {
      mode_t current = old_mode;
      std::tie(op, err) = Overwrite(fd, *data, current, mode);
      if (op) Overwrite(fd, *old, current, old_mode);  // best effort
    }
    Wipe(*data);
    Wipe(*old);
    if (!hold.held()) {
      close(fd);
      return NewError("write " + target + ": not started, the process is ending on a signal");
    }
    if (close(fd) != 0 && !op) {
      op = "close";
      err = errno;
    }
  }
  if (op) return NewError(Errno(op, target, err));
  return nullptr;
}

// The second half of a whole-file write: the staged file takes target's
// place, by a rename where one can, else in place.
Error Commit(const std::string& staged, const std::string& target) {
  if (rename(staged.c_str(), target.c_str()) == 0) {
    SyncDir(DirOf(target));
    return nullptr;
  }
  int e = errno;
  Error err;
  if (e == EBUSY || e == EXDEV) {
    err = WriteInPlace(staged, target);
  } else {
    err = NewError(Errno("rename", target, e));
  }
  unlink(staged.c_str());
  return err;
}

// Stages data beside target (which is already a write target) with mode,
// and with the owner and group of owner when set.
Result<std::string> StageBeside(const std::string& target, std::string_view data, mode_t mode,
                                const struct stat* owner = nullptr) {
  std::string dir = DirOf(target);
  std::string tmp = (dir == "/" ? "" : dir) + "/." + BaseOf(target) + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return NewError(Errno("open", target, errno));
  auto fail = [&](const std::string& op) {
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    return NewError(Errno(op, target, e));
  };
  // The final mode before the first byte: mkstemp's 0600 may be wider than
  // what a key file needs.
  if (fchmod(fd, mode) != 0) return fail("chmod");
  if (!WriteAllAt(fd, data)) return fail("write");
  if (fsync(fd) != 0) return fail("sync");
  if (owner && (owner->st_uid != geteuid() || owner->st_gid != getegid()) &&
      fchown(fd, owner->st_uid, owner->st_gid) != 0) {
    return fail("chown");
  }
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return NewError(Errno("close", target, e));
  }
  return tmp;
}

}  // namespace

Result<std::string> WriteTarget(const std::string& path) {
  std::string p = path;
  for (int links = 0; links <= kMaxLinks; links++) {
    // The link is looked at, and read, through one descriptor of it, taken
    // in the directory looked at.
    const std::string dir = DirOf(p);
    Fd dfd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Anything but a link (an absent file included) is written as it is;
    // a path that cannot be looked at fails where it is written.
    if (dfd.fd < 0) return p;
    Fd lfd(openat(dfd.fd, BaseOf(p).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st, dst;
    if (lfd.fd < 0 || fstat(lfd.fd, &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    if (fstat(dfd.fd, &dst) != 0) return NewError(Errno("stat", dir, errno));
    if (!MayFollow(dst, st)) {
      return NewError("open " + p +
                      ": a link in a sticky world-writable directory, owned by neither this user nor the "
                      "directory's owner, is not followed");
    }
    auto target = ReadLink(lfd.fd, p);
    if (!target.ok()) return target.err();
    p = FromDir(dir, *target);
  }
  return NewError(Errno("open", path, ELOOP));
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
  auto target = WriteTarget(path);
  if (!target.ok()) return target.err();
  return StageBeside(*target, data, mode);
}

Error CommitFile(const std::string& staged, const std::string& path) {
  auto target = WriteTarget(path);
  if (!target.ok()) {
    unlink(staged.c_str());
    return target.err();
  }
  return Commit(staged, *target);
}

void SyncDir(const std::string& dir) {
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto target = WriteTarget(path);
  if (!target.ok()) return target.err();
  auto tmp = StageBeside(*target, data, mode);
  if (!tmp.ok()) return tmp.err();
  return Commit(*tmp, *target);
}

Error ReplaceFile(const std::string& path, std::string_view data, mode_t new_mode) {
  auto target = WriteTarget(path);
  if (!target.ok()) return target.err();
  struct stat st;
  const bool exists = lstat(target->c_str(), &st) == 0;
  // The end of the links is no link: one there now was put there since.
  if (exists && S_ISLNK(st.st_mode)) return NewError(Errno("open", *target, ELOOP));
  auto tmp = exists ? StageBeside(*target, data, st.st_mode & 07777, &st) : StageBeside(*target, data, new_mode);
  if (!tmp.ok()) return tmp.err();
  return Commit(*tmp, *target);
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

}  // namespace platform
