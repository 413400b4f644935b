// The auth tables of the database KEXOCore: the process-wide handle, the
// set-up (the database and the tables authjwt, authconfig and authroles,
// created when missing), the directory configuration record kept in
// authconfig and the administrator roles of authroles. The journal tables of
// the same database are not touched here.
//
//   adb::sqlDb& db = adb::Instance();
//   if (auto err = db.Init()) ...
//   auto stored = db.GetLdapConfigDB();
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "microservices/common/db/dbconn/dbconn.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/sql/driver.h"
#include "platform/sql/sql.h"

namespace adb {

using dbconn::DatastoreMSSQL;
using dbconn::DatastoreMySQL;
using dbconn::DatastoreType;

inline constexpr const char* kDatabaseName = "KEXOCore";

// The roles an administrator may hold.
inline constexpr const char* kRootAdmin = "rootadmin";
inline constexpr const char* kExecuteAdmin = "executeadmin";
inline constexpr const char* kReadAdmin = "readadmin";

// One row of authroles.
struct AdminRole {
  std::string AdminName;
  std::string AdminDN;
  std::string Role;
  std::string ObjectType;

  // {"admin", "admindn", "role", "objecttype"}
  nlohmann::ordered_json ToJSON() const;
};

// The zero point in time, as the record's time texts write it.
inline constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// The directory configuration, kept as JSON text in authconfig.ldapConfig
// (at most 4096 characters) with the encrypted proxy password also in the
// column proxycred, the copy that counts.
struct LDAPConfig {
  std::string Host;           // "host": host:port of the LDAP server (LDAPS)
  std::string ProxyDN;        // "proxyDN"
  std::string ProxyCred;      // "proxyCred": raw bytes, sealed with the KEXO key
  std::vector<std::string> LoginContext;  // "loginContext": null when empty
  std::string ServerContext;  // "serverContext": DN carrying kexohost-info
  std::string ConfigServer;   // "configServer": host:port given to the agents
  // "ProxyPassCh": when the proxy password is next due for a change, as
  // RFC 3339 text (kept as written; the zero time when never set).
  std::string ProxyPassCh = kZeroTime;

  // The keys in the order above.
  nlohmann::ordered_json ToJSON() const;
  // Keys matched ignoring letter case; absent keys and nulls leave fields
  // as they are; a ProxyPassCh that is not RFC 3339 is an error.
  platform::Error FromJSON(const nlohmann::ordered_json& v);
  // The field values for log lines, the proxy credential masked.
  std::string String() const;
};

// The value of the directory attribute kexohost-info: {"ConfigServers": [...]}.
struct LumoContextInfo {
  std::vector<std::string> ConfigServers;
  nlohmann::ordered_json ToJSON() const;
};

// Whether a text is an RFC 3339 date and time ("2006-01-02T15:04:05Z",
// fractions of a second and offsets allowed).
bool ValidRFC3339(const std::string& s);

// The name of an administrator given by DN: the value of the DN's first
// component (cn=admin,o=org gives admin; of cn=a=b,o=org the text between
// the first and second "=", a). A first component without "=", or with an
// empty value, gives ErrInvalidInput: no name can be taken from it.
platform::Result<std::string> AdminNameOfDN(const std::string& dn);

// s in lower case, letters beyond ASCII included (names and DNs compare
// this way).
std::string LowerCase(const std::string& s);

// The handle of the auth tables. One per process (Instance); unconnected
// until Init. Init runs while no other thread uses the handle; after it,
// the operations may be called from any number of threads at once (they
// share the pool and keep no other state).
class sqlDb : public dbconn::Handle {
 public:
  // The database is kDatabaseName unless the options name another.
  using Options = dbconn::HandleOptions;

  sqlDb();
  explicit sqlDb(Options options);

  // Connects, creates the database when absent and the three tables when
  // missing (existing ones are left as they are). Every failure is logged
  // with its step's line and returned as it is; after a failure the handle
  // holds no pool.
  platform::Error Init();

  // Adds a row to authroles: the name and DN lower-cased. Errors:
  // ErrInvalidRoleType (role not one of the three), ErrDuplicateRole
  // (MySQL duplicate key), ErrInternalError "Add role failed".
  platform::Error InsertRole(const std::string& adminName, const std::string& adminDN,
                             const std::string& objectType, const std::string& role);

  // Every row of authroles. A row that cannot be read ends the list with
  // ErrDBAccessFailed (the rows read so far come with it).
  platform::Result<std::vector<AdminRole>> ListRoles();

  // The stored configuration (the first row; its ProxyCred taken from the
  // proxycred column); nullopt when authconfig has no row.
  platform::Result<std::optional<LDAPConfig>> GetLdapConfigDB();

  // Stores the configuration: updates the row, or inserts the first one;
  // a non-empty ProxyCred also goes into proxycred. A record whose JSON
  // does not fit the column is refused (ErrInternalError) before anything
  // is written.
  platform::Error UpdateLdapConfigDB(const LDAPConfig& record);
};

// The process-wide handle, made on the first call (concurrent first calls
// make one).
sqlDb& Instance();

}  // namespace adb
