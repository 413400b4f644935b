// The journal handle: Init, Fini and the order of the table steps.
#include <cstdlib>
#include <mutex>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/base/fmt.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"

namespace jorvsql {

namespace sql = platform::sql;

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
  s.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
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

SqlDB::SqlDB() : SqlDB(Options{}) {}

SqlDB::SqlDB(Options options) : options_(std::move(options)) {
  settings_ = options_.settings ? *options_.settings : InstallationSettings();
  if (!settings_.getenv) {
    settings_.getenv = [](const std::string& name) {
      const char* v = std::getenv(name.c_str());
      return std::string(v ? v : "");
    };
  }
  if (!settings_.resolve) settings_.resolve = SystemResolver();
  driver_ = NewDriver(options_.driver);
}

SqlDB::~SqlDB() = default;

SqlDB& Instance() {
  // A function-local static: concurrent first calls make one handle.
  static SqlDB* handle = new SqlDB();
  return *handle;
}

const SettingsSource& SqlDB::settings() const { return settings_; }

platform::Error SqlDB::execDDL(const std::string& sql) {
  auto r = db_->Exec(sql);
  return r.ok() ? nullptr : r.err();
}

platform::Result<sql::Stmt> SqlDB::prepare(const std::string& sql) { return db_->Prepare(sql); }

void SqlDB::closePool() {
  if (db_) db_->Close();
}

namespace {

// Builds a connection string of the handle's settings: the SQL Server
// keywords of dbconnparam, and the host replaced by its address when
// CONNECT_DB_USING_IP is "yes".
platform::Result<std::string> BuildFromSettings(const SettingsSource& s, DatastoreType t,
                                                std::string address, const std::string& user,
                                                const std::string& password,
                                                const std::string& database,
                                                const DBSecureInfo& secure) {
  auto connparam = s.get_db_conn_param();
  if (!connparam.ok()) {
    kxlog::LogFields{"MGMT", "INIT", connparam.err()}.Errorf("Error while getting database conn param: %s",
                                                            connparam.err());
    return connparam.err();
  }
  if (s.getenv("CONNECT_DB_USING_IP") == "yes") {
    auto switched = switchHostNameWithIp(address, t, s.resolve);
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
  p.user = user;
  p.password = password;
  p.database = database;
  p.secure = secure.secure;
  if (t == DatastoreMSSQL) {
    p.mssql_ca_file = secure.ca;
    p.connparam = *connparam;
  }
  return BuildConnString(p);
}

}  // namespace

platform::Error SqlDB::Init() {
  const kxlog::LogFields lf{"DATABASE", "INIT", nullptr};
  // A handle set up before is closed first, so that nothing of it leaks.
  if (db_) {
    finiCoreJournals();
    finiEngineJournals();
    closePool();
    db_.reset();
  }

  // 1. Address, user and password.
  auto creds = settings_.get_db_creds();
  if (!creds.ok()) {
    kxlog::LogFields{"DATABASE", "INIT", creds.err()}.Errorf(
        "Error while getting datastore config, exiting, err: %v\n", creds.err());
    return creds.err();
  }
  const DatastoreType t = DatastoreTypeOf(creds->address);

  // 2. Secure settings.
  auto secure = settings_.get_db_secure_info();
  if (!secure.ok()) {
    kxlog::LogFields{"DATABASE", "INIT", secure.err()}.Errorf(
        "Error while getting database secure config: %s", secure.err());
    return secure.err();
  }

  // 3. The dialect.
  dbType_ = t;

  if (!ValidDatabaseName(options_.database)) {
    auto err = jorverr::New(jorverr::ErrInitDBFailed,
                            platform::Sprintf("Invalid database name %q", options_.database));
    kxlog::LogFields{"DATABASE", "INIT", err}.Errorf("Unable to create Database %s, %v\n",
                                                     options_.database, err);
    return err;
  }

  // 4. The server-level connection string.
  auto server_cs = BuildFromSettings(settings_, t, creds->address, creds->user, creds->password, "", *secure);
  if (!server_cs.ok()) {
    kxlog::LogFields{"DATABASE", "INIT", server_cs.err()}.Errorf(
        "Error while getting database connection string : %s", server_cs.err());
    return server_cs.err();
  }

  // 5. The TLS profile of MySQL connections.
  if (secure->secure == "yes" && t == DatastoreMySQL) {
    if (auto err = SetupCustomTLSProfile(
            secure->ca, secure->cert, secure->key,
            jorverr::New(jorverr::ErrInitDBFailed, "Failed to Append certs from pem"))) {
      return err;
    }
  }

  // 6. The server-level connection, closed on every way out from here.
  sql::PoolOptions one;
  one.max_open = 1;
  one.max_idle = 1;
  auto server = sql::DB::Open(driver_, *server_cs, one);
  if (!server.ok()) {
    kxlog::LogFields{"DATABASE", "INIT", server.err()}.Errorf("Failed to open a database connection. %v\n",
                                                             server.err());
    return server.err();
  }
  struct CloseServer {
    std::shared_ptr<sql::DB> db;
    ~CloseServer() { db->Close(); }
  } close_server{*server};

  // 7. The database.
  if (auto r = (*server)->Exec(getCreateDBQuery(t, options_.database)); !r.ok()) {
    kxlog::LogFields{"DATABASE", "INIT", r.err()}.Errorf("Unable to create Database %s, %v\n",
                                                        options_.database, r.err());
    return r.err();
  }

  // 8. The database's connection string.
  auto db_cs = BuildFromSettings(settings_, t, creds->address, creds->user, creds->password,
                                 options_.database, *secure);
  if (!db_cs.ok()) {
    kxlog::LogFields{"DATABASE", "INIT", db_cs.err()}.Errorf(
        "Error while getting database connection string : %s", db_cs.err());
    return db_cs.err();
  }

  // 9, 10. The pool with its limits.
  auto pool = sql::DB::Open(driver_, *db_cs, options_.pool);
  if (!pool.ok()) {
    kxlog::LogFields{"DATABASE", "INIT", pool.err()}.Errorf("Error opening DB, %v\n", pool.err());
    return pool.err();
  }
  db_ = *pool;

  // 11. A round trip.
  if (auto err = db_->Ping()) {
    kxlog::LogFields{"DATABASE", "INIT", err}.Errorf("Error opening DB, %v\n", err);
    closePool();
    return err;
  }
  lf.Debugf("Successfully opened SQL package\n");

  // 13, 14. The tables.
  if (auto err = initEngineJournals()) {
    closePool();
    kxlog::LogFields{"DATABASE", "INIT", err}.Errorf("Init policy journals failed, %v\n", err);
    return err;
  }
  if (auto err = initCoreJournals()) {
    closePool();
    kxlog::LogFields{"DATABASE", "INIT", err}.Errorf("Init Core journals failed, %v\n", err);
    return err;
  }
  lf.Infof("Init Core journals succeeded\n");
  return nullptr;
}

platform::Error SqlDB::initEngineJournals() {
  const kxlog::LogFields policy{"POLICY", "INIT", nullptr};
  if (auto err = initCloudAccountJournal()) {
    kxlog::LogFields{"POLICY", "INIT", err}.Errorf("Cloud account table initialization failed");
    return err;
  }
  policy.Debugf("Cloud account table initialization succeeded");
  if (auto err = initAgentsListJournal()) {
    kxlog::LogFields{"POLICY", "INIT", err}.Errorf("Agent table initialization failed");
    return err;
  }
  policy.Debugf("Agent table initialization succeeded");
  if (auto err = initPolicyJournal()) {
    kxlog::LogFields{"POLICY", "INIT", err}.Errorf("Policy table initialization failed");
    return err;
  }
  policy.Debugf("Policy table initialization succeeded");

  const kxlog::LogFields lf{"DATABASE", "INIT", nullptr};
  if (auto err = initTiersJournal()) {
    kxlog::LogFields{"DATABASE", "INIT", err}.Errorf("Init jobs list journal failed, %v\n", err);
    return err;
  }
  lf.Debugf("Init jobs list journal succeeded\n");
  if (auto err = initRunHistoryJournal()) {
    kxlog::LogFields{"DATABASE", "INIT", err}.Errorf("Init run history journal failed, %v\n", err);
    return err;
  }
  lf.Debugf("Init run history journal succeeded\n");
  if (auto err = initEncryptJournal()) {
    kxlog::LogFields{"DATABASE", "INIT", err}.Errorf("Init Encrypt journal failed, %v\n", err);
    return err;
  }
  lf.Debugf("Init Encrypt journal succeeded\n");
  if (auto err = initIntegrityRunHistoryJournal()) {
    kxlog::LogFields{"DATABASE", "INIT", err}.Errorf(
        "Init integrity tool run history journal failed, %v\n", err);
    return err;
  }
  lf.Debugf("Init integrity tool run history journal succeeded\n");
  return nullptr;
}

platform::Error SqlDB::initCoreJournals() {
  // The core journals refer to the engine tables and come after them, in
  // this order, each step with its failure and success lines:
  //   core_object_journal                  "Init Object journal failed, %v\n"
  //   core_chunk_journal                   "Init Chunk journal failed, %v\n"
  //   core_file_journal, file_status_monitor "Init File journal failed, %v\n"
  //   core_metadata_journal                "Init Metadata journal failed, %v\n"
  struct Step {
    platform::Error (SqlDB::*init)();
    const char* failed;
    const char* succeeded;
  };
  static constexpr Step kSteps[] = {
      {&SqlDB::initObjectJournal, "Init Object journal failed, %v\n", "Init Object journal succeeded\n"},
      {&SqlDB::initChunkJournal, "Init Chunk journal failed, %v\n", "Init Chunk journal succeeded\n"},
      {&SqlDB::initFileJournal, "Init File journal failed, %v\n", "Init File journal succeeded\n"},
      {&SqlDB::initMetadataJournal, "Init Metadata journal failed, %v\n", "Init Metadata journal succeeded\n"},
  };
  for (const auto& step : kSteps) {
    if (auto err = (this->*step.init)()) {
      kxlog::LogFields{"DATABASE", "INIT", err}.Errorf(step.failed, err);
      return err;
    }
    kxlog::LogFields{"DATABASE", "INIT", nullptr}.Debugf(step.succeeded);
  }
  return nullptr;
}

void SqlDB::finiCoreJournals() {
  finiObjectJournal();
  finiChunkJournal();
  finiFileJournal();
  finiMetadataJournal();
}

void SqlDB::finiEngineJournals() {
  finiEncryptJournal();
  finiRunHistoryJournal();
  finiIntegrityRunHistoryJournal();
  finiCloudTiersJournal();
  finiPolicyJournal();
  finiAgentsListJournal();
  finiCloudAccountJournal();
}

void SqlDB::Fini() {
  kxlog::LogFields{"DATABASE", "INIT", nullptr}.Debugf("Closing out DB\n");
  finiCoreJournals();
  finiEngineJournals();
  closePool();
}

}  // namespace jorvsql
