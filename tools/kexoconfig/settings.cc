/*
 * Turns environment variables into the run's settings and holds a separate, changeable copy of
 * four of them for the key store. ReadRunSettings works once through a lookup, while KeyStoreEnv
 * keeps answering under a mutex after Install has registered it with crypt.
 */
#include "tools/kexoconfig/settings.h"

#include <cstdlib>

#include "microservices/common/crypt/crypt.h"

namespace kexoconfig {

namespace {

// A null result becomes "", since a std::string must not be built from a null pointer.
std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace

RunSettings ReadRunSettings(const EnvLookup& lookup) {
  const EnvLookup env = lookup ? lookup : EnvLookup(Getenv);
  RunSettings s;
  auto read = [&](const char* name, std::string& field) {
    std::string v = env(name);
    // An empty value leaves the field's default in place.
    if (!v.empty()) field = std::move(v);
  };
  read("DB_USER", s.db_user);
  read("DB_PASS", s.db_pass);
  read("DB_URI", s.db_uri);
  read("ES_URI", s.es_uri);
  read("ES_SECURE_MODE", s.es_secure_mode);
  read("ZK_URI", s.zk_uri);
  read("KAFKA_URI", s.kafka_uri);
  read("KAFKA_SECURE_MODE", s.kafka_secure_mode);
  read("LDAP_ADMIN_PASS", s.ldap_admin_pass);
  read("LDAP_ADMIN_DN", s.ldap_admin_dn);
  read("LDAP_SERVER_CONTEXT", s.ldap_server_context);
  read("LDAP_HOST", s.ldap_host);
  read("GATEWAY_SERVER", s.gateway_server);
  read("CLUSTER_ENABLED", s.cluster_enabled);
  read("SERVER_CERTIFICATE_PATH", s.server_certificate_path);
  read("SERVER_KEY_PATH", s.server_key_path);
  read("CA_CERTIFICATE_PATH", s.ca_certificate_path);
  // Lower-casing must come before the copy into s.ldap below.
  s.ldap_admin_dn = adb::LowerCase(s.ldap_admin_dn);
  s.ldap_server_context = adb::LowerCase(s.ldap_server_context);

  s.ldap.Host = s.ldap_host;
  s.ldap.ServerContext = s.ldap_server_context;
  s.ldap.ConfigServer = s.gateway_server;
  return s;
}

KeyStoreEnv::KeyStoreEnv(const EnvLookup& lookup) {
  const EnvLookup env = lookup ? lookup : EnvLookup(Getenv);
  for (const char* name : {"DB_URI", "DB_USER", "DB_PASS", "UUID"}) values_[name] = env(name);
}

std::string KeyStoreEnv::Get(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = values_.find(name);
  // Names outside the map give "", even if the process environment has them.
  return it == values_.end() ? "" : it->second;
}

void KeyStoreEnv::Set(const std::string& name, const std::string& value) {
  std::lock_guard lk(mu_);
  values_[name] = value;
}

void KeyStoreEnv::Install() {
  // The lookup captures this, so the object must outlive its use by crypt.
  crypt::SetEnvLookup([this](const std::string& name) { return Get(name); });
}

}  // namespace kexoconfig
