// Kafka topic creation for the installation's upgrade steps: the broker
// list and secure mode from the configuration store (kafkauri,
// kafkasecuremode) or the environment (KAFKA_URI, KAFKA_SECURE_MODE), and a
// cluster-administration client that creates the topic with one partition
// and one replica per listed broker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/common/config.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace mq {

struct KafkaConfig {
  std::string brokers;  // comma-separated host:port entries, as stored
  bool secure = true;
};

// The Kafka settings. Missing broker list or secure mode: ErrInvalidInput
// "Invalid Kafka details".
platform::Result<KafkaConfig> getConfig();

// The TLS settings of the Kafka connection: the CA certificates of the
// installation's bundle (PEM), the client certificate and key files, and
// the protocol versions of the TLS policy.
struct TLSConfig : common::TLSClientConfig {
  uint16_t min_version = 0;
  uint16_t max_version = 0;
};
platform::Result<TLSConfig> initTLS();

// The settings of a cluster-administration client.
struct AdminConfig {
  std::vector<std::string> brokers;
  std::optional<TLSConfig> tls;  // TLS when set
  std::chrono::milliseconds timeout{3000};
  std::string version = "4.1.1";  // broker version, for clients that do not negotiate
};

// The part of cluster administration the topic creation uses.
class ClusterAdmin {
 public:
  virtual ~ClusterAdmin() = default;
  virtual platform::Error CreateTopic(const std::string& topic, int partitions, int replication_factor) = 0;
};

// Connects a cluster-administration client; a failure to reach the cluster
// is an error.
using AdminFactory = std::function<platform::Result<std::unique_ptr<ClusterAdmin>>(const AdminConfig&)>;

// The librdkafka client: connecting fetches the cluster's metadata within
// the time limit; topics are created with the admin API.
platform::Result<std::unique_ptr<ClusterAdmin>> NewKafkaClusterAdmin(const AdminConfig& config);

// Creates the topic on a cluster of several brokers; does nothing for a
// single broker. A refused creation (the topic exists, too few brokers, the
// time limit) is logged and not reported; missing settings, TLS files that
// do not load and a cluster that cannot be reached are.
platform::Error CreateTopic(const std::string& topic);

namespace testing {
// The cluster-administration client used by CreateTopic (nullptr: librdkafka).
void SetAdminFactory(AdminFactory factory);
// The pause after a failed connection (3 s; sleeping by default).
void SetPause(std::function<void(std::chrono::milliseconds)> pause);
void Reset();
}  // namespace testing

}  // namespace mq
