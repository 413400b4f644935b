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

// Steps 1 to 5 of UpdateLdapConfig; the last step is the caller's.
platform::Error Apply(Connection& conn, const adb::LDAPConfig& next) {
  const std::string& H = next.Host;
  const std::string& S = next.ServerContext;
  const std::string& G = next.ConfigServer;
  adb::sqlDb& db = AuthDB();

  // 1. The stored configuration.
  auto stored = db.GetLdapConfigDB();
  if (!stored.ok()) return stored.err();
  adb::LDAPConfig W = stored->value_or(adb::LDAPConfig{});

  // 2. A new host is tried first; the test connection is closed at once.
  if (!H.empty()) {
    auto test = dial(H);
    if (!test.ok()) return jorverr::New(jorverr::ErrInputError, "Couldn't connect to specified ldap host:" + H);
    (*test)->Close();
    W.Host = H;
  }

  // 3. The configuration server in the agents' records.
  if (!G.empty()) {
    const std::string A = G.find(':') == std::string::npos ? G + ":" + kDefaultConfigServerPort : G;
    auto global = kxzk::GetAgtGlobalInfo();
    if (!global.ok()) {
      return LoggedStoreError("Error while getting global agent configuration to config store", global.err());
    }
    if (!global->found) {
      if (auto err = kxzk::SetAgtGlobalInfo(2, "", "no")) {
        return LoggedStoreError("Error while setting global agent configuration to config store", err);
      }
    }
    auto def = kxzk::GetDefaultAgtInfo();
    if (!def.ok()) {
      return LoggedStoreError("Error while getting global agent specific configuration to config store", def.err());
    }
    kxzk::AgtSpecInfo rec;
    rec.Version = 2;
    rec.GatewayServers = std::vector<std::string>{A};
    rec.DataServers = std::nullopt;
    rec.AgentsIsEnabled = def->found ? def->value.AgentsIsEnabled : "yes";
    rec.AgtPort = "8000";
    rec.LogLvl = "Error";
    rec.Throttleenabled = "no";
    rec.Throttleduration = 60;
    rec.Throttlefilelimit = 60;
    rec.IsOfflineModeActive = "no";
    if (auto err = kxzk::SetAgtInfobyName("agtdefaultinfo", rec)) {
      return LoggedStoreError("Error while setting scan defaultguration to config store", err);
    }
    if (auto err = kxzk::kxzkSetScanConfig("scnrdefaultinfo", 1, "", "no", "none", "", "", "")) {
      return LoggedStoreError("Error while setting default scan configuration to config store", err);
    }
    if (auto err = kxzk::SetKexoServerIp(A)) {
      return LoggedStoreError("Error while setting kexo server ip to config store", err);
    }
    W.ConfigServer = A;
  }

  // 4. The server context's kexohost-info.
  const std::string O = W.ServerContext;
  auto value = [&]() -> platform::Result<std::string> {
    auto v = platform::json::Marshal(adb::LumoContextInfo{{W.ConfigServer}}.ToJSON());
    if (!v.ok()) kxlog::LogFields{"AUTH", "LDAP", v.err()}.Errorf("Failed convert into json format, err:%v", v.err());
    return v;
  };
  bool changed = false;
  bool store_context = false;
  auto replace = [&](const std::string& ctx) -> platform::Error {
    auto V = value();
    if (!V.ok()) return V.err();
    if (auto err = WriteToLumoContext(kReplaceValues, ctx, kHostInfoAttribute, *V, conn)) {
      kxlog::LogFields{"AUTH", "LDAP", err}.Debugf("Failed to update context:%v in Lumo: %v", ctx, err);
      return err;
    }
    Log().Infof("Successfully updated server context :%v in Lumo with kexohost-info: %v ", ctx, *V);
    return nullptr;
  };
  if (!S.empty() && !O.empty() && S != O) {
    // The context moves: the old one gets the value first (so that an
    // administrator without rights there changes nothing), the new one
    // has it replaced, the old one loses the attribute.
    auto V = value();
    if (!V.ok()) return V.err();
    auto added = WriteToLumoContext(kAddValue, O, kHostInfoAttribute, *V, conn);
    if (jorverr::HasCode(added, jorverr::ErrAccessDenied)) {
      kxlog::LogFields{"AUTH", "LDAP", added}.Errorf("Failed to configure: User has insufficient rights on : %v", O);
      return added;
    }
    if (!added) {
      Log().Warnf("Previous context %v in Lumo didn't have the attribute set: %v", O, added);
    }
    V = value();
    if (!V.ok()) return V.err();
    if (auto err = WriteToLumoContext(kReplaceValues, S, kHostInfoAttribute, *V, conn)) {
      kxlog::LogFields{"AUTH", "LDAP", err}.Errorf("Failed to update context:%v in Lumo: %v", S, err);
      return err;
    }
    // A context given in another letter case names the same entry: taking
    // the attribute from it would take it from the new context too.
    if (!SameEntry(S, O)) {
      auto removed = WriteToLumoContext(kDeleteAttribute, O, kHostInfoAttribute, "", conn);
      if (removed && !jorverr::HasCode(removed, jorverr::ErrInvalidDN)) {
        kxlog::LogFields{"AUTH", "LDAP", removed}.Errorf("Failed to configure:remove kexoinfo from %v in Lumo: %v",
                                                         O, removed);
        return removed;
      }
    }
    W.ServerContext = S;
    changed = true;
    store_context = true;
  } else if (!S.empty()) {
    W.ServerContext = S;
    if (auto err = replace(W.ServerContext)) return err;
    changed = true;
    store_context = true;
  } else if (!G.empty()) {
    if (auto err = replace(W.ServerContext)) return err;
    changed = true;
  } else {
    // Nothing to write: a probe that tells an administrator without rights.
    auto V = value();
    if (!V.ok()) return V.err();
    auto probe = WriteToLumoContext(kAddValue, O, kHostInfoAttribute, *V, conn);
    if (jorverr::HasCode(probe, jorverr::ErrAccessDenied)) {
      kxlog::LogFields{"AUTH", "LDAP", probe}.Errorf("Failed to configure: User has insufficient rights");
      return probe;
    }
    if (!probe) Log().Warnf("The server context %v didn't already have the kexohost configured", O);
    changed = !H.empty();
  }

  // 5. What changed is stored.
  if (!changed) return nullptr;
  Log().Debugf("LDAPConfig: %v", W);
  if (!H.empty()) {
    if (auto err = kxzk::SetConfigParam("ldaphost", H)) {
      auto e = jorverr::New(jorverr::ErrConfigWriteFailed, "Failed to set host to ZK", err);
      kxlog::LogFields{"AUTH", "LDAP", e}.Errorf("%v", e);
      return e;
    }
  }
  if (store_context) {
    if (auto err = kxzk::SetConfigParam("ldapserverctx", S)) {
      auto e = jorverr::New(jorverr::ErrConfigWriteFailed, "Failed to set serverctx to ZK", err);
      kxlog::LogFields{"AUTH", "LDAP", e}.Errorf("%v", e);
      return e;
    }
  }
  if (auto err = db.UpdateLdapConfigDB(W)) return err;
  return updateGlobAuthConf(W);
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
