// A sandbox installation with the services kexoconfig checks and
// configures: ZooKeeper (TLS), MariaDB, the LDAP directory (LDAPS on
// 127.0.0.1:636, a server context ou=servers,o=org), a search engine
// (HTTPS with client certificates on localhost:9400, plain HTTP on
// localhost:9200, both answering 200 until told otherwise) and a mock Kafka
// cluster. Every run of the program is checked for secrets: no password of
// the run may appear in its output, its error output, kexoconfig.log or
// kexoconfigop.out.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/sandbox/sandbox.h"

namespace kexoconfig_test {

inline constexpr const char* kConfigLog = "/var/opt/tolvar/log/kexo/kexoconfig.log";
inline constexpr const char* kConfigOut = "/var/opt/tolvar/log/kexo/kexoconfigop.out";
inline constexpr const char* kLdapHost = "127.0.0.1:636";
inline constexpr const char* kServerContext = "ou=servers,o=org";

using Env = std::map<std::string, std::string>;

class ConfigSandbox {
 public:
  // installation: a configured installation (SeedInstallation with a plain
  // database connection); otherwise a host before its first configuration
  // (the RSA pair, the config file, the TLS policy and the directories the
  // installer makes).
  explicit ConfigSandbox(bool installation);

  sandbox::Sandbox sb;
  testsupport::Slapd* ldap = nullptr;
  sandbox::FakeService* search = nullptr;        // localhost:9400, HTTPS
  sandbox::FakeService* plain_search = nullptr;  // localhost:9200, HTTP
  std::unique_ptr<sandbox::KafkaMock> kafka;

  // The variables of a complete first configuration: the ten required
  // ones, the plain Kafka mock, and the sandbox PKI's CA and localhost pair
  // as the certificates to install; then changes applied ("" removes one).
  Env FullEnv(const Env& changes = {}) const;

  // Runs kexoconfig with env (added to the sandbox's) and checks that no
  // password reached what the run wrote. secrets: more texts to look for.
  // script: a shell script that runs the program as "$@" inside the
  // sandbox's namespaces (for mounts of its own); empty: run it directly.
  testsupport::RunResult Kexoconfig(const std::vector<std::string>& args, const Env& env,
                                    const std::vector<std::string>& secrets = {}, const std::string& script = "");

  // kexoconfig.log written since the last Kexoconfig call began, whole
  // and as the messages of its lines (without prefix and time).
  const std::string& RunLog() const { return run_log_; }
  std::vector<std::string> RunLogMessages() const;

 private:
  std::string run_log_;
};

// A test suite sharing one ConfigSandbox, made before its first test.
template <bool kInstallation>
class SandboxSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { c_ = new ConfigSandbox(kInstallation); }
  static void TearDownTestSuite() {
    delete c_;
    c_ = nullptr;
  }
  static Env With(const Env& changes) { return c_->FullEnv(changes); }
  static inline ConfigSandbox* c_ = nullptr;
};

}  // namespace kexoconfig_test
