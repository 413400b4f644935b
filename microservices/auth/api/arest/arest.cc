#include "microservices/auth/api/arest/arest.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "microservices/common/crypt/crypt.h"
#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/pem.h"
#include "platform/base/text.h"
#include "platform/json/json.h"
#include "shared/kxlog/kxlog.h"
#include "shared/kxzk/kxzk.h"
#include "shared/tlscipher/tlscipher.h"

namespace arest {

namespace {

struct Package {
  std::shared_mutex mu;
  std::optional<std::string> ca_pem;  // the CA pool
  State state;
  adb::sqlDb* db = nullptr;
};

Package& P() {
  static Package* p = new Package();
  return *p;
}

adb::sqlDb& AuthDB() {
  std::shared_lock lk(P().mu);
  return P().db ? *P().db : adb::Instance();
}

const kxlog::LogFields& Log() {
  static const kxlog::LogFields f{"AUTH", "LDAP", nullptr};
  return f;
}

// The directory TLS settings for a host: the CA pool, the host's name, the
// protocol versions of the TLS policy for servers.
TLSSettings SettingsFor(const std::string& host, const std::optional<std::string>& ca_pem) {
  TLSSettings t;
  t.ca_pem = ca_pem;
  t.server_name = host.substr(0, host.find(':'));
  auto policy = tlscipher::readTLSConfig("server");
  t.min_version = policy.MinVersion;
  t.max_version = policy.MaxVersion;
  return t;
}

// DNs compared for naming the same entry: ignoring letter case.
bool SameEntry(const std::string& a, const std::string& b) { return platform::AsciiLower(a) == platform::AsciiLower(b); }

platform::Error LoggedStoreError(const char* line, const platform::Error& err) {
  kxlog::LogFields{"AUTH", "LDAP", err}.Errorf("%s", line);
  return err;
}

// A new LDAP host is tried before it is kept; the test connection carries
// no request and is closed at once.
platform::Error TryHost(const std::string& host) {
  auto test = dial(host);
  if (!test.ok()) return jorverr::New(jorverr::ErrInputError, "Couldn't connect to specified ldap host:" + host);
  (*test)->Close();
  return nullptr;
}

// The agents' default record for a configuration server address.
kxzk::AgtSpecInfo DefaultAgentRecord(const std::string& address, const std::string& agents_enabled) {
  kxzk::AgtSpecInfo rec;
  rec.Version = 2;
  rec.GatewayServers = std::vector<std::string>{address};
  rec.DataServers = std::nullopt;
  rec.AgentsIsEnabled = agents_enabled;
  rec.AgtPort = "8000";
  rec.LogLvl = "Error";
  rec.Throttleenabled = "no";
  rec.Throttleduration = 60;
  rec.Throttlefilelimit = 60;
  rec.IsOfflineModeActive = "no";
  return rec;
}

// Records the configuration server in the configuration store: the global
// agent record when there is none, the default agent and scanner records,
// the server address. Returns the address as recorded (a server given
// without a port gets the default one).
platform::Result<std::string> RecordConfigServer(const std::string& config_server) {
  const std::string address = config_server.find(':') == std::string::npos
                                  ? config_server + ":" + kDefaultConfigServerPort
                                  : config_server;
  auto global = kxzk::GetAgtGlobalInfo();
  if (!global.ok()) {
    return LoggedStoreError("Error while getting global agent configuration to config store", global.err());
  }
  if (!global->found) {
    if (auto err = kxzk::SetAgtGlobalInfo(2, "", "no")) {
      return LoggedStoreError("Error while setting global agent configuration to config store", err);
    }
  }
  auto current = kxzk::GetDefaultAgtInfo();
  if (!current.ok()) {
    return LoggedStoreError("Error while getting global agent specific configuration to config store",
                            current.err());
  }
  // Whether agents are enabled is the one setting an earlier record keeps.
  const std::string enabled = current->found ? current->value.AgentsIsEnabled : "yes";
  if (auto err = kxzk::SetAgtInfobyName("agtdefaultinfo", DefaultAgentRecord(address, enabled))) {
    return LoggedStoreError("Error while setting scan defaultguration to config store", err);
  }
  if (auto err = kxzk::kxzkSetScanConfig("scnrdefaultinfo", 1, "", "no", "none", "", "", "")) {
    return LoggedStoreError("Error while setting default scan configuration to config store", err);
  }
  if (auto err = kxzk::SetKexoServerIp(address)) {
    return LoggedStoreError("Error while setting kexo server ip to config store", err);
  }
  return address;
}

// The kexohost-info value that lists the configuration server.
platform::Result<std::string> HostInfoValue(const std::string& config_server) {
  auto value = platform::json::Marshal(adb::LumoContextInfo{{config_server}}.ToJSON());
  if (!value.ok()) {
    kxlog::LogFields{"AUTH", "LDAP", value.err()}.Errorf("Failed convert into json format, err:%v", value.err());
  }
  return value;
}

// Replaces kexohost-info on the context by the value for config_server.
platform::Error ReplaceHostInfo(Connection& conn, const std::string& context, const std::string& config_server) {
  auto value = HostInfoValue(config_server);
  if (!value.ok()) return value.err();
  if (auto err = WriteToLumoContext(kReplaceValues, context, kHostInfoAttribute, *value, conn)) {
    kxlog::LogFields{"AUTH", "LDAP", err}.Debugf("Failed to update context:%v in Lumo: %v", context, err);
    return err;
  }
  Log().Infof("Successfully updated server context :%v in Lumo with kexohost-info: %v ", context, *value);
  return nullptr;
}

// Moves kexohost-info from the stored context to a new one. The old context
// gets the value first, so that an administrator without rights there
// changes nothing; then the new context has it replaced, and the old one
// loses the attribute.
platform::Error MoveHostInfo(Connection& conn, const std::string& from, const std::string& to,
                             const std::string& config_server) {
  auto value = HostInfoValue(config_server);
  if (!value.ok()) return value.err();
  auto added = WriteToLumoContext(kAddValue, from, kHostInfoAttribute, *value, conn);
  if (jorverr::HasCode(added, jorverr::ErrAccessDenied)) {
    kxlog::LogFields{"AUTH", "LDAP", added}.Errorf("Failed to configure: User has insufficient rights on : %v", from);
    return added;
  }
  if (!added) Log().Warnf("Previous context %v in Lumo didn't have the attribute set: %v", from, added);

  if (auto err = WriteToLumoContext(kReplaceValues, to, kHostInfoAttribute, *value, conn)) {
    kxlog::LogFields{"AUTH", "LDAP", err}.Errorf("Failed to update context:%v in Lumo: %v", to, err);
    return err;
  }
  // A context given in another letter case names the same entry: taking
  // the attribute from it would take it from the new context too.
  if (SameEntry(to, from)) return nullptr;
  auto removed = WriteToLumoContext(kDeleteAttribute, from, kHostInfoAttribute, "", conn);
  if (removed && !jorverr::HasCode(removed, jorverr::ErrInvalidDN)) {
    kxlog::LogFields{"AUTH", "LDAP", removed}.Errorf("Failed to configure:remove kexoinfo from %v in Lumo: %v", from,
                                                     removed);
    return removed;
  }
  return nullptr;
}

// With nothing to write, a probe of the stored context: an add that tells
// an administrator without rights there.
platform::Error ProbeContext(Connection& conn, const std::string& context, const std::string& config_server) {
  auto value = HostInfoValue(config_server);
  if (!value.ok()) return value.err();
  auto probe = WriteToLumoContext(kAddValue, context, kHostInfoAttribute, *value, conn);
  if (jorverr::HasCode(probe, jorverr::ErrAccessDenied)) {
    kxlog::LogFields{"AUTH", "LDAP", probe}.Errorf("Failed to configure: User has insufficient rights");
    return probe;
  }
  if (!probe) Log().Warnf("The server context %v didn't already have the kexohost configured", context);
  return nullptr;
}

// What the server context step leaves to be stored.
struct ContextOutcome {
  bool changed = false;        // the configuration is stored
  bool store_context = false;  // the new context is stored as a parameter
};

// Brings kexohost-info of the server context up to date. working holds the
// stored configuration with the new host and configuration server; it
// takes the new context.
platform::Result<ContextOutcome> UpdateServerContext(Connection& conn, adb::LDAPConfig& working,
                                                     const adb::LDAPConfig& next) {
  const std::string stored = working.ServerContext;
  const std::string& context = next.ServerContext;
  if (!context.empty() && !stored.empty() && context != stored) {
    if (auto err = MoveHostInfo(conn, stored, context, working.ConfigServer)) return err;
    working.ServerContext = context;
    return ContextOutcome{true, true};
  }
  if (!context.empty()) {
    working.ServerContext = context;
    if (auto err = ReplaceHostInfo(conn, working.ServerContext, working.ConfigServer)) return err;
    return ContextOutcome{true, true};
  }
  if (!next.ConfigServer.empty()) {
    if (auto err = ReplaceHostInfo(conn, working.ServerContext, working.ConfigServer)) return err;
    return ContextOutcome{true, false};
  }
  if (auto err = ProbeContext(conn, stored, working.ConfigServer)) return err;
  return ContextOutcome{!next.Host.empty(), false};
}

// Stores a changed configuration: the new host and context as
// configuration parameters, the whole record in the auth table, and the
// record as the process's current configuration.
platform::Error StoreConfig(adb::sqlDb& db, const adb::LDAPConfig& working, const adb::LDAPConfig& next,
                            bool store_context) {
  Log().Debugf("LDAPConfig: %v", working);
  auto set_param = [](const char* key, const std::string& value, const char* failure) -> platform::Error {
    auto err = kxzk::SetConfigParam(key, value);
    if (!err) return nullptr;
    auto e = jorverr::New(jorverr::ErrConfigWriteFailed, failure, err);
    kxlog::LogFields{"AUTH", "LDAP", e}.Errorf("%v", e);
    return e;
  };
  if (!next.Host.empty()) {
    if (auto err = set_param("ldaphost", next.Host, "Failed to set host to ZK")) return err;
  }
  if (store_context) {
    if (auto err = set_param("ldapserverctx", next.ServerContext, "Failed to set serverctx to ZK")) return err;
  }
  if (auto err = db.UpdateLdapConfigDB(working)) return err;
  return updateGlobAuthConf(working);
}

// Everything UpdateLdapConfig does but its last step, the caller's.
platform::Error Apply(Connection& conn, const adb::LDAPConfig& next) {
  adb::sqlDb& db = AuthDB();
  auto stored = db.GetLdapConfigDB();
  if (!stored.ok()) return stored.err();
  adb::LDAPConfig working = stored->value_or(adb::LDAPConfig{});

  if (!next.Host.empty()) {
    if (auto err = TryHost(next.Host)) return err;
    working.Host = next.Host;
  }
  if (!next.ConfigServer.empty()) {
    auto address = RecordConfigServer(next.ConfigServer);
    if (!address.ok()) return address.err();
    working.ConfigServer = *address;
  }
  auto outcome = UpdateServerContext(conn, working, next);
  if (!outcome.ok()) return outcome.err();
  if (!outcome->changed) return nullptr;
  return StoreConfig(db, working, next, outcome->store_context);
}

}  // namespace

platform::Error SetCAcertTLS(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data.ok()) {
    kxlog::LogFields{"AUTH", "LDAP", data.err()}.Errorf("Failed to read CA certificate %s, err : %v", path,
                                                         data.err());
    return data.err();
  }
  std::string pool = platform::PemCertificates(*data).pem;
  std::unique_lock lk(P().mu);
  P().ca_pem = std::move(pool);
  return nullptr;
}

