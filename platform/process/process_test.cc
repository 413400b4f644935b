#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "platform/base/files.h"
#include "platform/base/termhold.h"
#include "testsupport/signalend/signalend.h"
#include "testsupport/testsupport.h"

namespace platform::process {
namespace {

using namespace std::chrono_literals;
using testsupport::InMountNamespace;
namespace signalend = testsupport::signalend;

TEST(ProcessRun, CapturesOutputsApartAndReportsHowTheChildEnded) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool started;
    int exit_status;
    const char* out;
    const char* err;
    const char* error;  // "" for none
  };
  const Case cases[] = {
      {"success", {"/bin/sh", "-c", "printf 'one\\n'; printf 'two' >&2"}, true, 0, "one\n", "two", ""},
      {"non-zero", {"/bin/sh", "-c", "echo inactive; exit 3"}, true, 3, "inactive\n", "", "exit status 3"},
      {"argument with quotes", {"printf", "%s", "\"{{.Name}}\""}, true, 0, "\"{{.Name}}\"", "", ""},
      {"missing on PATH", {"no-such-command-kexo"}, false, -1, "", "",
       "exec: \"no-such-command-kexo\": executable file not found in $PATH"},
      {"missing path", {"/nonexistent/firewall-cmd"}, false, -1, "", "",
       "exec: \"/nonexistent/firewall-cmd\": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = process::Run(c.argv);
    EXPECT_EQ(r.started, c.started);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.error ? r.error->Error() : "", c.error);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(ProcessRun, LargeOutputOnBothStreamsDoesNotBlock) {
  auto r = process::Run({"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"});
  EXPECT_FALSE(r.Failed());
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 200000u);
}

// A hung command, and one whose background child keeps the output open,
// both end at the time limit with what they printed so far.
TEST(ProcessRun, TimeLimitKillsTheWholeGroup) {
  for (const char* script : {"echo started; exec sleep 30", "echo started; sleep 30 & wait"}) {
    SCOPED_TRACE(script);
    auto t0 = std::chrono::steady_clock::now();
    auto r = process::Run({"/bin/sh", "-c", script}, RunOptions{300ms});
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(r.Failed());
    EXPECT_EQ(r.out, "started\n");
    EXPECT_LT(took, 5s);
  }
}

// A child never inherits blocked termination signals: a parent that blocks
// them (as every program does) can still stop it.
TEST(ProcessRun, ChildStartsWithTerminationSignalsUnblocked) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto r = process::Run({"/bin/sh", "-c", "kill -TERM $$; sleep 5"}, RunOptions{3s});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_TRUE(r.Failed());
}

