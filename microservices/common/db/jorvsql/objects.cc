// core_object_journal and core_chunk_journal: their set-up, the shared
// statements that go with them, and the object lookup of the integrity
// checker's workers.
#include <algorithm>

#include "microservices/common/db/jorvsql/internal.h"
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/base/fmt.h"
#include "shared/kxlog/kxlog.h"

namespace jorvsql {

namespace sql = platform::sql;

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

// On a fresh table this restates the type from the create statement and changes nothing; on an
// existing one it converts usecount to signed. SQL Server needs no such step because its INT is
// already signed.
constexpr const char* kAlterUsecountMySQL = "ALTER TABLE core_object_journal MODIFY usecount INT SIGNED";

// The objectid is the primary key, so at most one row comes back. The column order is the order in
// which GetObjectfromJournal scans target and bucket.
constexpr const char* kObjectLookup = "SELECT target,bucket FROM core_object_journal WHERE objectid = ?";

// The lookup of kObjectBatch objects at once; a shorter list is padded by
// repeating its last identifier, so that one statement serves every call.
std::string ObjectBatchLookup() {
  // The objectid is selected as well because an IN list returns its rows in no set order and
  // leaves out unknown identifiers; the caller can place a row only by its text.
  std::string sql = "SELECT target,bucket,objectid FROM core_object_journal WHERE objectid IN (";
  // The first marker has no comma before it, so a batch of three would give "?,?,?". The number of
  // markers must equal the number of arguments that GetObjectsfromJournal binds.
  for (size_t i = 0; i < kObjectBatch; i++) sql += i ? ",?" : "?";
  return sql + ")";
}

// Shared by the single and the batch lookup, so that an object that fails leaves the same debug
// line in both. It only logs; returning the error stays with the caller.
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

// The unique objectid allows one chunk row per object, and deleting the object removes that row
// too. The foreign key needs core_object_journal to exist first. ON UPDATE keeps time current
// here, which on SQL Server takes a trigger.
constexpr const char* kCreateChunksMySQL =
    "CREATE TABLE IF NOT EXISTS core_chunk_journal ("
    "chunkid VARCHAR(36) NOT NULL, "
    "objectid VARCHAR(36) NOT NULL, "
    "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "PRIMARY KEY (chunkid), "
    "FOREIGN KEY (objectid) REFERENCES core_object_journal (objectid) ON DELETE CASCADE, "
    "UNIQUE (objectid)"
    ")";

// The trigger fires once per statement, not once per row, so it joins INSERTED to reach all the
// rows that an UPDATE touched.
constexpr const char* kCreateChunkTrigger =
    "CREATE TRIGGER chunkjournal_time_trigger ON core_chunk_journal AFTER UPDATE AS  UPDATE t set "
    "time=GETDATE() FROM core_chunk_journal AS t INNER JOIN INSERTED AS i on t.chunkid = i.chunkid";

// Both sides of the join are primary keys, so a chunk yields at most one row. The foreign key
// ensures that an existing chunk row has its object row.
constexpr const char* kChunkObject =
    "SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, "
    "core_object_journal.enckey, core_object_journal.usecount, core_object_journal.size FROM "
    "core_chunk_journal INNER JOIN core_object_journal ON "
    "core_chunk_journal.objectid=core_object_journal.objectid WHERE core_chunk_journal.chunkid = ?";
// The difference between GETDATE and GETUTCDATE is the server's offset in seconds. On a server two
// hours ahead of UTC it is -7200, which turns a stored 14:00 into 12:00. The time comes sixth,
// before size, in both dialects, so the result columns can be read the same way.
constexpr const char* kChunkObjectUTCMSSQL =
    "SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, "
    "core_object_journal.enckey, core_object_journal.usecount, DATEADD(second, DATEDIFF(second, GETDATE(), "
    "GETUTCDATE()), CAST(core_chunk_journal.time as datetime)), core_object_journal.size FROM "
    "core_chunk_journal INNER JOIN core_object_journal ON "
    "core_chunk_journal.objectid=core_object_journal.objectid WHERE core_chunk_journal.chunkid = ?";
// MySQL shows a TIMESTAMP in the session's time zone, so that zone is the source of the
// conversion: with a session at +02:00, 14:00 becomes 12:00.
constexpr const char* kChunkObjectUTCMySQL =
    "SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, "
    "core_object_journal.enckey, core_object_journal.usecount, CONVERT_TZ(core_chunk_journal.time, "
    "@@session.time_zone, '+00:00'), core_object_journal.size FROM core_chunk_journal INNER JOIN "
    "core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
    "core_chunk_journal.chunkid = ?";

}  // namespace

