/*
 * Builds the sandbox host and its services, runs kexoconfig in it and searches what the run wrote
 * for passwords. The constructor starts the services, FullEnv describes them as environment
 * variables, and Kexoconfig takes such a map for one run. Each run replaces run_log_ with its own
 * part of the growing log file, which RunLogMessages then splits into messages.
 */
#include "tools/kexoconfig/sandbox_fixture.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace kexoconfig_test {

namespace fs = std::filesystem;

ConfigSandbox::ConfigSandbox(bool installation) {
  if (installation) {
    sandbox::Sandbox::Installation inst;
    inst.db_tls = false;
    sb.SeedInstallation(inst);
  } else {
    sb.WriteConfig();
    sb.WriteTlsConfig();
    sb.SeedKeyPair();
    fs::create_directories(sb.HostPath(sandbox::kCredsDir));
    // The permissions are replaced, not added to, leaving the directory at mode 0700.
    fs::permissions(sb.HostPath(sandbox::kCredsDir), fs::perms::owner_all);
  }
  fs::create_directories(sb.HostPath(sandbox::kLogDir));
  // The three service pointers refer to objects obtained from sb by reference and are not deleted
  // here. The Kafka mock is owned; declared after sb, it is destroyed first.
  ldap = &sb.StartSlapd();
  ldap->AddContext("servers");
  search = &sb.AddService(sandbox::ServiceOptions(9400));
  search->On("GET", "/", sandbox::Reply(200, R"({"name":"search"})"));
  plain_search = &sb.AddService(sandbox::ServiceOptions(9200).Plain());
  plain_search->On("GET", "/", sandbox::Reply(200, R"({"name":"search"})"));
  kafka = sb.StartKafkaMock();
}

// The distinguished names are in mixed case on purpose: the program lower-cases them, so
// "OU=Servers,O=Org" must end up as kServerContext.
Env ConfigSandbox::FullEnv(const Env& changes) const {
  const testsupport::Pki& pki = sb.pki();
  Env env = {
      {"DB_URI", sandbox::kDbUri},
      {"DB_USER", sandbox::kDbUser},
      {"DB_PASS", sb.db_password()},
      {"ZK_URI", sandbox::kZkUri},
      {"ES_URI", "localhost:9400"},
      {"KAFKA_URI", kafka->bootstrap()},
      {"KAFKA_SECURE_MODE", "no"},
      {"LDAP_HOST", kLdapHost},
      {"LDAP_ADMIN_DN", "CN=Admin,O=Org"},
      {"LDAP_ADMIN_PASS", testsupport::Slapd::kAdminPassword},
      {"LDAP_SERVER_CONTEXT", "OU=Servers,O=Org"},
      {"GATEWAY_SERVER", "gw1"},
      {"CA_CERTIFICATE_PATH", pki.ca_cert},
      {"SERVER_CERTIFICATE_PATH", pki.server_cert},
      {"SERVER_KEY_PATH", pki.server_key},
  };
  for (const auto& [name, value] : changes) {
    // An empty value cannot be passed on to the program, but it would count as unset there anyway.
    if (value.empty()) {
      env.erase(name);
    } else {
      env[name] = value;
    }
  }
  return env;
}

testsupport::RunResult ConfigSandbox::Kexoconfig(const std::vector<std::string>& args, const Env& env,
                                                 const std::vector<std::string>& secrets, const std::string& script) {
  // The log is appended to across runs, so its present size marks where this run's lines will
  // begin.
  const size_t before = sb.Exists(kConfigLog) ? sb.ReadFile(kConfigLog).size() : 0;
  sandbox::RunOptions o;
  o.env = env;
  o.timeout_ms = 60000;
  // After "-c script", the shell takes "sh" as $0 and the program path as $1, so "$@" expands to
  // the program followed by its arguments.
  std::vector<std::string> wrapped = {"-c", script, "sh", sb.ProgramPath("kexoconfig")};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  testsupport::RunResult r = script.empty() ? sb.Run("kexoconfig", args, o) : sb.Run("/bin/sh", wrapped, o);
  EXPECT_FALSE(r.timed_out);
  const std::string log = sb.Exists(kConfigLog) ? sb.ReadFile(kConfigLog) : "";
  // If the log shrank during the run, say from 500 bytes to 200, the start is clamped to 200 and
  // the result is empty; substr would throw for 500.
  run_log_ = log.substr(std::min(before, log.size()));
  const std::string out = sb.Exists(kConfigOut) ? sb.ReadFile(kConfigOut) : "";
  std::vector<std::string> hidden = secrets;
  hidden.insert(hidden.end(), {sb.db_password(), testsupport::Slapd::kAdminPassword, sandbox::Sandbox::zk_password()});
  for (const auto& name : {"DB_PASS", "LDAP_ADMIN_PASS"}) {
    auto it = env.find(name);
    // Empty values are left out because an empty text is found at position 0 of any output and
    // would fail every check.
    if (it != env.end() && !it->second.empty()) hidden.push_back(it->second);
  }
  for (const std::string& secret : hidden) {
    SCOPED_TRACE("secret " + secret);
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
  }
  return r;
}

std::vector<std::string> ConfigSandbox::RunLogMessages() const {
  // "[KEXOConfig] 2024/03/07 09:05:02 message"
  constexpr size_t kPrefix = sizeof("[KEXOConfig] 2024/03/07 09:05:02 ") - 1;
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < run_log_.size()) {
    size_t end = run_log_.find('\n', pos);
    // A last line without a line break is kept; pos then passes the end and the loop stops.
    if (end == std::string::npos) end = run_log_.size();
    std::string line = run_log_.substr(pos, end - pos);
    // The prefix is cut by length, 33 characters, without comparing its text. Shorter lines are
    // kept whole.
    out.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
    pos = end + 1;
  }
  return out;
}

}  // namespace kexoconfig_test
