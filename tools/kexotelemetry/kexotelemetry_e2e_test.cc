// The kexotelemetry binary in a sandbox installation: the record of a core
// server counted from the sandbox's ZooKeeper and journal, of a scale
// server, and no record without the opt-in.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "shared/kxzk/kxzk.h"
#include "testsupport/sandbox/sandbox.h"

namespace {

// Runs the built program inside a sandbox and checks the single record file it leaves, or that it
// leaves none. One sandbox serves the whole suite, so nodes and journal rows added by one test
// stay for the next, while SetUp restores the opt-in file before each test. Run empties the data
// directory and starts the program, Record builds on it to check the file's name, mode and key
// order, and Counts reduces the parsed record to a list that the tests compare.
constexpr const char* kOptin = "/etc/opt/tolvar/telemetry/config/telemetry.json";
constexpr const char* kDataDir = "/var/opt/tolvar/telemetry/data";
// Three commas, so a core server's infraCount comes out as 4.
constexpr const char* kFourNodes = "localhost:2282,127.0.0.1:2282,localhost:2282,127.0.0.1:2282";

class KexotelemetryE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sb_ = new sandbox::Sandbox();
    sandbox::Sandbox::Installation inst;
    inst.config_type = "core";
    inst.status = {{"zkURI", kFourNodes}};
    sb_->SeedInstallation(inst);
    // The program creates neither its data directory nor its log directory, so both must exist
    // before the first run.
    std::filesystem::create_directories(sb_->HostPath(kDataDir));
    std::filesystem::create_directories(sb_->HostPath("/var/opt/tolvar/log/telemetry"));
  }
  static void TearDownTestSuite() {
    delete sb_;
    sb_ = nullptr;
  }
  // Written before each test because the opt-in test overwrites the file with refusing values.
  void SetUp() override { sb_->WriteFile(kOptin, R"({"opt-in": "yes"})"); }

  // Runs the program; the names of the record files it left.
  static std::vector<std::string> Run() {
    // Clears records of earlier runs, so the names returned belong to this run alone.
    for (const auto& e : std::filesystem::directory_iterator(sb_->HostPath(kDataDir))) {
      std::filesystem::remove(e.path());
    }
    auto r = sb_->Run("kexotelemetry", {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The program prints on standard output only when the record can't be written, so a normal run
    // leaves it empty.
    EXPECT_EQ(r.out, "");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(sb_->HostPath(kDataDir))) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  // The single record of a run, checked for its name, mode and layout.
  static platform::json::Json Record() {
    auto names = Run();
    EXPECT_EQ(names.size(), 1u);
    // The expectation above doesn't stop the function; this return keeps names[0] from being read
    // when no record exists.
    if (names.size() != 1) return {};
    EXPECT_THAT(names[0], ::testing::MatchesRegex("KEXO_[0-9]{10}\\.json"));
    std::string path = std::string(kDataDir) + "/" + names[0];
    EXPECT_EQ(sb_->Mode(path), 0644);
    std::string text = sb_->ReadFile(path);
    // The text is checked before parsing because the indentation and the position of the first
    // keys are part of the layout.
    EXPECT_THAT(text, ::testing::StartsWith("{\n  \"ZAROService\": \"Kexoweave\",\n  \"unixtimestamp\": \""));
    auto j = platform::json::Parse(text);
    EXPECT_TRUE(j.ok()) << text;
    if (!j.ok()) return {};
    // The name and the timestamp must come from one reading of the clock: KEXO_1700000000.json has
    // to hold "1700000000".
    EXPECT_EQ(names[0], "KEXO_" + (*j)["unixtimestamp"].get<std::string>() + ".json");
    std::vector<std::string> keys;
    // Keys are collected in iteration order, so a reordered, additional or dropped key fails the
    // comparison.
    for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ZAROService", "unixtimestamp", "configurationType", "infraCount",
                                              "gatewayCount", "datascaleCount", "numPolicies", "numRuns",
                                              "numFilesMigrated"}));
    return *j;
  }
  static std::vector<int64_t> Counts(const platform::json::Json& j) {
    std::vector<int64_t> out;
    for (const char* k : {"infraCount", "gatewayCount", "datascaleCount", "numPolicies", "numRuns",
                          "numFilesMigrated"}) {
      // A missing key gives -99, which no real count produces, so it can't pass for a count of 0.
      out.push_back(j.contains(k) ? j[k].get<int64_t>() : -99);
    }
    return out;
  }

  static sandbox::Sandbox* sb_;
};

