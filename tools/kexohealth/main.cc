// kexohealth [-autofix] [-verbose] [-web]
#include <cstdio>
#include <cstdlib>

#include "platform/process/process.h"
#include "tools/kexohealth/kexohealth.h"

int main(int argc, char** argv) {
  platform::process::BlockTerminationSignals();
  platform::process::StartSignalWatcher();
  const int status = kexohealth::Run({argv + 1, argv + argc}, healthprobe::RealDeps());
  std::fflush(nullptr);
  // Helper threads (the logger's) may still run: end without tearing down
  // what they use.
  std::_Exit(status);
}
