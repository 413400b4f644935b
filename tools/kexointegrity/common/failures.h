// The failures of one command run. Each failure is logged at error level
// where it happens and counted here by kind; when the run ends, a run that
// had any prints an error summary on standard output and ends with status 1,
// so that a partial result is never taken for a complete one.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace kexointegrity::common {

class Failures {
 public:
  // Counts count failures of a kind ("journal lookups failed"); the first
  // error of each kind is kept for the summary. Safe from any task.
  void Add(const std::string& kind, const platform::Error& err = nullptr, int64_t count = 1);

  int64_t Total() const;
  bool Any() const { return Total() > 0; }

  // "Error summary: ..." with one line per kind, in the order the kinds
  // first failed; empty when nothing failed.
  std::string Summary() const;

  // Prints the summary when anything failed; the run's exit status: 1 when
  // anything failed, else ok_status.
  int End(int ok_status = 0) const;

 private:
  struct Kind {
    std::string name;
    int64_t count = 0;
    platform::Error first;
  };
  mutable std::mutex mu_;
  std::vector<Kind> kinds_;
};

}  // namespace kexointegrity::common