sandbox::Sandbox* KexotelemetryE2E::sb_ = nullptr;

// Runs twice against the same sandbox, first with nothing seeded and then with known rows. The
// first expectation needs the store and journal still empty, so a test that seeds them must not
// run before this one.
TEST_F(KexotelemetryE2E, CoreServerCountsStoreAndJournal) {
  // An empty journal: no policy row at all still counts 0 policies.
  auto j = Record();
  EXPECT_EQ(j["configurationType"], "core");
  EXPECT_EQ(Counts(j), (std::vector<int64_t>{4, 0, 0, 0, 0, 0}));

  for (int i = 1; i <= 4; i++) {
    std::string name = "d" + std::to_string(i) + ":8347";
    sb_->SetNode(std::string(kxzk::kDataServersNode) + "/" + name,
                 R"({"server_uri":")" + name + R"(","health":"","gateway_uri":"","agents":null})");
  }
  sb_->SetNode(std::string(kxzk::kDataGatewaysNode) + "/gw1:8346", R"(["d1:8347","d2:8347"])");
  // d2 is listed under both gateways and counts once for each: 4 data servers, plus 2 and 3
  // gateway entries, give a datascaleCount of 9.
  sb_->SetNode(std::string(kxzk::kDataGatewaysNode) + "/gw2:8346", R"(["d2:8347","d3:8347","d4:8347"])");
  sandbox::AgentRow agent;
  sb_->AddAgentRow(agent);
  uint32_t account = sb_->AddCloudAccount({});
  uint32_t policy = sb_->AddPolicy("default");
  sb_->AddPolicy("p2");
  // Third policy row; the program subtracts one, so numPolicies is 2.
  sb_->AddPolicy("p3");
  sandbox::Tier tier;
  tier.account_id = account;
  tier.policy_id = policy;
  uint32_t tier_id = sb_->AddTier(tier);
  for (int i = 0; i < 5; i++) sb_->AddRun({.tier = tier_id, .status = "completed", .start = "2024-01-01 00:00:00"});
  for (int i = 0; i < 6; i++) {
    sandbox::JournalObject object;
    // The loop digit completes the last group of the id, giving each of the six objects its own.
    object.objectid = "0f8fad5b-d9cb-469f-a165-70867728950" + std::to_string(i);
    object.source = tier_id;
    object.target = account;
    sb_->AddObject(object);
    std::string chunk = "chunk" + std::to_string(i);
    sb_->AddChunk(chunk, object.objectid);
    sb_->AddFileChunk("file" + std::to_string(i), chunk, 0);
  }

  j = Record();
  EXPECT_EQ(Counts(j), (std::vector<int64_t>{4, 2, 9, 2, 5, 6}));
}

// The status still names four nodes, and rows from the core test may still be present, yet each
// count must be 0 because a scale server skips all counting.
TEST_F(KexotelemetryE2E, ScaleServerRecordHoldsZeroCounts) {
  std::string status = sb_->ReadFile(sandbox::kStatusFile);
  sb_->WriteConfigurationStatus({{"zkURI", kFourNodes}}, "scale");
  auto j = Record();
  // Puts back the core status in the shared sandbox before the checks, so later tests find it as
  // seeded.
  sb_->WriteFile(sandbox::kStatusFile, status);
  EXPECT_EQ(j["configurationType"], "scale");
  EXPECT_EQ(Counts(j), (std::vector<int64_t>{0, 0, 0, 0, 0, 0}));
}

TEST_F(KexotelemetryE2E, OptInMustBeExactlyLowerCaseYes) {
  for (const char* optin : {R"({"opt-in": "Yes"})", R"({"opt-in": "YES"})", R"({"opt-in": "no"})"}) {
    sb_->WriteFile(kOptin, optin);
    // Run also expects exit status 0: declining telemetry is a normal end, not a failure.
    EXPECT_TRUE(Run().empty()) << optin;
  }
}

}  // namespace
