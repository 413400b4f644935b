// Walking the journal: directory to children, file to parent, name and
// chunks, chunk to object, object to its cloud location, and a volume of an
// agent to its tiered files.
//
// Each call prepares its own statement, runs it once and closes it on every
// way out, so nothing is shared between workers and nothing stays prepared
// on the server. Lists come in pages of kPageSize rows, ordered by the
// listed identifier in both dialects (without an order, offset pages may
// overlap or skip rows).
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/base/fmt.h"
#include "shared/kxlog/kxlog.h"

namespace jorvsql {

namespace sql = platform::sql;

namespace {

constexpr const char* kChildrenMySQL =
    "SELECT fileid FROM core_metadata_journal WHERE parentid = ? ORDER BY fileid ASC LIMIT 1000 OFFSET ?";
constexpr const char* kChildrenMSSQL =
    "SELECT fileid FROM core_metadata_journal WHERE parentid = ? ORDER BY fileid ASC OFFSET ? ROWS FETCH NEXT 1000 "
    "ROWS ONLY";
constexpr const char* kParent = "SELECT parentid FROM core_metadata_journal WHERE fileid = ?";
constexpr const char* kCountTTL = "SELECT COUNT(*) FROM file_status_monitor WHERE fileid = ?";
constexpr const char* kCountFile = "SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = ?";
constexpr const char* kName = "SELECT name FROM core_metadata_journal WHERE fileid = ?";
constexpr const char* kChunksMySQL =
    "SELECT chunkid FROM core_file_journal WHERE fileid = ? ORDER BY chunkid ASC LIMIT 1000 OFFSET ? ";
constexpr const char* kChunksMSSQL =
    "SELECT chunkid FROM core_file_journal WHERE fileid = ? ORDER BY chunkid ASC OFFSET ? ROWS FETCH NEXT 1000 ROWS "
    "ONLY";
constexpr const char* kObjectOfChunk = "SELECT objectid FROM core_chunk_journal where chunkid = ?";
constexpr const char* kObjectDetails = "SELECT objectid, target, bucket, size FROM core_object_journal WHERE objectid = ?";
constexpr const char* kTierFilesMySQL =
    "SELECT core_metadata_journal.fileid FROM core_metadata_journal INNER JOIN policy_tiers ON "
    "policy_tiers.id=core_metadata_journal.source INNER JOIN policy_agents ON policy_tiers.agentid=policy_agents.id "
    "WHERE policy_tiers.primaryvolume=? AND policy_agents.name=?  ORDER BY core_metadata_journal.fileid ASC LIMIT "
    "1000 OFFSET ?";
constexpr const char* kTierFilesMSSQL =
    "SELECT core_metadata_journal.fileid FROM core_metadata_journal INNER JOIN policy_tiers ON "
    "policy_tiers.id=core_metadata_journal.source INNER JOIN policy_agents ON policy_tiers.agentid=policy_agents.id "
    "WHERE policy_tiers.primaryvolume=? AND policy_agents.name=?  ORDER BY core_metadata_journal.fileid ASC OFFSET ? "
    "ROWS FETCH NEXT 1000 ROWS ONLY";

const kxlog::LogFields kLog{"DATA", "INIT", nullptr};

// A statement of one call, closed when the call ends.
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  ~OneShot() { stmt_.Close(); }

  // Prepares sql on the pool; logs a failure.
  platform::Error Prepare(const std::shared_ptr<sql::DB>& db, const char* text) {
    auto st = db ? db->Prepare(text) : platform::Result<sql::Stmt>(sql::ErrDBClosed);
    if (!st.ok()) {
      kxlog::LogFields{"DATA", "INIT", st.err()}.Errorf("Error while preparing statement  %s\n", st.err());
      return st.err();
    }
    stmt_ = *st;
    return nullptr;
  }
  sql::Stmt& operator*() { return stmt_; }
  sql::Stmt* operator->() { return &stmt_; }

 private:
  sql::Stmt stmt_;
};

// Runs a query of one text column and reads every row, in the order the
// server gives them.
platform::Result<std::vector<std::string>> Column(sql::Stmt& st, std::vector<sql::Value> args) {
  auto rows = st.QueryArgs(std::move(args));
  if (!rows.ok()) return rows.err();
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string v;
    if (auto err = rows->Scan(v)) {
      rows->Close();
      return err;
    }
    out.push_back(std::move(v));
  }
  // A list cut short is not the page.
  if (auto err = rows->Err()) return err;
  return out;
}

