// Requests to the node servers (port 8105 of every cluster node and of the
// KEXO server): HTTPS, the system's trusted CAs, no client certificate.
#include "microservices/deploy/gateway-control-plane/scalefeed/internal/hostlookup/hostlookup.h"
#include "platform/base/hostport.h"
#include "platform/base/text.h"
#include "tools/kexomigrate/internal.h"

namespace kexomigrate {

std::string NodeServerURL(const std::string& host, const std::string& path) {
  return "https://" + platform::JoinHostPort(host, std::to_string(kNodeServerPort)) + path;
}

platform::Error CheckHost(const std::string& host) {
  // The validator trims, and a URL takes the host as it stands.
  if (host != platform::TrimChars(host, " \t\n\v\f\r")) return platform::NewError("invalid hostname: blanks around it");
  return hostlookup::ValidateHostForLookup(host);
}

platform::Result<platform::http::Response> NodeServerPost(const std::string& url, const std::string& body,
                                                          std::chrono::seconds limit) {
  namespace http = platform::http;
  // Each call builds a client of its own: calls run in tasks of their own.
  auto client = http::Client::New(http::ClientOptions{});
  if (!client.ok()) return client.err();
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json; charset=UTF-8");
  req.body = body;
  req.deadline = std::chrono::steady_clock::now() + limit;
  return (*client)->Do(req);
}

}  // namespace kexomigrate
