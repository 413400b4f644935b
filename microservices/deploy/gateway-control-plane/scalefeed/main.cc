#include <iostream>

#include "microservices/deploy/gateway-control-plane/scalefeed/scalefeed.h"
#include "platform/process/process.h"

// Takes no arguments.
int main() {
  // Before any thread starts: every thread inherits the mask, and the
  // watcher alone takes the signals.
  platform::process::BlockTerminationSignals();
  platform::process::StartSignalWatcher();
  int status = scalefeed::Run(scalefeed::Settings{}, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
