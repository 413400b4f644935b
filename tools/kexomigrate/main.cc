// kexomigrate: installation, upgrade and migration steps.
#include <pthread.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tools/kexomigrate/kexomigrate.h"

int main(int argc, char** argv) {
  // Every thread inherits the mask; the signal watcher alone takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return kexomigrate::Main(std::vector<std::string>(argv, argv + argc));
}
