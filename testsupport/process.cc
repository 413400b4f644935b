// Child processes for tests: temporary directories, ports, long-running
// servers (Process) and programs run to their end (Run).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testsupport/internal.h"
#include "testsupport/testsupport.h"

// Starts programs under test and collects what they did, along with the file, port and naming
// helpers that go with it. Process and Run both prepare arguments and environment before forking
// and share ExecChild for the child's side. Process forks on the Spawner thread and gives its
// child a process group that Stop later signals as a whole, while Run forks on the calling thread
// and feeds and drains three pipes until the child ends. Exit states from both go through
// DecodeStatus, so a death by signal reads the same in either.
extern char** environ;

namespace testsupport {

namespace {

// Reads errno, so nothing that may change it can come between the failed call and this one.
// Callers that must close descriptors first save errno and put it back.
std::string ErrnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// argv/envp as the NUL-terminated arrays execve takes, built before fork so
// that the child only makes async-signal-safe calls.
class CArray {
 public:
  // The pointers are taken once the strings are in their final place. A copy of this object would
  // still point into the original's strings.
  explicit CArray(std::vector<std::string> items) : items_(std::move(items)) {
    for (auto& s : items_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  char* const* get() { return ptrs_.data(); }

 private:
  std::vector<std::string> items_;
  std::vector<char*> ptrs_;
};

// Starts from our own environment. An entry in extra replaces the inherited one, and the value
// kUnsetEnv removes it: the loop over environ skips the key, and the loop over extra adds nothing
// back.
std::vector<std::string> ChildEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    std::string key = kv.substr(0, kv.find('='));
    if (extra.count(key)) continue;
    out.push_back(std::move(kv));
  }
  for (const auto& [k, v] : extra) {
    if (v == kUnsetEnv) continue;
    out.push_back(k + "=" + v);
  }
  return out;
}

// Everything the child does between fork and exec: async-signal-safe only.
[[noreturn]] void ExecChild(const char* path, char* const argv[], char* const envp[], int in_fd,
                            int out_fd, int err_fd, pid_t parent, bool new_group) {
  // Makes the child leader of a group whose id is its own pid, which is what lets Stop signal it
  // together with its children.
  if (new_group) setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);  // the parent died before prctl
  // A test may block or ignore signals (SIGTERM taken by a watcher thread,
  // SIGPIPE ignored); neither must leak into the program under test.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // exec resets handled signals by itself but leaves ignored ones ignored, so they are reset here.
  // SIGKILL and SIGSTOP can't be changed.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
  // The duplicates on 0 to 2 stay open across exec. Everything from 3 up is closed, including
  // descriptors that were opened without O_CLOEXEC.
  close_range(3, ~0U, 0);
  execve(path, argv, envp);
  // Reached only if execve failed. _exit skips exit handlers and the flushing of stdio buffers
  // copied from the parent; 127 is the shell's code for a command it can't find.
  _exit(127);
}

// Forks run on one thread that lives as long as the test process, so that
// PR_SET_PDEATHSIG (which fires when the forking *thread* ends) kills
// servers only when the whole test process goes away.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner();  // never destroyed: its thread never ends
    return *s;
  }
  // Returns after fn has run on the spawner thread, so fn may capture the caller's locals by
  // reference. fn must not throw, which would end the process, nor call Do, which would wait for
  // the very thread it runs on.
  void Do(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    bool done = false;
    jobs_.push_back([&] {
      fn();
      std::lock_guard lk2(mu_);
      done = true;
      cv_.notify_all();
    });
    // The worker and the waiting callers share one condition variable, so notify_all is needed:
    // notify_one could wake a caller whose job isn't done.
    cv_.notify_all();
    cv_.wait(lk, [&] { return done; });
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        // Runs without the lock, since the job takes mu_ itself to set done.
        job();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// An exit with 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137, as shells report it.
int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Whether pid has ended, without reaping it (the zombie keeps its process
// group id reserved until we have signalled the group).
bool Ended(pid_t pid) {
  // Zeroed because with WNOHANG waitid also succeeds when the child still runs, leaving si_pid at
  // 0. ECHILD means there is no such child to wait for, which counts as ended.
  siginfo_t si{};
  if (waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) < 0) return errno == ECHILD;
  return si.si_pid == pid;
}

}  // namespace

// A name with a slash is returned unchecked, so a wrong one shows up only as exit status 127 from
// the child. The empty string means not found in PATH.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  size_t pos = 0;
  // The <= lets a trailing empty entry count, which means the current directory: "/bin:" yields
  // "/bin" at position 0, then "" at position 5, which equals the size.
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(pos, end - pos);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (access(cand.c_str(), X_OK) == 0) return cand;
    pos = end + 1;
  }
  return "";
}

