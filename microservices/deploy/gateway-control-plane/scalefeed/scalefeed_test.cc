// The scalefeed flow with the store and the resolver replaced, on files in a
// temporary directory.
#include "microservices/deploy/gateway-control-plane/scalefeed/scalefeed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "platform/json/json.h"
#include "platform/base/files.h"
#include "testsupport/testsupport.h"

namespace {

using kxzk::DatascalegatewayInfo;
using Gateways = std::vector<DatascalegatewayInfo>;

// A missing file reads as an empty text, so the failure shows up where the content is compared or
// parsed.
std::string Read(const std::string& path) { return platform::ReadFile(path).value_or(""); }
// Returns nothing because ASSERT_EQ needs a void function; a failure here leaves this helper but
// does not stop the calling test.
void Write(const std::string& path, const std::string& data) {
  ASSERT_EQ(platform::WriteFileAtomic(path, data, 0644), nullptr) << path;
}

// Agents and health stay empty, which is why the expected progress lines end each gateway in "[]
// }".
DatascalegatewayInfo Gw(const std::string& uri, std::vector<std::string> servers) {
  DatascalegatewayInfo g;
  g.GatewayUri = uri;
  g.DataserverUri = std::move(servers);
  return g;
}

// The expected form of what EndpointJSON writes, spelled out by hand so that key order and the
// quoted port are checked too.
std::string Endpoint(const std::string& ip) {
  return R"({"endpoint":{"address":{"socket_address":{"address":")" + ip +
         R"(","port_value":"8347"}}}})";
}

// Runs the flow against members that the tests change. The replaced store and resolver capture the
// fixture and read those members when they are called, so a test may set gateways, hosts or the
// fetch error after SetUp and between two runs.
class ScalefeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A known starting value lets a test tell whether the run replaced the variable or left it
    // alone.
    setenv("ZK_URI", "inherited:2282", 1);
    settings_.status_file = tmp_.File("configurationStatus.json");
    settings_.bootstrap_file = tmp_.File("front-envoy-scale.json");
    settings_.gateways = [this]() -> platform::Result<Gateways> {
      // Gives the value and the error together, as a fetch does that fails after some gateways
      // were read.
      if (fetch_error_) return platform::Result<Gateways>(gateways_, fetch_error_);
      return gateways_;
    };
    settings_.resolve = [this](std::string_view host) -> platform::Result<std::string> {
      auto it = hosts_.find(std::string(host));
      // Also the answer for an empty host, since the map has no such key; the replaced resolver
      // does no validation.
      if (it == hosts_.end()) return platform::NewError("lookup " + std::string(host) + ": unknown");
      return it->second;
    };
  }
  // The environment belongs to the process, so the value would otherwise reach later tests.
  void TearDown() override { unsetenv("ZK_URI"); }

  // Both streams are emptied first, so a test with several runs sees the output of the latest one
  // alone.
  int Run() {
    out_.str("");
    err_.str("");
    return scalefeed::Run(settings_, out_, err_);
  }

  // The endpoints list of the data cluster in the written file.
  std::string Endpoints() {
    auto doc = platform::json::Parse(Read(settings_.bootstrap_file));
    EXPECT_TRUE(doc.ok());
    auto& eps = (*doc)["static_resources"]["clusters"][0]["load_assignment"]["endpoints"];
    // Compact text again, so the comparison does not depend on the indentation of the written
    // file.
    return *platform::json::Marshal(eps);
  }

  testsupport::TempDir tmp_;
  scalefeed::Settings settings_;
  Gateways gateways_;
  platform::Error fetch_error_;
  std::map<std::string, std::string> hosts_ = {
      {"a", "10.0.0.1"}, {"b", "10.0.0.2"}, {"c", "10.0.0.3"}, {"gw1", "10.0.1.1"}};
  std::ostringstream out_, err_;
};