// Secrets set for the program stay out of a child's environment unless the
// caller asks for all of it; everything else is passed on unchanged.
TEST(ProcessRun, ChildEnvironmentLacksTheSecretsUnlessTheWholeIsAsked) {
  const std::vector<std::pair<std::string, std::string>> vars = {
      {"ZK_PASSWORD", "zk-secret"},        {"OS_BASIC_AUTH", "admin:os-secret"},
      {"DB_PASS", "db-secret"},            {"LDAP_ADMIN_PASS", "ldap-secret"},
      {"LANG", "C.UTF-8"},                 {"ZK_URI", "zk1:2282"},
      {"ZK_PASSWORD_HINT", "not a secret"}, {"KEXO_EMPTY", ""},
  };
  for (const auto& [name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
  EXPECT_EQ(SecretEnvironmentNames(),
            (std::vector<std::string>{"ZK_PASSWORD", "OS_BASIC_AUTH", "DB_PASS", "LDAP_ADMIN_PASS"}));

  auto lines = [](const std::string& out) {
    std::set<std::string> s;
    for (size_t pos = 0, end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1) {
      s.insert(out.substr(pos, end - pos));
    }
    return s;
  };
  // env found through PATH: PATH itself still reaches the search.
  auto scrubbed = process::Run({"env"});
  ASSERT_FALSE(scrubbed.Failed()) << scrubbed.error->Error();
  auto full = process::Run({"env"}, RunOptions{std::chrono::seconds(30), Environment::Full});
  ASSERT_FALSE(full.Failed()) << full.error->Error();
  const auto without = lines(scrubbed.out), with = lines(full.out);
  for (const auto& [name, value] : vars) {
    const bool secret = name == "ZK_PASSWORD" || name == "OS_BASIC_AUTH" || name == "DB_PASS" ||
                        name == "LDAP_ADMIN_PASS";
    EXPECT_EQ(without.count(name + "=" + value), secret ? 0u : 1u) << name;
    if (secret) {
      EXPECT_EQ(scrubbed.out.find(value), std::string::npos) << scrubbed.out;
    }
    EXPECT_EQ(with.count(name + "=" + value), 1u) << name;
  }
  EXPECT_EQ(without.count(std::string("PATH=") + getenv("PATH")), 1u);
  for (const auto& [name, value] : vars) unsetenv(name.c_str());

  // An entry the process set for its own use (a file named by one of its
  // descriptors) reaches no child, whole environment or not; the same
  // variable with another value (the administrator's) still does.
  setenv("KEXO_OWN_CONF", "/proc/self/fd/7", 1);
  KeepFromChildren("KEXO_OWN_CONF=/proc/self/fd/7");
  for (Environment which : {Environment::WithoutSecrets, Environment::Full}) {
    auto r = process::Run({"env"}, RunOptions{std::chrono::seconds(30), which});
    ASSERT_FALSE(r.Failed()) << r.error->Error();
    EXPECT_EQ(r.out.find("KEXO_OWN_CONF"), std::string::npos) << r.out;
    EXPECT_EQ(lines(r.out).count(std::string("PATH=") + getenv("PATH")), 1u);
  }
  setenv("KEXO_OWN_CONF", "/etc/freetds/mine.conf", 1);
  EXPECT_EQ(lines(process::Run({"env"}).out).count("KEXO_OWN_CONF=/etc/freetds/mine.conf"), 1u);
  unsetenv("KEXO_OWN_CONF");
}

TEST(ProcessRun, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  std::vector<std::string> outs(8);
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([i, &outs] { outs[i] = process::Run({"/bin/sh", "-c", "printf %s " + std::to_string(i)}).out; });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; i++) EXPECT_EQ(outs[i], std::to_string(i));
}

// The names in dir, hidden ones (staged files) included.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// An idle thread besides the writing one, as a program's store client is:
// a signal to the process that this thread takes must wait all the same.
// In a forked writer: SIGTERM taken by the watcher, or left to its default
// action, with an idle thread beside the writer either way.
void TakeSignalsAs(bool watcher) {
  if (watcher) {
    BlockTerminationSignals();
    StartSignalWatcher();
  } else {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    signal(SIGTERM, SIG_DFL);
  }
  std::thread([] {
    for (;;) pause();
  }).detach();
}

// SIGTERM while an in-place write of a large file (mounted on its own) is
// changing its bytes leaves the old content or the new one, never new bytes
// over an old tail, and no staged copy beside it: with the watcher, which
// waits for the write, and without it, where the default action waits for
// the writing thread's hold even when another thread takes the signal.
TEST(SignalWatcher, InPlaceWriteIsFinishedBeforeTheSignalEndsTheProcess) {
  char tmpl[] = "/tmp/kexo-signal-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string msg = InMountNamespace([&] {
    // On a tmpfs the time goes into writing, not into flushing to a disk.
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256m") != 0) return std::string("tmpfs failed");
    const std::string host = dir + "/host", mounted = dir + "/app.conf";
    const std::string longer(32 << 20, 'a'), shorter(20 << 20, 'b');
    if (platform::WriteFileAtomic(mounted, "", 0644) || platform::WriteFileAtomic(host, longer, 0644) ||
        mount(host.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string("bind failed");
    }
    const int hfd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    std::string out;
    const std::string* now = &longer;
    for (bool watcher : {true, false}) {
      // Shorter over longer, then longer over shorter.
      for (int round = 0; round < 2; round++) {
        const std::string& next = now == &longer ? shorter : longer;
        const std::string name = std::string(watcher ? "watcher" : "default action") +
                                 (&next == &longer ? ", longer" : ", shorter") + ": ";
        int fds[2];
        if (pipe(fds) != 0) return out + "pipe failed";
        pid_t pid = fork();
        if (pid == 0) {
          close(fds[0]);
          TakeSignalsAs(watcher);
          for (int i = 0;; i++) {
            if (auto err = platform::WriteFileAtomic(mounted, i % 2 ? *now : next, 0644)) {
              // The next write is refused while the watcher ends the process.
              if (err->Error().ends_with("not started, the process is ending on a signal")) break;
              (void)!write(fds[1], err->Error().data(), err->Error().size());
              _exit(3);
            }
          }
          for (;;) pause();
        }
        close(fds[1]);
        // The signal goes as soon as the first byte has changed.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        int wstatus = 0;
        bool ended = false;
        for (char c = (*now)[0]; c == (*now)[0];) {
          if (pread(hfd, &c, 1, 0) != 1 || std::chrono::steady_clock::now() > deadline) break;
          if ((ended = waitpid(pid, &wstatus, WNOHANG) == pid)) break;
        }
        kill(pid, SIGTERM);
        std::string said;
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        if (!ended) waitpid(pid, &wstatus, 0);
        if (!said.empty()) out += name + "the writer said " + said + "\n";
        if (!WIFSIGNALED(wstatus) || WTERMSIG(wstatus) != SIGTERM) out += name + "not ended by SIGTERM\n";
        if (Names(dir) != std::vector<std::string>{"app.conf", "host"}) out += name + "a staged copy was left\n";
        const std::string got = platform::ReadFile(host).value_or("");
        if (got == longer) {
          now = &longer;
        } else if (got == shorter) {
          now = &shorter;
        } else {
          return out + name + std::to_string(got.size()) + " bytes, " +
                 std::to_string(std::count(got.begin(), got.end(), 'a')) + " of the longer content\n";
        }
      }
    }
    close(hfd);
    return out;
  });
  EXPECT_EQ(msg, "");
  std::system(("rm -rf " + dir).c_str());
}

