/*
 * Appends time-stamped lines to a log file that is opened once and held until Close or the
 * destructor. Println and Printf first build the message, and Write adds the prefix and takes mu_
 * around the file access. After a failed open fd_ is -1, and lines are dropped silently.
 */
#include "tools/kexoconfig/configlog.h"

#include "platform/base/timefmt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace kexoconfig {

ConfigLog::ConfigLog(const std::string& path, Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

ConfigLog::~ConfigLog() { Close(); }

bool ConfigLog::open() const {
  std::lock_guard lk(mu_);
  return fd_ >= 0;
}

void ConfigLog::Close() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close harmless, such as the destructor's after mainCode has closed the log.
  fd_ = -1;
}

void ConfigLog::Line(std::initializer_list<platform::FmtArg> values) {
  std::string message;
  for (const platform::FmtArg& v : values) {
    if (!message.empty()) message += ' ';
    message += platform::Sprintf("%v", v);
  }
  Write(message);
}

void ConfigLog::Write(const std::string& message) {
  std::string line = "[KEXOConfig] " + platform::FormatLocalTime(clock_(), "%Y/%m/%d %H:%M:%S") + " " + message;
  // A message that brings its own newline gets no second one.
  if (line.back() != '\n') line += '\n';
  std::lock_guard lk(mu_);
  if (fd_ < 0) return;
  // One write per line: with O_APPEND the line lands whole at the end.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace kexoconfig
