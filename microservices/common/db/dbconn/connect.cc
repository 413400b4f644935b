// The connect sequence of the database layers and the settings it reads.
#include <cstdlib>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/db/dbconn/dbconn.h"
#include "platform/base/fmt.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"

namespace dbconn {

namespace sql = platform::sql;

namespace {

// Settings come in as a bundle of callbacks, so the same connect sequence runs on the key store's
// values or on fixed ones. Connect reads them, uses a server-level pool to create the database,
// then opens and pings a second pool on that database, telling the target's hooks how the steps
// went. Handle::Connect wraps this for a layer: it turns failed steps into logged lines and keeps
// the dialect and the pool. CreateSchema then runs the layer's statements over such a connection
// and needs its pool to be set.
std::string GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // A std::string cannot be built from a null pointer, so an unset variable reads the same as an
  // empty one.
  return v ? v : "";
}

}  // namespace

SettingsSource InstallationSettings() {
  SettingsSource s;
  s.get_db_creds = []() -> platform::Result<DBCreds> {
    auto r = crypt::GetDBCreds();
    if (!r.ok()) return r.err();
    return DBCreds{r->uri, r->user, r->password};
  };
  s.get_db_secure_info = []() -> platform::Result<DBSecureInfo> {
    auto r = crypt::GetDBSecureInfo();
    if (!r.ok()) return r.err();
    return DBSecureInfo{r->secure, r->ca, r->cert, r->key};
  };
  s.get_db_conn_param = [] { return crypt::GetDBConnParam(); };
  s.getenv = GetEnv;
  s.resolve = SystemResolver();
  return s;
}

SettingsSource FixedSettings(DBCreds creds) {
  SettingsSource s;
  // The credentials are captured by value, so the source stays usable after the caller's argument
  // is gone.
  s.get_db_creds = [creds]() -> platform::Result<DBCreds> { return creds; };
  s.get_db_secure_info = []() -> platform::Result<DBSecureInfo> { return DBSecureInfo{"no", "", "", ""}; };
  s.get_db_conn_param = []() -> platform::Result<std::string> { return std::string(); };
  s.getenv = [](const std::string&) { return std::string(); };
  s.resolve = SystemResolver();
  return s;
}

platform::Result<std::string> BuildFromSettings(const SettingsSource& s, DatastoreType t,
                                                const DBCreds& creds, const std::string& database,
                                                const DBSecureInfo& secure, bool resolve_host) {
  // Read for both dialects though only SQL Server uses the value, so a failed read also stops a
  // MySQL connect.
  auto connparam = s.get_db_conn_param();
  if (!connparam.ok()) {
    kxlog::LogFields{"MGMT", "INIT", connparam.err()}.Errorf("Error while getting database conn param: %s",
                                                            connparam.err());
    return connparam.err();
  }
  std::string address = creds.address;
  const auto getenv = s.getenv ? s.getenv : GetEnv;
  // Only the exact value "yes" counts; with anything else the host name stays in the address.
  if (resolve_host && getenv("CONNECT_DB_USING_IP") == "yes") {
    auto switched = switchHostNameWithIp(address, t, s.resolve ? s.resolve : SystemResolver());
    if (!switched.ok()) {
      kxlog::LogFields{"DATA", "INIT", switched.err()}.Errorf(
          "Unable to resolve the database address %s: %v", address, switched.err());
      // Connecting with an empty address would reach another server.
      return jorverr::New(jorverr::ErrInitDBFailed, "Failed to resolve the database host", switched.err());
    }
    address = *switched;
  }
  ConnParams p;
  p.dialect = t;
  p.address = address;
  p.user = creds.user;
  p.password = creds.password;
  p.database = database;
  p.secure = secure.secure;
  // On MySQL the CA file travels through the TLS profile instead, and the extra keywords are
  // dropped.
  if (t == DatastoreMSSQL) {
    p.mssql_ca_file = secure.ca;
    p.connparam = *connparam;
  }
  return BuildConnString(p);
}