// A signal that ends the process while a file is staged leaves no staged
// copy: one sent while a whole-file write stages its file (the write ends
// first), and one that comes between StageFile and CommitFile of several
// files (the staged files are removed). With the watcher and with the
// default action, an idle thread beside the writer in both.
TEST(SignalWatcher, NoStagedCopyIsLeftWhenASignalEndsTheProcess) {
  char tmpl[] = "/tmp/kexo-signal-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string msg = InMountNamespace([&] {
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=128m") != 0) return std::string("tmpfs failed");
    const std::string big(32 << 20, 'n');
    std::string out;
    for (bool watcher : {true, false}) {
      for (bool staging : {true, false}) {
        const std::string name = std::string(watcher ? "watcher" : "default action") +
                                 (staging ? ", while staging: " : ", between stage and commit: ");
        for (const char* f : {"a", "b"}) {
          if (platform::WriteFileAtomic(dir + "/" + f, "old", 0644)) return out + "seed failed";
        }
        int fds[2];
        if (pipe(fds) != 0) return out + "pipe failed";
        pid_t pid = fork();
        if (pid == 0) {
          close(fds[0]);
          alarm(60);  // a child the signal did not end
          TakeSignalsAs(watcher);
          auto say = [&](const std::string& what) { (void)!write(fds[1], what.data(), what.size()); };
          if (staging) {
            // SIGTERM as soon as the staged file is there.
            const int ifd = inotify_init1(IN_CLOEXEC);
            inotify_add_watch(ifd, dir.c_str(), IN_CREATE);
            std::thread([ifd] {
              alignas(inotify_event) char buf[4096];
              if (read(ifd, buf, sizeof buf) > 0) kill(getpid(), SIGTERM);
            }).detach();
            if (auto err = platform::WriteFileAtomic(dir + "/a", big, 0644)) say(err->Error());
          } else {
            auto a = platform::StageFile(dir + "/a", "new a", 0644);
            auto b = platform::StageFile(dir + "/b", "new b", 0644);
            if (!a.ok() || !b.ok()) say("staging failed");
            kill(getpid(), SIGTERM);
          }
          for (;;) pause();
        }
        close(fds[1]);
        std::string said;
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        if (!said.empty()) out += name + "the child said " + said + "\n";
        if (!WIFSIGNALED(wstatus) || WTERMSIG(wstatus) != SIGTERM) out += name + "not ended by SIGTERM\n";
        const std::vector<std::string> names = Names(dir);
        if (names != std::vector<std::string>{"a", "b"}) {
          out += name + "left";
          for (const auto& n : names) out += " " + n;
          out += "\n";
          for (const auto& n : names) {
            if (n != "a" && n != "b") unlink((dir + "/" + n).c_str());
          }
        }
        const std::string a = platform::ReadFile(dir + "/a").value_or("");
        if (a != (staging ? big : "old")) out += name + "a holds " + std::to_string(a.size()) + " bytes\n";
        if (platform::ReadFile(dir + "/b").value_or("") != "old") out += name + "b changed\n";
      }
    }
    return out;
  });
  EXPECT_EQ(msg, "");
  std::system(("rm -rf " + dir).c_str());
}


