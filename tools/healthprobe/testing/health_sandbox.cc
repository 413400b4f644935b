/*
 * Sets up a healthy installation inside a sandbox and lets a test spoil parts of it. The
 * constructor seeds the installation, registers the host commands, then starts the gateway, the
 * three local services, the search engine and the node service, each with good replies. Kafka is
 * left out until StartKafka() is called. A test changes the host through SetHost() or a service
 * through its accessor, then launches a program with Run().
 */
#include "tools/healthprobe/testing/health_sandbox.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tools/healthprobe/healthprobe.h"

namespace healthprobe::testing {

const char* const kSettingsWritable =
    R"({"insights_file_info":{"settings":{"index":{"number_of_shards":"1","blocks":{"read_only_allow_delete":"false"}}}},)"
    R"("fernwhisk_md":{"settings":{"index":{"number_of_shards":"1","blocks":{"read_only_allow_delete":"false"}}}}})";
// Differs from kSettingsWritable only in read_only_allow_delete, which is a JSON string in both
// and not a boolean.
const char* const kSettingsReadOnly =
    R"({"insights_file_info":{"settings":{"index":{"number_of_shards":"1","blocks":{"read_only_allow_delete":"true"}}}},)"
    R"("fernwhisk_md":{"settings":{"index":{"number_of_shards":"1","blocks":{"read_only_allow_delete":"true"}}}}})";

namespace {

void ServeSearch(sandbox::FakeService& s) {
  s.On("GET", "/", sandbox::Reply(200, R"({"version":{"number":"2.11.0"}})"));
  s.On("GET", "/_settings", sandbox::Reply(200, kSettingsWritable));
  // The acknowledgement is a fixed reply: a PUT does not alter what GET /_settings returns, so a
  // test that needs a change must script it.
  s.On("PUT", "/_settings", sandbox::Reply(200, R"({"acknowledged":true})"));
}

}  // namespace

HealthSandbox::HealthSandbox(const std::string& config_type, const std::vector<std::string>& config_lines) {
  sandbox::Sandbox::Installation inst;
  inst.config_type = config_type;
  inst.config_lines = config_lines;
  sb_.SeedInstallation(inst);
  SetHost();

  gateway_ = &sb_.AddService(sandbox::ServiceOptions(8343));
  for (const auto& s : CoreServices(Program::Health)) {
    // An empty local address means the service is reached through the gateway. The test reads the
    // first character, so local must point to a string, if only an empty one.
    if (!*s.local) gateway_->On("POST", s.path, sandbox::Reply(200, "{}"));
  }
  for (const auto& g : GatewayServices()) gateway_->On("GET", g.path, sandbox::Reply(200, "{}"));
  // Ports 18087, 18088 and 18089. They must exist before the next loop, which reaches them through
  // local().
  for (int i = 0; i < 3; i++) local_[i] = &sb_.AddService(sandbox::ServiceOptions(18087 + i).Plain());
  for (const auto& s : CoreServices(Program::Health)) {
    if (*s.local) local(std::stoi(std::string(s.local).substr(10))).On("POST", s.path, sandbox::Reply(200, "{}"));
  }
  search_ = &sb_.AddService(sandbox::ServiceOptions(9400));
  ServeSearch(*search_);
  nodes_ = &sb_.AddService(sandbox::ServiceOptions(8105));
  nodes_->On("POST", "/api/v1/config/checkinfranodes",
             sandbox::Reply(200, R"({"nodescount":3,"nodesready":3,"nodesdown":[]})"));
}

HealthSandbox::~HealthSandbox() { StopKafka(); }

HealthSandbox::Host& HealthSandbox::SetHost(const std::function<void(Host&)>& overrides) {
  // The previous Host is destroyed here, so a reference kept from an earlier SetHost() or host()
  // call dangles afterwards.
  host_ = std::make_unique<Host>(Host{sb_.AddCommand("systemctl"), sb_.AddCommand("docker"),
                                      sb_.AddCommand("iptables"), sb_.AddCommand("/usr/bin/firewall-cmd"),
                                      sb_.AddCommand("ps")});
  if (overrides) overrides(*host_);
  Host& h = *host_;
  h.systemctl.On("is-active *", sandbox::CommandReply("active\n"));
  // The PID ties this rule to the ps rule below, which reports 50 seconds for 4242; change both
  // together.
  h.systemctl.On("show * --property MainPID", sandbox::CommandReply("MainPID=4242\n"));
  h.systemctl.On("restart *", sandbox::CommandReply(""));
  h.ps.On("-p 4242 -o etimes", sandbox::CommandReply("ELAPSED\n     50\n"));
  // The catch-all comes after the narrow rule, just as the test's overrides come before all the
  // defaults.
  h.ps.On("*", sandbox::CommandReply("", 1, "error: process ID list syntax error\n"));
  h.docker.On("network ls *", sandbox::CommandReply("\"bridge\"\n\"kexonet\"\n"));
  h.docker.On("network inspect *", sandbox::CommandReply("\"172.18.0.0/16\"\n"));
  // The accepted subnet is the one docker reports for the network above; the two must agree for
  // the host to look healthy.
  h.iptables.On("-L FORWARD -n", sandbox::CommandReply("Chain FORWARD (policy DROP)\n"
                                                       "ACCEPT all -- 172.18.0.0/16 0.0.0.0/0\n"));
  h.firewall.On("--get-default-zone", sandbox::CommandReply("public\n"));
  std::string ports;
  // Ports of all three tables are listed as open, whatever the config type. An entry 9092 would
  // become "9092/tcp ".
  for (const auto* table : {&ServerPorts(), &InfraHAPorts(), &K3sPorts()}) {
    for (const auto& p : *table) ports += p + "/tcp ";
  }
  h.firewall.On("--zone=public --list-ports", sandbox::CommandReply(ports + "\n"));
  h.firewall.On("--zone=public --query-masquerade", sandbox::CommandReply("yes\n"));
  return h;
}

// The index is the port less 18087, so 18089 gives 2. There is no range check: only 18087 to 18089
// are valid.
sandbox::FakeService& HealthSandbox::local(int port) { return *local_[port - 18087]; }

sandbox::FakeService& HealthSandbox::AddSearchHost(const std::string& name, const std::string& ip) {
  sandbox::FakeService& s = sb_.AddHostService(name, ip, 9400);
  ServeSearch(s);
  return s;
}

void HealthSandbox::StartKafka(const std::vector<int>& ports) {
  StopKafka();
  kafka_ = sb_.StartKafkaMock(1);
  const auto& pki = sb_.pki();
  for (int port : ports) {
    const std::string log = sb_.ScratchDir() + "/" + testsupport::UniqueName("kafka-tls") + ".log";
    // socat ends TLS on the port and passes plain bytes to the first bootstrap address, the text
    // before the first comma, so every port leads to the same broker. With verify=1 and the CA
    // file it checks the client's certificate, and fork lets it serve more than one connection.
    tls_fronts_.push_back(sb_.Start(
        "socat",
        {"OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,cert=" + pki.server_cert +
             ",key=" + pki.server_key + ",cafile=" + pki.ca_cert + ",verify=1",
         "TCP:" + kafka_->bootstrap().substr(0, kafka_->bootstrap().find(','))},
        {}, log, log));
    // The process starts on its own time, so wait until the port accepts; each port gets its own
    // 10 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!sb_.network().PortOpen(port)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("socat did not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void HealthSandbox::StopKafka() {
  // The fronts go before the mock they forward to. With nothing started both steps do nothing, so
  // StartKafka() and the destructor can call this unconditionally.
  tls_fronts_.clear();
  kafka_.reset();
}

testsupport::RunResult HealthSandbox::Run(const std::string& program, const std::vector<std::string>& args) {
  sandbox::RunOptions o;
  o.timeout_ms = 120000;
  return sb_.Run(program, args, o);
}

}  // namespace healthprobe::testing
