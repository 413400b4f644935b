// kexodashboard: writes the health of the server it runs on, as a tree of
// service-health records, to kexoserver_health.json for the dashboard. The
// parts of the tree follow the server's role (configType of
// configurationStatus.json); each node's status rolls up into its parent's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/healthprobe/healthprobe.h"

namespace kexodashboard {

inline constexpr const char* kHealthTree = "/etc/opt/tolvar/kexo/kexoserver_health.json";

inline constexpr const char* kHealthy = "Healthy";
inline constexpr const char* kUnhealthy = "Unhealthy";
inline constexpr const char* kPartiallyHealthy = "Partially Healthy";
inline constexpr const char* kUnavailable = "Unavailable";

// One node of the tree.
struct ServiceHealth {
  ServiceHealth() = default;
  explicit ServiceHealth(std::string name) : serviceName(std::move(name)) {}

  std::string serviceName;
  std::string status = kHealthy;
  int64_t runningSince = 0;
  std::optional<std::vector<std::string>> additionalInfo;  // codes; null when none
  std::optional<std::vector<ServiceHealth>> children;      // null when none

  void AddInfo(std::initializer_list<std::string> codes);
  void AddChild(ServiceHealth child);
};

// The tree as the dashboard reads it: keys in field order, two blanks of
// indent per level, no line end after the closing brace.
std::string Encode(const ServiceHealth& root);

// Builds the tree of this server.
ServiceHealth BuildTree(const healthprobe::Toolkit& t);

// One run: builds the tree and replaces the file with it; 0 when written,
// 1 when not.
int Run(const healthprobe::Deps& deps, const std::string& path = kHealthTree);

}  // namespace kexodashboard
