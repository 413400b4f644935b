#include "platform/base/termhold.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {

namespace {

struct Holds {
  std::mutex mu;
  std::condition_variable released;
  int taken = 0;
  bool closed = false;
  std::thread::id closer;
};

Holds& holds() {
  static Holds h;
  return h;
}

}  // namespace

TerminationHold::TerminationHold() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  Holds& h = holds();
  std::lock_guard lk(h.mu);
  if (h.closed && std::this_thread::get_id() != h.closer) return;
  h.taken++;
  held_ = true;
}

TerminationHold::~TerminationHold() {
  if (held_) {
    Holds& h = holds();
    std::lock_guard lk(h.mu);
    if (--h.taken == 0) h.released.notify_all();
  }
  // A signal that came meanwhile takes effect here.
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void CloseTerminationHolds() {
  Holds& h = holds();
  std::unique_lock lk(h.mu);
  h.closed = true;
  h.closer = std::this_thread::get_id();
  h.released.wait(lk, [&] { return h.taken == 0; });
}

}  // namespace platform
