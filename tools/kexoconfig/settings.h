// The run's settings: the environment variables kexoconfig is started
// with, read once before the command line is parsed, and the values it
// hands on to the key store.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "microservices/auth/adb/adb.h"

namespace kexoconfig {

inline constexpr const char* kDefaultServerCert = "/etc/opt/tolvar/kexo/certs/servercert.pem";
inline constexpr const char* kDefaultServerKey = "/etc/opt/tolvar/kexo/certs/serverkey.pem";
inline constexpr const char* kDefaultCACert = "/etc/opt/tolvar/kexo/certs/rootCAs/SSCert.pem";

// The seventeen variables. An unset or empty variable takes its default;
// LDAP_ADMIN_DN and LDAP_SERVER_CONTEXT are lower-cased.
struct RunSettings {
  std::string db_user;
  std::string db_pass;
  std::string db_uri;
  std::string es_uri;
  std::string es_secure_mode = "yes";
  std::string zk_uri;
  std::string kafka_uri;
  std::string kafka_secure_mode = "yes";
  std::string ldap_admin_pass;  // for the bind only; never stored or shown
  std::string ldap_admin_dn;
  std::string ldap_server_context;
  std::string ldap_host;
  std::string gateway_server;
  std::string cluster_enabled = "no";
  std::string server_certificate_path = kDefaultServerCert;
  std::string server_key_path = kDefaultServerKey;
  std::string ca_certificate_path = kDefaultCACert;

  // The run's directory configuration: Host, ServerContext and
  // ConfigServer from the variables, the other fields empty.
  adb::LDAPConfig ldap;
};

using EnvLookup = std::function<std::string(const std::string& name)>;

// Reads the variables through env (getenv when empty).
RunSettings ReadRunSettings(const EnvLookup& env = nullptr);

// The variables the key store and the auth database read (DB_URI,
// DB_USER, DB_PASS and UUID), taken from the environment once at start and
// kept here, so that a value handed on later (the stored database password
// of a re-configuration) reaches them without changing the process
// environment while other threads run.
class KeyStoreEnv {
 public:
  explicit KeyStoreEnv(const EnvLookup& env = nullptr);
  std::string Get(const std::string& name) const;
  void Set(const std::string& name, const std::string& value);
  // Makes this the key store's look-up (crypt::SetEnvLookup). The object
  // must outlive the process's key-store calls.
  void Install();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
};

}  // namespace kexoconfig