// Inside single quotes only the quote itself is special, so it closes the string, adds an escaped
// quote and reopens: it's becomes 'it'\''s'. An empty string becomes ''.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The dots come on top of max: with max 5, "abcdefgh" gives "...defgh".
std::string TailOfFile(const std::string& path, size_t max) {
  std::string s = ReadWholeFile(path);
  if (s.size() > max) s = "..." + s.substr(s.size() - max);
  return s;
}

// A file that can't be opened reads as empty, so callers can't tell the two apart. A read error
// ends the text at what was read so far.
std::string ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Writes a temporary file beside the target and renames it into place, so a reader sees the old
// content or the new, not half of it.
void WriteWholeFile(const std::string& path, const std::string& data, int mode) {
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error(ErrnoText("create " + tmp));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      throw std::runtime_error(ErrnoText("write " + tmp));
    }
    off += static_cast<size_t>(n);
  }
  // open's mode is cut by the umask, fchmod's isn't: 0666 under umask 022 would otherwise end up
  // as 0644. close is checked because some file systems report write errors only there.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0 || close(fd) != 0 ||
      rename(tmp.c_str(), path.c_str()) != 0) {
    throw std::runtime_error(ErrnoText("write " + path));
  }
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kexo-test-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error(ErrnoText("mkdtemp " + tmpl));
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// The pid separates test processes running at once, the counter the calls within one: prefix "db"
// with '_' in process 4321 gives "db_4321_1" first.
std::string UniqueName(const std::string& prefix, char sep) {
  static std::atomic<int> counter{0};
  return prefix + sep + std::to_string(getpid()) + sep + std::to_string(++counter);
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(ErrnoText("socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free port, and getsockname then writes the choice into a.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    throw std::runtime_error(ErrnoText("bind 127.0.0.1:0"));
  }
  close(fd);
  return ntohs(a.sin_port);
}

// Makes a real connection and closes it at once, so the server sees a client that sends nothing.
bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The port is tried before the clock is checked, so a timeout of 0 still gets one attempt.
bool WaitForPort(int port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (PortOpen(port)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Throws if the program isn't found or the fork fails. A failing exec isn't seen here: the object
// is made and its child ends with status 127.
Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& log_file,
                 const std::string& err_file) {
  if (argv.empty()) throw std::runtime_error("Process: empty command line");
  std::string path = FindProgram(argv[0]);
  if (path.empty()) throw std::runtime_error("Process: program not found: " + argv[0]);
  CArray cargv(argv);
  CArray cenv(ChildEnv(env));
  auto open_out = [](const std::string& file) {
    return file.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                        : open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  };
  int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out_fd = open_out(log_file);
  // dup shares one open file, so stdout and stderr go to the same log in the order they are
  // written.
  int err_fd = err_file.empty() ? dup(out_fd) : open_out(err_file);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) {
    int e = errno;
    for (int fd : {in_fd, out_fd, err_fd}) {
      if (fd >= 0) close(fd);
    }
    errno = e;
    throw std::runtime_error(ErrnoText("Process: open " + (log_file.empty() ? "/dev/null" : log_file) +
                                       (err_file.empty() ? "" : " or " + err_file)));
  }
  int fork_errno = 0;
  Spawner::Get().Do([&] {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) ExecChild(path.c_str(), cargv.get(), cenv.get(), in_fd, out_fd, err_fd, parent, true);
    // errno belongs to the thread, so the spawner's value has to be handed over for the message
    // below.
    if (pid < 0) fork_errno = errno;
    pid_ = pid;
  });
  close(in_fd);
  close(out_fd);
  close(err_fd);
  if (pid_ < 0) {
    errno = fork_errno;
    throw std::runtime_error(ErrnoText("Process: fork"));
  }
  // Also from this side, so that signalling the group cannot race the
  // child's own setpgid.
  setpgid(pid_, pid_);
}

Process::~Process() { Stop(); }

bool Process::Running() const { return pid_ > 0 && !Ended(pid_); }

// On timeout it returns false and leaves the process running. On success it has also reaped the
// child through Stop, so status_ is set.
bool Process::Wait(int timeout_ms) {
  if (pid_ <= 0) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!Ended(pid_)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop(0);  // reaps it and clears whatever it left in its group
  return true;
}

