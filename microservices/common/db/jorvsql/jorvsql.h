// The journal database KEXOCore: the process-wide handle, its set-up (the
// database, every journal table, view, trigger and prepared statement,
// created or upgraded in a fixed order) and the lookups the programs run.
//
// The journal lives on MySQL/MariaDB (an address "<host>:<port>") or on SQL
// Server (an address "server=<host>;port=<port>"). Both are reached through
// ODBC: MariaDB Connector/ODBC and FreeTDS.
//
//   jorvsql::SqlDB& db = jorvsql::Instance();
//   if (auto err = db.Init()) ...
//   auto account = db.FindByNameInCloudAccountJournal("acc1");
//
// Threads: Instance may be called from any thread (concurrent first calls
// make one handle). Init and Fini run on the main thread while no other
// thread uses the journal. Between them every lookup may run from any
// number of threads at once, without further locking: the pool gives each
// call a connection of its own, the kept statements may run concurrently,
// and the navigation queries prepare a statement of their own per call.
// Three checks that a deletion of orphan objects runs again for every
// report (the cloud account by name, whether a tier of the account uses a
// bucket, the account's running migrations and recalls) keep their
// statements prepared from their first use until Fini.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/dbconn/dbconn.h"
#include "microservices/common/kxalmsg/corejournal.h"
#include "microservices/common/kxalmsg/kxalmsg.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/sql/driver.h"
#include "platform/sql/sql.h"

namespace jorvsql {

// The connection rules are the database layers' shared ones (dbconn); the
// journal uses them under these names.
using dbconn::DatastoreMSSQL;
using dbconn::DatastoreMySQL;
using dbconn::DatastoreType;
using dbconn::DBCreds;
using dbconn::DBSecureInfo;
using dbconn::FixedSettings;
using dbconn::FreeTdsConfPath;
using dbconn::getCreateDBQuery;
using dbconn::HostResolver;
using dbconn::LookupTLSProfile;
using dbconn::SettingsSource;
using dbconn::SystemResolver;

inline constexpr const char* kDatabaseName = "KEXOCore";

// ---------------------------------------------------------------------------
// The handle

// An object identifier as 16 raw bytes; its text is the canonical
// lower-case 8-4-4-4-12 form (UUIDString).
using UUID = std::array<uint8_t, 16>;
std::string UUIDString(const UUID& id);

// Where the object journal says an object lies.
struct ObjectLocation {
  kxalmsg::CloudAccountIDT Target = 0;
  std::string Bucket;
};

// How many identifiers GetObjectsfromJournal asks for in one statement.
inline constexpr size_t kObjectBatch = 512;

// Whether a file is under watch in file_status_monitor, with its count of
// rows there (0 when not watched).
struct TTLState {
  bool Watched = false;
  int64_t Count = 0;
};

// The rows of one page of the navigation queries.
inline constexpr int64_t kPageSize = 1000;

// The prepared statements of the engine tables, kept from Init to Fini.
struct Statements {
  platform::sql::Stmt cloudAccountDelete;
  platform::sql::Stmt agentInsert;
  platform::sql::Stmt agentDelete;
  platform::sql::Stmt policyInsert;
  platform::sql::Stmt policyMarkDeleted;
  platform::sql::Stmt policyUpdate;
  platform::sql::Stmt tierDelete;
  platform::sql::Stmt runInsert;
  platform::sql::Stmt runByID;
  platform::sql::Stmt runRunningByTier;
  platform::sql::Stmt runStoppedByTier;
  platform::sql::Stmt runStatusUpdate;
  platform::sql::Stmt integrityInsert;
  platform::sql::Stmt integrityFinish;
  platform::sql::Stmt integrityTouch;
  platform::sql::Stmt encKeyInsert;
  platform::sql::Stmt encKeyRead;
  platform::sql::Stmt encKeyCount;
  platform::sql::Stmt encPolicyInsert;
  platform::sql::Stmt encPolicyUpdate;
  platform::sql::Stmt encPolicyRead;
  // Core journals (objects, chunks, files, metadata).
  platform::sql::Stmt objectLookup;
  platform::sql::Stmt objectBatchLookup;
  platform::sql::Stmt chunkObject;
  platform::sql::Stmt chunkObjectUTC;
  platform::sql::Stmt fileChunkList;
  platform::sql::Stmt fileTime;
  platform::sql::Stmt metadataInsert;
  platform::sql::Stmt metadataRead;
  platform::sql::Stmt metadataUpdate;
  platform::sql::Stmt metadataName;
};

// A statement prepared on the pool at its first use and kept until it is
// closed (with the journal's other statements). Safe to use from many
// threads at once.
class KeptOnFirstUse {
 public:
  // The statement of sql (always the same text for one holder), prepared
  // now when it is not yet; a failed prepare gives its error and keeps
  // nothing.
  platform::Result<platform::sql::Stmt> Get(const std::shared_ptr<platform::sql::DB>& db, std::string_view sql);
  void Close();

 private:
  std::mutex mu_;
  platform::sql::Stmt stmt_;
};

namespace internal {
struct JournalSetUp;
}  // namespace internal

class SqlDB : public dbconn::Handle {
 public:
  // The database is kDatabaseName unless the options name another.
  using Options = dbconn::HandleOptions;

  SqlDB();
  explicit SqlDB(Options options);
  ~SqlDB() override;

