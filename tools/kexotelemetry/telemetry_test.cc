// The telemetry run over fake installation services: which status records
// give a record, what it counts, and the file it writes.
#include "tools/kexotelemetry/telemetry.h"

#include <sys/stat.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/files.h"
#include "shared/kxlog/kxlog.h"
#include "testsupport/testsupport.h"

namespace kexotelemetry {
namespace {

// Drives the telemetry run through Main with fake services and a temporary directory, then checks
// the record, the log, the output streams and the exit status. The fixture's members hold what the
// fakes return, and env_ and calls_ collect what the run did to the installation. A test sets
// those members, writes a status file and calls Run. The fixed clock gives every run the same
// record path, so a test that runs several times replaces or removes the previous file.
constexpr int64_t kNow = 1700000000;

class Telemetry : public ::testing::Test {
 protected:
  // Writes an agreeing opt-in file but no status file, so a test that wants a record must write
  // one.
  void SetUp() override {
    paths_.optin = dir_.File("telemetry.json");
    paths_.status = dir_.File("configurationStatus.json");
    paths_.data_dir = dir_.path() + "/data";
    paths_.log_file = dir_.File("kexotelemetry.log");
    mkdir(paths_.data_dir.c_str(), 0755);
    Write(paths_.optin, R"({"opt-in":"yes"})");

    // Kept as a list, not a map, so tests also check the order in which the variables are set.
    services_.setenv = [this](const std::string& k, const std::string& v) { env_.emplace_back(k, v); };
    services_.init = [this]() -> platform::Error {
      calls_.push_back("init");
      return init_err_;
    };
    services_.fini = [this] { calls_.push_back("fini"); };
    // The fakes read the members when called, not now, so a test can change the results after
    // SetUp has run.
    services_.policy_count = [this]() -> platform::Result<int64_t> { return policies_; };
    services_.run_count = [this]() -> platform::Result<int64_t> { return runs_; };
    services_.file_count = [this]() -> platform::Result<uint64_t> { return files_; };
    services_.dataservers = [this] { return servers_; };
    services_.gateways = [this] { return gateways_; };
    services_.now = [] { return kNow; };
  }
  // Main points the logger at a file in this test's temporary directory; the reset keeps that from
  // carrying over into the next test.
  void TearDown() override { kxlog::testing::Reset(); }

  // ASSERT_EQ needs a function returning void, and its failure leaves only this helper: the
  // calling test carries on.
  static void Write(const std::string& path, const std::string& data) {
    ASSERT_EQ(platform::WriteFileAtomic(path, data, 0644), nullptr);
  }
  // Goes through Main rather than RunTelemetry, so each call opens the log and sets up the logger
  // again.
  int Run() { return Main(paths_, services_, out_, err_); }
  std::string RecordFile() const { return RecordPath(paths_.data_dir, kNow); }
  // The record written, or "" when there is none.
  std::string Record() const {
    auto data = platform::ReadFile(RecordFile());
    return data.ok() ? *data : "";
  }
  // With no record the text is empty and doesn't parse, so the failure is reported here and a null
  // value is returned.
  platform::json::Json RecordJson() const {
    auto j = platform::json::Parse(Record());
    EXPECT_TRUE(j.ok()) << Record();
    return j.ok() ? *j : platform::json::Json();
  }

