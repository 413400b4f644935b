// Connecting a database layer to the installation's SQL server: the dialect
// of the address, the connection strings of both dialects, secure mode with
// the MySQL TLS profile "custom", the create-database statement, the pool
// limits, and the whole connect sequence that every database layer runs
// (the journal, the auth tables, the dashboard), parameterised by the
// database's name; the handle those layers are built on; and the schema
// steps with which a layer adds its own tables, per dialect.
//
// The database lives on MySQL/MariaDB (an address "<host>:<port>") or on SQL
// Server (an address "server=<host>;port=<port>"). Both are reached through
// ODBC: MariaDB Connector/ODBC and FreeTDS.
//
//   class Layer : public dbconn::Handle {
//    public:
//     platform::Error Init() {
//       dbconn::ConnectReport report;
//       report.lines = {{dbconn::Step::kCreateDatabase, "Unable to create Database " + database() + ", %v"}};
//       if (auto err = Connect(report)) return err;
//       return dbconn::CreateSchema(connection(), {{{"CREATE TABLE IF NOT EXISTS ..."}, {"IF NOT EXISTS ..."}}});
//     }
//   };
//
// Threads: every function here may be called from any thread. The TLS
// profiles and the private FreeTDS configuration are guarded by locks of
// their own (a later registration of a profile applies to later
// connections); testing::SetConnectTimeout is for tests, before they
// connect. A Handle's own rules are given with it below.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/sql/driver.h"
#include "platform/sql/sql.h"

