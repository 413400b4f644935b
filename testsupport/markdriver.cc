// A stand-in for a driver library, for the tests: loading it leaves an
// empty file "<its own path>.loaded" behind, so a test can tell whether a
// connection string made the driver manager load it. It has no driver
// functions at all.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

__attribute__((constructor)) void LeaveMark() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&LeaveMark), &info) == 0 || info.dli_fname == nullptr) return;
  const std::string mark = std::string(info.dli_fname) + ".loaded";
  const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

}  // namespace
