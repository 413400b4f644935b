#include "dashboard/db/dashboarddb.h"

#include "platform/base/fmt.h"
#include "platform/sql/errors.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"

namespace dashboard::db {

namespace sql = platform::sql;

std::string CreateAgentsTableQuery(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='dashboard_agents' AND xtype='U') BEGIN "
           "CREATE TABLE dashboard_agents ("
           "id VARCHAR(36) NOT NULL, "
           "name NVARCHAR(128) NOT NULL, "
           "iscluster TINYINT, "
           "host NVARCHAR(512) NOT NULL, "
           "fdn NVARCHAR(512) NOT NULL, "
           "capabilities VARCHAR(512) DEFAULT '' NOT NULL, "
           "health NVARCHAR(128) NOT NULL DEFAULT 'unknown', "
           "servicehealth TEXT DEFAULT '', "
           "createtime DATETIME NOT NULL DEFAULT GETDATE(), "
           "modifytime DATETIME NOT NULL DEFAULT GETDATE(), "
           "PRIMARY KEY (id), "
           "CONSTRAINT uc_agent UNIQUE (name)"
           ") END";
  }
  return "CREATE TABLE IF NOT EXISTS dashboard_agents ("
         "id VARCHAR(36) NOT NULL, "
         "name VARCHAR(128) NOT NULL, "
         "iscluster TINYINT, "
         "host VARCHAR(512) NOT NULL, "
         "fdn VARCHAR(512) NOT NULL, "
         "capabilities VARCHAR(512) DEFAULT '' NOT NULL, "
         "health VARCHAR(128) NOT NULL DEFAULT \"unknown\", "
         "servicehealth TEXT DEFAULT \"\", "
         "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
         "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
         "PRIMARY KEY (id), "
         "CONSTRAINT uc_agent UNIQUE (name)"
         ")";
}

std::string CreateRunHistoryTableQuery(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='dashboard_runhistory' AND xtype='U') BEGIN "
           "CREATE TABLE dashboard_runhistory ("
           "id INT NOT NULL IDENTITY(1,1), "
           "agentid VARCHAR(128) NOT NULL, "
           "status VARCHAR(128) NOT NULL, "
           "starttime DATETIME NOT NULL DEFAULT GETDATE(), "
           "endtime DATETIME NOT NULL DEFAULT GETDATE(), "
           "PRIMARY KEY (id)"
           ") END";
  }
  return "CREATE TABLE IF NOT EXISTS dashboard_runhistory ("
         "id int NOT NULL AUTO_INCREMENT, "
         "agentid VARCHAR(128) NOT NULL, "
         "status VARCHAR(128) NOT NULL, "
         "starttime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
         "endtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
         "PRIMARY KEY (id)"
         ")";
}

std::vector<std::string> CreateLatestRunViewQueries(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return {
        "IF EXISTS (SELECT * FROM sys.views WHERE name = 'dashboard_runinfo_latest') BEGIN DROP VIEW "
        "dashboard_runinfo_latest END",
        "CREATE VIEW dashboard_runinfo_latest AS SELECT TOP 1 WITH TIES id, agentid, status, starttime, endtime "
        "from dashboard_runhistory order by ROW_NUMBER() OVER(PARTITION BY agentid ORDER BY [id] DESC)",
    };
  }
  return {
      "CREATE OR REPLACE VIEW dashboard_runinfo_latest AS SELECT * FROM dashboard_runhistory  where id IN "
      "(select max(id) from dashboard_runhistory GROUP BY agentid )",
  };
}

namespace {

constexpr const char* kSelectHost = "SELECT id,host FROM dashboard_agents where name= ?";
constexpr const char* kDeleteAgent = "DELETE FROM dashboard_agents WHERE name = ? AND iscluster = 0";

}  // namespace

sqlDb::sqlDb() : sqlDb(Options{}) {}

sqlDb::sqlDb(Options options) : options_(std::move(options)) {
  settings_ = options_.settings ? *options_.settings : jorvsql::InstallationSettings();
  driver_ = jorvsql::NewDriver(options_.driver);
}

sqlDb& Instance() {
  // A function-local static: concurrent first calls make one handle.
  static sqlDb* handle = new sqlDb();
  return *handle;
}

