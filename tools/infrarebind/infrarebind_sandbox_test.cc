// infrarebind run in the sandbox installation: the store is its ZooKeeper,
// reached through host names of its /etc/hosts; the config file and the
// status record lie at their fixed paths.
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "testsupport/sandbox/sandbox.h"

namespace {

class InfrarebindSandboxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sb_ = new sandbox::Sandbox();
    sb_->WriteTlsConfig();
    sb_->InstallCertificates();
    sb_->StartServers();
    // Every infrastructure name is this installation's ZooKeeper.
    for (const char* h : {"h1", "h2", "h3", "h4", "h5"}) sb_->AddHost(h, "127.0.0.1");
  }
  static void TearDownTestSuite() {
    delete sb_;
    sb_ = nullptr;
  }

  void SetUp() override {
    sb_->WriteFile(sandbox::kConfigFile, Config("h1:2282,h2:2282"), 0600);
    sb_->WriteConfigurationStatus({{"zkURI", "h1:2282,h2:2282"}, {"esURI", "h1:9500"}});
    sb_->SetParam("osuri", "old-os");
    sb_->SetParam("kafkauri", "old-kafka");
  }

  static std::string Config(const std::string& zk) {
    return "CLOUD_CA_BUNDLE_NAME=ca.pem\nZK_URI = " + zk + "\nZK_PASSWORD=" +
           sandbox::Sandbox::zk_password() + "\n";
  }

  void ExpectUnchanged(const std::string& status_before) {
    EXPECT_EQ(sb_->ReadFile(sandbox::kConfigFile), Config("h1:2282,h2:2282"));
    EXPECT_EQ(sb_->ReadFile(sandbox::kStatusFile), status_before);
    EXPECT_EQ(sb_->GetParam("osuri"), "old-os");
    EXPECT_EQ(sb_->GetParam("kafkauri"), "old-kafka");
  }

  static inline sandbox::Sandbox* sb_ = nullptr;
};

TEST_F(InfrarebindSandboxTest, AddThenReplace) {
  testsupport::RunResult r = sb_->Run("infrarebind", {"-add", "-infra", "h3", "-infra", "h4"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Infra nodes added successfully\n");
  EXPECT_EQ(sb_->GetParam("osuri"), "h1:9400,h2:9400,h3:9400,h4:9400");
  EXPECT_EQ(sb_->GetParam("kafkauri"), "h1:9094,h2:9094,h3:9094,h4:9094");
  EXPECT_EQ(sb_->ReadFile(sandbox::kConfigFile), Config("h1:2282,h2:2282,h3:2282,h4:2282"));
  EXPECT_EQ(sb_->Mode(sandbox::kConfigFile), 0600);

  std::string status = sb_->ReadFile(sandbox::kStatusFile);
  auto doc = platform::json::ParseObject(status);
  ASSERT_TRUE(doc.ok()) << status;
  EXPECT_EQ(status, *platform::json::Marshal(platform::json::Generic(*doc)));  // compact, sorted
  EXPECT_FALSE(doc->contains("esURI"));
  EXPECT_EQ((*doc)["zkURI"], "h1:2282,h2:2282,h3:2282,h4:2282");
  EXPECT_EQ((*doc)["osURI"], "h1:9400,h2:9400,h3:9400,h4:9400");
  EXPECT_EQ((*doc)["kafkaURI"], "h1:9094,h2:9094,h3:9094,h4:9094");
  EXPECT_EQ((*doc)["kexoConfigSuccess"], true);
  EXPECT_EQ((*doc)["configType"], "standalone");

  r = sb_->Run("infrarebind", {"-replace", "-old", "h2", "-new", "h5"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(sb_->GetParam("osuri"), "h1:9400,h5:9400,h3:9400,h4:9400");
  EXPECT_EQ(sb_->ReadFile(sandbox::kConfigFile), Config("h1:2282,h5:2282,h3:2282,h4:2282"));
}

TEST_F(InfrarebindSandboxTest, RefusedRequestsChangeNothing) {
  std::string status = sb_->ReadFile(sandbox::kStatusFile);
  testsupport::RunResult r = sb_->Run("infrarebind", {"-replace", "-old", "H2", "-new", "h5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Old infra node not found in config file\n");
  ExpectUnchanged(status);

  r = sb_->Run("infrarebind", {"-add", "-infra", "h5\nX=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Failed to add new infra nodes invalid hostname: \"h5\\nX=1\"\n");
  ExpectUnchanged(status);
}

}  // namespace
