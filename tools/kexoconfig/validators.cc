/*
 * Tests the run's settings by connecting to the services they name, so that a wrong address or
 * credential shows up as an error from the service itself. Run::Checks calls the ZooKeeper, search
 * engine and Kafka checks for addresses that are set, then the LDAP check, whose bound connection
 * it keeps for the directory update. The database check comes later, from Run::DatabasePassword,
 * once the key material has been set up. A null error means the check passed.
 */
#include "tools/kexoconfig/validators.h"

#include <chrono>

#include "microservices/common/crypt/crypt.h"
#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/pem.h"
#include "platform/base/text.h"
#include "platform/http/http.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "shared/kxzk/kxzk.h"

namespace kexoconfig {

namespace {

namespace http = platform::http;

constexpr std::chrono::seconds kSearchEngineTimeLimit{300};
constexpr std::chrono::milliseconds kZkSessionTimeout{1000};

// Ignores case, so "YES" counts; other values, the empty string included, mean no.
bool IsYes(const std::string& mode) { return platform::AsciiLower(mode) == "yes"; }

}  // namespace

platform::Result<common::TLSClientConfig> initTLS(const RunSettings& s) {
  return common::initTLS(s.ca_certificate_path, s.server_certificate_path, s.server_key_path);
}

// Takes the settings by mutable reference because an empty db_pass is replaced by the stored one
// and stays so for the caller. Run::DatabasePassword saves a new password only on a null error; a
// failed check does not end the run there.
platform::Error validateDBCred(RunSettings& s, const crypt::DBSecureInfo* secure) {
  if (s.db_pass.empty()) {
    // The order matters: the stored password is sealed with the KEXO key, which is itself wrapped
    // and needs the RSA keys loaded first.
    if (auto err = crypt::InitKeys(crypt::kDefaultKeyDir)) {
      kxlog::LogFields{"ENCRYPT", "CRYPT", err}.Errorf(
          "Failed to validate certificate, needed to get dbcred already configured: %s", err);
      return err;
    }
    if (auto err = crypt::InitKEXOKeys()) return err;
    auto stored = crypt::GetEncryptedFromZK("DB_CRED");
    // A failed look-up is not returned; the connection is then tried with an empty password.
    s.db_pass = stored.ok() ? *stored : "";
  }
  if (secure) {
    return common::PingDatabase(s.db_uri, s.db_user, s.db_pass, secure->secure, secure->ca, secure->cert,
                                secure->key);
  }
  return common::PingDatabase(s.db_uri, s.db_user, s.db_pass, "", "", "", "");
}

platform::Error validateESURI(const RunSettings& s, ConfigLog& log) {
  const bool secure = IsYes(s.es_secure_mode);
  auto options = common::SearchEngineClientOptions(secure, s.ca_certificate_path, s.server_certificate_path,
                                                   s.server_key_path);
  if (!options.ok()) return options.err();
  auto client = http::Client::New(*options);
  if (!client.ok()) return client.err();
  http::Request req;
  req.method = "GET";
  req.url = (secure ? "https://" : "http://") + s.es_uri;
  req.deadline = std::chrono::steady_clock::now() + kSearchEngineTimeLimit;
  auto resp = (*client)->Do(req);
  if (!resp.ok()) return resp.err();
  // Only 200 passes. A 401 and a 503 both return "Auth failed", so the logged status is what tells
  // them apart.
  if (resp->status == 200) return nullptr;
  log.Println("Response code from ES:", resp->status);
  return platform::NewError("Auth failed");
}

platform::Error validateZKURI(const RunSettings& s) {
  auto conn = kxzk::DialCheckSession(
      s.zk_uri, {s.ca_certificate_path, s.server_certificate_path, s.server_key_path}, kZkSessionTimeout);
  if (!conn.ok()) return conn.err();
  auto exists = (*conn)->Exists(kxzk::kRootNode);
  (*conn)->Close();
  // Only a failed query is an error; a root node that does not exist yet passes.
  if (!exists.ok()) {
    kxlog::LogFields{"ENCRYPT", "CRYPT", exists.err()}.Errorf("/dransel path exists:%t", false);
    return exists.err();
  }
  return nullptr;
}

platform::Error validateKafkaURI(const RunSettings& s) {
  return common::ValidateKafkaURI(s.kafka_uri, s.kafka_secure_mode, s.ca_certificate_path,
                                  s.server_certificate_path, s.server_key_path);
}

platform::Result<std::shared_ptr<platform::ldap::Conn>> validateLDAPCred(const RunSettings& s,
                                                                        const std::string& given) {
  std::string host = given;
  if (host.empty()) {
    auto stored = kxzk::GetConfigParam("ldaphost");
    if (stored.ok()) host = *stored;
  }
  // Refused before dialling: many LDAP servers accept a simple bind with a DN and an empty
  // password as unauthenticated, which would prove nothing.
  if (s.ldap_admin_dn.empty() || s.ldap_admin_pass.empty()) {
    return jorverr::New(jorverr::ErrInvalidInputFormat, "Incomplete ldap creds provided");
  }
  auto ca = platform::ReadFile(s.ca_certificate_path);
  if (!ca.ok()) {
    kxlog::LogFields{"AUTH", "MODIFY", ca.err()}.Errorf("Failed to read CA certificate %s, err : %v",
                                                         s.ca_certificate_path, ca.err());
    return ca.err();
  }
  const kxlog::LogFields log{"AUTH", "AUTHVAL", nullptr};
  // The TLS library's own protocol versions; the server's name is the
  // host's, up to its port. An address that is not exactly host:port is
  // refused by the dial itself.
  platform::ldap::DialOptions o;
  o.ca_pem = platform::PemCertificates(*ca).pem;
  auto conn = platform::ldap::Conn::DialTLS(host, o);
  if (!conn.ok()) {
    log.Error("Failed to contact the specified server :", conn.err());
    return conn.err();
  }
  if (auto err = (*conn)->SimpleBind(s.ldap_admin_dn, s.ldap_admin_pass)) {
    log.Error("Bind for admin failed");
    (*conn)->Close();
    return err;
  }
  log.Debug("ldap admin bind succeeded");
  // Handed over open and bound; the failed bind above closes its connection itself.
  return conn;
}

}  // namespace kexoconfig