platform::Error sqlDb::Init() {
  kxlog::Debugf("Initializing Dashboard DB instances.");

  auto creds = settings_.get_db_creds();
  if (!creds.ok()) {
    return jorverr::Newf(jorverr::ErrDBAccessFailed, creds.err(),
                         "Error while getting datastore config, exiting, err: %v", creds.err());
  }
  const DatastoreType t = jorvsql::DatastoreTypeOf(creds->address);

  auto secure = settings_.get_db_secure_info();
  if (!secure.ok()) {
    kxlog::Errorf("Error while getting database secure config: %s", secure.err());
    return secure.err();
  }

  dbType_ = t;
  auto connString = [&](const std::string& database) -> platform::Result<std::string> {
    auto connparam = settings_.get_db_conn_param();
    if (!connparam.ok()) {
      kxlog::Errorf("Error while getting database conn param: %s", connparam.err());
      return connparam.err();
    }
    jorvsql::ConnParams p;
    p.dialect = t;
    p.address = creds->address;
    p.user = creds->user;
    p.password = creds->password;
    p.database = database;
    p.secure = secure->secure;
    if (t == DatastoreMSSQL) {
      p.mssql_ca_file = secure->ca;
      p.connparam = *connparam;
    }
    return jorvsql::BuildConnString(p);
  };
  auto server_cs = connString("");
  if (!server_cs.ok()) {
    kxlog::Errorf("Error while getting database connection string : %s", server_cs.err());
    return server_cs.err();
  }

  if (secure->secure == "yes" && t == DatastoreMySQL) {
    if (auto err = jorvsql::SetupCustomTLSProfile(
            secure->ca, secure->cert, secure->key,
            jorverr::New(jorverr::ErrInitDBFailed, "Failed to Append certs from pem"))) {
      return err;
    }
  }

  sql::PoolOptions one;
  one.max_open = 1;
  one.max_idle = 1;
  auto server = sql::DB::Open(driver_, *server_cs, one);
  if (!server.ok()) {
    return jorverr::Newf(jorverr::ErrDBAccessFailed, server.err(), "Failed to open a database connection. %v",
                         server.err());
  }
  struct CloseServer {
    std::shared_ptr<sql::DB> db;
    ~CloseServer() { db->Close(); }
  } close_server{*server};
  kxlog::Debugf("Valid DB info provided.");

  if (auto r = (*server)->Exec(jorvsql::getCreateDBQuery(t, options_.database)); !r.ok()) {
    return jorverr::Newf(jorverr::ErrInitDBFailed, r.err(), "Unable to create Database %s, %v\n",
                         options_.database, r.err());
  }

  auto db_cs = connString(options_.database);
  if (!db_cs.ok()) {
    kxlog::Errorf("Error while getting database connection string : %s", db_cs.err());
    return db_cs.err();
  }
  auto pool = sql::DB::Open(driver_, *db_cs, options_.pool);
  if (!pool.ok()) {
    return jorverr::Newf(jorverr::ErrInitDBFailed, pool.err(), "Error opening database [%s]. %v\n",
                         options_.database, pool.err());
  }
  db_ = *pool;
  if (auto err = db_->Ping()) {
    db_->Close();
    return jorverr::Newf(jorverr::ErrInitDBFailed, err, "Error opening database [%s]. %v\n",
                         options_.database, err);
  }
  kxlog::Info(platform::Sprintf("Connected to database [%s].", options_.database));

  if (auto err = createSchema()) return err;
  kxlog::Info(platform::Sprintf("Database [%s] and associated components are initialized properly.",
                               options_.database));
  return nullptr;
}

platform::Error sqlDb::createSchema() {
  if (auto r = db_->Exec(CreateAgentsTableQuery(dbType_)); !r.ok()) {
    return jorverr::Newf(jorverr::ErrDBAccessFailed, r.err(), "Error while creating dashboard_agents table. %v\n",
                         r.err());
  }
  if (auto r = db_->Exec(CreateRunHistoryTableQuery(dbType_)); !r.ok()) {
    return jorverr::Newf(jorverr::ErrDBAccessFailed, r.err(),
                         "Error while creating dashboard_runhistory table. %v\n", r.err());
  }
  for (const std::string& q : CreateLatestRunViewQueries(dbType_)) {
    if (auto r = db_->Exec(q); !r.ok()) {
      return jorverr::Newf(jorverr::ErrDBAccessFailed, r.err(),
                           "Error while creating dashboard_runhistory latest view. %v\n", r.err());
    }
  }
  return nullptr;
}

platform::Result<HostID> sqlDb::GetHostFromName(const std::string& name) {
  if (!db_) return sql::ErrDBClosed;
  HostID row;
  if (auto err = db_->QueryRow(kSelectHost, name).Scan(row.id, row.host)) return err;
  return row;
}

platform::Result<int64_t> sqlDb::DeleteDashboardAgent(const std::string& name) {
  if (!db_) return sql::ErrDBClosed;
  auto n = db_->Exec(kDeleteAgent, name);
  if (!n.ok()) {
    kxlog::Errorf("Error while deleting agent %+v in dashboard_agents table with err: %s", name, n.err());
    return jorverr::Newf(jorverr::ErrDBDeleteFailed, n.err(), "Error while deleting agent with err: %s", n.err());
  }
  return *n;
}

platform::Result<int64_t> sqlDb::DeRegisterAgent(const std::string& name) {
  auto found = GetHostFromName(name);
  if (!found.ok()) {
    if (found.err() != sql::ErrNoRows) return found.err();
    std::string text = platform::Sprintf("Error while de deregistring agent with err: %s", found.err());
    kxlog::Errorf("%s", text);
    return jorverr::New(jorverr::ErrDBDeleteFailed, text);
  }
  auto n = DeleteDashboardAgent(name);
  if (!n.ok()) return n.err();
  kxlog::Infof("DeRegisterd Agent %+v", name);
  return *n;
}

}  // namespace dashboard::db