void Process::Stop(int grace_ms) {
  // Makes a second Stop harmless, such as the destructor's after an explicit one. Without it, pid_
  // at -1 would turn kill(-pid_) into a signal to process 1.
  if (pid_ <= 0) return;
  if (!Ended(pid_)) {
    kill(-pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    // Only the leader is waited for. Others in its group get the rest of this time too and are
    // then killed with it.
    while (!Ended(pid_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The leader is a zombie or still running: either way the group id is
  // still ours, so this reaches only what we started.
  kill(-pid_, SIGKILL);
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = DecodeStatus(st);
  // Cleared only after reaping, when the kernel may give the number to another process.
  pid_ = -1;
}

// A missing program gives status 127 and a timeout sets timed_out, neither of them throwing;
// failures to make pipes or fork do throw. A timeout_ms of 0 or less means no limit.
RunResult Run(const std::vector<std::string>& argv, const std::string& stdin_data,
              const std::map<std::string, std::string>& env, int timeout_ms) {
  RunResult res;
  if (argv.empty()) throw std::runtime_error("Run: empty command line");
  std::string path = FindProgram(argv[0]);
  if (path.empty()) {
    res.status = 127;
    res.err = argv[0] + ": program not found\n";
    return res;
  }
  CArray cargv(argv);
  CArray cenv(ChildEnv(env));
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error(ErrnoText("pipe"));
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(ErrnoText("pipe"));
  if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error(ErrnoText("pipe"));
  pid_t parent = getpid();
  // Forked on the calling thread, which waits for the child to end.
  pid_t pid = fork();
  if (pid == 0) ExecChild(path.c_str(), cargv.get(), cenv.get(), in[0], out[1], err[1], parent, false);
  int fork_errno = errno;
  // The parent must drop the child's ends: while it held a write end itself, reading out or err
  // would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    errno = fork_errno;
    throw std::runtime_error(ErrnoText("Run: fork"));
  }

  // Writes to a pipe whose reader is gone raise SIGPIPE: keep it blocked on
  // this thread while we write, and take any pending one off before leaving.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

  int in_fd = in[1];
  size_t in_off = 0;
  if (stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of much input could wait for a child that is itself waiting for us to empty
    // its output pipe.
    fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  }
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&res.out, &res.err};
  bool exited = false;
  int st = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Kills once and then stays in the loop, which goes on to collect the output and reap the
    // child. The status becomes 137.
    if (timeout_ms > 0 && !exited && !res.timed_out && std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      res.timed_out = true;
    }
    // pfd holds only the descriptors still open, so positions shift. idx leads back from a
    // position to 0 for stdout, 1 for stderr and 2 for stdin.
    pollfd pfd[3];
    int n = 0;
    int idx[3];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        pfd[n] = {fds[i], POLLIN, 0};
        idx[n++] = i;
      }
    }
    if (in_fd >= 0) {
      pfd[n] = {in_fd, POLLOUT, 0};
      idx[n++] = 2;
    }
    // With the pipes closed but the child still alive, poll has nothing to watch and serves as a
    // 50 ms pause between checks for exit and timeout.
    if (n == 0 && exited) break;
    // After the child ended, only drain what is already in the pipes: a
    // grandchild that keeps them open must not hold us up.
    int r = poll(pfd, static_cast<nfds_t>(n), exited ? 0 : 50);
    if (r < 0 && errno != EINTR) break;
    if (r == 0 && exited) break;
    for (int k = 0; r > 0 && k < n; ++k) {
      if (!pfd[k].revents) continue;
      if (idx[k] == 2) {
        ssize_t w = write(in_fd, stdin_data.data() + in_off, stdin_data.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        // A child that closes its stdin early gives EPIPE; the rest of the input is dropped and
        // that is not an error.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off == stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
      } else {
        char buf[65536];
        ssize_t got = read(pfd[k].fd, buf, sizeof buf);
        if (got > 0) {
          sinks[idx[k]]->append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          close(fds[idx[k]]);
          fds[idx[k]] = -1;
        }
      }
    }
    if (!exited) {
      pid_t w = waitpid(pid, &st, WNOHANG);
      // The loop goes round again after this, so output written just before the exit is still
      // read.
      if (w == pid) exited = true;
    }
  }
  // Only a failing poll leaves the loop before the child was reaped.
  if (!exited) {
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  if (in_fd >= 0) close(in_fd);
  timespec zero{0, 0};
  // A SIGPIPE still pending would be delivered as soon as the old mask is back, and by default
  // that ends the test process.
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  res.status = DecodeStatus(st);
  return res;
}

}  // namespace testsupport
