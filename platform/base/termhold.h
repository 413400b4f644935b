// Holding off the end of the process by SIGINT or SIGTERM while a piece of
// work that must not be cut in the middle runs (a whole-file write).
//
// A hold blocks both signals on its own thread while it lasts. A process
// that takes them on a watcher thread (platform/process) says so with
// SetTerminationWatcher and calls CloseTerminationHolds there before it
// ends: it waits until every hold taken has been let go, and a hold asked
// for on any other thread that holds none is refused from the signal's
// coming on (also before the watcher has taken it), so no new such work
// starts while the process ends.
//
// A process that leaves either signal to its default action gets the same
// from its first hold on, whichever thread the signal comes to: a hold
// takes such a signal with a handler of its own, which ends the process by
// that signal at once when no hold is taken, else as the last hold is let
// go (holds asked for in between on a thread that holds none are refused).
// A signal with a handler or disposition of the program's own is left
// alone.
//
// Either way, the function set by SetSignalEndCleanup runs after the last
// hold and before the process ends, and a thread that lets go of its last
// hold while the process is ending on a signal does not return from it: it
// waits there to be ended with the process, so that it can never end the
// process first with a status of its own. So no hold may be taken under a
// lock that the ending (the watcher's on_signal) needs.
//
// Holds nest: a hold asked for on a thread that already holds one is always
// granted, also while the process is ending (the outer hold keeps it from
// ending meanwhile). Work that changes several files that belong together
// (a key pair) takes one hold across all of their writes, each of which
// takes its own inside it: a signal then leaves the files all old or all
// new, and the process ends once the outer hold is let go.
//
// Not held off: SIGKILL, the other signals whose default action ends the
// process, and exit from another thread.
#pragma once

#include <signal.h>

namespace platform {

class TerminationHold {
 public:
  TerminationHold();
  ~TerminationHold();
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;

  // false: the process is ending on a signal (and this thread holds no
  // other hold); the work must not start.
  bool held() const { return held_; }

 private:
  bool held_ = false;
  sigset_t old_mask_;
};

// Waits until no hold is taken, refuses new ones on every thread but the
// calling one (save those nested in a hold already taken), for good, and
// runs the cleanup: for the thread that ends the process on a signal.
void CloseTerminationHolds();

// The one function run when the process ends on a signal, once no hold is
// taken and none can be: what the held work leaves to be removed (files
// staged for a write). It may run in a signal handler, so it must be
// async-signal-safe, and it must only read what is changed under a hold.
void SetSignalEndCleanup(void (*cleanup)());

// For the watcher (platform/process), before it starts waiting: a watcher
// thread takes SIGINT and SIGTERM for the process from now on, and calls
// CloseTerminationHolds before it takes a signal that has come (until
// then the signal stays pending, and holds see it so). Holds then leave
// both signals' actions alone.
void SetTerminationWatcher();

// Whether the process is ending on a signal, or is about to: a hold asked
// for now on a thread that holds none would be refused.
bool TerminationEnding();

}  // namespace platform
