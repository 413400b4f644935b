// What the benchmarks share: CPU time for their per-operation figures, and
// their lists of numbers on the command line.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// User and system seconds of a resource account.
inline double CpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time (user and system) of the calling thread, in seconds.
inline double ThreadCpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return CpuSeconds(u);
}

// The CPU seconds (user and system) a local mariadbd has used so far: the
// first one whose command line holds `option` (such as "--port=3306"), found
// once per call site's `pid` cache. 0 when there is none on this machine.
inline double MariadbdCpu(const std::string& option, pid_t& pid) {
  if (pid == 0) {
    pid = -1;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream f(e.path() / "cmdline");
      std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      for (char& c : cmd) c = c ? c : ' ';
      if (cmd.find("mariadbd") != std::string::npos && cmd.find(option + " ") != std::string::npos) {
        pid = static_cast<pid_t>(std::stoi(name));
        break;
      }
    }
  }
  if (pid < 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The numbers of a comma-separated list ("1,8,25"), each from 1 to max;
// empty when the list holds anything else.
inline std::vector<int64_t> Numbers(const std::string& list, int64_t max) {
  std::vector<int64_t> out;
  for (size_t s = 0; s <= list.size();) {
    size_t e = list.find(',', s);
    if (e == std::string::npos) e = list.size();
    const std::string item = list.substr(s, e - s);
    char* end = nullptr;
    const long long n = std::strtoll(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || n < 1 || n > max) return {};
    out.push_back(n);
    s = e + 1;
  }
  return out;
}

}  // namespace bench
