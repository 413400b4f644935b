// policy_runhistory with the view policy_runinfo_latest, and
// integrity_runhistory: their set-up and counts.
#include "microservices/common/db/jorvsql/internal.h"
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/base/fmt.h"
#include "shared/kxlog/kxlog.h"

namespace jorvsql {

namespace {

// A run must name its tier, but policyid may be NULL. An insert has to give datasize, while the
// other counters may be left empty. Both referenced tables have to exist first.
constexpr const char* kCreateRunsMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_runhistory' AND xtype='U') BEGIN "
    "CREATE TABLE policy_runhistory ("
    "id BIGINT IDENTITY(1,1) NOT NULL, "
    "instance INT, "
    "cloudtierid INT NOT NULL, "
    "starttime DATETIME NOT NULL, "
    "endtime DATETIME, "
    "lastupdatedtime DATETIME NOT NULL, "
    "status NVARCHAR(32), "
    "errordetails NVARCHAR(200), "
    "triggersource NVARCHAR(32), "
    "stopsource NVARCHAR(32), "
    "filesmigrated BIGINT, "
    "datasize BIGINT NOT NULL, "
    "filesdeleted BIGINT, "
    "datasizedeleted BIGINT, "
    "estimatedspace BIGINT, "
    "estimateforrecall TINYINT, "
    "policyid INT, "
    "PRIMARY KEY (id), "
    "FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id), "
    "FOREIGN KEY (policyid) REFERENCES policy_policies(id)"
    ") END";

// The types follow the referenced tables: cloudtierid and policyid are unsigned like the ids they
// point to, as MySQL demands for a foreign key. The status is free text in the table, although the
// queries below match 'running' and 'stopped' literally.
constexpr const char* kCreateRunsMySQL =
    "CREATE TABLE IF NOT EXISTS policy_runhistory ("
    "id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "instance INT UNSIGNED, "
    "cloudtierid INT UNSIGNED NOT NULL, "
    "starttime DATETIME NOT NULL, "
    "endtime DATETIME, "
    "lastupdatedtime DATETIME NOT NULL, "
    "status VARCHAR(32), "
    "errordetails VARCHAR(200), "
    "triggersource VARCHAR(32), "
    "stopsource VARCHAR(32), "
    "filesmigrated BIGINT UNSIGNED, "
    "datasize BIGINT UNSIGNED NOT NULL, "
    "filesdeleted BIGINT UNSIGNED, "
    "datasizedeleted BIGINT UNSIGNED, "
    "estimatedspace BIGINT, "
    "estimateforrecall TINYINT, "
    "policyid INT(10) unsigned, "
    "PRIMARY KEY (id), "
    "INDEX ic_cloudtierid (cloudtierid), "
    "FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id), "
    "FOREIGN KEY (policyid) REFERENCES policy_policies(id)"
    ")";

// Three separate checks run in one batch. The presence of estimatedspace decides for both estimate
// columns, policyid brings its foreign key along, and errordetails is set to 200 characters
// whenever it exists. A second run adds nothing.
constexpr const char* kAlterRunsMSSQL =
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_runhistory' AND "
    "COLUMN_NAME = 'estimatedspace') BEGIN ALTER TABLE policy_runhistory ADD estimatedspace BIGINT DEFAULT "
    "0, estimateforrecall TINYINT DEFAULT 0 END ; "
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_runhistory' AND "
    "COLUMN_NAME = 'policyid') BEGIN ALTER TABLE policy_runhistory ADD policyid int foreign key references "
    "policy_policies(id) END ; "
    "IF EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_runhistory' AND "
    "COLUMN_NAME = 'errordetails') BEGIN ALTER TABLE policy_runhistory ALTER COLUMN errordetails "
    "nvarchar(200) END";

// Whether policy_runhistory of this database already has policyid: the
// foreign key is added only together with the column, so that running the
// upgrade again adds no second one.
constexpr const char* kHasPolicyIdMySQL =
    "SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
    "'policy_runhistory' AND COLUMN_NAME = 'policyid'";
// The first part of one ALTER statement. It has no closing mark, because UpgradeRunsMySQL appends
// further clauses to it.
constexpr const char* kAlterRunsMySQLHead =
    "ALTER TABLE policy_runhistory ADD COLUMN IF NOT EXISTS estimatedspace BIGINT DEFAULT 0, ADD COLUMN IF "
    "NOT EXISTS estimateforrecall TINYINT DEFAULT 0";
// The leading comma makes this a continuation, so it can only follow the head.
constexpr const char* kAlterRunsMySQLPolicy =
    ", ADD COLUMN IF NOT EXISTS policyid INT(10) unsigned, ADD FOREIGN KEY (policyid) references "
    "policy_policies(id)";
// Applied at every upgrade. It repeats the length from the create statement, so a table that
// already has it stays the same.
constexpr const char* kAlterRunsMySQLTail = ", MODIFY errordetails VARCHAR(200)";

// The runs of each tier are numbered from the newest id down, and WITH TIES keeps all rows that
// share the first number. With runs 3 and 7 of one tier and 5 of another, 7 and 5 are numbered 1
// and returned, while 3 is numbered 2 and left out.
constexpr const char* kCreateRunsViewMSSQL =
    "CREATE VIEW policy_runinfo_latest AS SELECT TOP 1 WITH TIES id, instance, cloudtierid, starttime, "
    "endtime, lastupdatedtime, status, errordetails, triggersource, stopsource, filesmigrated, datasize, "
    "filesdeleted, datasizedeleted, estimatedspace, estimateforrecall from policy_runhistory order by "
    "ROW_NUMBER() OVER(PARTITION BY cloudtierid ORDER BY [id] DESC)";
// The greatest id of a tier is its latest inserted run. MySQL fixes the columns behind the star
// when the view is made, so the view must be made after the upgrade to show the added columns.
constexpr const char* kCreateRunsViewMySQL =
    "CREATE OR REPLACE VIEW policy_runinfo_latest AS SELECT * FROM policy_runhistory WHERE id IN (SELECT "
    "MAX(id) FROM policy_runhistory GROUP BY cloudtierid DESC)";

// Sixteen columns take sixteen values, bound in the order listed, with policyid last. The id comes
// from the database.
constexpr const char* kRunInsert =
    "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
    "errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
    "datasizedeleted,estimatedspace,estimateforrecall,policyid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?)";
// Follows both the run insert and the integrity insert on SQL Server, where the new id has to be
// selected in the batch that created it.
constexpr const char* kScopeIdentity = "; select SCOPE_IDENTITY()";
// The id is the primary key, so there is at most one row. The result has the two estimate columns
// but not policyid.
constexpr const char* kRunByID =
    "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, "
    "triggersource, stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted, estimatedspace, "
    "estimateforrecall FROM policy_runhistory WHERE id = ? ";
// The two estimate columns are absent here, so these rows cannot be scanned with the column list
// of kRunByID. The table does not limit a tier to one running row, so a reader must expect
// several.
constexpr const char* kRunsRunning =
    "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, "
    "triggersource, stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted FROM "
    "policy_runhistory WHERE cloudtierid = ? AND status = 'running'";
// Same columns in the same order as kRunsRunning; only the status differs.
constexpr const char* kRunsStopped =
    "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, "
    "triggersource, stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted FROM "
    "policy_runhistory WHERE cloudtierid = ? AND status = 'stopped'";
// The new status and the error text are bound first, the status to look for last. There is no
// filter by tier: binding 'stopped', a text and 'running' would stop the running rows of all
// tiers. The time columns are not touched.
constexpr const char* kRunStatusUpdate =
    "UPDATE policy_runhistory SET status = ?, errordetails = ? WHERE status = ? ";

// The table has no foreign keys, so its set-up does not depend on that of the other tables.
constexpr const char* kCreateIntegrityMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='integrity_runhistory' AND xtype='U') BEGIN "
    "CREATE TABLE integrity_runhistory ("
    "id BIGINT IDENTITY(1,1) NOT NULL, "
    "starttime DATETIME NOT NULL, "
    "endtime DATETIME, "
    "lastupdatedtime DATETIME NOT NULL, "
    "status NVARCHAR(32), "
    "PRIMARY KEY (id)"
    ") END";
// The endtime may be NULL, but lastupdatedtime may not, so a row needs both a start and an update
// time from the beginning.
constexpr const char* kCreateIntegrityMySQL =
    "CREATE TABLE IF NOT EXISTS integrity_runhistory ("
    "id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "starttime DATETIME NOT NULL, "
    "endtime DATETIME, "
    "lastupdatedtime DATETIME NOT NULL, "
    "status VARCHAR(32), "
    "PRIMARY KEY (id)"
    ")";
// The endtime is left out and stays NULL until kIntegrityFinish sets it.
constexpr const char* kIntegrityInsert =
    "INSERT INTO integrity_runhistory (starttime, lastupdatedtime, status) VALUES (?, ?, ?)";
// Bound in the order new status, update time, end time, old status. Rows are chosen by status and
// not by id, so all rows in the old status are finished together.
constexpr const char* kIntegrityFinish =
    "UPDATE integrity_runhistory SET status = ?, lastupdatedtime = ?, endtime = ?  WHERE status = ? ";
// Moves only the update time of the rows in the given status; their status and endtime stay as
// they are.
constexpr const char* kIntegrityTouch = "UPDATE integrity_runhistory SET lastupdatedtime = ? WHERE status = ? ";

// A run does not record its cloud account, so the account is reached through its tier. The tier id
// is unique, so the join counts no run twice.
constexpr const char* kCountRunning =
    "SELECT COUNT(*) FROM policy_runhistory INNER JOIN policy_tiers ON "
    "policy_tiers.id=policy_runhistory.cloudtierid WHERE policy_tiers.cloudaccountid=? AND "
    "policy_runhistory.status='running'";
// Counts runs in any status and of any tier.
constexpr const char* kCountRuns = "SELECT COUNT(*) FROM policy_runhistory";


// The MySQL upgrade of policy_runhistory. The foreign key of policyid
// comes only with the column, so that running the upgrade again adds no
// second one.
platform::Error UpgradeRunsMySQL(const dbconn::Connection& conn) {
  // On other databases there is nothing to do here, and null reports success. SQL Server is
  // upgraded by kAlterRunsMSSQL in the same step.
  if (conn.dialect != DatastoreMySQL) return nullptr;
  int64_t has_policyid = 0;
  // The count is 0 or 1, as a column name occurs once in a table. If the query fails, the upgrade
  // stops before altering anything, since a guess could add the key twice.
  if (auto err = conn.db->QueryRow(kHasPolicyIdMySQL).Scan(has_policyid)) return err;
  std::string alter = kAlterRunsMySQLHead;
  // A table without policyid gets head, policy part and tail; one that has it gets head and tail
  // only. Either way a single ALTER is sent.
  if (has_policyid == 0) alter += kAlterRunsMySQLPolicy;
  alter += kAlterRunsMySQLTail;
  auto r = conn.db->Exec(alter);
  return r.ok() ? nullptr : r.err();
}

}  // namespace

