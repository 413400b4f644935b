// The server's volumes and cluster resources: the pool resources of the
// cluster (through the cluster services' command files), the volumes of a
// pool (through the volume file system's command file), the mount point of
// a volume (/etc/mtab) and the server's own name (qvd.conf).
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace vfs {

inline constexpr const char* kClusterConfigFile = "/admin/Tolvar/Cluster/ClusterConfig.cmd";
inline constexpr const char* kClusterManageFile = "/admin/Tolvar/Cluster/ClusterManage.cmd";
inline constexpr const char* kMtabFile = "/etc/mtab";
inline constexpr const char* kQvdConfFile = "/etc/opt/tolvar/Lumora/conf/qvd.conf";

// One pool resource of the cluster configuration.
struct ResourceEntry {
  std::string Name;
  std::string DistinguishedName;
  std::string PoolName;
};

// One pool resource of the cluster management; Location is the node it
// runs on.
struct ResourceToManageEntry {
  std::string Name;
  std::string State;
  std::string Location;
  std::string Incarnation;
  std::string UpSince;
};

// A resource this server may register.
struct ResourceData {
  std::string Cn;
  std::string Fdn;
  std::string Name;
};

platform::Result<std::vector<ResourceEntry>> GetResourceList();
platform::Result<std::vector<ResourceToManageEntry>> GetResourcesToManageList(bool runningOnly);
// Appends to list the resources running here or not running at all; 0 on
// success, -1 on failure (entries appended before the failure stay).
int GetResourcesToRegister(std::vector<ResourceData>& list, bool runningOnly);

struct UniqueName {
  std::string cn;
  std::string dn;
};
platform::Result<UniqueName> GetUniqueNameFromResourceName(const std::string& name);
// Empty when not found or on failure.
std::string GetPoolNameFromResourceName(const std::string& name);
// Empty on failure.
std::vector<std::string> GetVolumeList(const std::string& pool);
platform::Result<std::string> GetMountPathFromVolumeName(const std::string& volume);
// Empty on failure.
std::string GetServerName();
std::string GetCnFromDn(const std::string& dn);

namespace testing {
// Files read in place of /etc/mtab and qvd.conf (empty: the real ones).
void SetFiles(const std::string& mtab, const std::string& qvd_conf);
}  // namespace testing

}  // namespace vfs
