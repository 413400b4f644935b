// Holding off the end of the process by SIGINT or SIGTERM while a short
// piece of work that must not be cut in the middle runs (a file rewritten in
// place).
//
// A hold blocks both signals on its own thread while it lasts, so that in a
// process that takes them by their default action the signal ends the
// process right after the hold instead of within it. A process that takes
// them on a watcher thread calls CloseTerminationHolds there before it ends:
// it waits until every hold taken has been let go, and a hold asked for
// afterwards on any other thread is refused, so no such work starts while
// the process ends.
#pragma once

#include <signal.h>

namespace platform {

class TerminationHold {
 public:
  TerminationHold();
  ~TerminationHold();
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;

  // false: the process is ending on a signal; the work must not start.
  bool held() const { return held_; }

 private:
  bool held_ = false;
  sigset_t old_mask_;
};

// Waits until no hold is taken and refuses new ones on every thread but the
// calling one, for good: for the thread that ends the process on a signal.
void CloseTerminationHolds();

}  // namespace platform