// Gives the lower-case text form that is bound to the objectid column. GetObjectsfromJournal
// compares returned rows with this text byte by byte, so a change of case or dashes here would
// break its matching.
std::string UUIDString(const UUID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); i++) {
    // A dash goes before bytes 4, 6, 8 and 10, which groups the digits as 8-4-4-4-12: 32 digits
    // and 4 dashes make the 36 characters of the column.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    // The high half of the byte comes first, so 0xa7 is written as "a7".
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0x0f]);
  }
  return out;
}

namespace internal {

// The description is built at the first call and the same object is returned afterwards.
// core_object_journal refers to policy_tiers and policy_cloudaccounts, so those tables have to
// exist before its create step runs.
const JournalSetUp& ObjectJournal() {
  // A failed step is ErrInitDBFailed with the step's message, logged at
  // debug level with the line.
  auto failed = [](const char* message, const char* line) {
    // The handler is kept in the static journal and outlives this call, so it captures the two
    // pointers by value. They must point to text that lives as long, as the string literals below
    // do.
    return [message, line](const platform::Error& cause) {
      auto err = InitFailed(message, cause);
      kxlog::LogFields{"POLICY", "INIT", err}.Debugf(line, err);
      return err;
    };
  };
  // The first argument is ignored, and the cause is written into the message as well as passed on
  // as the cause. Both lookups use this handler, so its text does not tell which of them failed.
  auto lookup_failed = [](const std::string&, const platform::Error& cause) {
    auto err =
        InitFailed(platform::Sprintf("Prepared statement for querying from object journal failed %v", cause), cause);
    kxlog::LogFields{"POLICY", "INIT", err}.Debugf("Prepared statement for querying from object journal failed %v\n",
                                                   err);
    return err;
  };
  // The order of the steps matters: the type change and the indexes need the table that the first
  // step creates.
  static const JournalSetUp journal{
      {
          {{kCreateObjectsMySQL}, {kCreateObjectsMSSQL},
           failed("Init Object journal failed", "Init Object journal failed, %v\n")},
          {{kAlterUsecountMySQL}, {}, failed("Alter Object journal failed", "Alter Object journal failed, %v\n")},
          // The SQL Server indexes, in the order they are made.
          IndexStep("core_object_journal",
                    {{"iu_object", "usecount"},
                     {"ih_object", "hash"},
                     {"it_object", "target"},
                     {"ib_object", "bucket"},
                     {"ie_object", "enckey"}},
                    failed("Init Object journal failed", "Init Object journal failed, %v\n")),
      },
      {
          {kObjectLookup, "", &Statements::objectLookup, lookup_failed},
          {ObjectBatchLookup(), "", &Statements::objectBatchLookup, lookup_failed},
      },
      nullptr,
  };
  return journal;
}

// This set-up has to follow that of ObjectJournal, since the foreign key of the chunk table and
// both queries use core_object_journal.
const JournalSetUp& ChunkJournal() {
  static const JournalSetUp journal{
      {
          {{kCreateChunksMySQL}, {kCreateChunksMSSQL},
           [](const platform::Error& cause) {
             // The cause is wrapped before it is logged, so the log and the caller get the same
             // error.
             auto err = InitFailed("Init Chunk journal failed", cause);
             kxlog::LogFields{"DATA", "INIT", err}.Errorf("Init Chunk journal failed, %v\n", err);
             return err;
           }},
          // The time trigger keeps a convenience column: its failure does
          // not stop the set-up.
          TriggerStep("chunkjournal_time_trigger", kCreateChunkTrigger, nullptr, true),
      },
      {
          {kChunkObject, "", &Statements::chunkObject,
           PrepareFailedAndLogged(" Prepared statement for querying from chunk and object journal failed, %v")},
          {kChunkObjectUTCMySQL, kChunkObjectUTCMSSQL, &Statements::chunkObjectUTC,
           PrepareFailedAndLogged(" Prepared statement for querying from chunk and object journal failed, %v")},
      },
      nullptr,
  };
  return journal;
}

}  // namespace internal

