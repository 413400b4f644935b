// kexomanager: removes a server from the dashboard's or the policy service's
// agent list, or a data server from a data-scale gateway's list, after the
// operator confirms with "y".
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "tools/kexomanager/manager.h"

int main(int argc, char** argv) {
  // Before any thread starts: every thread inherits the mask, and the
  // watcher alone takes the signals.
  platform::process::BlockTerminationSignals();
  platform::process::StartSignalWatcher();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = kexomanager::Main(args, kexomanager::Paths{}, kexomanager::InstallationServices(), std::cin,
                                 std::cout, std::cerr);
  std::cout.flush();
  std::fflush(nullptr);
  return status;
}
