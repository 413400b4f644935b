#include "shared/mq/mq.h"

#include <librdkafka/rdkafka.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "config/common/config.h"
#include "platform/base/files.h"
#include "platform/base/fmt.h"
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
  std::function<void(std::chrono::milliseconds)> pause;
};
Seams& seams() {
  static Seams s;
  return s;
}

void Pause(std::chrono::milliseconds d) {
  std::function<void(std::chrono::milliseconds)> p;
  {
    std::lock_guard lk(seams().mu);
    p = seams().pause;
  }
  if (p) {
    p(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(',', start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// ---- librdkafka

struct KafkaState {
  std::mutex mu;
  platform::Error fatal;
};

void OnKafkaError(rd_kafka_t*, int err, const char* reason, void* opaque) {
  auto* st = static_cast<KafkaState*>(opaque);
  auto code = static_cast<rd_kafka_resp_err_t>(err);
  // Failures after which waiting longer cannot help.
  if (code == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN || code == RD_KAFKA_RESP_ERR__SSL ||
      code == RD_KAFKA_RESP_ERR__AUTHENTICATION || code == RD_KAFKA_RESP_ERR__FATAL) {
    std::lock_guard lk(st->mu);
    if (!st->fatal) st->fatal = platform::Errorf("kafka: %s: %s", rd_kafka_err2str(code), reason);
  }
}

void OnKafkaLog(const rd_kafka_t*, int, const char*, const char*) {}

class KafkaAdmin : public ClusterAdmin {
 public:
  KafkaAdmin(rd_kafka_t* rk, std::unique_ptr<KafkaState> state, std::chrono::milliseconds timeout)
      : rk_(rk), state_(std::move(state)), timeout_(timeout) {}
  ~KafkaAdmin() override { rd_kafka_destroy(rk_); }

  platform::Error CreateTopic(const std::string& topic, int partitions, int replication_factor) override {
    char errstr[512];
    rd_kafka_NewTopic_t* nt = rd_kafka_NewTopic_new(topic.c_str(), partitions, replication_factor, errstr, sizeof errstr);
    if (!nt) return platform::Errorf("kafka: %s", errstr);
    rd_kafka_AdminOptions_t* opts = rd_kafka_AdminOptions_new(rk_, RD_KAFKA_ADMIN_OP_CREATETOPICS);
    const int ms = static_cast<int>(timeout_.count());
    rd_kafka_AdminOptions_set_request_timeout(opts, ms, errstr, sizeof errstr);
    rd_kafka_AdminOptions_set_operation_timeout(opts, ms, errstr, sizeof errstr);
    rd_kafka_queue_t* q = rd_kafka_queue_new(rk_);
    rd_kafka_CreateTopics(rk_, &nt, 1, opts, q);
    rd_kafka_event_t* ev = rd_kafka_queue_poll(q, ms + 2000);

    platform::Error err;
    if (!ev) {
      err = platform::NewError("kafka: no answer to the topic creation");
    } else if (rd_kafka_event_error(ev)) {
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
    if (ev) rd_kafka_event_destroy(ev);
    rd_kafka_queue_destroy(q);
    rd_kafka_AdminOptions_destroy(opts);
    rd_kafka_NewTopic_destroy(nt);
    return err;
  }

 private:
  rd_kafka_t* rk_;
  std::unique_ptr<KafkaState> state_;  // the error callback's opaque
  std::chrono::milliseconds timeout_;
};

}  // namespace

platform::Result<std::unique_ptr<ClusterAdmin>> NewKafkaClusterAdmin(const AdminConfig& config) {
  char errstr[512];
  std::unique_ptr<rd_kafka_conf_t, decltype(&rd_kafka_conf_destroy)> conf(rd_kafka_conf_new(), rd_kafka_conf_destroy);
  auto set = [&](const char* name, const std::string& value) -> platform::Error {
    if (rd_kafka_conf_set(conf.get(), name, value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      return platform::Errorf("kafka: %s", errstr);
    }
    return nullptr;
  };
  std::string list;
  for (const auto& b : config.brokers) list += (list.empty() ? "" : ",") + b;
  if (auto err = set("bootstrap.servers", list)) return err;
  if (config.tls) {
    // librdkafka has no setting for the protocol versions: its own
    // defaults apply.
    for (auto err : {set("security.protocol", "ssl"), set("ssl.ca.pem", config.tls->ca_pem),
                     set("ssl.certificate.location", config.tls->cert_file),
                     set("ssl.key.location", config.tls->key_file),
                     set("enable.ssl.certificate.verification", "true"),
                     set("ssl.endpoint.identification.algorithm", "https")}) {
      if (err) return err;
    }
  }
  auto state = std::make_unique<KafkaState>();
  rd_kafka_conf_set_opaque(conf.get(), state.get());
  rd_kafka_conf_set_error_cb(conf.get(), OnKafkaError);
  rd_kafka_conf_set_log_cb(conf.get(), OnKafkaLog);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr);
  if (!rk) return platform::Errorf("kafka: %s", errstr);
  conf.release();  // owned by rk now
  auto admin = std::make_unique<KafkaAdmin>(rk, std::move(state), config.timeout);

  // Connected once the cluster's metadata arrives.
  KafkaState* st = static_cast<KafkaState*>(rd_kafka_opaque(rk));
  const auto deadline = std::chrono::steady_clock::now() + config.timeout;
  while (true) {
    const rd_kafka_metadata_t* md = nullptr;
    rd_kafka_resp_err_t err = rd_kafka_metadata(rk, 0, nullptr, &md, 250);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_metadata_destroy(md);
      return std::unique_ptr<ClusterAdmin>(std::move(admin));
    }
    rd_kafka_poll(rk, 0);  // delivers the error callbacks
    {
      std::lock_guard lk(st->mu);
      if (st->fatal) return st->fatal;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return platform::Errorf("kafka: client has run out of available brokers to talk to: %s", rd_kafka_err2str(err));
    }
  }
}

platform::Result<KafkaConfig> getConfig() {
  std::string brokers, secure;
  platform::Error read_err;
  auto uri = kxzk::GetConfigParam("kafkauri");
  if (!uri.ok() || uri.value_or("").empty()) {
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
    return KafkaConfig{brokers, platform::AsciiLower(secure) != "no"};
  }
  kLog.Errorf("Invalid Kafka details: %v\n", read_err);
  return jorverr::New(jorverr::ErrInvalidInput, "Invalid Kafka details", read_err);
}

platform::Result<TLSConfig> initTLS() {
  const kxzk::TLSFiles files = kxzk::ChooseTLSFiles();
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
  if (loaded->ca_count == 0) {
    // Nothing to trust: refused rather than trusting the system's roots.
    auto err = platform::Errorf("x509: no CA certificate in %s", files.ca_file);
    kLog.Errorf("Error while reading CA cert file, %v\n", err);
    return err;
  }
  tlscipher::TLSConfigT policy = tlscipher::readTLSConfig("server");
  return TLSConfig{loaded->ca_pem, loaded->cert_file, loaded->key_file, policy.MinVersion, policy.MaxVersion};
}

platform::Error CreateTopic(const std::string& topic) {
  auto cfg = getConfig();
  if (!cfg.ok()) {
    kLog.Errorf("Error while getting configured Kafka details, %v\n", cfg.err());
    return cfg.err();
  }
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
  admin.brokers = SplitComma(cfg->brokers);

  AdminFactory factory;
  {
    std::lock_guard lk(seams().mu);
    factory = seams().factory;
  }
  if (!factory) factory = NewKafkaClusterAdmin;
  platform::Result<std::unique_ptr<ClusterAdmin>> client = platform::NewError("no connection attempt");
  for (int attempt = 0; attempt < kConnectTries; attempt++) {
    client = factory(admin);
    if (client.ok()) break;
    Pause(kConnectPause);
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
void SetPause(std::function<void(std::chrono::milliseconds)> pause) {
  std::lock_guard lk(seams().mu);
  seams().pause = std::move(pause);
}
void Reset() {
  SetAdminFactory(nullptr);
  SetPause(nullptr);
}
}  // namespace testing

}  // namespace mq
