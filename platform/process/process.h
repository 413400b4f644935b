// Child processes and termination signals.
//
// Run starts a program directly (no shell), with exactly the arguments
// given, standard input from /dev/null, and its standard output and standard
// error captured apart, each in buffers of that run alone. Every run has a
// time limit: a child still running when it passes is killed together with
// its process group. A child gets the process's environment without the
// variables that hold secrets (SecretEnvironmentNames) unless the caller asks
// for the whole of it, and never with an entry the process set for its own
// use (KeepFromChildren).
//
// The signal watcher takes SIGINT and SIGTERM for the whole process on one
// thread: every program blocks both first thing in main, before any thread
// exists (so every thread inherits the mask), then starts the watcher; on a
// signal the watcher waits for the work held off by
// platform::TerminationHold (a file write in progress) and lets no more
// start on other threads (a thread that lets go of its last hold meanwhile
// waits there to be ended), removes the files staged and not committed,
// runs on_signal, kills the children that are still running and ends the
// process by that signal. Until a signal comes the watcher only waits for
// one, reading no environment variable.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace platform::process {

// The environment a child starts with.
enum class Environment {
  // The process's environment less every variable of SecretEnvironmentNames.
  WithoutSecrets,
  // The whole environment, secrets included: only for a program that is
  // known to need them.
  Full,
};

// The variables that hold secrets of the installation (the store and
// search-engine passwords, the database and directory passwords): ZK_PASSWORD,
// OS_BASIC_AUTH, DB_PASS, LDAP_ADMIN_PASS.
const std::vector<std::string>& SecretEnvironmentNames();

// Keeps an environment entry ("NAME=value") that the process set for its
// own use, such as a file named by one of its own descriptors, out of every
// child's environment, whichever Environment is asked for. The variable
// still reaches children when it holds any other value (one the
// administrator set). May be called before main.
void KeepFromChildren(const std::string& entry);

struct RunOptions {
  // The child is killed when it has not ended by then; must be positive.
  std::chrono::milliseconds timeout{30000};
  Environment environment = Environment::WithoutSecrets;
};

struct RunResult {
  bool started = false;    // false: the program could not be started
  bool timed_out = false;  // killed at the time limit
  int exit_status = -1;    // when the child exited by itself; else -1
  int signal = 0;          // when a signal ended it
  std::string out;         // standard output, as far as it came
  std::string err;         // standard error, as far as it came
  // Why the run failed (could not start, non-zero status, signal, time
  // limit); nullptr when it exited with status 0.
  platform::Error error;

  bool Failed() const { return error != nullptr; }
};

// argv[0] is looked up on PATH unless it holds a '/'. Safe to call from
// several threads at once.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Blocks SIGINT and SIGTERM in the calling thread; threads started after
// this inherit the mask. Call first thing in main.
void BlockTerminationSignals();

// Starts the watcher thread (once per process). on_signal, when set, runs on
// the watcher before the children are killed and the process ends.
void StartSignalWatcher(std::function<void(int signo)> on_signal = nullptr);

// Kills (SIGKILL) the process groups of every child of Run still running.
void KillRunningChildren();

}  // namespace platform::process
