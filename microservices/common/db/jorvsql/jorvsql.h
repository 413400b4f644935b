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
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/kxalmsg/corejournal.h"
#include "microservices/common/kxalmsg/kxalmsg.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/sql/driver.h"
#include "platform/sql/sql.h"

namespace jorvsql {

// The SQL dialect of the journal.
enum DatastoreType : int {
  DatastoreMySQL = 0,
  DatastoreMSSQL = 1,
};

inline constexpr const char* kDatabaseName = "KEXOCore";

// The ODBC drivers (names of /etc/odbcinst.ini).
inline constexpr const char* kMySQLOdbcDriver = "MariaDB Unicode";
inline constexpr const char* kMSSQLOdbcDriver = "FreeTDS";

// The dialect of a database address: MySQL when it holds a ":".
DatastoreType DatastoreTypeOf(const std::string& address);

// "mysql" or "mssql".
std::string getDriverName(DatastoreType t);

// ---------------------------------------------------------------------------
// Connection strings
//
// They are ODBC connection strings in which every value is brace-quoted,
// so that no user, password or address can add or change a keyword. They
// hold the password: never log them or put them in an error.

struct ConnParams {
  DatastoreType dialect = DatastoreMySQL;
  std::string address;   // "<host>:<port>" or "server=<host>;port=<port>"
  std::string user;
  std::string password;
  std::string database;  // empty: a server-level connection
  // "yes" (exactly) turns TLS on: the TLS profile "custom" on MySQL, an
  // encrypted connection with a verified server certificate on SQL Server.
  std::string secure;
  // SQL Server only: CA file for the server's certificate (the system's
  // trusted CAs when empty).
  std::string mssql_ca_file;
  // SQL Server only: extra keywords appended as they stand (they begin
  // with their own ";").
  std::string connparam;
};

// The connection string for the parameters. Fails on an address that is
// not of its dialect's form; the error names no secret.
platform::Result<std::string> BuildConnString(const ConnParams& p);

// The create-database statement of a dialect.
std::string getCreateDBQuery(DatastoreType t, const std::string& database);

// A database name fit to stand in a statement as it is: letters, digits,
// "_" and "$", 1 to 64 characters, not starting with a digit.
bool ValidDatabaseName(const std::string& name);

// Resolves a host name to its addresses, in the resolver's order.
using HostResolver = std::function<platform::Result<std::vector<std::string>>(const std::string& host)>;
HostResolver SystemResolver();

// The address with its host replaced by the host's first resolved address
// (the port kept). A host that does not resolve, or an address that is not
// of its dialect's form, is an error.
platform::Result<std::string> switchHostNameWithIp(const std::string& address, DatastoreType t,
                                                   const HostResolver& resolve);

// ---------------------------------------------------------------------------
// TLS profiles of MySQL connections
//
// A connection string may name a profile (BuildConnString names "custom"
// when secure is "yes"); the profile is looked up when a connection is
// made, so a later registration applies to later connections.

struct TLSProfile {
  std::string ca_file;    // the server's certificate must chain to these
  std::string cert_file;  // the client certificate presented
  std::string key_file;
  uint16_t min_version = 0x0303;  // wire numbers, 0x0301 (TLS 1.0) .. 0x0304
  uint16_t max_version = 0x0304;
};

inline constexpr const char* kCustomTLSProfile = "custom";

// Registers (or replaces) a profile, process-wide.
void RegisterTLSProfile(const std::string& name, TLSProfile profile);
std::optional<TLSProfile> LookupTLSProfile(const std::string& name);

// The steps that make the profile "custom" from the database's secure
// settings: the CA file must hold at least one PEM certificate, the client
// certificate and key must load as a matching pair, the versions come from
// the TLS policy file. Each failure is logged with its own line. no_certs_err
// is what a CA file without certificates gives.
platform::Error SetupCustomTLSProfile(const std::string& ca_file, const std::string& cert_file,
                                      const std::string& key_file,
                                      const platform::Error& no_certs_err);

// The driver of the journal's connections over an ODBC driver (the real
// one when inner is empty): it applies the TLS profile a MySQL connection
// string names, and for an encrypted SQL Server connection writes the
// private FreeTDS configuration section that carries the CA file and the
// host-name check (FreeTDS takes neither from the connection string).
std::shared_ptr<platform::sql::Driver> NewDriver(std::shared_ptr<platform::sql::Driver> inner = nullptr);

// The private FreeTDS configuration file of this process (set as
// FREETDSCONF before main when the environment named none); empty when the
// environment named its own.
std::string FreeTdsConfPath();

// ---------------------------------------------------------------------------
// Settings read by Init (the database settings of the key store)

struct DBCreds {
  std::string address;
  std::string user;
  std::string password;
};

struct DBSecureInfo {
  std::string secure;
  std::string ca;
  std::string cert;
  std::string key;
};

struct SettingsSource {
  std::function<platform::Result<DBCreds>()> get_db_creds;
  std::function<platform::Result<DBSecureInfo>()> get_db_secure_info;
  std::function<platform::Result<std::string>()> get_db_conn_param;
  // Environment look-up (CONNECT_DB_USING_IP).
  std::function<std::string(const std::string&)> getenv;
  HostResolver resolve;
};

// The settings of the installation: the key store's database settings, the
// process environment and the system resolver.
SettingsSource InstallationSettings();

// Fixed credentials, no TLS, no extra keywords, an empty environment and
// the system resolver: a journal reached directly (tests, tools given a
// server of their own).
SettingsSource FixedSettings(DBCreds creds);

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
  platform::sql::Stmt chunkObject;
  platform::sql::Stmt chunkObjectUTC;
  platform::sql::Stmt fileChunkList;
  platform::sql::Stmt fileTime;
  platform::sql::Stmt metadataInsert;
  platform::sql::Stmt metadataRead;
  platform::sql::Stmt metadataUpdate;
  platform::sql::Stmt metadataName;
};

