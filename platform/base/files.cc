#include "platform/base/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/fmt.h"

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

Result<std::string> ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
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

// Puts data in place of fd's whole content with mode: the mode first, so
// that new content never lies under a wider one. On failure the operation
// and errno are returned.
std::pair<const char*, int> Overwrite(int fd, std::string_view data, mode_t mode, bool set_mode) {
  if (set_mode && fchmod(fd, mode) != 0) return {"chmod", errno};
  if (!WriteAllAt(fd, data) || ftruncate(fd, static_cast<off_t>(data.size())) != 0) return {"write", errno};
  if (fsync(fd) != 0) return {"sync", errno};
  return {nullptr, 0};
}

// Rewrites target in place with the staged file's content and mode: for a
// file that a rename cannot replace (mounted on its own). The old content
// is put back when the new one cannot be written whole.
Error WriteInPlace(const std::string& staged, const std::string& target) {
  int sfd = open(staged.c_str(), O_RDONLY | O_CLOEXEC);
  if (sfd < 0) return NewError(Errno("open", staged, errno));
  struct stat sst;
  Result<std::string> data = fstat(sfd, &sst) == 0 ? ReadAll(sfd, staged) : NewError(Errno("stat", staged, errno));
  close(sfd);
  if (!data.ok()) return data.err();

  int fd = open(target.c_str(), O_RDWR | O_CLOEXEC);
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
  auto [op, err] = Overwrite(fd, *data, mode, mode != old_mode);
  if (op) Overwrite(fd, *old, old_mode, mode != old_mode);  // best effort
  Wipe(*data);
  Wipe(*old);
  if (close(fd) != 0 && !op) {
    op = "close";
    err = errno;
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

// Stages data beside target (which is already a write target) with mode.
Result<std::string> StageBeside(const std::string& target, std::string_view data, mode_t mode) {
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
    struct stat st;
    // Anything but a link (an absent file included) is written as it is;
    // a path that cannot be looked at fails where it is written.
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    auto target = ReadLink(p);
    if (!target.ok()) return target.err();
    p = FromDir(DirOf(p), *target);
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
  if (stat(target->c_str(), &st) != 0) return WriteFileAtomic(*target, data, new_mode);
  auto tmp = StageBeside(*target, data, st.st_mode & 07777);
  if (!tmp.ok()) return tmp.err();
  if ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
      chown(tmp->c_str(), st.st_uid, st.st_gid) != 0) {
    int e = errno;
    unlink(tmp->c_str());
    return NewError(Errno("chown", *target, e));
  }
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
