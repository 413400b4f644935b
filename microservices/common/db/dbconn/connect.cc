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

std::string GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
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
  auto connparam = s.get_db_conn_param();
  if (!connparam.ok()) {
    kxlog::LogFields{"MGMT", "INIT", connparam.err()}.Errorf("Error while getting database conn param: %s",
                                                            connparam.err());
    return connparam.err();
  }
  std::string address = creds.address;
  const auto getenv = s.getenv ? s.getenv : GetEnv;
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
  if (t == DatastoreMSSQL) {
    p.mssql_ca_file = secure.ca;
    p.connparam = *connparam;
  }
  return BuildConnString(p);
}

std::function<platform::Error(Step, const platform::Error&)> LogStepFailures(std::string module,
                                                                             std::string operation,
                                                                             std::map<Step, std::string> lines) {
  return [module = std::move(module), operation = std::move(operation), lines = std::move(lines)](
             Step step, const platform::Error& err) -> platform::Error {
    auto it = lines.find(step);
    if (it != lines.end()) kxlog::LogFields{module, operation, err}.Errorf(it->second, err);
    return err;
  };
}

platform::Result<Connection> Connect(const Target& target) {
  const SettingsSource s = target.settings ? *target.settings : InstallationSettings();
  Connection conn;
  auto fail = [&](Step step, const platform::Error& cause) -> platform::Result<Connection> {
    platform::Error err = target.on_failure ? target.on_failure(step, cause) : cause;
    return platform::Result<Connection>(conn, err ? err : cause);
  };
  auto done = [&](Step step) {
    if (target.on_success) target.on_success(step);
  };

  auto creds = s.get_db_creds();
  if (!creds.ok()) return fail(Step::kSettings, creds.err());
  conn.dialect = DatastoreTypeOf(creds->address);
  done(Step::kSettings);

  auto secure = s.get_db_secure_info();
  if (!secure.ok()) return fail(Step::kSecureSettings, secure.err());
  done(Step::kSecureSettings);

  if (!ValidDatabaseName(target.database)) {
    return fail(Step::kDatabaseName, jorverr::New(jorverr::ErrInitDBFailed,
                                                  platform::Sprintf("Invalid database name %q", target.database)));
  }

  auto server_cs = BuildFromSettings(s, conn.dialect, *creds, "", *secure, target.resolve_host);
  if (!server_cs.ok()) return fail(Step::kServerString, server_cs.err());
  done(Step::kServerString);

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
  struct CloseServer {
    std::shared_ptr<sql::DB> db;
    ~CloseServer() { db->Close(); }
  } close_server{*server};
  done(Step::kOpenServer);

  if (auto r = (*server)->Exec(getCreateDBQuery(conn.dialect, target.database)); !r.ok()) {
    return fail(Step::kCreateDatabase, r.err());
  }
  done(Step::kCreateDatabase);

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
  conn.db = *pool;
  return conn;
}

platform::Error CreateSchema(const Connection& conn, const std::vector<SchemaStep>& steps) {
  if (!conn.db) return sql::ErrDBClosed;
  for (const auto& step : steps) {
    for (const auto& stmt : conn.dialect == DatastoreMSSQL ? step.mssql : step.mysql) {
      auto r = conn.db->Exec(stmt);
      if (r.ok()) continue;
      platform::Error err = step.on_failure ? step.on_failure(r.err()) : r.err();
      return err ? err : r.err();
    }
  }
  return nullptr;
}

}  // namespace dbconn
