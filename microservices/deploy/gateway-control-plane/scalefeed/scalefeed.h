// scalefeed: writes the bootstrap file of a data-scale gateway's Envoy
// proxy. It reads which gateway it is from the configuration status record,
// takes that gateway's data servers from the configuration store, resolves
// them to addresses and writes a bootstrap whose data cluster lists them on
// port 8347 behind two TLS listeners (data 8345, management 8346).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "shared/kxzk/kxzk.h"

namespace scalefeed {

inline constexpr const char* kStatusFile = "/etc/opt/tolvar/kexo/configurationStatus.json";
inline constexpr const char* kBootstrapFile =
    "/etc/opt/tolvar/kexo-scale/gateway/conf/front-envoy-scale.json";
inline constexpr const char* kDataServerPort = "8347";

// Where the run reads and writes, and what it asks; the defaults are the
// installation's.
struct Settings {
  std::string status_file = kStatusFile;
  std::string bootstrap_file = kBootstrapFile;
  std::function<platform::Result<std::vector<kxzk::DatascalegatewayInfo>>()> gateways =
      kxzk::GetAllGatewayInfo;
  std::function<platform::Result<std::string>(std::string_view)> resolve;  // default: hostlookup
};

// A gateway as the progress lines show it:
// "{gw1:8346 [a:8347 b:8347] [] }" (address, data servers, agents, health).
std::string GatewayText(const kxzk::DatascalegatewayInfo& gw);
std::string GatewaysText(const std::vector<kxzk::DatascalegatewayInfo>& gws);

// The compact JSON of one endpoint of the data cluster.
platform::Result<std::string> EndpointJSON(const std::string& address);

// The whole bootstrap document, compact, with the given endpoints (compact
// JSON each) in the data cluster's one lb_endpoints list; without any, the
// cluster's endpoints list holds one empty object.
std::string BootstrapDocument(const std::vector<std::string>& endpoints);

// JSON text re-indented with four blanks per level, no line end at the end.
platform::Result<std::string> PrettyString(std::string_view json);

// One run: progress on out, failures on err; returns the exit status.
int Run(const Settings& settings, std::ostream& out, std::ostream& err);

}  // namespace scalefeed
