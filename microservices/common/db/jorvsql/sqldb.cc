// The journal handle: Init, Fini and the order of the table steps.
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "shared/kxlog/kxlog.h"

namespace jorvsql {

namespace sql = platform::sql;

SqlDB::SqlDB() : SqlDB(Options{}) {}

SqlDB::SqlDB(Options options) : options_(std::move(options)) {}

SqlDB::~SqlDB() = default;

SqlDB& Instance() {
  // A function-local static: concurrent first calls make one handle.
  static SqlDB* handle = new SqlDB();
  return *handle;
}

platform::Error SqlDB::execDDL(const std::string& sql) {
  auto r = db_->Exec(sql);
  return r.ok() ? nullptr : r.err();
}

platform::Result<sql::Stmt> SqlDB::prepare(const std::string& sql) { return db_->Prepare(sql); }

void SqlDB::closePool() {
  if (db_) db_->Close();
}

platform::Error SqlDB::Init() {
  const kxlog::LogFields lf{"DATABASE", "INIT", nullptr};
  // A handle set up before is closed first, so that nothing of it leaks.
  if (db_) {
    finiCoreJournals();
    finiEngineJournals();
    closePool();
    db_.reset();
  }

  // 1-11. Settings, dialect, TLS profile, the database and the pool.
  dbconn::Target target;
  target.database = options_.database;
  target.driver = options_.driver;
  target.settings = options_.settings;
  target.pool = options_.pool;
  target.resolve_host = true;
  // Past the name check the name is a plain identifier: it can stand in a
  // format.
  const std::string create_line = "Unable to create Database " + options_.database + ", %v\n";
  const std::string strings_line = "Error while getting database connection string : %s";
  target.on_failure = dbconn::LogStepFailures(
      "DATABASE", "INIT",
      {{dbconn::Step::kSettings, "Error while getting datastore config, exiting, err: %v\n"},
       {dbconn::Step::kSecureSettings, "Error while getting database secure config: %s"},
       {dbconn::Step::kDatabaseName, "Unable to create Database, %v\n"},
       {dbconn::Step::kServerString, strings_line},
       {dbconn::Step::kOpenServer, "Failed to open a database connection. %v\n"},
       {dbconn::Step::kCreateDatabase, create_line},
       {dbconn::Step::kDatabaseString, strings_line},
       {dbconn::Step::kOpenDatabase, "Error opening DB, %v\n"},
       {dbconn::Step::kPing, "Error opening DB, %v\n"}});
  auto conn = dbconn::Connect(target);
  if (conn.has_value()) dbType_ = conn->dialect;
  if (!conn.ok()) return conn.err();
  db_ = conn->db;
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
