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
// A watcher thread takes the signals (SetTerminationWatcher).
std::atomic<bool> g_watched{false};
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
    if (s & kClosed) {
      // Ending by a signal before this one, its holds let go: that end is
      // made again, since another thread may have put this handler back
      // between the default action and the signal that was to take it.
      // Else the watcher or the last hold ends the process.
      if (PutOff(s) && (s & kCount) == 0) EndBy(PutOff(s));
      break;
    }
    // A signal before this one is put off already.
    if (PutOff(s)) break;
    const uint32_t with_sig = s | (static_cast<uint32_t>(sig) << kSignalShift);
    if ((s & kCount) == 0) {
      if (g_state.compare_exchange_weak(s, with_sig | kClosed)) {
        EndBy(sig);
        break;
      }
    } else if (g_state.compare_exchange_weak(s, with_sig)) {
      break;
    }
  }
  errno = saved;
}

// A SIGINT or SIGTERM pending for this thread or the process. With a
// watcher, one pending has come and is not taken yet: the watcher closes
// the holds before it takes it, so from its coming on it is pending or
// the holds are closed.
bool TerminationPending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

// The process is ending on a signal, or is about to: holds are closed, a
// signal is put off until the last is let go, or (with a watcher) one has
// come that the watcher has not yet taken. The pending signal is looked at
// before the state, so that one the watcher takes meanwhile is seen as
// closed holds.
bool Ending() {
  if (g_watched.load() && TerminationPending()) return true;
  const uint32_t s = g_state.load();
  return (s & kClosed) || PutOff(s);
}

// Takes SIGINT and SIGTERM where they still have their default action.
// Checked at every hold: a forked child may have put the default back. Not
// with a watcher, whose signals they are, nor once the process is ending,
// when the default action is what ends it.
void TakeDefaultActions() {
  if (g_watched.load() || (g_state.load() & kClosed)) return;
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
  const bool first = !t_closer && t_holds == 0;
  if (first && g_watched.load() && TerminationPending()) return;
  uint32_t s = g_state.load();
  for (;;) {
    if (first && ((s & kClosed) || PutOff(s))) return;
    if (g_state.compare_exchange_weak(s, s + 1)) break;
  }
  held_ = true;
  ++t_holds;
}

TerminationHold::~TerminationHold() {
  bool stop = false;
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
    stop = t_holds == 0 && !t_closer && Ending();
  }
  // A signal that came meanwhile takes effect here.
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  // This thread let go of its last hold while the process ends on a
  // signal: it goes no further (it might otherwise end the process with a
  // status of its own first) and waits to be ended with it.
  while (stop) pause();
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

void SetTerminationWatcher() { g_watched.store(true); }

bool TerminationEnding() { return Ending(); }

}  // namespace platform
