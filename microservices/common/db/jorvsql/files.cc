// core_file_journal and file_status_monitor: their set-up (with the
// upgrade of older file journals), the shared statements and the row count
// of the usage record.
#include "microservices/common/db/jorvsql/internal.h"
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/base/fmt.h"
#include "shared/kxlog/kxlog.h"

namespace jorvsql {

namespace sql = platform::sql;
using internal::InitFailed;

namespace {

constexpr const char* kCreateFilesMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_file_journal' AND xtype='U') BEGIN "
    "CREATE TABLE core_file_journal ("
    "fileid VARCHAR(36) NOT NULL, "
    "chunkid VARCHAR(36) NOT NULL, "
    "chunkoffset INT NOT NULL, "
    "time DATETIME NOT NULL DEFAULT GETDATE(), "
    "FOREIGN KEY (chunkid) REFERENCES core_chunk_journal (chunkid)"
    ") END";

constexpr const char* kCreateFilesMySQL =
    "CREATE TABLE IF NOT EXISTS core_file_journal ("
    "fileid VARCHAR(36) NOT NULL, "
    "chunkid VARCHAR(36) NOT NULL, "
    "chunkoffset INT NOT NULL, "
    "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "FOREIGN KEY (chunkid) REFERENCES core_chunk_journal (chunkid), "
    "INDEX ic_file (chunkid), "
    "INDEX if_file (fileid)"
    ")";

// The cascading key of older file journals, looked for in this database
// only: a journal of another database on the same server is not ours to
// change. Constraint names are unique per schema, so the two catalog views
// are joined on schema and name.
constexpr const char* kCascadeMSSQL =
    "select ref.CONSTRAINT_NAME from INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS AS ref inner join "
    "INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS tab on ref.CONSTRAINT_NAME=tab.CONSTRAINT_NAME and "
    "ref.CONSTRAINT_SCHEMA=tab.CONSTRAINT_SCHEMA where ref.DELETE_RULE ='CASCADE' and "
    "tab.TABLE_NAME='core_file_journal' and tab.TABLE_CATALOG=DB_NAME()";
constexpr const char* kCascadeMySQL =
    "select ref.CONSTRAINT_NAME from INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS AS ref inner join "
    "INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS tab on ref.CONSTRAINT_NAME=tab.CONSTRAINT_NAME and "
    "ref.CONSTRAINT_SCHEMA=tab.CONSTRAINT_SCHEMA where ref.DELETE_RULE ='CASCADE' and "
    "tab.TABLE_NAME='core_file_journal' and tab.CONSTRAINT_SCHEMA=DATABASE()";

constexpr const char* kAddPlainKey =
    "ALTER TABLE core_file_journal  ADD FOREIGN KEY (chunkid) REFERENCES core_chunk_journal (chunkid)";

constexpr const char* kRenameOffsetMSSQL =
    "exec sp_rename @objname = 'dbo.core_file_journal.offset', @newname = 'chunkoffset', @objtype = 'COLUMN'";
constexpr const char* kRenameOffsetMySQL = "ALTER TABLE core_file_journal CHANGE `offset` `chunkoffset` int(11)";

struct Index {
  const char* name;
  const char* column;
};
constexpr Index kFileIndexes[] = {{"ic_file", "chunkid"}, {"if_file", "fileid"}};

constexpr const char* kCreateMonitorMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='file_status_monitor' AND xtype='U') BEGIN "
    "CREATE TABLE file_status_monitor ("
    "fileid VARCHAR(36) NOT NULL, "
    "ttl DATETIME NOT NULL, "
    "UNIQUE (fileid)"
    ") END";
constexpr const char* kCreateMonitorMySQL =
    "CREATE TABLE IF NOT EXISTS file_status_monitor ("
    "fileid VARCHAR(36) NOT NULL, "
    "ttl DATETIME NOT NULL, "
    "UNIQUE (fileid)"
    ")";

constexpr const char* kChunkList = "SELECT chunkid, chunkoffset FROM core_file_journal WHERE fileid = ?";
constexpr const char* kFileTimeMSSQL = "SELECT convert(varchar, time, 121) FROM core_file_journal  WHERE fileid = ?";
constexpr const char* kFileTimeMySQL = "SELECT time FROM core_file_journal  WHERE fileid = ?";

constexpr const char* kCountFiles = "SELECT COUNT(*) FROM core_file_journal";

}  // namespace