namespace dbconn {

// The SQL dialect.
enum DatastoreType : int {
  DatastoreMySQL = 0,
  DatastoreMSSQL = 1,
};

// The ODBC drivers (names of /etc/odbcinst.ini).
inline constexpr const char* kMySQLOdbcDriver = "MariaDB Unicode";
inline constexpr const char* kMSSQLOdbcDriver = "FreeTDS";

// The dialect of a database address: MySQL when it holds a ":".
DatastoreType DatastoreTypeOf(const std::string& address);

// "mysql" or "mssql".
std::string getDriverName(DatastoreType t);

// ---------------------------------------------------------------------------
// Connection strings
//
// They are ODBC connection strings whose values are quoted so that no user,
// password or address can add or change a keyword: MySQL ones with every
// value in braces ("}" doubled inside), SQL Server ones as FreeTDS reads
// them (bare where possible, braced without "}" where needed). They hold
// the password: never log them or put them in an error.

struct ConnParams {
  DatastoreType dialect = DatastoreMySQL;
  std::string address;   // "<host>:<port>" or "server=<host>;port=<port>"
  std::string user;
  std::string password;
  std::string database;  // empty: a server-level connection
  // "yes" (exactly) turns TLS on: the TLS profile "custom" on MySQL, an
  // encrypted connection with a verified server certificate on SQL Server.
  std::string secure;
  // SQL Server only: CA file for the server's certificate (the system's
  // trusted CAs when empty).
  std::string mssql_ca_file;
  // SQL Server only: extra keywords as they stand (they begin with their
  // own ";", which is added when missing), put after the database and
  // before the encryption keywords.
  std::string connparam;
};

// The connection string for the parameters. Fails on an address that is
// not of its dialect's form; a MySQL address whose host is not a host
// name, an IPv4 address or an IPv6 address in brackets is ErrInvalidInput.
// SQL Server's extra keywords may not set what the string sets itself or
// what governs TLS (the driver, server, port, credentials, database,
// encryption, certificate and trust keywords, the TLS profile; compared
// without regard to letter case, blanks and "_"), nor what writes files or
// takes settings and credentials from elsewhere (the driver's dump and
// debug keywords, DSN, FileDSN, SaveFile, Trusted_Connection), nor what
// the driver manager acts on itself (DMEnvAttr, DMConnAttr, DMStmtAttr),
// nor name a TDS_Version other than 7.1 to 7.4; they may hold no control
// character (bytes 0x00 to 0x1f and 0x7f) and no brace, and every part is
// a keyword=value pair: ErrInvalidInput naming the keyword. A SQL
// Server string carries its values as FreeTDS reads them
// (platform::sql::QuoteTdsConnValue): a user, password, host or CA path
// that cannot be carried so is ErrInvalidInput naming the setting. So is,
// in both dialects, a value that one of the string's readers would take
// otherwise than it means (platform::sql::CheckConnString): one holding a
// NUL character, at which the drivers end the string, or one in which the
// ODBC driver manager, reading each character as one byte, would find a
// keyword of its own that the string does not mean; the layers' driver
// (NewDriver) refuses the TLS files it adds the same way. The error names
// no secret.
platform::Result<std::string> BuildConnString(const ConnParams& p);

// Checks a MySQL address "<host>:<port>": ErrInvalidInput naming the
// address when it is not of that form.
platform::Error CheckMySQLAddress(const std::string& address);

// A name quoted as an identifier of the dialect: `name` or [name], the
// closing quote doubled inside.
std::string QuoteIdentifier(const std::string& name, DatastoreType t);

// The create-database statement of a dialect, the name quoted as an
// identifier (and as a text where SQL Server compares it).
std::string getCreateDBQuery(DatastoreType t, const std::string& database);

// A database name fit to stand in a statement as it is: letters, digits,
// "_" and "$", 1 to 64 characters, not starting with a digit.
bool ValidDatabaseName(const std::string& name);

// Resolves a host name to its addresses, in the resolver's order.
using HostResolver = std::function<platform::Result<std::vector<std::string>>(const std::string& host)>;
HostResolver SystemResolver();

// The address with its host replaced by the host's first resolved address
// (the port kept). A host that does not resolve, or an address that is not
// of its dialect's form, is an error.
platform::Result<std::string> switchHostNameWithIp(const std::string& address, DatastoreType t,
                                                   const HostResolver& resolve);

// ---------------------------------------------------------------------------
// TLS profiles of MySQL connections
//
// A connection string may name a profile (BuildConnString names "custom"
// when secure is "yes"); the profile is looked up when a connection is
// made, so a later registration applies to later connections.

struct TLSProfile {
  std::string ca_file;    // the server's certificate must chain to these
  std::string cert_file;  // the client certificate presented
  std::string key_file;
  uint16_t min_version = 0x0303;  // wire numbers, 0x0301 (TLS 1.0) .. 0x0304
  uint16_t max_version = 0x0304;
};

inline constexpr const char* kCustomTLSProfile = "custom";

// Registers (or replaces) a profile, process-wide.
void RegisterTLSProfile(const std::string& name, TLSProfile profile);
std::optional<TLSProfile> LookupTLSProfile(const std::string& name);

// The steps that make the profile "custom" from the database's secure
// settings: the CA file must hold at least one PEM certificate, the client
// certificate and key must load as a matching pair, the versions come from
// the TLS policy file. Each failure is logged with its own line. no_certs_err
// is what a CA file without certificates gives.
platform::Error SetupCustomTLSProfile(const std::string& ca_file, const std::string& cert_file,
                                      const std::string& key_file,
                                      const platform::Error& no_certs_err);

// How long making one database connection may take: the TCP connect, TLS
// and the login. A database host that takes connections and never answers
// fails the connect after it instead of hanging the program. Statements
// have no limit of their own (a schema upgrade of a large table may run
// long).
inline constexpr std::chrono::seconds kConnectTimeout{30};

// The driver of the layers' connections over an ODBC driver (the real one
// with the limit ConnectTimeout() gives when inner is empty): it applies
// the TLS profile a MySQL connection string names, and for an encrypted
// SQL Server connection writes the private FreeTDS configuration section
// that carries the CA file and the host-name check (FreeTDS takes neither
// from the connection string). A string that one of its readers would take
// otherwise than it means (platform::sql::CheckConnString, checked before
// any of its values is used and again by the inner driver) is
// ErrInvalidInput naming the setting the characters come from.
std::shared_ptr<platform::sql::Driver> NewDriver(std::shared_ptr<platform::sql::Driver> inner = nullptr);

// The connect limit of the real driver: kConnectTimeout unless a test set
// another.
std::chrono::milliseconds ConnectTimeout();

namespace testing {
// Sets the real driver's connect limit for drivers made from now on
// (zero or less: back to kConnectTimeout).
void SetConnectTimeout(std::chrono::milliseconds limit);
}  // namespace testing

// The private FreeTDS configuration file of this process: an anonymous
// file in memory named by its descriptor ("/proc/self/fd/<n>"), set as
// FREETDSCONF before main when the environment named none, and kept out of
// children's environments; nothing of it is ever on disk. Empty when the
// environment named its own, which children still get.
std::string FreeTdsConfPath();

// ---------------------------------------------------------------------------
// Settings (the database settings of the key store)

struct DBCreds {
  std::string address;
  std::string user;
  std::string password;
};

struct DBSecureInfo {
  std::string secure;
  std::string ca;
  std::string cert;
  std::string key;
};

struct SettingsSource {
  std::function<platform::Result<DBCreds>()> get_db_creds;
  std::function<platform::Result<DBSecureInfo>()> get_db_secure_info;
  std::function<platform::Result<std::string>()> get_db_conn_param;
  // Environment look-up (CONNECT_DB_USING_IP); getenv when empty.
  std::function<std::string(const std::string&)> getenv;
  // The system resolver when empty.
  HostResolver resolve;
};

// The settings of the installation: the key store's database settings, the
// process environment and the system resolver.
SettingsSource InstallationSettings();

// Fixed credentials, no TLS, no extra keywords, an empty environment and
// the system resolver: a database reached directly (tests, tools given a
// server of their own).
SettingsSource FixedSettings(DBCreds creds);

// Builds a connection string from the settings: the SQL Server keywords of
// dbconnparam (read afresh; a failure is logged and returned), and with
// resolve_host the host replaced by its address when the environment's
// CONNECT_DB_USING_IP is "yes" (a host that does not resolve is
// ErrInitDBFailed: an empty address would reach another server).
platform::Result<std::string> BuildFromSettings(const SettingsSource& s, DatastoreType t,
                                                const DBCreds& creds, const std::string& database,
                                                const DBSecureInfo& secure, bool resolve_host);

// ---------------------------------------------------------------------------
// The connect sequence

// The steps of Connect, in order.
enum class Step {
  kSettings,        // address, user and password; the dialect
  kSecureSettings,  // dbsecure and the three TLS file paths
  kDatabaseName,    // the name is not fit for a statement
  kServerString,    // the server-level connection string
  kTLSProfile,      // the profile "custom" (its failures log their own lines)
  kOpenServer,      // the server-level pool
  kCreateDatabase,  // the create-database statement on it
  kDatabaseString,  // the database-level connection string
  kOpenDatabase,    // the database pool
  kPing,            // one round trip on it
};

// A database to connect.
struct Target {
  std::string database;
  // The ODBC driver under the TLS-applying one (the real one when empty;
  // tests put a fake here).
  std::shared_ptr<platform::sql::Driver> driver;
  // Where the settings come from; the installation's when unset.
  std::optional<SettingsSource> settings;
  // Pool limits: a connection lives at most 300 s; at most 10 idle and 150
  // open connections.
  platform::sql::PoolOptions pool;
  // Resolve the host when CONNECT_DB_USING_IP is "yes" (the journal).
  bool resolve_host = false;
  // A failed step: logs the layer's own line and returns the error Connect
  // returns (the cause itself when unset).
  std::function<platform::Error(Step, const platform::Error&)> on_failure;
  // A step that succeeded (for progress lines).
  std::function<void(Step)> on_success;
};

struct Connection {
  DatastoreType dialect = DatastoreMySQL;
  std::shared_ptr<platform::sql::DB> db;
};

// Reads the settings, picks the dialect, registers the TLS profile (secure
// mode on MySQL), opens a server-level connection (closed again on every
// way out), creates the database when absent, opens the database pool with
// the limits and pings it. On failure the Result carries the dialect when
// it was known, no pool (a pool that failed its ping is closed).
platform::Result<Connection> Connect(const Target& target);

// Statements that create what a layer needs, each step with its statements
// per dialect, run in order; a failure of one skips the rest of its step.
struct SchemaStep {
  SchemaStep() = default;
  SchemaStep(std::vector<std::string> mysql, std::vector<std::string> mssql,
             std::function<platform::Error(const platform::Error&)> on_failure = nullptr,
             std::function<platform::Error(const Connection&)> run = nullptr, bool optional = false)
      : mysql(std::move(mysql)),
        mssql(std::move(mssql)),
        on_failure(std::move(on_failure)),
        run(std::move(run)),
        optional(optional) {}

