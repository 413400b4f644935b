/*
 * Creates a Kafka topic when the configured broker list has more than one entry, with as many
 * replicas as the list has entries. CreateTopic drives the rest: it reads the settings, loads the
 * TLS material when secure mode is on, asks a factory for an admin client, pausing after a failed
 * attempt, and sends one creation request. The factory is the librdkafka one unless another was
 * set in the process-wide state. Settings and TLS files are read again on each call, so a changed
 * configuration takes effect without a restart.
 */
#include "shared/mq/mq.h"

#include <librdkafka/rdkafka.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/pause.h"
#include "platform/base/text.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "shared/kxzk/kxzk.h"
#include "shared/tlscipher/tlscipher.h"

namespace mq {

namespace {

const kxlog::LogFields kLog{"MESSAGE QUEUE", "INIT", nullptr};
constexpr auto kConnectPause = std::chrono::seconds(3);
constexpr int kConnectTries = 3;

struct Seams {
  std::mutex mu;
  AdminFactory factory;
  platform::PauseSeam pause;
};
// Built on first use, so it is ready even for a caller that runs during static initialization.
Seams& seams() {
  static Seams s;
  return s;
}

// An unset variable and an empty one read the same, which lets getConfig test both with empty().
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// ---- librdkafka

class KafkaAdmin : public ClusterAdmin {
 public:
  KafkaAdmin(std::shared_ptr<rd_kafka_t> rk, std::chrono::milliseconds timeout) : rk_(std::move(rk)), timeout_(timeout) {}

  // Turns librdkafka's asynchronous admin call into a blocking one: the request goes out with a
  // private queue, and the one result event is awaited there.
  platform::Error CreateTopic(const std::string& topic, int partitions, int replication_factor) override {
    char errstr[512];
    rd_kafka_t* rk = rk_.get();
    rd_kafka_NewTopic_t* nt = rd_kafka_NewTopic_new(topic.c_str(), partitions, replication_factor, errstr, sizeof errstr);
    if (!nt) return platform::Errorf("kafka: %s", errstr);
    rd_kafka_AdminOptions_t* opts = rd_kafka_AdminOptions_new(rk, RD_KAFKA_ADMIN_OP_CREATETOPICS);
    const int ms = static_cast<int>(timeout_.count());
    rd_kafka_AdminOptions_set_request_timeout(opts, ms, errstr, sizeof errstr);
    rd_kafka_AdminOptions_set_operation_timeout(opts, ms, errstr, sizeof errstr);
    rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
    rd_kafka_CreateTopics(rk, &nt, 1, opts, q);
    // The wait is 2 s longer than the request's own limit, so a timeout found by librdkafka still
    // arrives as an event with its error text. With the default 3000 ms the poll gives up after
    // 5000 ms.
    rd_kafka_event_t* ev = rd_kafka_queue_poll(q, ms + 2000);

    platform::Error err;
    if (!ev) {
      err = platform::NewError("kafka: no answer to the topic creation");
    } else if (rd_kafka_event_error(ev)) {
      // An error on the event means the request as a whole failed; a refusal by the cluster comes
      // in the per-topic results below.
      err = platform::Errorf("kafka: %s", rd_kafka_event_error_string(ev));
    } else if (const auto* res = rd_kafka_event_CreateTopics_result(ev)) {
      size_t n = 0;
      const rd_kafka_topic_result_t** topics = rd_kafka_CreateTopics_result_topics(res, &n);
      for (size_t i = 0; i < n && !err; i++) {
        if (rd_kafka_topic_result_error(topics[i])) {
          const char* msg = rd_kafka_topic_result_error_string(topics[i]);
          err = platform::Errorf("kafka: %s: %s", rd_kafka_err2str(rd_kafka_topic_result_error(topics[i])),
                                 msg ? msg : "");
        }
      }
    }
    // The topic results and their messages belong to the event, so it is destroyed only after err
    // holds the formatted text.
    if (ev) rd_kafka_event_destroy(ev);
    rd_kafka_queue_destroy(q);
    rd_kafka_AdminOptions_destroy(opts);
    rd_kafka_NewTopic_destroy(nt);
    return err;
  }

