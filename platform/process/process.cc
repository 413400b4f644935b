#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/base/termhold.h"

extern char** environ;

namespace platform::process {

namespace {

// Children started by Run and not yet reaped. A pid stays here until the
// child is reaped under the same lock, so a pid killed from here is never
// one the kernel has handed to another process.
struct Children {
  std::mutex mu;
  std::set<pid_t> pids;
};

Children& children() {
  static Children c;
  return c;
}

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

std::string SignalName(int sig) {
  const char* d = strsignal(sig);
  std::string s = d ? d : "signal " + std::to_string(sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Reaps pid when it has ended (without blocking); true once reaped.
bool TryReap(pid_t pid, int& wstatus) {
  std::lock_guard lk(children().mu);
  pid_t r;
  do {
    r = waitpid(pid, &wstatus, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid || (r < 0 && errno == ECHILD)) {
    children().pids.erase(pid);
    return true;
  }
  return false;
}

// The entries of KeepFromChildren.
struct KeptEntries {
  std::mutex mu;
  std::vector<std::string> entries;
};

KeptEntries& kept() {
  static KeptEntries k;
  return k;
}

// The environment of a child: a copy of environ taken now, less the
// process's own entries, and less the secret variables unless the whole is
// wanted.
std::vector<std::string> ChildEnvironment(Environment which) {
  const auto& secrets = SecretEnvironmentNames();
  std::vector<std::string> own;
  {
    std::lock_guard lk(kept().mu);
    own = kept().entries;
  }
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (which == Environment::WithoutSecrets &&
        std::find(secrets.begin(), secrets.end(), name) != secrets.end()) {
      continue;
    }
    if (std::find(own.begin(), own.end(), entry) != own.end()) continue;
    env.emplace_back(entry);
  }
  return env;
}

}  // namespace

const std::vector<std::string>& SecretEnvironmentNames() {
  static const std::vector<std::string> names = {"ZK_PASSWORD", "OS_BASIC_AUTH", "DB_PASS",
                                                 "LDAP_ADMIN_PASS"};
  return names;
}

void KeepFromChildren(const std::string& entry) {
  std::lock_guard lk(kept().mu);
  kept().entries.push_back(entry);
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  RunResult res;
  if (argv.empty() || argv[0].empty()) {
    res.error = platform::NewError("exec: no command");
    return res;
  }
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    res.error = platform::Errorf("exec: %q: pipe: %s", argv[0], std::strerror(errno));
    return res;
  }
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    res.error = platform::Errorf("exec: %q: pipe: %s", argv[0], std::strerror(errno));
    return res;
  }
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGINT);
  sigaddset(&dflt, SIGTERM);
  sigaddset(&dflt, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> env = ChildEnvironment(opts.environment);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc;
  {
    // Registered before anyone can see the child run.
    std::lock_guard lk(children().mu);
    rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
    if (rc == 0) children().pids.insert(pid);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out_w.Close();
  err_w.Close();
  if (rc != 0) {
    res.error = rc == ENOENT && argv[0].find('/') == std::string::npos
                    ? platform::Errorf("exec: %q: executable file not found in $PATH", argv[0])
                    : platform::Errorf("exec: %q: %s", argv[0], std::strerror(rc));
    return res;
  }
  res.started = true;

  auto kill_group = [&] {
    std::lock_guard lk(children().mu);
    if (children().pids.count(pid)) kill(-pid, SIGKILL);
  };

  // Both streams until they end or the time limit passes.
  Fd* fds[2] = {&out_r, &err_r};
  std::string* bufs[2] = {&res.out, &res.err};
  char chunk[16384];
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      break;
    }
    pollfd p[2];
    int n = 0, which[2];
    for (int i = 0; i < 2; i++) {
      if (fds[i]->fd < 0) continue;
      p[n] = {fds[i]->fd, POLLIN, 0};
      which[n++] = i;
    }
    int r = poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
    if (r < 0 && errno != EINTR) break;
    for (int k = 0; k < n && r > 0; k++) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(p[k].fd, chunk, sizeof chunk);
      if (got > 0) {
        bufs[which[k]]->append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[which[k]]->Close();
      }
    }
  }

  int wstatus = 0;
  if (!res.timed_out) {
    // The streams ended; the child normally ends with them.
    int pause_ms = 1;
    while (!TryReap(pid, wstatus)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        res.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      pause_ms = std::min(pause_ms * 2, 50);
    }
  }
  if (res.timed_out) {
    kill_group();
    while (!TryReap(pid, wstatus)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    res.error = platform::Errorf("exec: %q: killed after the time limit of %s", argv[0],
                                 platform::FormatDuration(opts.timeout));
    return res;
  }
  if (WIFEXITED(wstatus)) {
    res.exit_status = WEXITSTATUS(wstatus);
    if (res.exit_status != 0) res.error = platform::Errorf("exit status %d", res.exit_status);
  } else if (WIFSIGNALED(wstatus)) {
    res.signal = WTERMSIG(wstatus);
    res.error = platform::NewError("signal: " + SignalName(res.signal));
  }
  return res;
}

void KillRunningChildren() {
  std::lock_guard lk(children().mu);
  for (pid_t pid : children().pids) kill(-pid, SIGKILL);
}

void BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalWatcher(std::function<void(int)> on_signal) {
  static std::once_flag once;
  std::call_once(once, [&] {
    platform::SetTerminationWatcher();
    std::thread([on_signal = std::move(on_signal)] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      // The signal is waited for without being taken, so that it stays
      // pending, where holds see it, until they are closed.
      // (Without a descriptor for it, it is taken first.)
      int sig = 0;
      const int fd = signalfd(-1, &set, SFD_CLOEXEC);
      if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, -1) != 1) {
        }
      } else {
        while (sigwait(&set, &sig) != 0) {
        }
      }
      // A file write in progress is finished first, and files staged and
      // not committed are removed.
      platform::CloseTerminationHolds();
      if (fd >= 0) {
        signalfd_siginfo info{};
        while (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
        }
        sig = static_cast<int>(info.ssi_signo);
      }
      if (on_signal) on_signal(sig);
      KillRunningChildren();
      // End by the signal itself, as the caller's shell expects.
      signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(sig);
      _exit(128 + sig);
    }).detach();
  });
}

}  // namespace platform::process