class SqlDB {
 public:
  struct Options {
    // The journal database's name.
    std::string database = kDatabaseName;
    // The ODBC driver under the journal's driver (tests put a fake here).
    std::shared_ptr<platform::sql::Driver> driver;
    // Where Init takes its settings; the installation's when unset.
    std::optional<SettingsSource> settings;
    // Pool limits: a connection lives at most 300 s; at most 10 idle and
    // 150 open connections.
    platform::sql::PoolOptions pool;
  };

  SqlDB();
  explicit SqlDB(Options options);
  ~SqlDB();
  SqlDB(const SqlDB&) = delete;
  SqlDB& operator=(const SqlDB&) = delete;

  // Connects, creates the database when absent, creates or upgrades every
  // journal table and view, and prepares the statements. Runs on the main
  // thread while no other thread uses the journal.
  platform::Error Init();
  // Closes the statements and the pool.
  void Fini();

  DatastoreType dbType() const { return dbType_; }
  const std::string& database() const { return options_.database; }
  // The pool on the journal database (empty before Init).
  std::shared_ptr<platform::sql::DB> db() const { return db_; }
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
  platform::Result<int64_t> GetPolicyCount();

  // Run history.
  platform::Result<int64_t> CountRunningHistoryStatusFroAccountid(kxalmsg::CloudAccountIDT id);
  platform::Result<int64_t> GetCountInRHist();

  // Core journals: objects and chunks, files, metadata, and the
  // navigation over them. The single-row reads of objects and of the
  // navigation give sql::ErrNoRows itself when no row matches.
  platform::Result<ObjectLocation> GetObjectfromJournal(const UUID& objectid);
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

  // Table steps.
  platform::Error initCloudAccountJournal();
  platform::Error managePolicyCloudAccountTriggers();
  platform::Error initAgentsListJournal();
  platform::Error managePolicyAgentTriggers();
  platform::Error initPolicyJournal();
  platform::Error managePoliciesTriggers();
  platform::Error initTiersJournal();
  platform::Error managePolicyTierTriggers();
  platform::Error managePolicyTierView();
  platform::Error initRunHistoryJournal();
  platform::Error managePolicyRunHistoryView();
  platform::Error initIntegrityRunHistoryJournal();
  platform::Error initEncryptJournal();
  platform::Error initObjectJournal();
  platform::Error manageObjectIndexes();
  platform::Error initChunkJournal();
  platform::Error manageCoreChunkTriggers();
  platform::Error initFileJournal();
  platform::Error manageFileIndexes();
  platform::Error initMetadataJournal();
  platform::Error manageCoreMetadataJournalTriggers();

  // Close steps.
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
  const SettingsSource& settings() const;
  // Runs a statement without arguments (the set-up's DDL).
  platform::Error execDDL(const std::string& sql);
  platform::Result<platform::sql::Stmt> prepare(const std::string& sql);
  void closePool();

  Options options_;
  SettingsSource settings_;
  std::shared_ptr<platform::sql::Driver> driver_;
  DatastoreType dbType_ = DatastoreMySQL;
  std::shared_ptr<platform::sql::DB> db_;
  Statements stmts_;
};

// The process-wide handle, made on the first call.
SqlDB& Instance();

}  // namespace jorvsql
