// kexotelemetry: writes one usage record when telemetry is opted in. Takes
// no arguments.
#include <cstdio>
#include <iostream>

#include "platform/process/process.h"
#include "tools/kexotelemetry/telemetry.h"

int main() {
  // Before any thread starts: every thread inherits the mask, and the
  // watcher alone takes the signals.
  platform::process::BlockTerminationSignals();
  platform::process::StartSignalWatcher();
  int status = kexotelemetry::Main(kexotelemetry::Paths{}, kexotelemetry::InstallationServices(),
                                   std::cout, std::cerr);
  std::cout.flush();
  std::fflush(nullptr);
  return status;
}