  // Connects, creates the database when absent, creates or upgrades every
  // journal table and view, and prepares the statements. Runs on the main
  // thread while no other thread uses the journal.
  platform::Error Init();
  // Closes the statements and the pool.
  void Fini();

  const Statements& statements() const { return stmts_; }

  // Cloud accounts.
  platform::Result<kxalmsg::DbCloudAccount> FindByIDInCloudAccountJournal(kxalmsg::CloudAccountIDT id);
  platform::Result<kxalmsg::DbCloudAccount> FindByNameInCloudAccountJournal(const std::string& name);

  // Agents.
  platform::Result<kxalmsg::DbAgent> FindByAgentIDInAgentsListJournal(const std::string& id);
  platform::Result<kxalmsg::DbAgent> FindByAgentNameInAgentsListJournal(const std::string& name);
  platform::Error DeleteFromAgentsListJournal(const std::string& id);

  // Policies and tiers.
  platform::Result<std::vector<kxalmsg::DbTier>> FindByCloudIDInTiersJournal(kxalmsg::CloudAccountIDT id);
  platform::Result<bool> CheckBucketNameExistsRefCloudID(const std::string& bucket,
                                                          const kxalmsg::DbCloudAccount& account);
  // Whether a tier of the agent (its id) has the volume as its primary volume.
  platform::Result<bool> CheckPrimaryVolumeRefAgentID(const std::string& volume, const std::string& agentid);
  platform::Result<int64_t> GetPolicyCount();

  // Run history.
  platform::Result<int64_t> CountRunningHistoryStatusFroAccountid(kxalmsg::CloudAccountIDT id);
  platform::Result<int64_t> GetCountInRHist();

  // Core journals: objects and chunks, files, metadata, and the
  // navigation over them. The single-row reads of objects and of the
  // navigation give sql::ErrNoRows itself when no row matches.
  platform::Result<ObjectLocation> GetObjectfromJournal(const UUID& objectid);
  // The rows of many objects, kObjectBatch identifiers to a statement: one
  // entry per identifier, in the order given (repeats included), empty
  // where the journal has no row. A statement that fails fails the call.
  platform::Result<std::vector<std::optional<ObjectLocation>>> GetObjectsfromJournal(const std::vector<UUID>& ids);
  platform::Result<uint64_t> GetCountFromFileJournal();
  platform::Error RetrievefromMetadataJournal(kxalmsg::MetadataInfo& info);
  platform::Result<std::string> GetAgentFromFileID(const std::string& fileid);
  // Pages of at most kPageSize identifiers in ascending order; an empty
  // page ends the walk.
  platform::Result<std::vector<std::string>> GetChildrenFileIds(const std::string& parentid, int64_t offset);
  platform::Result<std::vector<std::string>> GetChunkIDs(const std::string& fileid, int64_t offset);
  platform::Result<std::vector<std::string>> GetFileIdsAssociateWithTier(const std::string& agentname,
                                                                         const std::string& primaryvolume,
                                                                         int64_t offset);
  // No row: an empty list together with sql::ErrNoRows.
  platform::Result<std::vector<std::string>> GetParentId(const std::string& fileid);
  platform::Result<TTLState> CheckforTTLFileID(const std::string& fileid);
  platform::Result<bool> CheckFileId(const std::string& fileid);
  platform::Result<std::string> GetNameByID(const std::string& fileid);
  platform::Result<std::string> GetObjectID(const std::string& chunkid);
  platform::Result<kxalmsg::ObjectDetail> GetObjectDetails(const std::string& objectid);

  // The two table sequences of Init and their closing sequences.
  platform::Error initEngineJournals();
  platform::Error initCoreJournals();
  void finiCoreJournals();
  void finiEngineJournals();

  // Table steps: each creates or upgrades its tables, then prepares their
  // statements.
  platform::Error initCloudAccountJournal();
  platform::Error initAgentsListJournal();
  platform::Error initPolicyJournal();
  platform::Error initTiersJournal();
  platform::Error initRunHistoryJournal();
  platform::Error initIntegrityRunHistoryJournal();
  platform::Error initEncryptJournal();
  platform::Error initObjectJournal();
  platform::Error initChunkJournal();
  platform::Error initFileJournal();
  platform::Error initMetadataJournal();

  // Close steps: each closes the statements of its table step.
  void finiCloudAccountJournal();
  void finiAgentsListJournal();
  void finiPolicyJournal();
  void finiCloudTiersJournal();
  void finiRunHistoryJournal();
  void finiIntegrityRunHistoryJournal();
  void finiEncryptJournal();
  void finiObjectJournal();
  void finiChunkJournal();
  void finiFileJournal();
  void finiMetadataJournal();

 private:
  // Runs a journal's schema steps, then prepares its statements.
  platform::Error setUp(const internal::JournalSetUp& journal);
  // Closes the statements a journal's set-up prepared.
  void closeStatements(const internal::JournalSetUp& journal);
  void closeStatements() override;

  Statements stmts_;
  // The checks run again for every report of a deletion.
  KeptOnFirstUse accountByName_;
  KeptOnFirstUse bucketUse_;
  KeptOnFirstUse runningCount_;
};

// The process-wide handle, made on the first call (concurrent first calls
// make one).
SqlDB& Instance();

}  // namespace jorvsql