platform::Result<Connection> Connect(const Target& target) {
  const SettingsSource s = target.settings ? *target.settings : InstallationSettings();
  Connection conn;
  // Hands out conn as it stands at that moment, so a failure after the settings step still carries
  // the dialect. A hook that returns no error cannot turn the failure into a success: the cause is
  // used then.
  auto fail = [&](Step step, const platform::Error& cause) -> platform::Result<Connection> {
    platform::Error err = target.on_failure ? target.on_failure(step, cause) : cause;
    return platform::Result<Connection>(conn, err ? err : cause);
  };
  auto done = [&](Step step) {
    if (target.on_success) target.on_success(step);
  };

  auto creds = s.get_db_creds();
  if (!creds.ok()) return fail(Step::kSettings, creds.err());
  // Set before the later steps can fail. For example, "db1:3306" holds a ":" and gives MySQL,
  // while "server=db1;port=1433" gives SQL Server.
  conn.dialect = DatastoreTypeOf(creds->address);
  done(Step::kSettings);

  auto secure = s.get_db_secure_info();
  if (!secure.ok()) return fail(Step::kSecureSettings, secure.err());
  done(Step::kSecureSettings);

  // Checked before any connection is opened. Success of this step is not reported to on_success.
  if (!ValidDatabaseName(target.database)) {
    return fail(Step::kDatabaseName, jorverr::New(jorverr::ErrInitDBFailed,
                                                  platform::Sprintf("Invalid database name %q", target.database)));
  }

  // The database name is left empty because the database may not exist yet, and a login that names
  // a missing one would fail.
  auto server_cs = BuildFromSettings(s, conn.dialect, *creds, "", *secure, target.resolve_host);
  if (!server_cs.ok()) return fail(Step::kServerString, server_cs.err());
  done(Step::kServerString);

  // The profile has to be registered before the first pool opens, since it is looked up by name
  // when a connection is made.
  if (secure->secure == "yes" && conn.dialect == DatastoreMySQL) {
    if (auto err = SetupCustomTLSProfile(secure->ca, secure->cert, secure->key,
                                         jorverr::New(jorverr::ErrInitDBFailed, "Failed to Append certs from pem"))) {
      return fail(Step::kTLSProfile, err);
    }
    done(Step::kTLSProfile);
  }

  auto driver = NewDriver(target.driver);
  // The server-level connection serves the create-database statement only.
  sql::PoolOptions one;
  one.max_open = 1;
  one.max_idle = 1;
  auto server = sql::DB::Open(driver, *server_cs, one);
  if (!server.ok()) return fail(Step::kOpenServer, server.err());
  // Declared only once the open has succeeded, so the pointer is valid. Its destructor closes the
  // server-level pool on each return below, the successful one included.
  struct CloseServer {
    std::shared_ptr<sql::DB> db;
    ~CloseServer() { db->Close(); }
  } close_server{*server};
  done(Step::kOpenServer);

  if (auto r = (*server)->Exec(getCreateDBQuery(conn.dialect, target.database)); !r.ok()) {
    return fail(Step::kCreateDatabase, r.err());
  }
  done(Step::kCreateDatabase);

  // Built afresh rather than derived from the first string, so the extra keywords are read and the
  // host is resolved a second time.
  auto db_cs = BuildFromSettings(s, conn.dialect, *creds, target.database, *secure, target.resolve_host);
  if (!db_cs.ok()) return fail(Step::kDatabaseString, db_cs.err());
  done(Step::kDatabaseString);

  auto pool = sql::DB::Open(driver, *db_cs, target.pool);
  if (!pool.ok()) return fail(Step::kOpenDatabase, pool.err());
  done(Step::kOpenDatabase);

  if (auto err = (*pool)->Ping()) {
    (*pool)->Close();
    return fail(Step::kPing, err);
  }
  done(Step::kPing);
  // Assigned last, so no failure above returns a pool to the caller.
  conn.db = *pool;
  return conn;
}

platform::Error CreateSchema(const Connection& conn, const std::vector<SchemaStep>& steps) {
  if (!conn.db) return sql::ErrDBClosed;
  auto run = [&](const SchemaStep& step) -> platform::Error {
    // An empty list for the dialect in use is allowed: nothing is executed and the step goes on to
    // its run function.
    for (const auto& stmt : conn.dialect == DatastoreMSSQL ? step.mssql : step.mysql) {
      if (auto r = conn.db->Exec(stmt); !r.ok()) return r.err();
    }
    return step.run ? step.run(conn) : nullptr;
  };
  for (const auto& step : steps) {
    platform::Error cause = run(step);
    if (!cause) continue;
    // Called before the optional check so that an optional failure is still seen. With three steps
    // of which the second is optional and fails, its hook runs, the third step follows and the
    // result is null if that one succeeds.
    platform::Error err = step.on_failure ? step.on_failure(cause) : cause;
    if (step.optional) continue;
    return err ? err : cause;
  }
  return nullptr;
}

SchemaStep ViewStep(const std::string& name, std::string mysql_create, std::string mssql_create,
                    std::function<platform::Error(const platform::Error&)> on_failure) {
  SchemaStep step;
  step.mysql = {std::move(mysql_create)};
  // Drop and create are separate statements because SQL Server wants CREATE VIEW to be the first
  // statement of its batch.
  step.mssql = {"IF EXISTS (SELECT * FROM sys.views WHERE name = '" + name + "') BEGIN DROP VIEW " + name + " END",
                std::move(mssql_create)};
  step.on_failure = std::move(on_failure);
  return step;
}

// ---------------------------------------------------------------------------
// The handle of a database layer

Handle::Handle(std::string default_database, Options options) : options_(std::move(options)) {
  if (options_.database.empty()) options_.database = std::move(default_database);
}

Handle::~Handle() = default;

void Handle::ClosePool() {
  if (db_) db_->Close();
}

platform::Error Handle::Connect(const ConnectReport& report) {
  // A handle connected before gives up what it holds first, so that
  // nothing of it leaks.
  if (db_) {
    // Statements go before the pool they were prepared on.
    closeStatements();
    ClosePool();
    db_.reset();
  }
  std::map<Step, std::string> lines = report.lines;
  const std::string strings_line = "Error while getting database connection string : %s";
  // insert leaves an existing key alone, so a line the layer gave for the step wins over these
  // defaults.
  lines.insert({Step::kSecureSettings, "Error while getting database secure config: %s"});
  lines.insert({Step::kServerString, strings_line});
  lines.insert({Step::kDatabaseString, strings_line});

  Target target;
  target.database = options_.database;
  target.driver = options_.driver;
  target.settings = options_.settings;
  target.pool = options_.pool;
  target.resolve_host = report.resolve_host;
  target.on_success = report.on_success;
  // Captures lines and report by reference, which holds because the target is used only during the
  // call below.
  target.on_failure = [&](Step step, const platform::Error& cause) -> platform::Error {
    if (auto it = lines.find(step); it != lines.end()) {
      kxlog::LogFields{report.module, report.operation, cause}.Errorf(it->second, cause);
    }
    return report.error ? report.error(step, cause) : cause;
  };
  auto conn = dbconn::Connect(target);
  // A failed Result still has a value here, so the dialect is taken before the error check. If the
  // settings themselves could not be read, that value is the default, MySQL.
  if (conn.has_value()) dbType_ = conn->dialect;
  if (!conn.ok()) return conn.err();
  db_ = conn->db;
  return nullptr;
}

}  // namespace dbconn
