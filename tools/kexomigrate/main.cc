// kexomigrate: installation, upgrade and migration steps.
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "tools/kexomigrate/kexomigrate.h"

int main(int argc, char** argv) {
  // Every thread inherits the mask; the signal watcher alone takes them.
  platform::process::BlockTerminationSignals();
  return kexomigrate::Main(std::vector<std::string>(argv, argv + argc));
}
