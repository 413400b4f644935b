// What the end-to-end tests of kexointegrity share: the installation's
// paths the program writes, and the run statuses the policy service
// received.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/sandbox/sandbox.h"

namespace kexointegrity::testing {

inline constexpr const char* kRunInfo = "/api/v1/policy/integrity/update_run_info";
inline constexpr const char* kLog = "/var/opt/tolvar/log/kexo/kexointegrity.log";
inline constexpr const char* kReports = "/var/opt/tolvar/log/kexo/integrity/";
// The first line of every run that names a command.
inline constexpr const char* kHostLine = "host name : localhost:8343\n";

// The run statuses the policy service received from request `from` on.
inline std::vector<std::string> Statuses(const sandbox::FakeService& policy, size_t from = 0) {
  std::vector<std::string> out;
  auto reqs = policy.Requests();
  for (size_t i = from; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].path, kRunInfo);
    auto body = nlohmann::json::parse(reqs[i].body, nullptr, false);
    out.push_back(body.is_object() ? body.value("runningstatus", "?") : "?");
  }
  return out;
}

}  // namespace kexointegrity::testing