platform::Result<std::shared_ptr<Connection>> dial(const std::string& host) {
  TLSSettings tls;
  {
    std::unique_lock lk(P().mu);
    P().state.tls = SettingsFor(host, P().ca_pem);
    tls = P().state.tls;
  }
  platform::ldap::DialOptions o;
  o.ca_pem = tls.ca_pem;
  o.min_version = tls.min_version;
  o.max_version = tls.max_version;
  auto conn = Connection::DialTLS(host, o);
  if (!conn.ok()) {
    auto err = jorverr::New(jorverr::ErrInternalError, "Failed to connect to ldap server", conn.err());
    kxlog::LogFields{"AUTH", "LDAP", err}.Debugf("%v", err);
    return err;
  }
  Log().Debugf("LDAP connection succeeded");
  return *conn;
}

jorverr::ErrorCodeT mapLdapErrCode(const platform::Error& err) {
  const auto* e = platform::ldap::AsLdapError(err);
  if (!e) return jorverr::ErrInternalError;
  if (e->code() == platform::ldap::kServerDown) return jorverr::ErrReloginRequired;
  if (e->code() == platform::ldap::kNoSuchObject) return jorverr::ErrInvalidDN;
  if (e->code() == platform::ldap::kInsufficientAccessRights) return jorverr::ErrAccessDenied;
  return jorverr::ErrInternalError;
}

