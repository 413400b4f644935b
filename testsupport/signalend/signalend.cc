/*
 * Runs a piece of work in a forked child under one of two signal set-ups and reports how the child
 * ended. Its text comes up a pipe that the parent reads to the end before reaping the child, so
 * Ended holds both the full text and the wait status.
 */
#include "testsupport/signalend/signalend.h"

#include <cerrno>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/base/termhold.h"
#include "platform/process/process.h"

namespace testsupport::signalend {

void TakeSignalsAs(bool watcher) {
  if (watcher) {
    platform::process::BlockTerminationSignals();
    platform::process::StartSignalWatcher();
  } else {
    // Mask and dispositions both pass through fork, so whatever the test process had set is undone
    // here.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
  }
  std::thread([] {
    for (;;) pause();
  }).detach();
}

void SignalAndWaitForTheEnd(int sig) {
  kill(getpid(), sig);
  // Not by asking for holds: one granted before the signal is taken would,
  // let go after it, wait for the end itself.
  while (!platform::TerminationEnding()) std::this_thread::yield();
}

bool Ended::By(int sig) const { return WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig; }

Ended RunInChild(bool watcher, const std::function<void(const Say& say)>& body) {
  Ended ended;
  int fds[2];
  if (pipe(fds) != 0) {
    ended.said = "pipe failed";
    return ended;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(60);  // a child that nothing ends
    TakeSignalsAs(watcher);
    body([&](const std::string& what) { (void)!write(fds[1], what.data(), what.size()); });
    _exit(0);
  }
  // While the parent held a write end too, the read loop below would never see end of file.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    ended.said = "fork failed";
    return ended;
  }
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) ended.said.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  while (waitpid(pid, &ended.wstatus, 0) < 0 && errno == EINTR) {
  }
  return ended;
}

}  // namespace testsupport::signalend
