// A sandbox installation of one server in full health, for the end-to-end
// runs of kexohealth and kexodashboard: the installation seeded (config
// file, configurationStatus.json, certificates, store, journal database),
// fake host commands, the API gateway and the core services, the search
// engine, the node server and Kafka (librdkafka's mock cluster behind TLS),
// each on the address the programs use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/sandbox/sandbox.h"

namespace healthprobe::testing {

// The index settings replies, writable and read-only, for both programs'
// indices.
extern const char* const kSettingsWritable;
extern const char* const kSettingsReadOnly;

class HealthSandbox {
 public:
  // A server of the given configType; more KEY=VALUE lines for the config
  // file (after ZK_URI and ZK_PASSWORD; a later ZK_URI line wins).
  explicit HealthSandbox(const std::string& config_type = "core", const std::vector<std::string>& config_lines = {});
  ~HealthSandbox();

  sandbox::Sandbox& sb() { return sb_; }

  // The host commands, made anew: overrides (rules of the test) first, then
  // the rules of a healthy host. Unit run times: MainPID 4242, 50 s.
  struct Host {
    sandbox::FakeCommand& systemctl;
    sandbox::FakeCommand& docker;
    sandbox::FakeCommand& iptables;
    sandbox::FakeCommand& firewall;  // /usr/bin/firewall-cmd
    sandbox::FakeCommand& ps;
  };
  Host& SetHost(const std::function<void(Host&)>& overrides = {});
  Host& host() { return *host_; }

  // The services, answering as a healthy installation does (scripts may be
  // replaced with On):
  sandbox::FakeService& gateway() { return *gateway_; }  // localhost:8343: isalive and node health
  sandbox::FakeService& local(int port);                 // 127.0.0.1:18087..18089, plain HTTP
  sandbox::FakeService& search() { return *search_; }    // localhost:9400
  sandbox::FakeService& nodes() { return *nodes_; }      // localhost:8105 checkinfranodes
  // A second infrastructure host (127.0.0.2) with its search engine.
  sandbox::FakeService& AddSearchHost(const std::string& name, const std::string& ip);

  // Kafka on localhost at each port (TLS in front of the mock cluster), or
  // none.
  void StartKafka(const std::vector<int>& ports = {9092, 9094});
  void StopKafka();

  testsupport::RunResult Run(const std::string& program, const std::vector<std::string>& args = {});

 private:
  sandbox::Sandbox sb_;
  std::unique_ptr<Host> host_;
  sandbox::FakeService* gateway_ = nullptr;
  sandbox::FakeService* local_[3] = {nullptr, nullptr, nullptr};
  sandbox::FakeService* search_ = nullptr;
  sandbox::FakeService* nodes_ = nullptr;
  std::unique_ptr<sandbox::KafkaMock> kafka_;
  std::vector<std::unique_ptr<testsupport::Process>> tls_fronts_;
};

}  // namespace healthprobe::testing
