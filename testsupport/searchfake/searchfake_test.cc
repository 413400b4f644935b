// The search-engine stand-in on its fixed port inside the sandbox's
// network namespace, asked over mutual TLS by a client inside the sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/sandbox/sandbox.h"
#include "testsupport/searchfake/searchfake.h"

namespace searchfake {
namespace {

using ::testing::HasSubstr;

TEST(SearchFakeTest, ServesItsFixedPortInsideTheSandbox) {
  sandbox::Sandbox sb;
  sb.InstallCertificates();
  Options o;
  o.cert_file = sb.pki().server_cert;
  o.key_file = sb.pki().server_key;
  o.client_ca_file = sb.pki().ca_cert;
  o.port = 9400;
  o.netns = sb.network().path();
  SearchFake fake(o);
  fake.PutDoc("cloudstat_cache", "1", {{"a", 1}});
  fake.PutDoc("cloudstat_cache", "2", {{"a", 2}});

  auto curl = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"-sS", "--cacert", sandbox::kRootCA, "https://localhost:9400/cloudstat_cache/_count"};
    args.insert(args.begin(), extra.begin(), extra.end());
    return sb.Run("curl", args);
  };
  auto r = curl({"--cert", sandbox::kServerCert, "--key", sandbox::kServerKey});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"count\":2"));
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_TRUE(fake.Requests()[0].client_cert);

  // Without a client certificate the handshake fails.
  EXPECT_NE(curl({}).status, 0);
}

}  // namespace
}  // namespace searchfake
