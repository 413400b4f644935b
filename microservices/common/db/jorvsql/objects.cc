// core_object_journal and core_chunk_journal: their set-up, the shared
// statements that go with them, and the object lookup of the integrity
// checker's workers.
#include <algorithm>
#include <mutex>

#include "microservices/common/db/jorvsql/internal.h"
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/base/fmt.h"
#include "shared/kxlog/kxlog.h"

namespace jorvsql {

namespace sql = platform::sql;
using internal::InitFailed;

namespace {

// ---- core_object_journal

constexpr const char* kCreateObjectsMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_object_journal' AND xtype='U') BEGIN "
    "CREATE TABLE core_object_journal ("
    "objectid VARCHAR(36) NOT NULL, "
    "source INT NOT NULL, "
    "target INT NOT NULL, "
    "bucket NVARCHAR(64) NOT NULL, "
    "size INT, "
    "hash CHAR(64) NOT NULL, "
    "enckey BIGINT, "
    "time DATETIME NOT NULL DEFAULT GETDATE(), "
    "usecount INT, "
    "FOREIGN KEY (source) REFERENCES policy_tiers(id), "
    "FOREIGN KEY (target) REFERENCES policy_cloudaccounts(id), "
    "PRIMARY KEY (objectid)"
    ") END";

// On MySQL the indexes come with the table only: a table made before them
// keeps its layout.
constexpr const char* kCreateObjectsMySQL =
    "CREATE TABLE IF NOT EXISTS core_object_journal ("
    "objectid VARCHAR(36) NOT NULL, "
    "source INT UNSIGNED NOT NULL, "
    "target INT UNSIGNED NOT NULL, "
    "bucket VARCHAR(64) NOT NULL, "
    "size INT UNSIGNED, "
    "hash CHAR(64) NOT NULL, "
    "enckey BIGINT, "
    "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "usecount INT SIGNED, "
    "INDEX ih_object (hash), "
    "INDEX it_object (target), "
    "INDEX ib_object (bucket), "
    "INDEX ie_object (enckey), "
    "INDEX iu_object (usecount), "
    "FOREIGN KEY (source) REFERENCES policy_tiers(id), "
    "FOREIGN KEY (target) REFERENCES policy_cloudaccounts(id), "
    "PRIMARY KEY (objectid)"
    ")";

constexpr const char* kAlterUsecountMySQL = "ALTER TABLE core_object_journal MODIFY usecount INT SIGNED";

// The SQL Server indexes, in the order they are made.
struct Index {
  const char* name;
  const char* column;
};
constexpr Index kObjectIndexes[] = {
    {"iu_object", "usecount"}, {"ih_object", "hash"}, {"it_object", "target"},
    {"ib_object", "bucket"},   {"ie_object", "enckey"},
};

constexpr const char* kObjectLookup = "SELECT target,bucket FROM core_object_journal WHERE objectid = ?";

// The lookup of kObjectBatch objects at once; a shorter list is padded by
// repeating its last identifier, so that one statement serves every call.
std::string ObjectBatchLookup() {
  std::string sql = "SELECT target,bucket,objectid FROM core_object_journal WHERE objectid IN (";
  for (size_t i = 0; i < kObjectBatch; i++) sql += i ? ",?" : "?";
  return sql + ")";
}

// Guards the batch lookup's slot of every handle: it is prepared by
// whichever worker needs it first.
std::mutex batch_stmt_mu;

void LogLookupFailure(const platform::Error& err) {
  kxlog::LogFields{"DATA", "READ", err}.Debugf(
      "%s: Getting target and cloudStorageResrc detials from core_object_journal failed %v", "GetObjectfromJournel",
      err);
}

// ---- core_chunk_journal

constexpr const char* kCreateChunksMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_chunk_journal' AND xtype='U') BEGIN "
    "CREATE TABLE core_chunk_journal ("
    "chunkid VARCHAR(36) NOT NULL, "
    "objectid VARCHAR(36) NOT NULL, "
    "time DATETIME NOT NULL DEFAULT GETDATE(), "
    "PRIMARY KEY (chunkid), "
    "FOREIGN KEY (objectid) REFERENCES core_object_journal (objectid) ON DELETE CASCADE, "
    "UNIQUE (objectid)"
    ") END";

constexpr const char* kCreateChunksMySQL =
    "CREATE TABLE IF NOT EXISTS core_chunk_journal ("
    "chunkid VARCHAR(36) NOT NULL, "
    "objectid VARCHAR(36) NOT NULL, "
    "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "PRIMARY KEY (chunkid), "
    "FOREIGN KEY (objectid) REFERENCES core_object_journal (objectid) ON DELETE CASCADE, "
    "UNIQUE (objectid)"
    ")";

constexpr const char* kDropChunkTrigger =
    "IF EXISTS (SELECT * FROM sys.triggers WHERE name='chunkjournal_time_trigger') BEGIN DROP TRIGGER "
    "chunkjournal_time_trigger END";
constexpr const char* kCreateChunkTrigger =
    "CREATE TRIGGER chunkjournal_time_trigger ON core_chunk_journal AFTER UPDATE AS  UPDATE t set "
    "time=GETDATE() FROM core_chunk_journal AS t INNER JOIN INSERTED AS i on t.chunkid = i.chunkid";

constexpr const char* kChunkObject =
    "SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, "
    "core_object_journal.enckey, core_object_journal.usecount, core_object_journal.size FROM "
    "core_chunk_journal INNER JOIN core_object_journal ON "
    "core_chunk_journal.objectid=core_object_journal.objectid WHERE core_chunk_journal.chunkid = ?";
constexpr const char* kChunkObjectUTCMSSQL =
    "SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, "
    "core_object_journal.enckey, core_object_journal.usecount, DATEADD(second, DATEDIFF(second, GETDATE(), "
    "GETUTCDATE()), CAST(core_chunk_journal.time as datetime)), core_object_journal.size FROM "
    "core_chunk_journal INNER JOIN core_object_journal ON "
    "core_chunk_journal.objectid=core_object_journal.objectid WHERE core_chunk_journal.chunkid = ?";
constexpr const char* kChunkObjectUTCMySQL =
    "SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, "
    "core_object_journal.enckey, core_object_journal.usecount, CONVERT_TZ(core_chunk_journal.time, "
    "@@session.time_zone, '+00:00'), core_object_journal.size FROM core_chunk_journal INNER JOIN "
    "core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
    "core_chunk_journal.chunkid = ?";

}  // namespace

std::string UUIDString(const UUID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0x0f]);
  }
  return out;
}

