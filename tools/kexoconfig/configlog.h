// kexoconfig's own log, /var/opt/tolvar/log/kexo/kexoconfig.log: the
// results of the actions, one line each,
//   [KEXOConfig] 2024/05/01 13:04:05 Successfully validated ZK URI
// opened once for appending. A log that cannot be opened costs its lines
// and nothing else.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>

#include "platform/base/fmt.h"

namespace kexoconfig {

inline constexpr const char* kConfigLogFile = "/var/opt/tolvar/log/kexo/kexoconfig.log";

class ConfigLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens path for appending, created with mode 0666 less the file-creation
  // mask. clock gives the time of each line (the system clock when empty).
  explicit ConfigLog(const std::string& path = kConfigLogFile, Clock clock = nullptr);
  ~ConfigLog();
  ConfigLog(const ConfigLog&) = delete;
  ConfigLog& operator=(const ConfigLog&) = delete;

  // One line of values in their plain form, joined by single blanks.
  template <class... A>
  void Println(const A&... values) {
    Line({platform::FmtArg(values)...});
  }
  // One line of a formatted message.
  template <class... A>
  void Printf(std::string_view format, const A&... values) {
    Write(platform::Sprintf(format, values...));
  }

  bool open() const;
  void Close();

 private:
  void Line(std::initializer_list<platform::FmtArg> values);
  void Write(const std::string& message);

  Clock clock_;
  mutable std::mutex mu_;
  int fd_ = -1;
};

}  // namespace kexoconfig
