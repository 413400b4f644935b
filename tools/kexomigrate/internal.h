// Shared by the command files of the program, and the pieces of the flows
// that the unit tests reach directly.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/http.h"
#include "shared/kxlog/kxlog.h"
#include "tools/kexomigrate/kexomigrate.h"

namespace kexomigrate {

// Log lines of the flows.
inline const kxlog::LogFields kLog{"KEXOMigrate", "INIT", nullptr};

// A line of a text and a value: the text, one blank and the value.
inline void LineValue(const std::string& text, const std::string& value) { Line(text + " " + value); }

// A pause between tries (replaceable in tests).
void Pause(std::chrono::milliseconds d);

// ---- node servers (--moveswarmtok3s, --scale) -----------------------------------

inline constexpr int kNodeServerPort = 8105;

// https://<host>:8105<path>, the host bracketed when it is an IPv6 address.
std::string NodeServerURL(const std::string& host, const std::string& path);

// A host taken from a setting or a reply, checked before it goes into a
// URL: a host name or an IP address, nothing else.
platform::Error CheckHost(const std::string& host);

// One POST to a node server with the JSON content type: its own client
// (the system's trusted CAs, no client certificate) and the time limit for
// the whole exchange. Any reply is returned, whatever its status.
platform::Result<platform::http::Response> NodeServerPost(const std::string& url, const std::string& body,
                                                          std::chrono::seconds limit);

// ---- --moveswarmtok3s -------------------------------------------------------------

// configType of configurationStatus.json, "" when it cannot be read.
std::string GetConfigurationType();

// The cluster's nodes from the ZK_URI line of the settings file, and the
// ZooKeeper host list made of them (each node with ":2282").
struct ZkUriNodes {
  std::string hosts;
  std::vector<std::string> nodes;
};
platform::Result<ZkUriNodes> GetZkUriFromConfig();

// ---- --update ---------------------------------------------------------------------

// The cluster resource of this server whose volume holds path. On failure
// the result holds what the search had found before it, with the error.
struct ClusterVolume {
  std::string cn;
  std::string pool;
  std::string mount;
};
platform::Result<ClusterVolume> GetServerNameCluster(const std::string& path);

// ---- --javaversion ----------------------------------------------------------------

// 0 when the output of java --version names a new enough version, else 1.
int JavaVersionStatus(const std::string& banner);

}  // namespace kexomigrate
