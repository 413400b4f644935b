// Topic creation: settings from a real ZooKeeper (TLS) or the environment,
// the connection and creation through the recording cluster-administration
// stand-in, and librdkafka's own client against its mock cluster.
#include "shared/mq/mq.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/files.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "shared/kxzk/kxzk.h"
#include "shared/kxzk/kxzk_testenv.h"
#include "testsupport/kafkaadmin/kafkaadmin.h"
#include "testsupport/testsupport.h"

namespace mq {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

testsupport::TempDir* g_log_dir = nullptr;
std::FILE* g_log = nullptr;

// Runs during static initialization, before any test. Both variables are cleared so that values
// from the caller's shell cannot stand in for settings a test left out.
const bool kSetUp = [] {
  g_log_dir = new testsupport::TempDir();
  g_log = std::fopen(g_log_dir->File("mq.log").c_str(), "a");
  kxlog::KxlogInit({g_log, "Debug", "mq_test"});
  kxzk_testenv::Get();
  unsetenv("KAFKA_URI");
  unsetenv("KAFKA_SECURE_MODE");
  return true;
}();

// The stream is buffered, so it is flushed before the file is read back. The log is shared by the
// whole run and also holds the lines of earlier tests.
std::string LogText() {
  std::fflush(g_log);
  return platform::ReadFile(g_log_dir->File("mq.log")).value_or("");
}

// librdkafka's mock cluster with n brokers.
class MockCluster {
 public:
  // The mock cluster lives inside a client handle, so a producer is created just to host it.
  // rd_kafka_new takes over conf when it succeeds.
  explicit MockCluster(int brokers) {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    mc_ = rd_kafka_mock_cluster_new(rk_, brokers);
    bootstraps_ = rd_kafka_mock_cluster_bootstraps(mc_);
    // Mock brokers are numbered from 1, so three brokers have the ids 1, 2 and 3.
    for (int i = 1; i <= brokers; i++) ids_.push_back(i);
  }
  // The cluster goes first because it was created on the handle and still uses it.
  ~MockCluster() {
    rd_kafka_mock_cluster_destroy(mc_);
    rd_kafka_destroy(rk_);
  }
  const std::string& bootstraps() const { return bootstraps_; }
  void AllDown() {
    for (int id : ids_) rd_kafka_mock_broker_set_down(mc_, id);
  }

