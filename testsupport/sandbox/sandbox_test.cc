// A configured installation in a sandbox, used by a real program built
// from the project's libraries: the store, the key and the journal.
#include "testsupport/sandbox/sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>

namespace sandbox {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One installation for the suite: its servers take a few seconds to start.
class InstallationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sb_ = new Sandbox();
    sb_->SeedInstallation();
    std::cout << "sandbox servers started in " << sb_->startup_time().count() << " ms\n";
    ::testing::Test::RecordProperty("startup_ms", static_cast<int>(sb_->startup_time().count()));
    CloudAccount account;
    account.secret = "s3cr3t";
    account_ = sb_->AddCloudAccount(account);
    sb_->AddAgentRow(AgentRow{});
    Tier tier;
    tier.account_id = account_;
    tier.policy_id = sb_->AddPolicy("p1");
    tier_ = sb_->AddTier(tier);
    Metadata file;
    file.fileid = "f1";
    file.source = tier_;
    file.parentid = "root";
    file.name = "a.txt";
    sb_->AddMetadata(file);
    JournalObject object;
    object.objectid = "00000000-0000-0000-0000-000000000001";
    object.source = tier_;
    object.target = account_;
    sb_->AddObject(object);
    sb_->AddChunk("c1", object.objectid);
    sb_->AddFileChunk("f1", "c1", 0);
    sb_->AddFileStatus("f1");
    RunRow run;
    run.tier = tier_;
    run.status = "running";
    sb_->AddRun(run);
  }
  static void TearDownTestSuite() {
    delete sb_;
    sb_ = nullptr;
  }
  static Sandbox* sb_;
  static uint32_t account_, tier_;
};
Sandbox* InstallationTest::sb_ = nullptr;
uint32_t InstallationTest::account_ = 0;
uint32_t InstallationTest::tier_ = 0;

TEST_F(InstallationTest, SeedLeavesTheFilesTheStoreAndTheJournal) {
  Sandbox& sb = *sb_;
  // Files at their fixed paths, keys private.
  EXPECT_THAT(sb.ReadFile(kConfigFile), HasSubstr("ZK_URI=localhost:2282\nZK_PASSWORD="));
  EXPECT_EQ(nlohmann::json::parse(sb.ReadFile(kStatusFile)).value("zkURI", ""), "localhost:2282");
  EXPECT_EQ(sb.ReadFile(kTlsConfigFile), "min_version=TLS12\nmax_version=TLS13\n");
  EXPECT_EQ(sb.Mode(kServerKey), 0600);
  EXPECT_EQ(sb.Mode(kAgentClientKey), 0600);
  EXPECT_EQ(sb.Mode(std::string(kCertsDir) + "/eprivatekey.pem"), 0640);
  EXPECT_TRUE(sb.Exists(std::string(kAgentTrustDir) + "/SSCert.pem"));

  // The store: the wrapped key and the database settings, the password
  // sealed (never the clear text).
  EXPECT_GT(sb.GetParam("kexokey").value_or("").size(), 200u);
  EXPECT_EQ(sb.GetParam("dburi"), kDbUri);
  EXPECT_EQ(sb.GetParam("dbuser"), kDbUser);
  EXPECT_EQ(sb.GetParam("dbsecure"), "yes");
  std::string cred = sb.GetParam("db_cred").value_or("");
  EXPECT_EQ(cred.size(), sb.db_password().size() + 28);
  EXPECT_THAT(cred, Not(HasSubstr(sb.db_password())));

  // The journal's schema as the journal code made it, and the seeded rows.
  EXPECT_EQ(sb.Sql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                   "TABLE_NAME IN ('policy_cloudaccounts', 'core_metadata_journal', 'file_status_monitor', "
                   "'policy_runinfo_latest')"),
            "4\n");
  EXPECT_EQ(sb.Sql("SELECT name, parentid, source FROM core_metadata_journal"),
            "a.txt\troot\t" + std::to_string(tier_) + "\n");
  EXPECT_EQ(sb.Sql("SELECT fileid, chunkid FROM core_file_journal JOIN core_chunk_journal USING (chunkid)"),
            "f1\tc1\n");
  EXPECT_EQ(sb.Sql("SELECT status FROM policy_runinfo_latest"), "running\n");
}

TEST_F(InstallationTest, ProgramUsesTheStoreTheKeyAndTheJournal) {
  Sandbox& sb = *sb_;
  testsupport::RunResult r = sb.Run(KEXO_SANDBOX_SEED_PATH, {"probe", "acc1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dburi=127.0.0.1:3306\naccount=acc1 type=AWSS3 secret=s3cr3t\n");

  // Records a test adds are read back as written.
  sb.SetNode("/dransel/kexo/config/agentconfig/agent1", R"({"version":1,"fdn":"agent1"})");
  sb.SetNode("/brokers/ids/0", R"({"host":"127.0.0.1","port":9092})");
  EXPECT_EQ(sb.Children("/brokers/ids"), std::vector<std::string>{"0"});
  EXPECT_EQ(sb.GetNode("/dransel/kexo/config/agentconfig/agent1"), R"({"version":1,"fdn":"agent1"})");
  EXPECT_EQ(sb.GetNode("/no/such/node"), std::nullopt);
}

// Last in the suite: it breaks the installation.
TEST_F(InstallationTest, ZProgramStopsWithoutTheWrappedKey) {
  Sandbox& sb = *sb_;
  sb.DeleteNode("/dransel/kexo/config/kexokey");
  EXPECT_EQ(sb.GetParam("kexokey"), std::nullopt);
  testsupport::RunResult r = sb.Run(KEXO_SANDBOX_SEED_PATH, {"probe", "acc1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("KEXO key: ErrInternalError: Failed to get the kexoKey"));
}

}  // namespace
}  // namespace sandbox
