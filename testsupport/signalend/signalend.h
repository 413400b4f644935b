// Tests of what a SIGINT or SIGTERM leaves when it comes in the middle of
// work held off by platform::TerminationHold: the work runs in a forked
// child that takes its signals as a program does, and the test delivers the
// signal from inside the work (a hook), with no sleep and no timing.
#pragma once

#include <signal.h>

#include <functional>
#include <string>

namespace testsupport::signalend {

// Takes SIGINT and SIGTERM on the watcher thread (watcher, as every program
// does: both blocked first, then platform::process::StartSignalWatcher), or
// leaves them to their default action with neither blocked. Either way an
// idle thread beside the caller, as a program's store client is, to which a
// signal to the process may come. For a forked child only.
void TakeSignalsAs(bool watcher);

// Sends sig to the process and returns once the process is ending on it:
// once a hold asked for on another thread (which holds none) would be
// refused.
// From inside a hold, the end then waits for that hold to be let go.
void SignalAndWaitForTheEnd(int sig);

// How a child ended: its wait status and what it said.
struct Ended {
  int wstatus = 0;
  std::string said;
  bool By(int sig) const;  // ended by sig
  bool ByTerm() const { return By(SIGTERM); }
};

// Runs body in a forked child that takes its signals as TakeSignalsAs(watcher)
// says; once body returns, the child ends with status 0 at once, as a
// program does whose work is done, so that a signal that came during the
// work shows only if it ends the child first (SIGALRM after 60 s when
// nothing ends it). body's argument sends text to the test, which gets it
// in Ended::said.
using Say = std::function<void(const std::string&)>;
Ended RunInChild(bool watcher, const std::function<void(const Say& say)>& body);

}  // namespace testsupport::signalend
