// infrarebind run in the sandbox installation: the store is its ZooKeeper,
// reached through host names of its /etc/hosts; the config file and the
// status record lie at their fixed paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/base/files.h"
#include "platform/json/json.h"
#include "testsupport/sandbox/sandbox.h"

namespace {

namespace fs = std::filesystem;

// The servers are started once and shared by the whole suite through sb_, so whatever a test
// writes outlives it. SetUp puts back the config file, the status record and both store parameters
// before each test, which keeps the tests independent of their order.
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
    // esURI is put in so that a run can be seen to drop it.
    sb_->WriteConfigurationStatus({{"zkURI", "h1:2282,h2:2282"}, {"esURI", "h1:9500"}});
    // Values no run would produce, so a parameter that still holds them was not written.
    sb_->SetParam("osuri", "old-os");
    sb_->SetParam("kafkauri", "old-kafka");
  }

  // The blanks around "=" match the form in which infrarebind rewrites the ZK_URI line, so the
  // same helper gives both the input and the expected text. The lines before and after it show
  // that the rest of the file is kept.
  static std::string Config(const std::string& zk) {
    return "CLOUD_CA_BUNDLE_NAME=ca.pem\nZK_URI = " + zk + "\nZK_PASSWORD=" +
           sandbox::Sandbox::zk_password() + "\n";
  }

  // Covers every place an update writes: the config file, the status record and the two store
  // parameters. The status text must be read before the run, as only the test knows it.
  void ExpectUnchanged(const std::string& status_before) {
    EXPECT_EQ(sb_->ReadFile(sandbox::kConfigFile), Config("h1:2282,h2:2282"));
    EXPECT_EQ(sb_->ReadFile(sandbox::kStatusFile), status_before);
    EXPECT_EQ(sb_->GetParam("osuri"), "old-os");
    EXPECT_EQ(sb_->GetParam("kafkauri"), "old-kafka");
  }

  // infrarebind run by a shell script inside the sandbox's namespaces, as
  // "$@" (for mounts of its own).
  static testsupport::RunResult Infrarebind(const std::vector<std::string>& args, const std::string& script) {
    // With sh -c the word after the script becomes $0, here "sh"; the program path is $1 and the
    // options follow, so "$@" in the script is the whole command line.
    std::vector<std::string> argv = {"-c", script, "sh", sb_->ProgramPath("infrarebind")};
    argv.insert(argv.end(), args.begin(), args.end());
    return sb_->Run("/bin/sh", argv);
  }

  static inline sandbox::Sandbox* sb_ = nullptr;
};

