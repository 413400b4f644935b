// A recording stand-in for the Kafka cluster administration of package mq:
// while one lives, mq::CreateTopic connects through it instead of
// librdkafka. It records every connection attempt's settings and every
// topic created, and can be told to refuse connections or creations.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shared/mq/mq.h"

namespace kafkaadmin {

struct Created {
  std::string topic;
  int partitions = 0;
  int replication_factor = 0;
};

class RecordingAdmin {
 public:
  RecordingAdmin();  // installs itself (and pauses that do not sleep)
  ~RecordingAdmin();  // back to librdkafka
  RecordingAdmin(const RecordingAdmin&) = delete;
  RecordingAdmin& operator=(const RecordingAdmin&) = delete;

  // The next n connection attempts fail with the text.
  void FailConnects(int n, const std::string& error);
  // Every creation from now on fails with the text (empty: succeeds).
  void FailCreate(const std::string& error);

  std::vector<mq::AdminConfig> Connects() const;
  std::vector<Created> Topics() const;  // creations asked for, refused ones included
  std::vector<std::chrono::milliseconds> Pauses() const;

 private:
  mutable std::mutex mu_;
  int fail_connects_ = 0;
  std::string connect_error_;
  std::string create_error_;
  std::vector<mq::AdminConfig> connects_;
  std::vector<Created> topics_;
  std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace kafkaadmin
