// updateALL: checks the settings, installs the certificates, makes the auth
// tables, configures the directory and the agents' default records, stores
// the first root administrator, generates or refreshes the KEXO key, saves
// a new database password, rewrites the ZK_URI line and stores the plain
// parameters. Steps that fail end the run where they fail; nothing done
// before is undone.
#include <iostream>

#include "microservices/auth/adb/adb.h"
#include "microservices/auth/api/arest/arest.h"
#include "microservices/common/crypt/crypt.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "shared/kxzk/kxzk.h"
#include "tools/kexoconfig/flows.h"
#include "tools/kexoconfig/validators.h"

namespace kexoconfig {

namespace {

const kxlog::LogFields kValidate{"AUTH", "VALIDATE", nullptr};
const kxlog::LogFields kCreate{"AUTH", "CREATE", nullptr};
const kxlog::LogFields kInit{"AUTH", "INIT", nullptr};
const kxlog::LogFields kLdap{"AUTH", "LDAP", nullptr};
const kxlog::LogFields kGet{"AUTH", "GET", nullptr};

const char* const kMissingInput = "One or more input parameters are missing, check the environment variables";

}  // namespace

// Step 2: the checks of the given settings.
platform::Error Run::Checks() {
  if (!s_.zk_uri.empty()) {
    if (auto err = validateZKURI(s_)) {
      kValidate.Errorf("Error validating ZooKeeper URI: %s, err:%v", s_.zk_uri, err);
      return err;
    }
  }
  if (!s_.es_uri.empty()) {
    if (auto err = validateESURI(s_, log_)) {
      kValidate.Errorf("Error validating Elastic Search URI: %s, err:%v", s_.es_uri, err);
      return err;
    }
  }
  if (!s_.kafka_uri.empty()) {
    if (auto err = validateKafkaURI(s_)) {
      kValidate.Errorf("Error validating Kafka URI: %s, err:%v", s_.kafka_uri, err);
      return err;
    }
  }
  auto conn = validateLDAPCred(s_, s_.ldap_host);
  if (!conn.ok()) {
    kValidate.Errorf("Validation of LDAP Credential failed:%v", conn.err());
    return conn.err();
  }
  ldap_ = *conn;
  return nullptr;
}

// Step 5: the database password of the run, checked when it is new.
platform::Error Run::DatabasePassword(const platform::Error& keys_err) {
  std::string stored;
  if (first_config_) {
    const std::string* required[] = {&s_.db_pass,         &s_.db_uri,        &s_.db_user,
                                     &s_.es_uri,          &s_.kafka_uri,     &s_.ldap_host,
                                     &s_.ldap_admin_dn,   &s_.ldap_admin_pass, &s_.ldap_server_context,
                                     &s_.gateway_server};
    for (const std::string* v : required) {
      if (!v->empty()) continue;
      log_.Println(kMissingInput);
      return jorverr::New(jorverr::ErrInputError, kMissingInput, keys_err);
    }
  } else {
    auto sealed = crypt::GetEncryptedFromZK("DB_CRED");
    if (sealed.ok()) stored = *sealed;
    if (s_.db_pass.empty()) {
      if (stored.empty()) return jorverr::New(jorverr::ErrInputError, "No DB password");
      // The auth database layer takes the password from the key store's
      // view of the environment.
      s_.db_pass = stored;
      env_.Set("DB_PASS", stored);
    }
  }
  if (s_.db_pass != stored) {
    // Checked the way the auth database is reached in the next step: a
    // server that takes only TLS connections would refuse a check without
    // it, and a working new password would silently not be saved.
    auto secure = crypt::GetDBSecureInfo();
    save_password_ = !validateDBCred(s_, secure.ok() ? &*secure : nullptr);
  }
  if (first_config_ && keys_err) {
    kCreate.Errorf("Failed to set DB cred: %v", keys_err);
    return keys_err;
  }
  return nullptr;
}

// Steps 12 to 14: the ZK_URI line and the ten parameters; every write is
// tried.
platform::Error Run::StoreParameters() {
  bool failed = false;
  if (auto err = updatezkuri(s_.zk_uri)) {
    log_.Println("Error updating ZK URI in config file:", err);
    failed = true;
  }
  const std::pair<const char*, const std::string*> params[] = {
      {"dbuser", &s_.db_user},
      {"dburi", &s_.db_uri},
      {"esuri", &s_.es_uri},
      {"essecuremode", &s_.es_secure_mode},
      {"kafkauri", &s_.kafka_uri},
      {"kafkasecuremode", &s_.kafka_secure_mode},
      {"clusterenabled", &s_.cluster_enabled},
      {"ldapadmin", &s_.ldap_admin_dn},
      {"ldaphost", &s_.ldap_host},
      {"ldapserverctx", &s_.ldap_server_context},
  };
  for (const auto& [name, value] : params) {
    if (auto err = kxzk::SetConfigParam(name, *value)) {
      log_.Println(platform::Sprintf("Error updating %s:", name), err);
      failed = true;
    }
  }
  if (failed) return platform::NewError("Failed updating the config parameters");
  log_.Println("Successfully updated all the config parameters");
  return nullptr;
}

platform::Error Run::updateALL() {
  // 1. The client TLS material must load.
  if (auto tls = initTLS(s_); !tls.ok()) return tls.err();

  // 2. The given settings reach their services; the LDAP bind stays open.
  if (auto err = Checks()) return err;

  // The credentials directory, before the first key write (the first pass
  // over the certificates may re-wrap the KEXO key).
  if (auto err = EnsureCredsDir(crypt::CredsDir())) return err;

  // 3. First pass over the certificates, unless all three are in place.
  if (s_.ca_certificate_path != certs_.InstalledCA() || s_.server_certificate_path != certs_.InstalledCert() ||
      s_.server_key_path != certs_.InstalledKey()) {
    if (auto err = certs_.copyCerts()) {
      log_.Printf("Failed copying cert files %v", err);
      return err;
    }
  }

  // 4. Key material: a wrapped KEXO key makes this a re-configuration.
  platform::Error keys_err = crypt::InitKeys(kCertsDir);
  if (crypt::HasKEXOEncKey()) {
    if (auto err = crypt::InitKEXOKeys()) return err;
    keys_err = nullptr;
  } else {
    first_config_ = true;
  }

  // 5. The database password.
  if (auto err = DatabasePassword(keys_err)) return err;

  // 6. The auth database and its tables.
  adb::sqlDb& db = adb::Instance();
  if (auto err = db.Init()) {
    std::cout << "Failed in init auth DB" << std::flush;
    kInit.Errorf("Error initializing DB: %s, err:%v", s_.db_user, err);
    return err;
  }

  // 7. The stored directory configuration.
  auto stored = db.GetLdapConfigDB();
  if (!stored.ok()) {
    kLdap.Error("Failed to ldapconfig from DB");
    return stored.err();
  }
  if (stored->has_value()) {
    log_.Println("A configuration already exists, it will be updated");
  } else if (s_.ldap_server_context.empty() || s_.ldap_host.empty() || s_.gateway_server.empty()) {
    kValidate.Errorf("Insufficient input parameters: ctx:%s, host:%s, gate:%s", s_.ldap_server_context,
                     s_.ldap_host, s_.gateway_server);
    if (usage) usage();
    return nullptr;
  }

  // 8. The directory, the agents' records and the first root administrator.
  platform::Error ldap_err = arest::UpdateLdapConfig(*ldap_, s_.ldap);
  if (!ldap_err) {
    auto roles = db.ListRoles();
    if (!roles.ok() || roles->empty()) {
      auto name = adb::AdminNameOfDN(s_.ldap_admin_dn);
      ldap_err = name.ok() ? db.InsertRole(*name, s_.ldap_admin_dn, "user", adb::kRootAdmin) : name.err();
    }
  }
  if (ldap_err) {
    kLdap.Error("Failed to update ldap configuration");
    return ldap_err;
  }
  kLdap.Info("ldap config update succeeded");

  // 9. Second pass: a held-back certificate is installed once the KEXO key
  // is wrapped with its pair.
  if (auto err = certs_.copyCerts()) {
    log_.Printf("Failed copying cert files %v", err);
    return err;
  }

  // 10. The KEXO key.
  if (first_config_) {
    if (auto err = crypt::GenerateKEXOKey()) {
      kGet.Error("Failed to generate KEXO Key");
      return err;
    }
  } else if (auto err = crypt::UpdateKEXOKey()) {
    kGet.Error("Failed to update KEXOKey");
    return err;
  }

  // 11. A new database password, sealed.
  if (save_password_) {
    if (auto err = crypt::SetCredInConf("DB_CRED", s_.db_pass)) {
      kCreate.Error("Failed to save DB pass");
      return err;
    }
  }

  // 12-14.
  return StoreParameters();
}

}  // namespace kexoconfig