// The second run works on what the first one left, so the expected lists hold the added hosts as
// well.
TEST_F(InfrarebindSandboxTest, AddThenReplace) {
  testsupport::RunResult r = sb_->Run("infrarebind", {"-add", "-infra", "h3", "-infra", "h4"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Infra nodes added successfully\n");
  EXPECT_EQ(sb_->GetParam("osuri"), "h1:9400,h2:9400,h3:9400,h4:9400");
  EXPECT_EQ(sb_->GetParam("kafkauri"), "h1:9094,h2:9094,h3:9094,h4:9094");
  EXPECT_EQ(sb_->ReadFile(sandbox::kConfigFile), Config("h1:2282,h2:2282,h3:2282,h4:2282"));
  // The file was set up with mode 0600, and the rewrite must keep it.
  EXPECT_EQ(sb_->Mode(sandbox::kConfigFile), 0600);

  std::string status = sb_->ReadFile(sandbox::kStatusFile);
  auto doc = platform::json::ParseObject(status);
  ASSERT_TRUE(doc.ok()) << status;
  // Parsing the text and encoding it again gives the same bytes only if the record was already in
  // the encoder's form.
  EXPECT_EQ(status, *platform::json::Marshal(platform::json::Generic(*doc)));  // compact, sorted
  EXPECT_FALSE(doc->contains("esURI"));
  EXPECT_EQ((*doc)["zkURI"], "h1:2282,h2:2282,h3:2282,h4:2282");
  EXPECT_EQ((*doc)["osURI"], "h1:9400,h2:9400,h3:9400,h4:9400");
  EXPECT_EQ((*doc)["kafkaURI"], "h1:9094,h2:9094,h3:9094,h4:9094");
  // Members the tool does not set must come through, with true still a boolean and not a text.
  EXPECT_EQ((*doc)["kexoConfigSuccess"], true);
  EXPECT_EQ((*doc)["configType"], "standalone");

  r = sb_->Run("infrarebind", {"-replace", "-old", "h2", "-new", "h5"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  // The new host takes the place of the old one in the list instead of going to the end:
  // h1,h2,h3,h4 becomes h1,h5,h3,h4.
  EXPECT_EQ(sb_->GetParam("osuri"), "h1:9400,h5:9400,h3:9400,h4:9400");
  EXPECT_EQ(sb_->ReadFile(sandbox::kConfigFile), Config("h1:2282,h5:2282,h3:2282,h4:2282"));
}

TEST_F(InfrarebindSandboxTest, RefusedRequestsChangeNothing) {
  std::string status = sb_->ReadFile(sandbox::kStatusFile);
  // Hosts are compared with case, so H2 does not match the h2 in the file.
  testsupport::RunResult r = sb_->Run("infrarebind", {"-replace", "-old", "H2", "-new", "h5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Old infra node not found in config file\n");
  ExpectUnchanged(status);

  // Written as it is, this name would put a line X=1 of its own into the config file. The message
  // shows the line break escaped, so it stays on one line.
  r = sb_->Run("infrarebind", {"-add", "-infra", "h5\nX=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Failed to add new infra nodes invalid hostname: \"h5\\nX=1\"\n");
  ExpectUnchanged(status);
}

TEST_F(InfrarebindSandboxTest, FilesReachedThroughLinksStayLinks) {
  // Both files linked into place from elsewhere, relative and absolute.
  const std::string config = sb_->HostPath(sandbox::kConfigFile), status = sb_->HostPath(sandbox::kStatusFile);
  sb_->WriteFile("/etc/opt/tolvar/shared/config", sb_->ReadFile(sandbox::kConfigFile), 0600);
  sb_->WriteFile("/etc/opt/tolvar/shared/status.json", sb_->ReadFile(sandbox::kStatusFile), 0640);
  // The fixed paths must be free before symlink, which fails on an existing name.
  fs::remove(config);
  fs::remove(status);
  ASSERT_EQ(symlink("../shared/config", config.c_str()), 0);
  ASSERT_EQ(symlink("/etc/opt/tolvar/shared/status.json", status.c_str()), 0);

  testsupport::RunResult r = sb_->Run("infrarebind", {"-add", "-infra", "h3"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The link text is compared, so a link replaced by a regular file or pointed elsewhere would
  // fail here; the new content has to be in the shared files.
  EXPECT_EQ(fs::read_symlink(config), "../shared/config");
  EXPECT_EQ(fs::read_symlink(status), "/etc/opt/tolvar/shared/status.json");
  EXPECT_EQ(sb_->ReadFile("/etc/opt/tolvar/shared/config"), Config("h1:2282,h2:2282,h3:2282"));
  EXPECT_EQ(sb_->Mode("/etc/opt/tolvar/shared/config"), 0600);
  auto doc = platform::json::ParseObject(sb_->ReadFile("/etc/opt/tolvar/shared/status.json"));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["zkURI"], "h1:2282,h2:2282,h3:2282");
  EXPECT_EQ(sb_->Mode("/etc/opt/tolvar/shared/status.json"), 0640);
  // The sandbox outlives this test, so the links are taken away before the next SetUp writes to
  // the same paths.
  fs::remove(config);
  fs::remove(status);
}

TEST_F(InfrarebindSandboxTest, ConfigFileMountedOnItsOwn) {
  // Written in place.
  const std::string mounted = sb_->ScratchDir() + "/config";
  ASSERT_EQ(platform::WriteFileAtomic(mounted, Config("h1:2282,h2:2282"), 0600), nullptr);
  testsupport::RunResult r = Infrarebind(
      {"-add", "-infra", "h3"}, "mount --bind " + mounted + " " + sandbox::kConfigFile + " && \"$@\"");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(*platform::ReadFile(mounted), Config("h1:2282,h2:2282,h3:2282"));
  // The mount exists only in the namespaces of the run. Seen from here, the path still shows the
  // file beneath the mount, which must not have been written.
  EXPECT_EQ(sb_->ReadFile(sandbox::kConfigFile), Config("h1:2282,h2:2282"));

  // On a file system without room left, the longer file cannot be
  // written: the old one stays, and the status record is not touched.
  std::string old = Config("h1:2282,h2:2282");
  // The padding brings the file to 4092 bytes: the old text, "# " and the line end (3 bytes) and
  // dashes for the rest. Adding ",h3:2282" makes it 8 bytes longer, 4100 in all, which is past a
  // 4096-byte page.
  old += "# " + std::string(4092 - old.size() - 3, '-') + "\n";  // grown, it needs a second page
  ASSERT_EQ(old.size(), 4092u);
  sb_->WriteFile(sandbox::kConfigFile, old, 0600);
  const std::string status = sb_->ReadFile(sandbox::kStatusFile);
  const std::string after = sb_->ScratchDir() + "/after";
  const std::string script = sandbox::OnFullFileSystem(sandbox::kConfigFile, after);
  r = Infrarebind({"-add", "-infra", "h3"}, script);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Failed to add new infra nodes Error writing config file /etc/opt/tolvar/kexo/config: "
            "write /etc/opt/tolvar/kexo/config: No space left on device\n");
  // The content is compared through the copy at after, as the mounted file system belongs to the
  // run's own namespaces.
  EXPECT_EQ(*platform::ReadFile(after), old);
  EXPECT_EQ(sb_->ReadFile(sandbox::kStatusFile), status);
}

}  // namespace
