// kexodashboard (no arguments)
#include <cstdio>
#include <cstdlib>

#include "platform/process/process.h"
#include "tools/kexodashboard/kexodashboard.h"

int main() {
  platform::process::BlockTerminationSignals();
  platform::process::StartSignalWatcher();
  const int status = kexodashboard::Run(healthprobe::RealDeps());
  std::fflush(nullptr);
  // Helper threads (the logger's) may still run: end without tearing down
  // what they use.
  std::_Exit(status);
}