platform::Error WriteToLumoContext(int operation, const std::string& dn, const std::string& attribute,
                                   const std::string& value, Connection& conn) {
  using platform::ldap::ModOp;
  const ModOp op = operation == kAddValue ? ModOp::kAdd : operation == kDeleteAttribute ? ModOp::kDelete : ModOp::kReplace;
  auto err = conn.Modify(dn, op, attribute, op == ModOp::kDelete ? std::vector<std::string>{}
                                                                 : std::vector<std::string>{value});
  if (!err) return nullptr;
  const kxlog::LogFields f{"AUTH", "LDAP", err};
  switch (op) {
    case ModOp::kAdd:
      f.Debugf("Failed to add kexo information to Lumora %v\n", err);
      break;
    case ModOp::kDelete:
      f.Debugf("Failed to delete kexo information to Lumora, entry:%v, err: %v\n", dn, err);
      break;
    case ModOp::kReplace:
      f.Debugf("Failed to update entry:%v, err:%v\n", dn, err);
      break;
  }
  return jorverr::New(mapLdapErrCode(err), platform::Sprintf("Failed to update %v ", dn), err);
}

platform::Error UpdateLdapConfig(Connection& conn, const adb::LDAPConfig& next) {
  platform::Error err = Apply(conn, next);
  if (!err) {
    kxlog::Info("Successfully updated LDAP config.");
    return nullptr;
  }
  const jorverr::ErrorT* e = jorverr::AsErrorT(err);
  if (!e) {
    err = jorverr::New(jorverr::ErrInternalError, "Failed to update LDAP config", err);
  } else if (e->Code() == jorverr::ErrAccessDenied) {
    err = jorverr::New(jorverr::ErrAccessDenied, "Failed to configure, user doesn't have sufficient rights");
  }
  kxlog::Error(err);
  return err;
}