 private:
  std::shared_ptr<rd_kafka_t> rk_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

platform::Result<std::unique_ptr<ClusterAdmin>> NewKafkaClusterAdmin(const AdminConfig& config) {
  std::string list;
  for (const auto& b : config.brokers) list += (list.empty() ? "" : ",") + b;
  // librdkafka has no setting for the TLS protocol versions: its own
  // defaults apply.
  auto rk = common::ConnectKafka(list, config.tls ? &*config.tls : nullptr, config.timeout);
  if (!rk.ok()) return rk.err();
  return std::unique_ptr<ClusterAdmin>(std::make_unique<KafkaAdmin>(*rk, config.timeout));
}

// The broker list decides the source of both values. A stored list is paired with the stored mode
// only, so a missing stored mode is an error even when KAFKA_SECURE_MODE is set.
platform::Result<KafkaConfig> getConfig() {
  std::string brokers, secure;
  platform::Error read_err;
  auto uri = kxzk::GetConfigParam("kafkauri");
  if (!uri.ok() || uri.value_or("").empty()) {
    // Kept for the error at the end, which then tells why the store gave no list.
    read_err = uri.err();
    brokers = Env("KAFKA_URI");
    secure = Env("KAFKA_SECURE_MODE");
  } else {
    brokers = *uri;
    auto mode = kxzk::GetConfigParam("kafkasecuremode");
    secure = mode.ok() ? *mode : "";
  }
  kLog.Debugf("Configured Kafka URI: %v, Secure mode: %v \n", brokers, secure);
  if (!brokers.empty() && !secure.empty()) {
    // Only "no", in any letter case, turns TLS off: "NO" gives false, while "true" or a misspelt
    // word gives true.
    return KafkaConfig{brokers, platform::AsciiLower(secure) != "no"};
  }
  kLog.Errorf("Invalid Kafka details: %v\n", read_err);
  return jorverr::New(jorverr::ErrInvalidInput, "Invalid Kafka details", read_err);
}

platform::Result<TLSConfig> initTLS() {
  const kxzk::TLSFiles files = kxzk::ChooseTLSFiles();
  // The content is not used here; reading the file first gives an unreadable CA file its own log
  // line.
  auto ca = platform::ReadFile(files.ca_file);
  if (!ca.ok()) {
    kLog.Errorf("Error while reading CA cert file, %v\n", ca.err());
    return ca.err();
  }
  auto loaded = common::initTLS(files.ca_file, files.cert_file, files.key_file);
  if (!loaded.ok()) {
    kLog.Errorf("Error while loading certificate and key pair, %v\n", loaded.err());
    return loaded.err();
  }
  TLSConfig out;
  // Fills only the inherited part; the two version fields are set from the policy below.
  static_cast<common::TLSClientConfig&>(out) = *loaded;
  tlscipher::TLSConfigT policy = tlscipher::readTLSConfig("server");
  out.min_version = policy.MinVersion;
  out.max_version = policy.MaxVersion;
  return out;
}

platform::Error CreateTopic(const std::string& topic) {
  auto cfg = getConfig();
  if (!cfg.ok()) {
    kLog.Errorf("Error while getting configured Kafka details, %v\n", cfg.err());
    return cfg.err();
  }
  // No comma means one entry. Leaving before the TLS step means that a single broker in secure
  // mode needs no certificate files.
  if (cfg->brokers.find(',') == std::string::npos) return nullptr;

  AdminConfig admin;
  if (cfg->secure) {
    auto tls = initTLS();
    if (!tls.ok()) {
      kLog.Errorf("Error while initializing TLS, %v\n", tls.err());
      return tls.err();
    }
    admin.tls = *tls;
  }
  // Every entry counts, an empty one included: the replication factor is
  // the number of entries.
  admin.brokers = platform::SplitAll(cfg->brokers, ',');

  AdminFactory factory;
  {
    // Only the copy is made under the lock, so connecting and pausing do not block
    // SetAdminFactory.
    std::lock_guard lk(seams().mu);
    factory = seams().factory;
  }
  if (!factory) factory = NewKafkaClusterAdmin;
  platform::Result<std::unique_ptr<ClusterAdmin>> client = platform::NewError("no connection attempt");
  for (int attempt = 0; attempt < kConnectTries; attempt++) {
    client = factory(admin);
    if (client.ok()) break;
    // The pause follows the last failure too: three failed attempts take 3 x 3 s of pauses before
    // the error is returned.
    seams().pause(kConnectPause);
  }
  if (!client.ok()) {
    kLog.Errorf("Error while initializing new Kafka ClusterAdmin, %v\n", client.err());
    return client.err();
  }
  const int replicas = static_cast<int>(admin.brokers.size());
  if (auto err = (*client)->CreateTopic(topic, 1, replicas)) {
    kLog.Errorf("Error while creating new Kafka topic %s, %v\n", topic, err);
  }
  return nullptr;
}

namespace testing {
void SetAdminFactory(AdminFactory factory) {
  std::lock_guard lk(seams().mu);
  seams().factory = std::move(factory);
}
void SetPause(std::function<void(std::chrono::milliseconds)> pause) { seams().pause.Set(std::move(pause)); }
void Reset() {
  // An empty factory makes CreateTopic fall back to NewKafkaClusterAdmin.
  SetAdminFactory(nullptr);
  SetPause(nullptr);
}
}  // namespace testing

}  // namespace mq
