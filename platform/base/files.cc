#include "platform/base/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/fmt.h"

namespace platform {

namespace {

std::string Errno(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::string> StageFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = DirOf(path);
  auto slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return NewError(Errno("open", path, errno));
  auto fail = [&](const std::string& op) {
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    return NewError(Errno(op, path, e));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (fchmod(fd, mode) != 0) return fail("chmod");
  if (fsync(fd) != 0) return fail("sync");
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return NewError(Errno("close", path, e));
  }
  return tmp;
}

void SyncDir(const std::string& dir) {
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

namespace {

// The second half of a whole-file write: the staged file takes path's place.
Error Commit(const std::string& tmp, const std::string& path) {
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return NewError(Errno("rename", path, e));
  }
  SyncDir(DirOf(path));
  return nullptr;
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto tmp = StageFile(path, data, mode);
  if (!tmp.ok()) return tmp.err();
  return Commit(*tmp, path);
}

Error ReplaceFile(const std::string& path, std::string_view data, mode_t new_mode) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return WriteFileAtomic(path, data, new_mode);
  auto tmp = StageFile(path, data, st.st_mode & 07777);
  if (!tmp.ok()) return tmp.err();
  if ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
      chown(tmp->c_str(), st.st_uid, st.st_gid) != 0) {
    int e = errno;
    unlink(tmp->c_str());
    return NewError(Errno("chown", path, e));
  }
  return Commit(*tmp, path);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NewError(Errno("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return NewError(Errno("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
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