platform::Error SqlDB::manageObjectIndexes() {
  if (dbType_ != DatastoreMSSQL) return nullptr;
  for (const auto& ix : kObjectIndexes) {
    std::string stmt = platform::Sprintf(
        "IF NOT EXISTS (SELECT * FROM sys.indexes WHERE name='%s') BEGIN CREATE INDEX %s ON "
        "core_object_journal (%s) END",
        ix.name, ix.name, ix.column);
    if (auto err = execDDL(stmt)) return err;
  }
  return nullptr;
}

platform::Error SqlDB::initObjectJournal() {
  const bool ms = dbType_ == DatastoreMSSQL;
  auto fail = [](const char* line, const platform::Error& err) {
    kxlog::LogFields{"POLICY", "INIT", err}.Debugf(line, err);
    return err;
  };
  if (auto e = execDDL(ms ? kCreateObjectsMSSQL : kCreateObjectsMySQL)) {
    return fail("Init Object journal failed, %v\n", InitFailed("Init Object journal failed", e));
  }
  if (!ms) {
    if (auto e = execDDL(kAlterUsecountMySQL)) {
      return fail("Alter Object journal failed, %v\n", InitFailed("Alter Object journal failed", e));
    }
  }
  if (auto e = manageObjectIndexes()) {
    return fail("Init Object journal failed, %v\n", InitFailed("Init Object journal failed", e));
  }
  auto st = prepare(kObjectLookup);
  if (!st.ok()) {
    return fail("Prepared statement for querying from object journal failed %v\n",
                InitFailed(platform::Sprintf("Prepared statement for querying from object journal failed %v",
                                             st.err()),
                           st.err()));
  }
  stmts_.objectLookup = *st;
  return nullptr;
}

platform::Error SqlDB::manageCoreChunkTriggers() {
  if (dbType_ != DatastoreMSSQL) return nullptr;
  if (auto err = execDDL(kDropChunkTrigger)) return err;
  return execDDL(kCreateChunkTrigger);
}

