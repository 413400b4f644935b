// vfs_probe POOL VOLUME...: prints what the volume listing finds on this
// server, one result per line; a test helper run inside the sandbox.
#include <iostream>
#include <string>

#include "shared/kxlog/kxlog.h"
#include "shared/vfs/vfs.h"

int main(int argc, char** argv) {
  kxlog::KxlogInit({stderr, "Error", "vfs_probe"});
  std::cout << "server:" << vfs::GetServerName() << "\n";
  std::vector<vfs::ResourceData> reg;
  int rc = vfs::GetResourcesToRegister(reg, true);
  std::cout << "register:" << rc;
  for (const auto& r : reg) std::cout << " " << r.Cn << "|" << r.Fdn << "|" << r.Name;
  std::cout << "\n";
  for (const auto& r : reg) std::cout << "pool " << r.Cn << ":" << vfs::GetPoolNameFromResourceName(r.Cn) << "\n";
  if (argc > 1) {
    std::cout << "volumes:";
    for (const auto& v : vfs::GetVolumeList(argv[1])) std::cout << " " << v;
    std::cout << "\n";
  }
  for (int i = 2; i < argc; i++) {
    auto m = vfs::GetMountPathFromVolumeName(argv[i]);
    std::cout << "mount " << argv[i] << ":" << (m.ok() ? *m : "error " + m.err()->Error()) << "\n";
  }
  return 0;
}