// Prepares the query for this call, runs it with the argument and reads its
// one row into the values; a failure of the read is logged.
template <class... Out>
platform::Error ReadOne(const std::shared_ptr<sql::DB>& db, const char* query, const std::string& arg,
                        Out&... out) {
  OneShot st;
  if (auto err = st.Prepare(db, query)) return err;
  if (auto err = st->QueryRow(arg).Scan(out...)) {
    kxlog::LogFields{"DATA", "INIT", err}.Errorf("Error while executing query: %s\n", err);
    return err;
  }
  return nullptr;
}

}  // namespace

platform::Result<std::vector<std::string>> SqlDB::GetChildrenFileIds(const std::string& parentid, int64_t offset) {
  OneShot st;
  if (auto err = st.Prepare(db_, dbType_ == DatastoreMSSQL ? kChildrenMSSQL : kChildrenMySQL)) return err;
  kLog.Debugf("Querying database for parent id  %s \n", parentid);
  return Column(*st, {parentid, offset});
}

platform::Result<std::vector<std::string>> SqlDB::GetParentId(const std::string& fileid) {
  OneShot st;
  if (auto err = st.Prepare(db_, kParent)) return err;
  auto ids = Column(*st, {fileid});
  if (!ids.ok()) {
    kxlog::LogFields{"DATA", "INIT", ids.err()}.Errorf("Error while quering metadata journal  %s\n", ids.err());
    return ids.err();
  }
  // No row: an empty list with the no-rows error, so that a caller may
  // take the first element whenever no error came.
  if (ids->empty()) return {std::vector<std::string>{}, sql::ErrNoRows};
  return ids;
}

platform::Result<TTLState> SqlDB::CheckforTTLFileID(const std::string& fileid) {
  int64_t count = 0;
  if (auto err = ReadOne(db_, kCountTTL, fileid, count)) return err;
  if (count > 0) return TTLState{true, count};
  return TTLState{false, 0};
}

platform::Result<bool> SqlDB::CheckFileId(const std::string& fileid) {
  int64_t count = 0;
  if (auto err = ReadOne(db_, kCountFile, fileid, count)) return err;
  return count > 0;
}

platform::Result<std::string> SqlDB::GetNameByID(const std::string& fileid) {
  std::string name;
  if (auto err = ReadOne(db_, kName, fileid, name)) return err;
  return name;
}

platform::Result<std::vector<std::string>> SqlDB::GetChunkIDs(const std::string& fileid, int64_t offset) {
  OneShot st;
  if (auto err = st.Prepare(db_, dbType_ == DatastoreMSSQL ? kChunksMSSQL : kChunksMySQL)) return err;
  auto ids = Column(*st, {fileid, offset});
  if (!ids.ok()) {
    kxlog::LogFields{"DATA", "INIT", ids.err()}.Errorf("Error while querying file journal for chunks  %s\n",
                                                       ids.err());
  }
  return ids;
}

platform::Result<std::string> SqlDB::GetObjectID(const std::string& chunkid) {
  std::string objectid;
  if (auto err = ReadOne(db_, kObjectOfChunk, chunkid, objectid)) return err;
  return objectid;
}

platform::Result<kxalmsg::ObjectDetail> SqlDB::GetObjectDetails(const std::string& objectid) {
  kxalmsg::ObjectDetail d;
  // A NULL size cannot be read: the object's size is unknown, and the
  // read fails rather than give 0.
  if (auto err = ReadOne(db_, kObjectDetails, objectid, d.ObjectID, d.Target, d.CloudStorageResrc, d.Size)) return err;
  return d;
}

platform::Result<std::vector<std::string>> SqlDB::GetFileIdsAssociateWithTier(const std::string& agentname,
                                                                              const std::string& primaryvolume,
                                                                              int64_t offset) {
  OneShot st;
  if (auto err = st.Prepare(db_, dbType_ == DatastoreMSSQL ? kTierFilesMSSQL : kTierFilesMySQL)) return err;
  // The statement asks for the volume first.
  return Column(*st, {primaryvolume, agentname, offset});
}

}  // namespace jorvsql
