#include <iostream>

#include "platform/process/process.h"
#include "tools/k3sgrow/k3sgrow.h"

int main(int argc, char** argv) {
  // An interrupt ends the commands still running along with the program.
  platform::process::BlockTerminationSignals();
  platform::process::StartSignalWatcher();
  return k3sgrow::Main(std::vector<std::string>(argv, argv + argc), std::cerr);
}