platform::Error SqlDB::manageFileIndexes() {
  if (dbType_ != DatastoreMSSQL) return nullptr;
  for (const auto& ix : kFileIndexes) {
    std::string stmt = platform::Sprintf(
        "IF NOT EXISTS (SELECT * FROM sys.indexes WHERE name='%s') BEGIN CREATE INDEX %s ON "
        "core_file_journal (%s) END",
        ix.name, ix.name, ix.column);
    if (auto err = execDDL(stmt)) return err;
  }
  return nullptr;
}

platform::Error SqlDB::initFileJournal() {
  const bool ms = dbType_ == DatastoreMSSQL;
  auto fail = [](const char* line, const platform::Error& err) {
    kxlog::LogFields{"DATA", "INIT", err}.Errorf(line, err);
    return err;
  };

  // 1. The table.
  if (auto e = execDDL(ms ? kCreateFilesMSSQL : kCreateFilesMySQL)) return fail("Init File journal failed, %v\n", e);

  // 2. A cascading key on chunkid becomes a plain one, so that a chunk that
  // files still point at cannot be deleted.
  std::string constraint;
  auto found = db_->QueryRow(ms ? kCascadeMSSQL : kCascadeMySQL).Scan(constraint);
  if (found && found != sql::ErrNoRows) {
    return fail("Alter File journal failed to find constraint to drop, %v\n", found);
  }
  if (!found) {
    kxlog::LogFields{"DATA", "INIT", nullptr}.Debugf("Constraint to drop be dropped %s\n", constraint);
    std::string drop = ms ? "ALTER TABLE core_file_journal DROP CONSTRAINT " : "ALTER TABLE core_file_journal DROP FOREIGN KEY ";
    // The name read from the catalog, quoted: it can only ever name a
    // constraint.
    if (auto e = execDDL(drop + dbconn::QuoteIdentifier(constraint, dbType_))) {
      return fail("Alter File journal drop failed, %v\n", e);
    }
    if (auto e = execDDL(kAddPlainKey)) return fail("Alter File journal add failed, %v\n", e);
  }

  // 3. The former column name. On a current table the statement fails:
  // that only means there is nothing left to rename.
  if (auto e = execDDL(ms ? kRenameOffsetMSSQL : kRenameOffsetMySQL)) {
    kxlog::LogFields{"DATA", "INIT", e}.Debugf(
        "Alter File journal offset chunk failed, maybe column has been already altered, %v\n", e);
  }

  // 4. The SQL Server indexes.
  if (auto e = manageFileIndexes()) {
    auto err = InitFailed("Init File journal failed", e);
    kxlog::LogFields{"DATA", "INIT", err}.Debugf("Init File journal failed, %v\n", err);
    return err;
  }

  // 5. The monitor table.
  if (auto e = execDDL(ms ? kCreateMonitorMSSQL : kCreateMonitorMySQL)) {
    kxlog::LogFields{"MDATA", "INIT", e}.Errorf("Init File Monitors failed, %v\n", e);
    return e;
  }

  // 6. The statements.
  auto list = prepare(kChunkList);
  if (!list.ok()) return fail("Prepared statement for retrieving from file journal failed, %v\n", list.err());
  stmts_.fileChunkList = *list;
  auto time = prepare(ms ? kFileTimeMSSQL : kFileTimeMySQL);
  if (!time.ok()) {
    auto message = platform::Sprintf(" Prepared statement for querying from file journal failed, %v", time.err());
    kxlog::LogFields{"DATA", "INIT", time.err()}.Error(message);
    return InitFailed(message, time.err());
  }
  stmts_.fileTime = *time;
  return nullptr;
}

void SqlDB::finiFileJournal() {
  internal::CloseStmt(stmts_.fileChunkList);
  internal::CloseStmt(stmts_.fileTime);
}

platform::Result<uint64_t> SqlDB::GetCountFromFileJournal() {
  if (!db_) return sql::ErrDBClosed;
  uint64_t count = 0;
  if (auto err = db_->QueryRow(kCountFiles).Scan(count)) return err;
  return count;
}

}  // namespace jorvsql
