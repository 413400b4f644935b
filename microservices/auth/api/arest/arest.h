// The directory side of the configuration: the CAs trusted for LDAP
// connections, a new LDAP host tried before it is kept, the configuration
// server recorded in the agents' default records and in the attribute
// kexohost-info of the directory's server context, the LDAP host and server
// context kept as configuration parameters, the whole directory
// configuration kept in the auth table authconfig, and the process's
// current directory configuration.
//
// Directory writes go over a connection on which the LDAP administrator is
// already bound; the caller opens it and passes it in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "microservices/auth/adb/adb.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/ldap/ldap.h"
#include "shared/jorverr/jorverr.h"

namespace arest {

// A directory connection.
using Connection = platform::ldap::Conn;

// The attribute of the server context that lists the configuration servers.
inline constexpr const char* kHostInfoAttribute = "kexohost-info";
// The port a configuration server given without one gets.
inline constexpr const char* kDefaultConfigServerPort = "8343";

// The operations of WriteToLumoContext.
inline constexpr int kAddValue = 0;      // add the one value
inline constexpr int kReplaceValues = 1;  // replace all values by it (any other code too)
inline constexpr int kDeleteAttribute = 2;  // delete the attribute, no value sent

// Reads the CA file into the CA pool of directory connections. A file that
// cannot be read is logged and returned, the pool left as it was; a file
// without certificates makes a pool that trusts nothing. Before any call
// the library's default trust applies.
platform::Error SetCAcertTLS(const std::string& path);

// Applies a new directory configuration. Of next only Host, ServerContext
// and ConfigServer are used (an empty one counts as not given); the other
// fields of the stored record are kept. Errors: ErrInputError for a host
// that cannot be reached; the configuration store's errors; ErrAccessDenied
// "Failed to configure, user doesn't have sufficient rights"; the
// directory's other failures by their code (mapLdapErrCode);
// ErrConfigWriteFailed for the parameters; the auth table's errors.
platform::Error UpdateLdapConfig(Connection& conn, const adb::LDAPConfig& next);

// One modify request on dn: one change of the operation on attribute.
// Failure: an ErrorT of mapLdapErrCode's code, "Failed to update <dn> ".
platform::Error WriteToLumoContext(int operation, const std::string& dn, const std::string& attribute,
                                   const std::string& value, Connection& conn);

// Inside the package.

// An LDAPS connection to host (host:port) trusting the CA pool and
// expecting the host's name (the text before its first ":"); the TLS
// settings become the package's. Failure: ErrInternalError "Failed to
// connect to ldap server".
platform::Result<std::shared_ptr<Connection>> dial(const std::string& host);

// The code of a directory failure: ErrReloginRequired (the connection is
// gone), ErrInvalidDN (no such object), ErrAccessDenied (insufficient
// access rights), ErrInternalError (anything else).
jorverr::ErrorCodeT mapLdapErrCode(const platform::Error& err);

// Makes record the process's current configuration: its proxy credential
// decrypted into the proxy password (a failure only logged) and dropped
// from the record, and the TLS settings built for its host.
platform::Error updateGlobAuthConf(const adb::LDAPConfig& record);

// The package state, read under its lock.
struct TLSSettings {
  std::optional<std::string> ca_pem;  // nullopt: the library's default trust
  std::string server_name;
  uint16_t min_version = 0;
  uint16_t max_version = 0;
};
struct State {
  adb::LDAPConfig current;  // ProxyCred always empty
  std::string proxy_password;
  TLSSettings tls;
};
State CurrentState();

namespace testing {
// The auth table handle UpdateLdapConfig uses (adb::Instance() when null).
void SetAuthDB(adb::sqlDb* db);
// Forgets the CA pool and the state.
void Reset();
}  // namespace testing

}  // namespace arest