platform::Error updateGlobAuthConf(const adb::LDAPConfig& record) {
  // The credential is opened before the lock is taken: opening may load the
  // KEXO key from the configuration store.
  std::string password;
  if (!record.ProxyCred.empty()) {
    auto clear = crypt::GenericCrypt().DecryptWithKEXOEncKeyStr(record.ProxyCred);
    if (!clear.ok()) {
      kxlog::LogFields{"AUTH", "LDAP", clear.err()}.Errorf("Failure to decrypt proxy cred, err : %v", clear.err());
    } else {
      password = *clear;
      Log().Debugf("Successfully decrypted proxy cred, global ldapconfig");
    }
  } else {
    Log().Infof("No proxy cred configured");
  }
  std::unique_lock lk(P().mu);
  State& s = P().state;
  s.current = record;
  s.current.ProxyCred.clear();
  s.proxy_password = std::move(password);
  Log().Debugf("glob conf : %v", s.current);
  s.tls = SettingsFor(s.current.Host, P().ca_pem);
  return nullptr;
}

State CurrentState() {
  std::shared_lock lk(P().mu);
  return P().state;
}

namespace testing {

void SetAuthDB(adb::sqlDb* db) {
  std::unique_lock lk(P().mu);
  P().db = db;
}

void Reset() {
  std::unique_lock lk(P().mu);
  P().ca_pem.reset();
  P().state = State{};
}

}  // namespace testing

}  // namespace arest
