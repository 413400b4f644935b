/*
 * Builds the proxy's bootstrap in one pass: Run reads the status record, asks the store for the
 * gateways, resolves the data servers of the matching one and turns the addresses into endpoint
 * texts, which BootstrapDocument pastes into a fixed template. PrettyString then parses and
 * indents the result, so a malformed document ends the run before the old bootstrap is replaced.
 * The store address must be in ZK_URI before the store is asked. Two lists steer the outcome: one
 * tells whether the gateway listed any data server, the other holds the addresses that go into the
 * file.
 */
#include "microservices/deploy/gateway-control-plane/scalefeed/scalefeed.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "microservices/deploy/gateway-control-plane/scalefeed/internal/hostlookup/hostlookup.h"
#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/timefmt.h"
#include "platform/json/json.h"

namespace scalefeed {

namespace json = platform::json;

namespace {

// No blank at either end; an empty list gives an empty text, which is how "[]" appears in the
// gateway lines.
std::string JoinBlank(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) out += (i ? " " : "") + items[i];
  return out;
}

// The member of a record by its exact name, or nullptr.
const json::Json* Member(const json::Json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// A line of values separated by blanks.
template <class... A>
void Println(std::ostream& out, const A&... parts) {
  // The blank goes before each part but the first. A part that ends in a blank itself therefore
  // gives two: "URI " and "zk1:2282" print as "URI  zk1:2282", and the tests compare the lines
  // with that spacing.
  bool first = true;
  ((out << (first ? "" : " ") << parts, first = false), ...);
  out << "\n";
}

// Reads the status record; the failure is the message to print (without
// a line end) and the run's end.
struct StatusRead {
  bool ok = false;
  std::string failure;
  json::Json record;
};

StatusRead ReadStatus(const std::string& path) {
  StatusRead r;
  // Opened just to get the system's reason for a file that cannot be opened, which has its own
  // message; the content is read by path afterwards.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.failure = "Cannot open configuration file open " + path + ": " + std::strerror(errno);
    return r;
  }
  close(fd);
  auto data = platform::ReadFile(path);
  // A failed read and text that is not a JSON object share one path: the read error is wrapped as
  // a parse result, so both get the same message prefix.
  auto parsed = data.ok() ? json::ParseObject(*data) : platform::Result<json::Json>(data.err());
  if (!parsed.ok()) {
    // This message brings its own line end, unlike the one for a failed open; Run prints either
    // without adding anything.
    r.failure = "Unable to unmarshal configuration file  " + parsed.err()->Error() + "\n";
    return r;
  }
  r.ok = true;
  r.record = std::move(*parsed);
  return r;
}

// One listener of the proxy: TLS with client certificates, the five
// data-server paths routed to the data cluster.
std::string Listener(const std::string& name, int port, const std::string& route,
                     const std::string& vhost) {
  const std::string type = "type.googleapis.com/envoy.extensions.";
  std::string routes;
  for (const char* path :
       {"/api/v1/objects/upload_chunk", "/api/v1/objects/download_chunk",
        "/api/v1/objects/delete_chunk", "/api/v1/objects/delete_chunk_immediate",
        "/api/v1/data/isalive"}) {
    // The comma depends on whether text is already there, so the first route gets none and the
    // list stays valid JSON.
    routes += std::string(routes.empty() ? "" : ",") + R"({"match":{"path":")" + path +
              R"("},"route":{"cluster":"kexo_data"}})";
  }
  // The name, route and virtual host are pasted in unescaped, so they must not hold quotes or
  // backslashes. The port is written as a JSON number, unlike the port of an endpoint. Of the two
  // access logs, one takes requests that lasted 15000 milliseconds or more, the other responses
  // with status 500 or above; a slow failure goes to both.
  return R"({"name":")" + name +
         R"(","address":{"socket_address":{"address":"0.0.0.0","port_value":)" +
         std::to_string(port) +
         R"(}},"filter_chains":[{"filters":[{"name":"envoy.filters.network.http_connection_manager","typed_config":{"@type":")" +
         type + R"(filters.network.http_connection_manager.v3.HttpConnectionManager",)"
         R"("codec_type":"auto","stat_prefix":"ingress_http","access_log":[)"
         R"({"name":"envoy.access_loggers.file","filter":{"duration_filter":{"comparison":{"op":"GE","value":{"default_value":15000,"runtime_key":"15000"}}}},"typed_config":{"@type":")" +
         type + R"(access_loggers.file.v3.FileAccessLog","path":"/var/log/access.log"}},)"
         R"({"name":"envoy.access_loggers.file","filter":{"status_code_filter":{"comparison":{"op":"GE","value":{"default_value":500,"runtime_key":"500"}}}},"typed_config":{"@type":")" +
         type + R"(access_loggers.file.v3.FileAccessLog","path":"/var/log/access_error.log"}}],)"
         R"("route_config":{"name":")" + route + R"(","virtual_hosts":[{"name":")" + vhost +
         R"(","domains":["*"],"routes":[)" + routes +
         R"(],"require_tls":"all","retry_policy":{"retry_on":"5xx","num_retries":3}}]},)"
         R"("server_name":"Kexoweave_Gateway","http_filters":[{"name":"envoy.filters.http.router","typed_config":{"@type":")" +
         type + R"(filters.http.router.v3.Router"}}]}}],)"
         R"("transport_socket":{"name":"envoy.transport_sockets.tls","typed_config":{"@type":")" +
         type + R"(transport_sockets.tls.v3.DownstreamTlsContext",)"
         R"("common_tls_context":{"tls_params":{"tls_minimum_protocol_version":"TLSv1_2","tls_maximum_protocol_version":"TLSv1_3"},)"
         R"("tls_certificates":[{"certificate_chain":{"filename":"/certs/servercert.pem"},"private_key":{"filename":"/certs/serverkey.pem"}}],)"
         R"("validation_context":{"trusted_ca":{"filename":"/certs/rootCAs/SSCert.pem"},"allow_expired_certificate":false}},)"
         R"("require_client_certificate":true}}}]})";
}

}  // namespace