 private:
  rd_kafka_t* rk_;
  rd_kafka_mock_cluster_t* mc_;
  std::string bootstraps_;
  std::vector<int> ids_;
};

// Gives each test the same start: no test factory or pause, no Kafka variables, an empty stored
// list and the stored mode "yes".
class MqTest : public ::testing::Test {
 protected:
  void SetUp() override { kxzk_testenv::Restore(); }
  void TearDown() override {
    testing::Reset();
    unsetenv("KAFKA_URI");
    unsetenv("KAFKA_SECURE_MODE");
    // Comes before the writes below, which need a reachable store; a test may have pointed ZK_URI
    // elsewhere.
    kxzk_testenv::Restore();
    // A platform::Error converts to true when it holds a failure, so ASSERT_FALSE means the call
    // succeeded.
    ASSERT_FALSE(kxzk::SetConfigParam("kafkauri", ""));
    ASSERT_FALSE(kxzk::SetConfigParam("kafkasecuremode", "yes"));
  }
  void Store(const std::string& uri, const std::string& mode) {
    ASSERT_FALSE(kxzk::SetConfigParam("kafkauri", uri));
    ASSERT_FALSE(kxzk::SetConfigParam("kafkasecuremode", mode));
  }
};

// The rows cover a stored list winning over the environment, a stored list without a mode, which
// fails, and an empty stored list, which moves both values to the environment. In the fourth row
// the stored "no" is ignored and "yes" from the environment gives secure mode.
TEST_F(MqTest, SettingsComeFromTheStoreElseTheEnvironment) {
  struct Case {
    const char* stored_uri;
    const char* stored_mode;
    const char* env_uri;   // nullptr: unset
    const char* env_mode;  // nullptr: unset
    const char* brokers;   // nullptr: "Invalid Kafka details"
    bool secure;
  } cases[] = {
      {"b1:9094,b2:9094", "NO", "e1:9092", "yes", "b1:9094,b2:9094", false},
      {"b1:9094", "true", nullptr, nullptr, "b1:9094", true},
      {"b1:9094", "", nullptr, nullptr, nullptr, false},
      {"", "no", "e1:9092,e2:9092", "yes", "e1:9092,e2:9092", true},
      {"", "yes", "e1:9092", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    Store(c.stored_uri, c.stored_mode);
    // Each row sets or clears both variables, so nothing carries over from the row before.
    c.env_uri ? setenv("KAFKA_URI", c.env_uri, 1) : unsetenv("KAFKA_URI");
    c.env_mode ? setenv("KAFKA_SECURE_MODE", c.env_mode, 1) : unsetenv("KAFKA_SECURE_MODE");
    auto cfg = getConfig();
    if (!c.brokers) {
      ASSERT_FALSE(cfg.ok()) << c.stored_uri;
      EXPECT_EQ(platform::ErrorText(cfg.err()), "ErrInvalidInput: Invalid Kafka details");
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << c.stored_uri << ": " << platform::ErrorText(cfg.err());
    EXPECT_EQ(cfg->brokers, c.brokers);
    EXPECT_EQ(cfg->secure, c.secure) << c.stored_uri;
  }
}

TEST_F(MqTest, UnreachableStoreLeavesTheEnvironment) {
  // Points the store at a local port picked as free, so reads from it fail; the session reset
  // below keeps an open connection from answering instead.
  setenv("ZK_URI", ("127.0.0.1:" + std::to_string(testsupport::FreePort())).c_str(), 1);
  kxzk::testing::ResetSession();
  setenv("KAFKA_URI", "e1:9092,e2:9092", 1);
  setenv("KAFKA_SECURE_MODE", "no", 1);
  kafkaadmin::RecordingAdmin admin;
  ASSERT_FALSE(CreateTopic("InsightsEvents"));
  ASSERT_EQ(admin.Topics().size(), 1u);
  EXPECT_EQ(admin.Topics()[0].replication_factor, 2);

  // The list is still there but the mode is gone, which makes the environment incomplete as well.
  unsetenv("KAFKA_SECURE_MODE");
  auto err = CreateTopic("InsightsEvents");
  ASSERT_TRUE(jorverr::AsErrorT(err));
  // The store's failure travels with the error.
  EXPECT_EQ(jorverr::AsErrorT(err)->OrigErrs().size(), 1u);
  EXPECT_THAT(LogText(), HasSubstr("Error while getting configured Kafka details"));
}

// Secure mode is on, yet no connection is recorded: CreateTopic returns before it loads TLS files
// or calls the factory.
TEST_F(MqTest, OneBrokerCreatesNothing) {
  Store("b1:9094", "yes");
  kafkaadmin::RecordingAdmin admin;
  ASSERT_FALSE(CreateTopic("InsightsEvents"));
  EXPECT_THAT(admin.Connects(), IsEmpty());
}

TEST_F(MqTest, OnePartitionAndOneReplicaPerListedBroker) {
  kafkaadmin::RecordingAdmin admin;
  Store("b1:9094,b2:9094,b3:9094", "no");
  ASSERT_FALSE(CreateTopic("InsightsEvents"));
  // A trailing comma counts as one more broker.
  Store("b1:9094,b2:9094,", "no");
  ASSERT_FALSE(CreateTopic("InsightsEvents"));

  auto topics = admin.Topics();
  ASSERT_EQ(topics.size(), 2u);
  EXPECT_EQ(topics[0].topic, "InsightsEvents");
  EXPECT_EQ(topics[0].partitions, 1);
  EXPECT_EQ(topics[0].replication_factor, 3);
  // Two named brokers and the empty entry after the last comma make three, the same factor as for
  // the first list.
  EXPECT_EQ(topics[1].replication_factor, 3);
  auto connects = admin.Connects();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_THAT(connects[1].brokers, ElementsAre("b1:9094", "b2:9094", ""));
  EXPECT_FALSE(connects[0].tls);
  // The default of AdminConfig, which CreateTopic leaves as it is.
  EXPECT_EQ(connects[0].timeout, std::chrono::seconds(3));
}

TEST_F(MqTest, RefusedCreationIsLoggedOnly) {
  kafkaadmin::RecordingAdmin admin;
  admin.FailCreate("kafka server: Topic with this name already exists");
  Store("b1:9094,b2:9094", "no");
  // The refusal shows up only in the log text checked below.
  EXPECT_FALSE(CreateTopic("InsightsEvents"));
  EXPECT_THAT(LogText(), HasSubstr("Error while creating new Kafka topic InsightsEvents, kafka server: Topic with this name already exists"));
}

TEST_F(MqTest, SecureModeUsesTheInstallationsCertificates) {
  kafkaadmin::RecordingAdmin admin;
  Store("b1:9094,b2:9094", "yes");
  ASSERT_FALSE(CreateTopic("InsightsEvents"));
  ASSERT_EQ(admin.Connects().size(), 1u);
  const std::optional<TLSConfig> tls = admin.Connects()[0].tls;
  ASSERT_TRUE(tls);
  const auto& env = kxzk_testenv::Get();
  EXPECT_THAT(tls->ca_pem, HasSubstr("BEGIN CERTIFICATE"));
  EXPECT_EQ(tls->cert_file, env.work + "/certs/servercert.pem");
  EXPECT_EQ(tls->key_file, env.work + "/certs/serverkey.pem");
  // The protocol numbers of the TLS standard: 0x0303 is TLS 1.2 and 0x0304 is TLS 1.3.
  EXPECT_EQ(tls->min_version, 0x0303);
  EXPECT_EQ(tls->max_version, 0x0304);

  // Without the files nothing is connected.
  testsupport::TempDir empty;
  kxzk::testing::SetTLSDirs(empty.path(), empty.path());
  auto err = CreateTopic("InsightsEvents");
  EXPECT_TRUE(err);
  // Still the one connection from the first call: the CA file cannot be read, so the second call
  // ends before the factory is used.
  EXPECT_EQ(admin.Connects().size(), 1u);
  EXPECT_THAT(LogText(), HasSubstr("Error while reading CA cert file"));
  EXPECT_THAT(LogText(), HasSubstr("Error while initializing TLS"));
}

TEST_F(MqTest, ConnectionIsTriedThreeTimes) {
  kafkaadmin::RecordingAdmin admin;
  Store("b1:9094,b2:9094", "no");
  // Two failures leave the third and last attempt to succeed, so this call makes three
  // connections, two pauses and one topic.
  admin.FailConnects(2, "kafka: client has run out of available brokers to talk to");
  ASSERT_FALSE(CreateTopic("InsightsEvents"));
  EXPECT_EQ(admin.Topics().size(), 1u);

  // Now every attempt of the call fails, and the error of the last one is returned unchanged.
  admin.FailConnects(3, "kafka: client has run out of available brokers to talk to");
  auto err = CreateTopic("InsightsEvents");
  EXPECT_EQ(platform::ErrorText(err), "kafka: client has run out of available brokers to talk to");
  // Three attempts in each of the two calls.
  EXPECT_EQ(admin.Connects().size(), 6u);
  // Two pauses from the first call and three from the second, since the last failure is followed
  // by a pause too.
  EXPECT_EQ(admin.Pauses().size(), 5u);
  EXPECT_EQ(admin.Pauses().back(), std::chrono::seconds(3));
  // The count from the first call; without a client no creation is requested.
  EXPECT_EQ(admin.Topics().size(), 1u);
  EXPECT_THAT(LogText(), HasSubstr("Error while initializing new Kafka ClusterAdmin, kafka: client has run out"));
}

TEST_F(MqTest, LibrdkafkaClientAgainstTheMockCluster) {
  MockCluster cluster(3);
  std::vector<std::chrono::milliseconds> pauses;
  // Records the pauses instead of sleeping, which also lets the test count failed attempts. No
  // factory is set, so CreateTopic uses librdkafka itself.
  testing::SetPause([&](std::chrono::milliseconds d) { pauses.push_back(d); });
  // The bootstrap string lists the three mock brokers separated by commas, so CreateTopic does not
  // take the single-broker exit.
  Store(cluster.bootstraps(), "no");

  // Connecting works; the mock cannot create topics, which is only logged.
  AdminConfig cfg;
  // The whole list goes in as one entry; joining the entries gives librdkafka the same string
  // either way.
  cfg.brokers = {cluster.bootstraps()};
  auto admin = NewKafkaClusterAdmin(cfg);
  ASSERT_TRUE(admin.ok()) << platform::ErrorText(admin.err());
  EXPECT_FALSE(CreateTopic("InsightsEvents"));
  // No pause means the first attempt connected, so the logged failure comes from the creation and
  // not from the connection.
  EXPECT_THAT(pauses, IsEmpty());
  EXPECT_THAT(LogText(), HasSubstr("Error while creating new Kafka topic InsightsEvents"));

  // No broker reachable: three tries, then the connection error.
  cluster.AllDown();
  auto err = CreateTopic("InsightsEvents");
  ASSERT_TRUE(err);
  EXPECT_THAT(platform::ErrorText(err), HasSubstr("kafka: "));
  // All three belong to the second call, as the list was empty before it.
  EXPECT_EQ(pauses.size(), 3u);
}

}  // namespace
}  // namespace mq
