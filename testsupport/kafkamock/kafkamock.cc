// kexo-kafkamock: keeps a librdkafka mock cluster (plaintext brokers on
// loopback) up for other processes, or asks a cluster for its topics.
//
//   kexo-kafkamock [--brokers N] [--topic NAME[:PARTITIONS]]...
//       makes the cluster and its topics, prints "bootstrap=<host:port,...>"
//       on a line of its own, and runs until SIGTERM or SIGINT.
//   kexo-kafkamock --list BOOTSTRAP
//       prints the cluster's topics, one a line, as a client sees them.
//
// Exit status 0 on a clean end, 1 when the cluster or the client cannot be
// made, 2 on a bad command line.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: kexo-kafkamock [--brokers N] [--topic NAME[:PARTITIONS]]...\n"
               "       kexo-kafkamock --list BOOTSTRAP\n");
  return 2;
}

rd_kafka_t* NewClient(const std::string& bootstrap) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  if (!bootstrap.empty() &&
      rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
    std::fprintf(stderr, "kexo-kafkamock: %s\n", err);
    rd_kafka_conf_destroy(conf);
    return nullptr;
  }
  rd_kafka_conf_set(conf, "log_level", "3", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!rk) std::fprintf(stderr, "kexo-kafkamock: %s\n", err);
  return rk;
}

int List(const std::string& bootstrap) {
  rd_kafka_t* rk = NewClient(bootstrap);
  if (!rk) return 1;
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t e = rd_kafka_metadata(rk, 1, nullptr, &md, 10000);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    std::fprintf(stderr, "kexo-kafkamock: metadata: %s\n", rd_kafka_err2str(e));
    rd_kafka_destroy(rk);
    return 1;
  }
  for (int i = 0; i < md->topic_cnt; ++i) std::printf("%s\n", md->topics[i].topic);
  rd_kafka_metadata_destroy(md);
  rd_kafka_destroy(rk);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int brokers = 1;
  std::vector<std::pair<std::string, int>> topics;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--list" && i + 1 < argc && argc == 3) return List(argv[i + 1]);
    if (a == "--brokers" && i + 1 < argc) {
      brokers = std::atoi(argv[++i]);
      if (brokers < 1) return Usage();
    } else if (a == "--topic" && i + 1 < argc) {
      std::string t = argv[++i];
      size_t colon = t.find(':');
      int partitions = colon == std::string::npos ? 1 : std::atoi(t.c_str() + colon + 1);
      if (partitions < 1 || colon == 0) return Usage();
      topics.emplace_back(t.substr(0, colon), partitions);
    } else {
      return Usage();
    }
  }

  // Taken by sigwait below; blocked before librdkafka starts its threads.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  rd_kafka_t* rk = NewClient("");
  if (!rk) return 1;
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(rk, brokers);
  if (!cluster) {
    std::fprintf(stderr, "kexo-kafkamock: cannot make a mock cluster\n");
    rd_kafka_destroy(rk);
    return 1;
  }
  for (const auto& [name, partitions] : topics) {
    rd_kafka_resp_err_t e = rd_kafka_mock_topic_create(cluster, name.c_str(), partitions, 1);
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::fprintf(stderr, "kexo-kafkamock: topic %s: %s\n", name.c_str(), rd_kafka_err2str(e));
      rd_kafka_mock_cluster_destroy(cluster);
      rd_kafka_destroy(rk);
      return 1;
    }
  }
  std::printf("bootstrap=%s\n", rd_kafka_mock_cluster_bootstraps(cluster));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(rk);
  return 0;
}
