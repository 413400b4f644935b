// --moveswarmtok3s: the move of a core cluster from Docker Swarm to k3s
// through the node servers. The flow sets ZK_URI from the settings file and
// then calls StartSignalWatcher() before it starts its node tasks.
#include "tools/kexomigrate/internal.h"

namespace kexomigrate {

int MoveFromSwarmToK3s() {
  StartSignalWatcher();
  NotAvailable("--moveswarmtok3s");
  return 1;
}

}  // namespace kexomigrate
