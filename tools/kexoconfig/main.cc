// kexoconfig: checks an installation's connection settings, stores its
// configuration, or writes the stored configuration out (flows.h).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "microservices/common/crypt/crypt.h"
#include "platform/process/process.h"
#include "tools/kexoconfig/flows.h"

namespace {

[[noreturn]] void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Other threads (the store's session, the logger's level watch) may
  // still run: the process ends without running destructors under them.
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: signals go to the watcher below, the
  // file-creation mask is read, and the environment is read once.
  platform::process::BlockTerminationSignals();
  const mode_t mask = umask(0);
  umask(mask);

  kexoconfig::RunSettings settings = kexoconfig::ReadRunSettings();
  static kexoconfig::KeyStoreEnv env;
  env.Install();
  crypt::SetKEXOKeysPath(kexoconfig::kCredsDir);
  crypt::SetEnvFirst(true);

  static kexoconfig::ConfigLog log;
  platform::process::StartSignalWatcher([](int sig) {
    log.Println("Config operation failed:", std::string("interrupted by SIG") + sigabbrev_np(sig));
    std::fflush(nullptr);
  });

  kexoconfig::Run run(std::move(settings), log, env, mask);
  const kexoconfig::Actions actions = kexoconfig::RunActions(run);
  std::vector<std::string> args(argv + 1, argv + argc);
  Exit(kexoconfig::mainCode(argv[0], args, actions, log, std::cout, std::cerr, &run.usage));
}