// A hold asked for on a thread that already holds one is granted while the
// process ends on a signal, however deep, and so is a write under it; a
// hold on another thread is refused, and the process ends by the signal once
// the outer hold is let go (no deadlock on the watcher waiting for it),
// never by the status the child ends with once its work is done. With the
// watcher and with the default action.
TEST(SignalWatcher, HoldsNestWhileTheProcessEnds) {
  testsupport::TempDir dir;
  for (bool watcher : {true, false}) {
    const std::string name = watcher ? "watcher: " : "default action: ";
    const std::string file = dir.File(watcher ? "watcher" : "default");
    auto ended = signalend::RunInChild(watcher, [&](const signalend::Say& say) {
      {
        platform::TerminationHold outer;
        if (!outer.held()) say("outer hold refused\n");
        signalend::SignalAndWaitForTheEnd(SIGTERM);
        bool other = true;
        std::thread([&] {
          platform::TerminationHold h;
          other = h.held();
        }).join();
        if (other) say("a hold on another thread was granted\n");
        {
          platform::TerminationHold inner;
          if (!inner.held()) say("nested hold refused\n");
          platform::TerminationHold deeper;
          if (!deeper.held()) say("second nested hold refused\n");
        }
        if (auto err = platform::WriteFileAtomic(file, "written", 0644)) say(err->Error() + "\n");
        say("outer hold let go\n");
      }
      // Ended by now, or waiting in the hold's end to be ended by the
      // watcher.
      say("the outer hold's end returned\n");
    });
    EXPECT_EQ(ended.said, "outer hold let go\n") << name;
    EXPECT_TRUE(ended.ByTerm()) << name << "wait status " << ended.wstatus;
    EXPECT_EQ(platform::ReadFile(file).value_or("(none)"), "written") << name;
  }
}

// With the default action and threads that take holds all the time, a
// signal sent from a thread that holds none ends the process every time: a
// thread asking for a hold while the process ends must not put the handler
// back in place of the default action that is to end it.
TEST(SignalWatcher, DefaultActionEndsTheProcessWhileOtherThreadsTakeHolds) {
  for (int round = 0; round < 10; round++) {
    auto ended = signalend::RunInChild(false, [&](const signalend::Say& say) {
      for (int i = 0; i < 6; i++) {
        std::thread([] {
          for (;;) platform::TerminationHold hold;
        }).detach();
      }
      kill(getpid(), SIGTERM);
      // Ended by now; a child still running after 10 s ends with status 0.
      for (int i = 0; i < 1000; i++) usleep(10000);
      say("not ended\n");
    });
    EXPECT_EQ(ended.said, "") << "round " << round;
    EXPECT_TRUE(ended.ByTerm()) << "round " << round << ": wait status " << ended.wstatus;
  }
}

}  // namespace
}  // namespace platform::process