// Empty fields keep their separators: without agents and health the text ends in "[] }".
std::string GatewayText(const kxzk::DatascalegatewayInfo& gw) {
  return "{" + gw.GatewayUri + " [" + JoinBlank(gw.DataserverUri) + "] [" + JoinBlank(gw.Agents) +
         "] " + gw.Health + "}";
}

std::string GatewaysText(const std::vector<kxzk::DatascalegatewayInfo>& gws) {
  std::vector<std::string> parts;
  for (const auto& gw : gws) parts.push_back(GatewayText(gw));
  return "[" + JoinBlank(parts) + "]";
}

platform::Result<std::string> EndpointJSON(const std::string& address) {
  json::Json socket = json::Json::object();
  socket["address"] = address;
  socket["port_value"] = kDataServerPort;  // a text, as the proxy accepts it
  json::Json ep = json::Json::object();
  // The missing levels "endpoint" and "address" come into being through the indexing. An empty
  // address is not refused here; it gives an endpoint whose address is an empty text.
  ep["endpoint"]["address"]["socket_address"] = std::move(socket);
  return json::Marshal(ep);
}

std::string BootstrapDocument(const std::vector<std::string>& endpoints) {
  std::string group = "{}";
  // Endpoints A and B give {"lb_endpoints":[A,B]}; an empty list keeps "{}", so that the cluster's
  // endpoints array reads [{}]. The texts are joined as they are and must already be valid JSON.
  if (!endpoints.empty()) {
    std::string list;
    for (const auto& e : endpoints) list += (list.empty() ? "" : ",") + e;
    group = R"({"lb_endpoints":[)" + list + "]}";
  }
  return R"({"static_resources":{"listeners":[)" +
         Listener("srv_listener", 8345, "kexo_srv_route", "srv_hosts") + "," +
         Listener("scale_mgmt_listener", 8346, "kexo_mgmt_route", "mgmt_hosts") +
         R"(],"clusters":[{"name":"kexo_data","connect_timeout":"0.25s","type":"strict_dns",)"
         R"("lb_policy":"round_robin","load_assignment":{"cluster_name":"kexo_data","endpoints":[)" +
         group +
         R"(]}}]},"admin":{"access_log_path":"/dev/null","address":{"socket_address":{"address":"0.0.0.0","port_value":18081}}}})";
}

// Parsing comes first because the document was put together as text; a syntax error in it comes
// back as the error instead of being written out.
platform::Result<std::string> PrettyString(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.err();
  return json::MarshalIndent(*parsed, "", "    ");
}