platform::Error SqlDB::initChunkJournal() {
  const bool ms = dbType_ == DatastoreMSSQL;
  if (auto e = execDDL(ms ? kCreateChunksMSSQL : kCreateChunksMySQL)) {
    auto err = InitFailed("Init Chunk journal failed", e);
    kxlog::LogFields{"DATA", "INIT", err}.Errorf("Init Chunk journal failed, %v\n", err);
    return err;
  }
  // The time trigger keeps a convenience column: its failure does not stop
  // the set-up.
  (void)manageCoreChunkTriggers();

  struct Prep {
    const char* sql;
    sql::Stmt* slot;
  };
  const Prep preps[] = {
      {kChunkObject, &stmts_.chunkObject},
      {ms ? kChunkObjectUTCMSSQL : kChunkObjectUTCMySQL, &stmts_.chunkObjectUTC},
  };
  for (const auto& p : preps) {
    auto st = prepare(p.sql);
    if (!st.ok()) {
      auto message =
          platform::Sprintf(" Prepared statement for querying from chunk and object journal failed, %v", st.err());
      kxlog::LogFields{"DATA", "INIT", st.err()}.Error(message);
      return InitFailed(message, st.err());
    }
    *p.slot = *st;
  }
  return nullptr;
}

void SqlDB::finiObjectJournal() {
  internal::CloseStmt(stmts_.objectLookup);
  std::lock_guard lk(batch_stmt_mu);
  internal::CloseStmt(stmts_.objectBatchLookup);
}

void SqlDB::finiChunkJournal() {
  internal::CloseStmt(stmts_.chunkObject);
  internal::CloseStmt(stmts_.chunkObjectUTC);
}

platform::Result<ObjectLocation> SqlDB::GetObjectfromJournal(const UUID& objectid) {
  ObjectLocation loc;
  platform::Error err = stmts_.objectLookup
                            ? stmts_.objectLookup.QueryRow(UUIDString(objectid)).Scan(loc.Target, loc.Bucket)
                            : sql::ErrStmtClosed;
  if (err) {
    // No row is the no-rows error itself: the caller tells an unknown
    // object from a failed query by it.
    LogLookupFailure(err);
    return err;
  }
  return loc;
}

platform::Result<std::vector<std::optional<ObjectLocation>>> SqlDB::GetObjectsfromJournal(
    const std::vector<UUID>& ids) {
  std::vector<std::optional<ObjectLocation>> out(ids.size());
  if (ids.empty()) return out;
  auto fail = [&](const platform::Error& err) -> platform::Error {
    // Each object's lookup failed, as a lookup of its own would have.
    for (size_t i = 0; i < ids.size(); i++) LogLookupFailure(err);
    return err;
  };
  sql::Stmt stmt;
  {
    std::lock_guard lk(batch_stmt_mu);
    if (!stmts_.objectBatchLookup) {
      if (!db_) return fail(sql::ErrStmtClosed);
      auto st = db_->Prepare(ObjectBatchLookup());
      if (!st.ok()) return fail(st.err());
      stmts_.objectBatchLookup = *st;
    }
    stmt = stmts_.objectBatchLookup;
  }

  // The texts asked for, each with its place in ids, in text order: a
  // row's place is found by a binary search, without a copy of its text.
  std::vector<std::pair<std::string, size_t>> asked;
  for (size_t first = 0; first < ids.size(); first += kObjectBatch) {
    const size_t n = std::min(kObjectBatch, ids.size() - first);
    asked.clear();
    std::vector<sql::Value> args;
    args.reserve(kObjectBatch);
    for (size_t i = 0; i < n; i++) {
      asked.emplace_back(UUIDString(ids[first + i]), first + i);
      args.emplace_back(asked.back().first);
    }
    while (args.size() < kObjectBatch) args.emplace_back(asked.back().first);
    std::sort(asked.begin(), asked.end());

    auto rows = stmt.QueryArgs(std::move(args));
    if (!rows.ok()) return fail(rows.err());
    ObjectLocation loc;
    std::string objectid;
    while (rows->Next()) {
      if (auto err = rows->Scan(loc.Target, loc.Bucket, objectid)) {
        rows->Close();
        return fail(err);
      }
      // The column's collation may match letters of either case.
      for (char& c : objectid) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      auto it = std::lower_bound(asked.begin(), asked.end(), objectid,
                                 [](const auto& a, const std::string& text) { return a.first < text; });
      for (; it != asked.end() && it->first == objectid; ++it) out[it->second] = loc;
    }
    if (auto err = rows->Err()) return fail(err);
    for (size_t i = first; i < first + n; i++) {
      if (!out[i]) LogLookupFailure(sql::ErrNoRows);
    }
  }
  return out;
}

}  // namespace jorvsql