TEST_F(ScalefeedTest, OwnGatewaysServersFormOneEndpointList) {
  Write(settings_.status_file,
        R"({"kexoConfigSuccess":true,"zkURI":"zk1:2282,zk2:2282","gateway":"gw1:8346"})");
  // The second address contains the first as its ending. It is still reported as a gateway, but
  // its server must give neither a "Got ip" line nor an endpoint.
  gateways_ = {Gw("gw1:8346", {"a:8347", "b:8347"}), Gw("xgw1:8346", {"c:8347"})};
  // A new bootstrap gets 0666 less the file-creation mask.
  const mode_t mask = umask(027);
  const int status = Run();
  // Restored before the first assertion, since a failed ASSERT leaves the test and the mask would
  // stay set for the process.
  umask(mask);
  ASSERT_EQ(status, 0) << err_.str();
  // The whole text is compared, including the doubled blanks and the gateway list that is followed
  // by a blank instead of a line end.
  EXPECT_EQ(out_.str(),
            "URI  zk1:2282,zk2:2282\n"
            "Initialized zk uris\n"
            "Got gateways [{gw1:8346 [a:8347 b:8347] [] } {xgw1:8346 [c:8347] [] }] "
            "Gateway is  {gw1:8346 [a:8347 b:8347] [] }\n"
            "Got ip  10.0.0.1 a\n"
            "Got ip  10.0.0.2 b\n"
            "Gateway is  {xgw1:8346 [c:8347] [] }\n"
            "Data server is  10.0.0.1\n"
            "Data server is  10.0.0.2\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_STREQ(getenv("ZK_URI"), "zk1:2282,zk2:2282");
  EXPECT_EQ(Endpoints(),
            R"([{"lb_endpoints":[)" + Endpoint("10.0.0.1") + "," + Endpoint("10.0.0.2") + "]}]");
  std::string text = Read(settings_.bootstrap_file);
  // 43 characters reach into the second level: 28 up to the end of the first indented line, eight
  // blanks and the start of "listeners".
  EXPECT_EQ(text.substr(0, 43), "{\n    \"static_resources\": {\n        \"listen");
  EXPECT_EQ(text.back(), '}');
  struct stat st;
  ASSERT_EQ(stat(settings_.bootstrap_file.c_str(), &st), 0);
  // 0666 less the mask 027 leaves 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ScalefeedTest, WhichGatewayDecides) {
  const struct {
    std::string name;
    std::string status;
    Gateways gateways;
    std::string endpoints;
  } cases[] = {
      // Without a configured gateway every one matches: the last decides,
      // and the store address is the inherited one.
      {"unconfigured", R"({"gateway":"gw1:8346"})",
       {Gw("gw1:8346", {"a:8347"}), Gw("gw2:8346", {"b:8347", "c:8347"})},
       R"([{"lb_endpoints":[)" + Endpoint("10.0.0.2") + "," + Endpoint("10.0.0.3") + "]}]"},
      {"not a boolean", R"({"kexoConfigSuccess":"true","gateway":"gw1:8346"})",
       {Gw("gw2:8346", {"c:8347"})}, R"([{"lb_endpoints":[)" + Endpoint("10.0.0.3") + "]}]"},
      // The own gateway is matched by its whole address.
      {"exact match", R"({"kexoConfigSuccess":true,"gateway":"gw1:8346"})",
       {Gw("xgw1:8346", {"a:8347"}), Gw("gw1:8346", {"b:8347"}), Gw("gw1:83467", {"c:8347"})},
       R"([{"lb_endpoints":[)" + Endpoint("10.0.0.2") + "]}]"},
      // None of its servers resolves: one empty endpoint group, no stand-in.
      {"nothing resolves", R"({"kexoConfigSuccess":true,"gateway":"gw1:8346"})",
       {Gw("gw1:8346", {"x:8347", "nocolon"})}, "[{}]"},
      // No gateway matches, or it lists no server: the local gateway's own
      // address stands in.
      {"no match", R"({"kexoConfigSuccess":true,"gateway":"gw1:8346"})",
       {Gw("gw9:8346", {"a:8347"})}, R"([{"lb_endpoints":[)" + Endpoint("10.0.1.1") + "]}]"},
      {"no servers", R"({"kexoConfigSuccess":true,"gateway":"gw1:8346"})",
       {Gw("gw1:8346", {})}, R"([{"lb_endpoints":[)" + Endpoint("10.0.1.1") + "]}]"},
      {"local without port", R"({"kexoConfigSuccess":true,"gateway":"gw1"})", {},
       R"([{"lb_endpoints":[)" + Endpoint("") + "]}]"},
      {"local unresolved", R"({"kexoConfigSuccess":true,"gateway":"zz:8346"})", {},
       R"([{"lb_endpoints":[)" + Endpoint("") + "]}]"},
  };
  for (const auto& c : cases) {
    // Set anew in each round, because a case with a successful configuration overwrites it.
    setenv("ZK_URI", "inherited:2282", 1);
    Write(settings_.status_file, c.status);
    gateways_ = c.gateways;
    ASSERT_EQ(Run(), 0) << c.name << ": " << err_.str();
    EXPECT_EQ(Endpoints(), c.endpoints) << c.name << "\n" << out_.str();
    // This record lacks the success member, so the run must not touch the store address.
    if (c.name == "unconfigured") {
      EXPECT_STREQ(getenv("ZK_URI"), "inherited:2282");
    }
  }
}

TEST_F(ScalefeedTest, FailedFetchFallsBackToTheLocalGateway) {
  Write(settings_.status_file, R"({"kexoConfigSuccess":true,"zkURI":"zk1:2282","gateway":"gw1:8346"})");
  gateways_ = {Gw("gw1:8346", {"a:8347"})};  // read before the failure: not used
  fetch_error_ = platform::NewError("ErrConfigReadFailed: boom");
  ASSERT_EQ(Run(), 0);
  // No line end follows the fetch error, so the "Resolved" line continues on the same line.
  EXPECT_EQ(out_.str(),
            "URI  zk1:2282\nInitialized zk uris\n"
            "Got gateways [{gw1:8346 [a:8347] [] }] Error while getting datascale configuration"
            "Resolved  gw1  to  10.0.1.1\n");
  EXPECT_EQ(Endpoints(), R"([{"lb_endpoints":[)" + Endpoint("10.0.1.1") + "]}]");
}

TEST_F(ScalefeedTest, UnresolvableServersAreReportedAndSkipped) {
  // The real resolver: literals need no lookup; an underscore fails
  // validation.
  settings_.resolve = nullptr;
  Write(settings_.status_file, R"({"kexoConfigSuccess":true,"gateway":"gw1:8346"})");
  gateways_ = {Gw("gw1:8346", {"10.2.0.1:8347", "data_1:8347", "::ffff:10.2.0.2", "10.2.0.3:8347:x"})};
  ASSERT_EQ(Run(), 0);
  EXPECT_THAT(out_.str(), ::testing::HasSubstr("Error resolving  data_1 invalid hostname: \"data_1\"\n"));
  // An IPv6 text is cut at its first colon, leaving an empty host.
  EXPECT_THAT(out_.str(), ::testing::HasSubstr("Error resolving   empty host\n"));
  EXPECT_EQ(Endpoints(),
            R"([{"lb_endpoints":[)" + Endpoint("10.2.0.1") + "," + Endpoint("10.2.0.3") + "]}]");
}

// Three failures that end with status 1, in the order the run can meet them: no status file, a
// record that is not an object, and a bootstrap that cannot be written. The first two are reported
// on the output stream, the last on the error stream.
TEST_F(ScalefeedTest, StatusAndOutputFailures) {
  // The temporary directory holds no status file yet, so the open fails.
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(out_.str(), "Cannot open configuration file open " + settings_.status_file +
                            ": No such file or directory");

  // Valid JSON, but an array: the record must be an object.
  Write(settings_.status_file, "[]");
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(out_.str(), "Unable to unmarshal configuration file  json: cannot unmarshal array "
                        "into value of type object\n");

  Write(settings_.status_file, R"({"kexoConfigSuccess":true,"gateway":"gw1:8346"})");
  // The directory does not exist, so everything up to the writing succeeds and the replacement
  // itself fails.
  settings_.bootstrap_file = tmp_.File("missing/front-envoy-scale.json");
  EXPECT_EQ(Run(), 1);
  // The time of the run is not known, so just its shape is matched: ten characters of date, a
  // blank and eight of time.
  EXPECT_THAT(err_.str(), ::testing::MatchesRegex("[0-9/]{10} [0-9:]{8} .*missing/front-envoy-"
                                                  "scale.json: No such file or directory\n"));
}

// Parses the finished text and looks at single values, so the test holds the template's structure
// without repeating it. No endpoints are needed, since the listeners do not depend on them.
TEST(ScalefeedBootstrap, TemplateShape) {
  auto pretty = scalefeed::PrettyString(scalefeed::BootstrapDocument({}));
  ASSERT_TRUE(pretty.ok());
  auto doc = platform::json::Parse(*pretty);
  ASSERT_TRUE(doc.ok());
  const auto& listeners = (*doc)["static_resources"]["listeners"];
  // An assertion that stops the test, because the loop below indexes both listeners.
  ASSERT_EQ(listeners.size(), 2u);
  const struct {
    const char* name;
    int port;
    const char* route;
    const char* vhost;
  } want[] = {{"srv_listener", 8345, "kexo_srv_route", "srv_hosts"},
              {"scale_mgmt_listener", 8346, "kexo_mgmt_route", "mgmt_hosts"}};
  for (size_t i = 0; i < 2; i++) {
    const auto& l = listeners[i];
    EXPECT_EQ(l["name"], want[i].name);
    // Compared with a number: a listener's port is a JSON number, whereas an endpoint's is a text.
    EXPECT_EQ(l["address"]["socket_address"]["port_value"], want[i].port);
    const auto& hcm = l["filter_chains"][0]["filters"][0]["typed_config"];
    EXPECT_EQ(hcm["route_config"]["name"], want[i].route);
    const auto& vh = hcm["route_config"]["virtual_hosts"][0];
    EXPECT_EQ(vh["name"], want[i].vhost);
    ASSERT_EQ(vh["routes"].size(), 5u);
    // The last of the five paths; finding it at index 4 also shows that the routes keep the order
    // of the list.
    EXPECT_EQ(vh["routes"][4]["match"]["path"], "/api/v1/data/isalive");
    EXPECT_EQ(vh["routes"][4]["route"]["cluster"], "kexo_data");
    const auto& tls = l["filter_chains"][0]["transport_socket"]["typed_config"];
    EXPECT_EQ(tls["require_client_certificate"], true);
    EXPECT_EQ(tls["common_tls_context"]["validation_context"]["trusted_ca"]["filename"],
              "/certs/rootCAs/SSCert.pem");
  }
  EXPECT_EQ((*doc)["admin"]["address"]["socket_address"]["port_value"], 18081);
  // Four blanks per level and no line end after the last brace.
  EXPECT_TRUE(pretty->ends_with("\"port_value\": 18081\n            }\n        }\n    }\n}"));
  // Text cut off after a colon must come back as an error, the case in which a run leaves the old
  // bootstrap in place.
  EXPECT_FALSE(scalefeed::PrettyString("{\"a\":").ok());
}

}  // namespace