int Run(const Settings& settings, std::ostream& out, std::ostream& err) {
  // An unset resolver means the real lookup; tests set their own to stay off the network.
  auto resolve = settings.resolve ? settings.resolve : hostlookup::ResolveToIPv4Prefer;

  StatusRead status = ReadStatus(settings.status_file);
  // Without a readable record the run ends here with status 1, before the store is asked or the
  // bootstrap is touched.
  if (!status.ok) {
    out << status.failure;
    return 1;
  }
  std::string local_gateway;
  const json::Json* success = Member(status.record, "kexoConfigSuccess");
  // A JSON true is required: the text "true", false or a missing member all leave the local
  // gateway empty and ZK_URI as it was inherited.
  if (success && success->is_boolean() && success->get<bool>()) {
    std::string zk_uri = json::TextForm(Member(status.record, "zkURI"));
    Println(out, "URI ", zk_uri);
    // Single-threaded so far: the store reads it on its first call.
    setenv("ZK_URI", zk_uri.c_str(), 1);
    local_gateway = json::TextForm(Member(status.record, "gateway"));
  }
  Println(out, "Initialized zk uris");

  // The result can hold gateways and an error together. Such a partial list is still shown in the
  // progress line, but the check of ok() below keeps it from choosing any data server.
  auto fetched = settings.gateways();
  out << "Got gateways "
      << GatewaysText(fetched.has_value() ? *fetched : std::vector<kxzk::DatascalegatewayInfo>{})
      << " ";

  // One entry per listed data server of the chosen gateway (an empty
  // placeholder), then the address of each one that resolved.
  std::vector<std::string> servers;
  std::vector<std::string> resolved;
  if (!fetched.ok()) {
    out << "Error while getting datascale configuration";
  } else {
    // The lists are started afresh for each matching gateway, so servers of an earlier match do
    // not mix with those of a later one.
    for (const auto& gw : *fetched) {
      Println(out, "Gateway is ", GatewayText(gw));
      // Our own gateway only, by its exact address; without a configured
      // gateway every one matches and the last decides.
      if (!local_gateway.empty() && gw.GatewayUri != local_gateway) continue;
      // The placeholders make this list non-empty as soon as the gateway lists a server, even if
      // none resolves. With two servers listed and one resolved it holds two empty texts and one
      // address; below, just its emptiness counts.
      servers.assign(gw.DataserverUri.size(), "");
      resolved.clear();
      for (const auto& ds : gw.DataserverUri) {
        // The cut is at the first colon: "a:8347" gives "a", while an entry without a colon gives
        // an empty host, which the default resolver refuses. The entry's own port is dropped,
        // since EndpointJSON writes a fixed one.
        size_t colon = ds.find(':');
        std::string host = colon == std::string::npos ? "" : ds.substr(0, colon);
        auto ip = resolve(host);
        // One bad name costs that server alone; the others still reach the bootstrap.
        if (!ip.ok()) {
          Println(out, "Error resolving ", host, ip.err()->Error());
          continue;
        }
        Println(out, "Got ip ", *ip, host);
        servers.push_back(*ip);
        resolved.push_back(*ip);
      }
    }
  }

  std::vector<std::string> endpoints;
  // Servers that were listed but did not resolve also come this way: the loop then adds nothing
  // and the cluster gets an empty group, not the local gateway's address.
  if (!servers.empty()) {
    for (const auto& ip : resolved) {
      Println(out, "Data server is ", ip);
      auto ep = EndpointJSON(ip);
      if (!ep.ok()) {
        // Flushed first so that the progress lines come before the error when both streams end in
        // the same place. The run then stops with status 0 and leaves the bootstrap as it was.
        out.flush();
        err << "error in marshalling " << ep.err()->Error() << "\n";
        return 0;
      }
      endpoints.push_back(*ep);
    }
  } else {
    // No data server known: the local gateway's own address stands in.
    std::string address;
    // A gateway without a colon, such as "gw1", is not looked up at all; its address stays empty,
    // as it does after a failed lookup.
    size_t colon = local_gateway.find(':');
    if (colon != std::string::npos) {
      std::string host = local_gateway.substr(0, colon);
      auto ip = resolve(host);
      if (ip.ok()) {
        Println(out, "Resolved ", host, " to ", *ip);
        address = *ip;
      } else {
        Println(out, "Error resolving ", host, ip.err()->Error());
      }
    }
    // The endpoint is added even for an empty address, so this branch writes one entry whether or
    // not the lookup worked.
    auto ep = EndpointJSON(address);
    if (ep.ok()) {
      endpoints.push_back(*ep);
    } else {
      out.flush();
      err << "error in marshalling " << ep.err()->Error() << "\n";
    }
  }

  auto pretty = PrettyString(BootstrapDocument(endpoints));
  if (!pretty.ok()) {
    out.flush();
    err << "error in pretty print " << pretty.err()->Error() << "\n";
    return 0;
  }
  // The mode is 0666 less the process's mask: a mask of 027 gives 0640. A failure here ends the
  // run with status 1, and its message begins with the local date and time.
  if (auto e = platform::ReplaceFile(settings.bootstrap_file, *pretty, platform::LessUmask(0666))) {
    out.flush();
    err << platform::FormatLocalTime(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S") << " "
        << e->Error() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace scalefeed
