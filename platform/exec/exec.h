// Running a host command to its end: argv without a shell (the program found
// on PATH when its name holds no slash), standard input from /dev/null,
// standard output and standard error captured, and a time limit after which
// the command is killed. The command stays in the caller's process group, so
// an interrupt from the terminal reaches it as well.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace platform::exec {

struct Output {
  // Exit status, or 128 + signal number when a signal ended the command.
  int status = -1;
  std::string out;
  std::string err;
  // The time limit passed and the command was killed.
  bool timed_out = false;
};

// Runs argv and waits for it. Fails only when the command cannot be started
// (not found, not executable, no resources); a command that ran and failed
// is an Output with its status.
platform::Result<Output> Run(const std::vector<std::string>& argv,
                             std::chrono::milliseconds limit);

}  // namespace platform::exec
