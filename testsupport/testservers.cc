// kexo-testservers: keeps one MariaDB and one ZooKeeper (and the PKI they
// use) running for a whole test run, so that test processes share the two
// slow servers.
//
//   kexo-testservers ENV_FILE
//
// When both are ready it writes ENV_FILE (shell assignments of the
// KEXO_TEST_* variables the test support library reads), then runs until
// SIGTERM, SIGINT or SIGHUP, until its standard input closes, or until its
// parent dies; then it stops the servers and removes ENV_FILE.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "testsupport/internal.h"
#include "testsupport/testsupport.h"

using testsupport::ShellQuote;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kexo-testservers ENV_FILE\n");
    return 2;
  }
  const std::string env_file = argv[1];

  // Signals are taken through a signalfd; blocked before any thread starts.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGTERM);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop_set, nullptr);
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 1;
  int sig_fd = signalfd(-1, &stop_set, SFD_CLOEXEC);
  if (sig_fd < 0) {
    std::perror("kexo-testservers: signalfd");
    return 1;
  }
  // This holder makes its own servers, whatever its environment names.
  for (const char* v : {"KEXO_TEST_PKI_DIR", "KEXO_TEST_MARIADB_PORT", "KEXO_TEST_MARIADB_SOCKET",
                        "KEXO_TEST_MARIADB_ROOTPW", "KEXO_TEST_ZK_PLAIN_PORT",
                        "KEXO_TEST_ZK_SECURE_PORT", "KEXO_TEST_MARIADB_TEMPLATE"}) {
    unsetenv(v);
  }

  int rc = 0;
  try {
    const testsupport::Pki& pki = testsupport::SharedPki();
    testsupport::MariaDb db;
    testsupport::ZooKeeper zk;
    std::string db_error, zk_error;
    std::thread db_thread([&] {
      try {
        db.Start();
      } catch (const std::exception& e) {
        db_error = e.what();
      }
    });
    std::thread zk_thread([&] {
      try {
        zk.Start();
      } catch (const std::exception& e) {
        zk_error = e.what();
      }
    });
    db_thread.join();
    zk_thread.join();
    if (!db_error.empty()) throw std::runtime_error(db_error);
    if (!zk_error.empty()) throw std::runtime_error(zk_error);

    testsupport::WriteWholeFile(
        env_file,
        "KEXO_TEST_PKI_DIR=" + ShellQuote(pki.dir) + "\n" +
            "KEXO_TEST_MARIADB_PORT=" + std::to_string(db.port()) + "\n" +
            "KEXO_TEST_MARIADB_SOCKET=" + ShellQuote(db.socket()) + "\n" +
            "KEXO_TEST_MARIADB_ROOTPW=" + ShellQuote(db.root_password()) + "\n" +
            "KEXO_TEST_ZK_PLAIN_PORT=" + std::to_string(zk.plain_port()) + "\n" +
            "KEXO_TEST_ZK_SECURE_PORT=" + std::to_string(zk.secure_port()) + "\n" +
            "KEXO_TEST_MARIADB_TEMPLATE=" + ShellQuote(testsupport::MariaDbDataTemplate()) + "\n",
        0600);
    std::printf("kexo-testservers: ready: MariaDB on 127.0.0.1:%d, ZooKeeper on 127.0.0.1:%d (TLS %d)\n",
                db.port(), zk.plain_port(), zk.secure_port());
    std::fflush(stdout);

    for (;;) {
      pollfd pfd[2] = {{sig_fd, POLLIN, 0}, {0, POLLIN, 0}};
      int r = poll(pfd, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (pfd[0].revents) break;
      if (pfd[1].revents) {
        char buf[256];
        ssize_t n = read(0, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
      }
    }
    unlink(env_file.c_str());
    std::printf("kexo-testservers: stopping\n");
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kexo-testservers: %s\n", e.what());
    rc = 1;
  }
  return rc;
}