// Finds the target and bucket of one object. A missing statement, a failed query and an unknown
// object all leave through the same logged error path.
platform::Result<ObjectLocation> SqlDB::GetObjectfromJournal(const UUID& objectid) {
  ObjectLocation loc;
  // An unprepared statement is reported as ErrStmtClosed instead of being run.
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

// The result has one entry per identifier, in the order of ids, and an entry without a value means
// that the journal has no such object. A database error fails the whole call, and the places
// filled by earlier batches are dropped.
platform::Result<std::vector<std::optional<ObjectLocation>>> SqlDB::GetObjectsfromJournal(
    const std::vector<UUID>& ids) {
  std::vector<std::optional<ObjectLocation>> out(ids.size());
  // This comes before the check of the statement, so an empty list succeeds even when nothing was
  // prepared.
  if (ids.empty()) return out;
  auto fail = [&](const platform::Error& err) -> platform::Error {
    // Each object's lookup failed, as a lookup of its own would have.
    for (size_t i = 0; i < ids.size(); i++) LogLookupFailure(err);
    return err;
  };
  sql::Stmt stmt = stmts_.objectBatchLookup;
  if (!stmt) return fail(sql::ErrStmtClosed);

  // The texts asked for, each with its place in ids, in text order: a
  // row's place is found by a binary search, without a copy of its text.
  std::vector<std::pair<std::string, size_t>> asked;
  // With a batch size of 4, ten identifiers would be asked for in groups of 4, 4 and 2, the last
  // filled up with two repeats.
  for (size_t first = 0; first < ids.size(); first += kObjectBatch) {
    // The loop condition makes n at least 1, so asked.back() has an element to pad with.
    const size_t n = std::min(kObjectBatch, ids.size() - first);
    asked.clear();
    std::vector<sql::Value> args;
    args.reserve(kObjectBatch);
    for (size_t i = 0; i < n; i++) {
      // The stored place counts from the start of ids, not of the batch, so that it can index out
      // directly.
      asked.emplace_back(UUIDString(ids[first + i]), first + i);
      args.emplace_back(asked.back().first);
    }
    while (args.size() < kObjectBatch) args.emplace_back(asked.back().first);
    // Sorting puts equal texts side by side, which both the binary search and the loop over
    // duplicates rely on.
    std::sort(asked.begin(), asked.end());

    auto rows = stmt.QueryArgs(std::move(args));
    if (!rows.ok()) return fail(rows.err());
    ObjectLocation loc;
    std::string objectid;
    while (rows->Next()) {
      if (auto err = rows->Scan(loc.Target, loc.Bucket, objectid)) {
        // Unread rows may remain at this point, so the result is closed before leaving.
        rows->Close();
        return fail(err);
      }
      // The column's collation may match letters of either case.
      for (char& c : objectid) {
        // UUIDString writes lower case and the strings compare by byte, so a row stored with "AB"
        // is found only after it becomes "ab".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      auto it = std::lower_bound(asked.begin(), asked.end(), objectid,
                                 [](const auto& a, const std::string& text) { return a.first < text; });
      // An identifier asked for twice gets its answer in both places: for A, B, A the single row
      // of A fills entries 0 and 2. A row that matches no asked text fills nothing.
      for (; it != asked.end() && it->first == objectid; ++it) out[it->second] = loc;
    }
    // Next also returns false when reading breaks off. Without this check the objects not yet read
    // would pass for unknown ones.
    if (auto err = rows->Err()) return fail(err);
    for (size_t i = first; i < first + n; i++) {
      // An unknown object is logged as the single lookup would log it, but it does not fail the
      // call.
      if (!out[i]) LogLookupFailure(sql::ErrNoRows);
    }
  }
  return out;
}

}  // namespace jorvsql
