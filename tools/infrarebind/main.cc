#include <iostream>

#include "platform/process/process.h"
#include "tools/infrarebind/infrarebind.h"

int main(int argc, char** argv) {
  // Before any thread starts: every thread inherits the mask, and the
  // watcher alone takes the signals.
  platform::process::BlockTerminationSignals();
  platform::process::StartSignalWatcher();
  int status = infrarebind::Main(std::vector<std::string>(argv, argv + argc),
                                 infrarebind::Settings{}, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
