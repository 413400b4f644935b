// Records of the journal database as the programs see them: plain values
// returned by the journal lookups.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kxalmsg {

using CloudAccountIDT = uint32_t;
using TierIDT = uint32_t;
using PolicyIDT = uint32_t;

// One row of policy_cloudaccounts. SecKey and ServiceAccountInfo hold the
// stored (sealed) bytes unchanged; they are not text.
struct DbCloudAccount {
  CloudAccountIDT ID = 0;
  std::string Name;
  std::string Type;
  std::string URI;
  std::string Region;
  std::string StorageAccountName;
  std::string SecKeyID;
  std::string SecKey;
  std::string ServiceAccountInfo;
  std::string ProjectID;

  bool operator==(const DbCloudAccount&) const = default;

  // The row as log lines show it, field values in braces, with the stored
  // secrets (SecKey, ServiceAccountInfo) masked.
  std::string String() const {
    auto mask = [](const std::string& secret) { return secret.empty() ? std::string() : std::string("****"); };
    return "{" + std::to_string(ID) + " " + Name + " " + Type + " " + URI + " " + Region + " " + StorageAccountName +
           " " + SecKeyID + " " + mask(SecKey) + " " + mask(ServiceAccountInfo) + " " + ProjectID + "}";
  }
};

// One row of policy_agents; capabilities split at every ",".
struct DbAgent {
  std::string AgentID;
  std::string AgentName;
  bool AgentIsCls = false;
  std::string AgentHost;
  std::string AgentFdn;
  std::vector<std::string> AgentCapabilities;

  bool operator==(const DbAgent&) const = default;
};

// One row of policy_tiers.
struct DbTier {
  TierIDT ID = 0;
  std::string AgentID;
  std::string PrimaryVolume;
  std::string SecondaryVolume;
  CloudAccountIDT CloudAccountID = 0;
  std::string CloudStorageResrcName;  // bucketname
  std::string Region;
  uint8_t Encryption = 0;
  uint8_t Active = 0;
  PolicyIDT PolicyID = 0;
  uint8_t IsRecall = 0;
  std::string Schedule;
  std::chrono::system_clock::time_point NextRun{};
  std::chrono::system_clock::time_point NextStopRun{};
  std::string ShadowVolume;
  std::string Epoch;

  bool operator==(const DbTier&) const = default;
};

}  // namespace kxalmsg
