// core_file_journal and file_status_monitor: their set-up (with the
// upgrade of older file journals), the shared statements and the row count
// of the usage record.
#include "microservices/common/db/jorvsql/internal.h"
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "shared/kxlog/kxlog.h"

namespace jorvsql {

namespace sql = platform::sql;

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

// A cascading key on chunkid becomes a plain one, so that a chunk that
// files still point at cannot be deleted.
platform::Error ReplaceCascadingKey(const dbconn::Connection& conn) {
  const bool ms = conn.dialect == DatastoreMSSQL;
  auto fail = [](const char* line, const platform::Error& err) {
    kxlog::LogFields{"DATA", "INIT", err}.Errorf(line, err);
    return err;
  };
  std::string constraint;
  auto found = conn.db->QueryRow(ms ? kCascadeMSSQL : kCascadeMySQL).Scan(constraint);
  if (found == sql::ErrNoRows) return nullptr;
  if (found) return fail("Alter File journal failed to find constraint to drop, %v\n", found);
  kxlog::LogFields{"DATA", "INIT", nullptr}.Debugf("Constraint to drop be dropped %s\n", constraint);
  std::string drop = ms ? "ALTER TABLE core_file_journal DROP CONSTRAINT " : "ALTER TABLE core_file_journal DROP FOREIGN KEY ";
  // The name read from the catalog, quoted: it can only ever name a
  // constraint.
  if (auto r = conn.db->Exec(drop + dbconn::QuoteIdentifier(constraint, conn.dialect)); !r.ok()) {
    return fail("Alter File journal drop failed, %v\n", r.err());
  }
  if (auto r = conn.db->Exec(kAddPlainKey); !r.ok()) return fail("Alter File journal add failed, %v\n", r.err());
  return nullptr;
}

}  // namespace

namespace internal {

const JournalSetUp& FileJournal() {
  static const JournalSetUp journal{
      {
          {{kCreateFilesMySQL}, {kCreateFilesMSSQL}, LoggedStepFailure("DATA", "Init File journal failed, %v\n")},
          {{}, {}, nullptr, ReplaceCascadingKey},
          // The former column name. On a current table the statement fails:
          // that only means there is nothing left to rename.
          {{kRenameOffsetMySQL},
           {kRenameOffsetMSSQL},
           [](const platform::Error& e) {
             kxlog::LogFields{"DATA", "INIT", e}.Debugf(
                 "Alter File journal offset chunk failed, maybe column has been already altered, %v\n", e);
             return e;
           },
           nullptr, true},
          IndexStep("core_file_journal", {{"ic_file", "chunkid"}, {"if_file", "fileid"}},
                    [](const platform::Error& e) {
                      auto err = InitFailed("Init File journal failed", e);
                      kxlog::LogFields{"DATA", "INIT", err}.Debugf("Init File journal failed, %v\n", err);
                      return err;
                    }),
          {{kCreateMonitorMySQL}, {kCreateMonitorMSSQL}, LoggedStepFailure("MDATA", "Init File Monitors failed, %v\n")},
      },
      {
          {kChunkList, "", &Statements::fileChunkList,
           LoggedPrepareFailure("DATA", "Prepared statement for retrieving from file journal failed, %v\n")},
          {kFileTimeMySQL, kFileTimeMSSQL, &Statements::fileTime,
           PrepareFailedAndLogged(" Prepared statement for querying from file journal failed, %v")},
      },
      nullptr,
  };
  return journal;
}

}  // namespace internal

platform::Result<uint64_t> SqlDB::GetCountFromFileJournal() {
  return internal::ReadValue<uint64_t>(db_, kCountFiles);
}

}  // namespace jorvsql
