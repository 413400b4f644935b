// scalefeed run in the sandbox installation: gateways and data servers in
// its ZooKeeper, host names in its /etc/hosts, the files at their fixed
// paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "platform/json/json.h"
#include "testsupport/sandbox/sandbox.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kGateways = "/dransel/kexo/config/datascale/datagateways";
constexpr const char* kBootstrap = "/etc/opt/tolvar/kexo-scale/gateway/conf/front-envoy-scale.json";

// Must match the compact JSON byte for byte, including the port written as a text.
std::string Endpoint(const std::string& ip) {
  return R"({"endpoint":{"address":{"socket_address":{"address":")" + ip +
         R"(","port_value":"8347"}}}})";
}

// One sandbox serves the whole suite, since its servers are started once. The gateways and hosts
// stay fixed, while the status record and the bootstrap carry over from test to test; each test
// therefore writes the status record it needs before the run.
class ScalefeedSandboxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sb_ = new sandbox::Sandbox();
    sb_->WriteConfig();
    sb_->WriteTlsConfig();
    sb_->InstallCertificates();
    sb_->StartServers();
    sb_->AddHost("a", "10.1.0.1");
    sb_->AddHost("b", "10.1.0.2");
    sb_->AddHost("c", "10.1.0.3");
    sb_->AddHost("gw9", "10.1.0.9");
    // Six servers, one for each outcome: "a" and "b" resolve, "bad_host" has an underscore,
    // "-lead" begins with a hyphen, the 254 letters are one over the limit, and "nohost" is a
    // valid name without an address.
    sb_->SetNode(std::string(kGateways) + "/gw1:8346",
                 R"(["a:8347","bad_host:8347","-lead:8347",")" + std::string(254, 'h') +
                     R"(:8347","nohost:8347","b:8347"])");
    // This address ends with the whole of gw1:8346, so a comparison by suffix would wrongly take
    // its server too.
    sb_->SetNode(std::string(kGateways) + "/xgw1:8346", R"(["c:8347"])");
  }
  static void TearDownTestSuite() {
    delete sb_;
    sb_ = nullptr;
  }

  // The endpoints list of the data cluster in the written bootstrap.
  static std::string Endpoints() {
    auto doc = platform::json::Parse(sb_->ReadFile(kBootstrap));
    EXPECT_TRUE(doc.ok());
    return *platform::json::Marshal(
        (*doc)["static_resources"]["clusters"][0]["load_assignment"]["endpoints"]);
  }

  static inline sandbox::Sandbox* sb_ = nullptr;
};

TEST_F(ScalefeedSandboxTest, OwnGatewaysResolvedServersOnly) {
  sb_->WriteConfigurationStatus({{"gateway", "gw1:8346"}});
  // An existing file shows that the run replaces the content, while mode 0640 is expected again at
  // the end.
  sb_->WriteFile(kBootstrap, "old", 0640);
  testsupport::RunResult r = sb_->Run("scalefeed", {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("URI  localhost:2282\nInitialized zk uris\nGot gateways [{gw1:8346 [a:8347"));
  EXPECT_THAT(r.out, HasSubstr("\nGot ip  10.1.0.1 a\n"));
  EXPECT_THAT(r.out, HasSubstr("\nError resolving  bad_host invalid hostname: \"bad_host\"\n"));
  EXPECT_THAT(r.out, HasSubstr("\nError resolving  -lead invalid hostname: \"-lead\"\n"));
  EXPECT_THAT(r.out, HasSubstr("\nError resolving  " + std::string(254, 'h') + " host too long\n"));
  // The resolver's reason after the colon depends on the system, so the check stops before it.
  EXPECT_THAT(r.out, HasSubstr("\nError resolving  nohost lookup nohost: "));
  EXPECT_THAT(r.out, HasSubstr("\nData server is  10.1.0.1\nData server is  10.1.0.2\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("10.1.0.3")));  // xgw1's server
  EXPECT_EQ(Endpoints(),
            R"([{"lb_endpoints":[)" + Endpoint("10.1.0.1") + "," + Endpoint("10.1.0.2") + "]}]");
  std::string text = sb_->ReadFile(kBootstrap);
  // 28 characters cover the opening brace and the first indented line, enough to see the four
  // blanks.
  EXPECT_EQ(text.substr(0, 28), "{\n    \"static_resources\": {\n");
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(sb_->Mode(kBootstrap), 0640);
}

TEST_F(ScalefeedSandboxTest, NoMatchingGatewayUsesTheLocalGatewaysAddress) {
  sb_->WriteConfigurationStatus({{"gateway", "gw9:8346"}});
  testsupport::RunResult r = sb_->Run("scalefeed", {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nResolved  gw9  to  10.1.0.9\n"));
  EXPECT_EQ(Endpoints(), R"([{"lb_endpoints":[)" + Endpoint("10.1.0.9") + "]}]");
}

TEST_F(ScalefeedSandboxTest, UndecodableStatusRecordEndsWithStatusOne) {
  // Overwrites the record the other tests rely on, which works because they write it anew.
  sb_->WriteFile(sandbox::kStatusFile, "not json");
  testsupport::RunResult r = sb_->Run("scalefeed", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Unable to unmarshal configuration file  invalid character"));
}

}  // namespace