  std::vector<std::string> mysql;
  std::vector<std::string> mssql;
  // Logs the step's line and returns the error CreateSchema returns (the
  // cause itself when unset).
  std::function<platform::Error(const platform::Error&)> on_failure;
  // What fixed statements cannot say (an upgrade that reads the catalog
  // first): run after the step's statements, it fails the step as they do.
  std::function<platform::Error(const Connection&)> run;
  // A failure of the step does not stop the steps after it: on_failure
  // still sees it (to log it) and its result is dropped.
  bool optional = false;
};

// Runs the steps in order and stops at the first failure that is not
// optional.
platform::Error CreateSchema(const Connection& conn, const std::vector<SchemaStep>& steps);

// The step that makes a view anew: on MySQL the one create-or-replace
// statement, on SQL Server the view dropped when present, then created.
SchemaStep ViewStep(const std::string& name, std::string mysql_create, std::string mssql_create,
                    std::function<platform::Error(const platform::Error&)> on_failure);

// ---------------------------------------------------------------------------
// The handle of a database layer
//
// The journal, the auth tables and the dashboard each keep one handle per
// process (ProcessHandle): its options, its dialect and its pool. Init, a
// layer's own, connects through Connect below, then creates its tables.
//
// Threads: Init (and the journal's Fini) runs while no other thread uses
// the handle; it replaces the pool. Once Init has succeeded, the handle and
// its pool may be used by any number of threads at once.

struct HandleOptions {
  // The database's name (tests use names of their own); empty: the layer's
  // own database.
  std::string database;
  // The ODBC driver under the layers' driver (tests put a fake here).
  std::shared_ptr<platform::sql::Driver> driver;
  // Where Init takes its settings; the installation's when unset.
  std::optional<SettingsSource> settings;
  // Pool limits: a connection lives at most 300 s; at most 10 idle and 150
  // open connections.
  platform::sql::PoolOptions pool;
};

// How a layer reports the steps of its connect.
struct ConnectReport {
  // The labels of the logged lines.
  std::string module;
  std::string operation;
  // The lines of failed steps, logged at error level with the error as the
  // one value. The secure settings and both connection strings have the
  // line every layer logs unless the layer gives its own; a step without a
  // line logs nothing (the TLS profile's steps log their own). The lines
  // of the steps after the name check may hold the database's name: a
  // name that passed it holds no "%".
  std::map<Step, std::string> lines;
  // The error a failed step returns (the cause itself when unset).
  std::function<platform::Error(Step, const platform::Error&)> error;
  // A step that succeeded (for progress lines).
  std::function<void(Step)> on_success;
  // Resolve the host when CONNECT_DB_USING_IP is "yes" (the journal).
  bool resolve_host = false;
};

class Handle {
 public:
  using Options = HandleOptions;

  // A handle on the options' database, or on default_database when the
  // options name none.
  Handle(std::string default_database, Options options);
  virtual ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  DatastoreType dbType() const { return dbType_; }
  const std::string& database() const { return options_.database; }
  // The pool (empty before Init).
  std::shared_ptr<platform::sql::DB> db() const { return db_; }

 protected:
  // Gives up what an earlier Init made (closeStatements, then the pool),
  // connects to the options' database, keeps the dialect (also on a
  // failure that came after it was known) and, on success, the pool.
  platform::Error Connect(const ConnectReport& report);
  // Closes the pool, which stays in the handle.
  void ClosePool();
  Connection connection() const { return Connection{dbType_, db_}; }
  // Closes what the layer keeps on the pool besides (prepared statements).
  virtual void closeStatements() {}

  Options options_;
  DatastoreType dbType_ = DatastoreMySQL;
  std::shared_ptr<platform::sql::DB> db_;
};

// The process-wide handle of a layer, made on the first call (concurrent
// first calls make one) and kept until the process ends.
template <class H>
H& ProcessHandle() {
  static H* handle = new H();
  return *handle;
}

}  // namespace dbconn