  testsupport::TempDir dir_;
  Paths paths_;
  Services services_;
  std::ostringstream out_, err_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::string> calls_;
  // Empty by default, which makes the fake init succeed.
  platform::Error init_err_;
  platform::Result<int64_t> policies_ = int64_t{0};
  platform::Result<int64_t> runs_ = int64_t{0};
  platform::Result<uint64_t> files_ = uint64_t{0};
  platform::Result<std::vector<kxzk::DataserverInfo>> servers_ = std::vector<kxzk::DataserverInfo>{};
  platform::Result<std::vector<kxzk::DatascalegatewayInfo>> gateways_ =
      std::vector<kxzk::DatascalegatewayInfo>{};
};

TEST_F(Telemetry, OnlyTheExactLowerCaseYesOptsIn) {
  // The key may differ in case but the value may not, not even by a trailing space. The remaining
  // rows cover a value that isn't a string, a wrong key, an array, broken JSON and a missing file.
  const struct {
    const char* file;  // nullptr: no file
    bool on;
  } cases[] = {
      {R"({"opt-in":"yes"})", true},  {R"({"OPT-IN":"yes"})", true}, {R"({"opt-in":"Yes"})", false},
      {R"({"opt-in":"YES"})", false}, {R"({"opt-in":"yes "})", false}, {R"({"opt-in":true})", false},
      {R"({"optin":"yes"})", false},  {R"(["yes"])", false},          {"{", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    // Removes the file of SetUp or of the previous row, so the nullptr row really has none.
    unlink(paths_.optin.c_str());
    if (c.file) Write(paths_.optin, c.file);
    EXPECT_EQ(isOptin(paths_.optin), c.on) << (c.file ? c.file : "(none)");
  }
}

TEST_F(Telemetry, NotOptedInWritesNothing) {
  Write(paths_.optin, R"({"opt-in":"Yes"})");
  // A complete core status, so nothing but the opt-in can be what stops the run. The empty env_
  // shows that the status was not acted on.
  Write(paths_.status, R"({"configType":"core","zkURI":"zk1:2282"})");
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Record(), "");
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(env_.empty());
}

TEST_F(Telemetry, ScaleServerRecordHasEveryKeyInOrderAndTouchesNoStore) {
  // The three names in zkURI must not be counted: infraCount stays 0 for a scale server.
  Write(paths_.status, R"({"kexoConfigSuccess":true,"configType":"scale","zkURI":"a,b,c"})");
  ASSERT_EQ(Run(), 0) << out_.str();
  // Compared as text to fix the order, the indentation, the missing final newline and the types:
  // the timestamp is a string, the counts are numbers.
  EXPECT_EQ(Record(),
            "{\n"
            "  \"ZAROService\": \"Kexoweave\",\n"
            "  \"unixtimestamp\": \"1700000000\",\n"
            "  \"configurationType\": \"scale\",\n"
            "  \"infraCount\": 0,\n"
            "  \"gatewayCount\": 0,\n"
            "  \"datascaleCount\": 0,\n"
            "  \"numPolicies\": 0,\n"
            "  \"numRuns\": 0,\n"
            "  \"numFilesMigrated\": 0\n"
            "}");
  struct stat st {};
  ASSERT_EQ(stat(RecordFile().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(env_.empty());
}

TEST_F(Telemetry, StatusRecordDecidesTypeEnvironmentAndInfraCount) {
  // Rows worth noting: a missing zkURI becomes "<nil>" and still counts as 1, "Core" is recorded
  // but treated as no core type, a missing configType is recorded as "<nil>", and an empty one
  // stays empty. The string "false" doesn't stop the run, the boolean false does.
  const struct {
    const char* status;
    const char* conf_type;  // nullptr: no record
    int64_t infra;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {R"({"configType":"core","zkURI":"z1:2282,z2:2282,z3:2282","dbURI":"db:3306","dbUser":"u"})", "core", 3,
       {{"ZK_URI", "z1:2282,z2:2282,z3:2282"}, {"DB_URI", "db:3306"}, {"DB_USER", "u"}}},
      {R"({"configType":"standalone","zkURI":"z1:2282"})", "standalone", 1,
       {{"ZK_URI", "z1:2282"}, {"DB_URI", "<nil>"}, {"DB_USER", "<nil>"}}},
      {R"({"configType":"core"})", "core", 1, {{"ZK_URI", "<nil>"}, {"DB_URI", "<nil>"}, {"DB_USER", "<nil>"}}},
      {R"({"configType":"Core","zkURI":"a,b"})", "Core", 0, {}},
      {R"({"zkURI":"a,b"})", "<nil>", 0, {}},
      {R"({"configType":"","zkURI":"a"})", "", 0, {}},
      {R"({"kexoConfigSuccess":"false","configType":"scale"})", "scale", 0, {}},
      {R"({"kexoConfigSuccess":false,"configType":"core"})", nullptr, 0, {}},
      {R"(["core"])", nullptr, 0, {}},
      {"{", nullptr, 0, {}},
  };
  for (const auto& c : cases) {
    env_.clear();
    calls_.clear();
    // All rows share one record path, so a file left by the previous row would look like a record
    // in the rows that expect none.
    unlink(RecordFile().c_str());
    Write(paths_.status, c.status);
    ASSERT_EQ(Run(), 0) << c.status;
    // These rows end before init, which the empty calls_ confirms, though the exit status is still
    // 0.
    if (!c.conf_type) {
      EXPECT_EQ(Record(), "") << c.status;
      EXPECT_TRUE(calls_.empty()) << c.status;
      continue;
    }
    auto j = RecordJson();
    EXPECT_EQ(j["configurationType"], c.conf_type) << c.status;
    EXPECT_EQ(j["infraCount"], c.infra) << c.status;
    EXPECT_EQ(env_, c.env) << c.status;
  }
}

// The exit status doesn't reveal the missing file; only the log does.
TEST_F(Telemetry, MissingStatusFileWritesNothing) {
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Record(), "");
  auto log = platform::ReadFile(paths_.log_file);
  ASSERT_TRUE(log.ok());
  EXPECT_THAT(*log, ::testing::HasSubstr("Cannot open configuration file"));
}

TEST_F(Telemetry, CoreServerCountsJournalAndDataScale) {
  Write(paths_.status, R"({"configType":"core","zkURI":"a,b,c,d"})");
  policies_ = int64_t{5};
  runs_ = int64_t{7};
  // Larger than 32 bits can hold, so a narrowing anywhere between the count and the JSON would
  // show.
  files_ = uint64_t{12345678901};
  servers_ = std::vector<kxzk::DataserverInfo>(4);
  // The gateways list 2 and 3 servers, which with the 4 data servers above make 9.
  gateways_ = std::vector<kxzk::DatascalegatewayInfo>{{"gw1:8346", {"d1:8347", "d2:8347"}, {}, ""},
                                                      {"gw2:8346", {"d3:8347", "d4:8347", "d5:8347"}, {}, ""}};
  ASSERT_EQ(Run(), 0) << out_.str();
  auto j = RecordJson();
  EXPECT_EQ(j["infraCount"], 4);
  EXPECT_EQ(j["gatewayCount"], 2);
  EXPECT_EQ(j["datascaleCount"], 9);
  // Five rows less the installation's own.
  EXPECT_EQ(j["numPolicies"], 4);
  EXPECT_EQ(j["numRuns"], 7);
  EXPECT_EQ(j["numFilesMigrated"], 12345678901u);
  // The journal is opened once and closed once, in that order.
  EXPECT_EQ(calls_, (std::vector<std::string>{"init", "fini"}));
}

TEST_F(Telemetry, FailedOrEmptyCountsGiveZeroNeverNegative) {
  Write(paths_.status, R"({"configType":"standalone","zkURI":"a"})");
  const struct {
    platform::Result<int64_t> policies;
    int64_t want;
  } cases[] = {
      {int64_t{0}, 0},
      {int64_t{1}, 0},
      {int64_t{2}, 1},
      {platform::NewError("count failed"), 0},
  };
  for (const auto& c : cases) {
    policies_ = c.policies;
    runs_ = platform::NewError("runs failed");
    files_ = platform::NewError("files failed");
    // The server fetch succeeds with 3 while the gateway fetch fails, so a datascaleCount of 3
    // would mean that the servers were added too early.
    servers_ = std::vector<kxzk::DataserverInfo>(3);
    gateways_ = platform::NewError("gateways failed");
    // Failed counts don't fail the run: a record is still written, replacing that of the previous
    // row.
    ASSERT_EQ(Run(), 0);
    auto j = RecordJson();
    EXPECT_EQ(j["numPolicies"], c.want);
    EXPECT_EQ(j["numRuns"], 0);
    EXPECT_EQ(j["numFilesMigrated"], 0);
    EXPECT_EQ(j["gatewayCount"], 0);  // one failed fetch leaves both scale counts at 0
    EXPECT_EQ(j["datascaleCount"], 0);
  }
  // The log is opened for appending, so it holds the messages of all rows; the policy error comes
  // from the last one.
  auto log = platform::ReadFile(paths_.log_file);
  ASSERT_TRUE(log.ok());
  EXPECT_THAT(*log, ::testing::HasSubstr("level=error msg=\"Error while counting policies count failed\""));
  EXPECT_THAT(*log, ::testing::HasSubstr("Error while getting datascale configuration gateways failed"));
}

// A failing init ends a core run quietly, with status 0 and no record, instead of writing one with
// zero counts.
TEST_F(Telemetry, FailedStartUpWritesNothing) {
  Write(paths_.status, R"({"configType":"core","zkURI":"a"})");
  init_err_ = platform::NewError("no key");
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Record(), "");
  auto log = platform::ReadFile(paths_.log_file);
  ASSERT_TRUE(log.ok());
  EXPECT_THAT(*log, ::testing::HasSubstr("Initialization failed, is KEXO configured?"));
}

TEST_F(Telemetry, UnwritableRecordOrLogEndsWithStatusOne) {
  Write(paths_.status, R"({"configType":"scale"})");
  // The directory doesn't exist and the write doesn't create it, which makes the record unwritable
  // whatever user runs the test.
  paths_.data_dir = dir_.path() + "/missing";
  EXPECT_EQ(Run(), 1);
  EXPECT_THAT(out_.str(), ::testing::StartsWith("Unable to Write Health to file " + dir_.path() +
                                                "/missing/KEXO_1700000000.json with error "));

  // The data directory is still missing, but the log is opened first, so this run ends there and
  // its message goes to err_ with a local time in front.
  paths_.log_file = dir_.path() + "/nolog/kexotelemetry.log";
  EXPECT_EQ(Run(), 1);
  EXPECT_THAT(err_.str(), ::testing::MatchesRegex(
                              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error while initializing "
                              "kxlog open .*/nolog/kexotelemetry.log: No such file or directory\n"));
}

}  // namespace
}  // namespace kexotelemetry