namespace internal {

// The tables of tiers and policies must be set up before this, because of the foreign keys. Within
// it, the view follows the upgrade, since its columns include those that the upgrade adds.
const JournalSetUp& RunHistoryJournal() {
  static const JournalSetUp journal{
      {
          {{kCreateRunsMySQL}, {kCreateRunsMSSQL}, StepFailed("Error creating run-history table")},
          {{}, {kAlterRunsMSSQL}, StepFailed("Error altering run-history table"), UpgradeRunsMySQL},
          dbconn::ViewStep("policy_runinfo_latest", kCreateRunsViewMySQL, kCreateRunsViewMSSQL,
                           StepFailed("Error creating view for run information for latest")),
      },
      {
          {kRunInsert, std::string(kRunInsert) + kScopeIdentity, &Statements::runInsert,
           PrepareFailed("Error preparing statement for inserting to run-history table")},
          {kRunByID, "", &Statements::runByID, PrepareFailed("Error preparing statement for query by ID run-history table")},
          {kRunsRunning, "", &Statements::runRunningByTier,
           PrepareFailed("Error preparing statement for query by tier(running) from run-history table")},
          {kRunsStopped, "", &Statements::runStoppedByTier,
           PrepareFailed("Error preparing statement for query by tier(stopped) from run-history table")},
          {kRunStatusUpdate, "", &Statements::runStatusUpdate,
           PrepareFailed("Error preparing statement for updating status for all running jobs in run-history table")},
      },
      [](const platform::Error& err) {
        // Logged as an error, while the set-ups of the policies and the tiers log theirs at debug
        // level.
        kxlog::LogFields{"POLICY", "INIT", err}.Errorf("Run history table Initialization failed");
      },
  };
  return journal;
}

// There is neither an upgrade step nor a view, so an existing table is taken as it is. Only the
// insert has a text of its own for SQL Server, to return the new id.
const JournalSetUp& IntegrityRunHistoryJournal() {
  static const JournalSetUp journal{
      {
          {{kCreateIntegrityMySQL}, {kCreateIntegrityMSSQL}, StepFailed("Error creating kexointegrity run-history table")},
      },
      {
          {kIntegrityInsert, std::string(kIntegrityInsert) + kScopeIdentity, &Statements::integrityInsert,
           PrepareFailed("Error preparing statement for inserting to run-history table")},
          {kIntegrityFinish, "", &Statements::integrityFinish,
           PrepareFailed("Error preparing statement for updating status for all running jobs in run-history table")},
          {kIntegrityTouch, "", &Statements::integrityTouch,
           PrepareFailed("Error preparing statement for updating status for all running jobs in run-history table")},
      },
      [](const platform::Error& err) {
        kxlog::LogFields{"POLICY", "INIT", err}.Errorf("Integrity Run history table Initialization failed, err %v", err);
      },
  };
  return journal;
}

}  // namespace internal

// Gives the number of running runs over all tiers of the account. An account with none gives 0 and
// not an error.
platform::Result<int64_t> SqlDB::CountRunningHistoryStatusFroAccountid(kxalmsg::CloudAccountIDT id) {
  auto count = internal::ReadValue<int64_t>(db_, &runningCount_, kCountRunning, id);
  // A count that was read is returned at once, so everything below deals with failure only.
  if (count.ok()) return count;
  // One text serves both the log and the error. For account 12 it starts with "Running status
  // count for accountid: 12", followed by the cause.
  std::string text =
      platform::Sprintf("Running status count for accountid: %d from run history failed, %v", id, count.err());
  // The cause stays attached, so a caller can test for ErrDBAccessFailed and still reach the
  // database error.
  auto e = jorverr::New(jorverr::ErrDBAccessFailed, text, count.err());
  kxlog::LogFields{"DATA", "MODIFY", e}.Error(text);
  return e;
}

// A failure is returned as ReadValue gives it, without the wrapping and logging that the count by
// account adds.
platform::Result<int64_t> SqlDB::GetCountInRHist() { return internal::ReadValue<int64_t>(db_, kCountRuns); }

}  // namespace jorvsql
