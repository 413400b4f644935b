// The two HTTPS clients of kexointegrity: one for the agents on the file
// servers, one for the policy service. Both present a client certificate,
// trust only the CA certificates of their own directory, verify the peer's
// certificate and name, connect directly (no proxy), follow no redirect, and
// give up on a peer that does not connect or stops answering.
#pragma once

#include <chrono>
#include <string>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/json/json.h"

namespace kexointegrity::common {

// The files a client is built from.
struct ClientFiles {
  // Every certificate of every file in this directory is trusted.
  std::string ca_dir;
  // The client certificate chain and its key (PEM).
  std::string cert_file;
  std::string key_file;
  // The TLS policy file giving the lowest and highest protocol version.
  std::string tls_policy_file;
};

ClientFiles AgentClientFiles();
ClientFiles PolicyClientFiles();

// How long a client waits for a connection (TCP and TLS), and for the next
// byte of a reply once connected. A peer that accepts the connection and
// never answers ends the request after kIdleTimeout.
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kIdleTimeout{30};

struct ClientLimits {
  std::chrono::milliseconds connect = kConnectTimeout;
  std::chrono::milliseconds idle = kIdleTimeout;
};

// Build the process-wide clients. Run once at start-up, before any task
// posts; a failure leaves no client behind.
platform::Error InitHttpClient(const ClientFiles& files = AgentClientFiles(), ClientLimits limits = {});
platform::Error InitHttpClientToPolicy(const ClientFiles& files = PolicyClientFiles(),
                                       ClientLimits limits = {});

// The policy service's host: the CommonName of the first certificate of the
// policy client's certificate file; empty until InitHttpClientToPolicy
// succeeded.
std::string PolicyHost();

// The agents' port when the journal names none.
inline constexpr const char* kAgentPort = "8000";

// "https://" and the host, with ":8000" added when the host holds no colon.
std::string getAgentURI(const std::string& host);

// POST body as compact JSON to getAgentURI(agent) + path. Returns the reply
// body; a reply with a status from 300 to 599 returns its body together
// with an error whose text is the status's reason phrase ("Bad Request").
// An agent that is not a host with an optional port ("a/b@c") is refused
// before anything is sent. A request that fails before the reply's head
// came returns no body; one whose body breaks off returns what came of it
// with the error. Safe from any number of tasks.
platform::Result<std::string> PostToAgent(const std::string& agent, const std::string& path,
                                          const platform::json::Json& body);
// The same to the policy service; target is a host with its port.
platform::Result<std::string> PostToPolicy(const std::string& target, const std::string& path,
                                           const platform::json::Json& body);

}  // namespace kexointegrity::common
