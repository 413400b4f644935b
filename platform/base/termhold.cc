#include "platform/base/termhold.h"

#include <cerrno>
#include <cstdint>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace platform {

namespace {

// The whole state in one word, so that the signal handler can read and
// change it: the number of holds taken, whether holds are closed (the
// process is ending), and the signal put off until the last hold is let go.
constexpr uint32_t kClosed = 1u << 16;
constexpr uint32_t kCount = kClosed - 1;
constexpr int kSignalShift = 17;

std::atomic<uint32_t> g_state{0};
std::atomic<void (*)()> g_cleanup{nullptr};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<void (*)()>::is_always_lock_free);

// Set on the thread that closed the holds: it may still take them.
thread_local bool t_closer = false;
// The holds this thread has taken and not let go: while there is one, the
// process cannot end, so a hold asked for inside it is always granted.
thread_local int t_holds = 0;

int PutOff(uint32_t state) { return static_cast<int>(state >> kSignalShift); }

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ends the process by sig, its leftovers removed first. Called with the
// holds closed and none taken.
void EndBy(int sig) {
  if (auto* cleanup = g_cleanup.load()) cleanup();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // To the process: a thread that does not block it takes it, else this
  // one as soon as it unblocks it (on leaving the handler or the hold).
  kill(getpid(), sig);
}

void OnTerminationSignal(int sig) {
  const int saved = errno;
  uint32_t s = g_state.load();
  for (;;) {
    // Already ending: by the watcher, or by a signal before this one.
    if ((s & kClosed) || PutOff(s)) break;
    if ((s & kCount) == 0) {
      if (g_state.compare_exchange_weak(s, s | kClosed)) {
        EndBy(sig);
        break;
      }
    } else if (g_state.compare_exchange_weak(s, s | (static_cast<uint32_t>(sig) << kSignalShift))) {
      break;
    }
  }
  errno = saved;
}

// Takes SIGINT and SIGTERM where they still have their default action.
// Checked at every hold: a forked child may have put the default back.
void TakeDefaultActions() {
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = OnTerminationSignal;
    sa.sa_mask = TerminationSignals();
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

TerminationHold::TerminationHold() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  TakeDefaultActions();
  uint32_t s = g_state.load();
  for (;;) {
    if (!t_closer && t_holds == 0 && ((s & kClosed) || PutOff(s))) return;
    if (g_state.compare_exchange_weak(s, s + 1)) break;
  }
  held_ = true;
  ++t_holds;
}

TerminationHold::~TerminationHold() {
  if (held_) {
    --t_holds;
    uint32_t s = g_state.load();
    for (;;) {
      const uint32_t next = s - 1;
      const bool last = (next & kCount) == 0;
      const int sig = PutOff(s);
      if (last && sig && !(s & kClosed)) {
        if (g_state.compare_exchange_weak(s, next | kClosed)) {
          EndBy(sig);
          break;
        }
      } else if (g_state.compare_exchange_weak(s, next)) {
        if (last && (next & kClosed)) g_state.notify_all();
        break;
      }
    }
  }
  // A signal that came meanwhile takes effect here.
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void CloseTerminationHolds() {
  t_closer = true;
  uint32_t s = g_state.fetch_or(kClosed) | kClosed;
  while (s & kCount) {
    g_state.wait(s);
    s = g_state.load();
  }
  if (auto* cleanup = g_cleanup.load()) cleanup();
}

void SetSignalEndCleanup(void (*cleanup)()) { g_cleanup.store(cleanup); }

}  // namespace platform
