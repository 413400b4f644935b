// CPU time for the benchmarks' per-operation figures.
#pragma once

#include <sys/resource.h>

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

}  // namespace bench
