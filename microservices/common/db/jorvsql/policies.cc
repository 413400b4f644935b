// policy_policies and policy_tiers with the view policy_tiers_view: their
// set-up and queries.
#include "microservices/common/db/jorvsql/internal.h"
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "shared/kxlog/kxlog.h"

namespace jorvsql {

namespace sql = platform::sql;

namespace {

// ---- policy_policies

constexpr const char* kCreatePoliciesMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_policies' AND xtype='U') BEGIN "
    "CREATE TABLE policy_policies ("
    "id INT IDENTITY(1,1) NOT NULL, "
    "name NVARCHAR(64) NOT NULL, "
    "description NVARCHAR(512), "
    "createtime DATETIME NOT NULL DEFAULT GETDATE(), "
    "modifytime DATETIME NOT NULL DEFAULT GETDATE(), "
    "version SMALLINT NOT NULL, "
    "rules NVARCHAR(3996) NOT NULL, "
    "masterid int, "
    "status tinyint, "
    "PRIMARY KEY (id)"
    ") END";

// The name has no unique constraint, so several rows may share one. The rules column holds 4096
// characters here and 3996 on SQL Server, so a text meant for both must fit the smaller. ON UPDATE
// maintains modifytime without a trigger.
constexpr const char* kCreatePoliciesMySQL =
    "CREATE TABLE IF NOT EXISTS policy_policies ("
    "id INT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "name VARCHAR(64) NOT NULL, "
    "description VARCHAR(512), "
    "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "version SMALLINT UNSIGNED NOT NULL, "
    "rules VARCHAR(4096) NOT NULL, "
    "masterid int unsigned, "
    "status tinyint, "
    "PRIMARY KEY (id)"
    ")";

// Adds masterid and status together (the presence of masterid decides),
// then drops the former unique constraint on the name when the table
// still has it.
constexpr const char* kAlterPoliciesMSSQL =
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_policies' AND "
    "COLUMN_NAME = 'masterid') BEGIN ALTER TABLE policy_policies ADD masterid int NOT NULL DEFAULT 0, "
    "status TINYINT NOT NULL DEFAULT 1 END ; "
    "IF EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS WHERE TABLE_NAME = 'policy_policies' "
    "AND CONSTRAINT_TYPE = 'UNIQUE' AND CONSTRAINT_NAME = 'u_policy_name') BEGIN ALTER TABLE "
    "policy_policies DROP CONSTRAINT [u_policy_name] END";

// Each clause tests for itself whether it has work to do, so the statement can run at every
// set-up. Rows that were there before the columns get masterid 0 and status 1. A table that
// already has the columns keeps their definitions.
constexpr const char* kAlterPoliciesMySQL =
    "ALTER TABLE policy_policies ADD COLUMN IF NOT EXISTS masterid INT UNSIGNED DEFAULT 0, ADD COLUMN IF "
    "NOT EXISTS status TINYINT DEFAULT 1, DROP INDEX IF EXISTS  u_policy_name";

// The join with INSERTED limits the new time to the rows of the triggering UPDATE, however many
// there are.
constexpr const char* kCreatePoliciesTrigger =
    "CREATE TRIGGER policies_modifytime_trigger ON policy_policies AFTER UPDATE AS  UPDATE t set "
    "modifytime=GETDATE() FROM policy_policies AS t INNER JOIN INSERTED AS i on t.id = i.id";

// The values are bound in the order name, description, version, rules, masterid, status. The id
// and both times are left to the table.
constexpr const char* kPolicyInsert =
    "INSERT INTO policy_policies (name, description, version, rules, masterid, status) VALUES (?, ?, ?, ?, "
    "?, ?)";
// Appended to the SQL Server insert so that the new id comes back as a result row. It has to run
// in the same batch, because SCOPE_IDENTITY reports only the last identity of its own scope.
constexpr const char* kScopeIdentity = "; select SCOPE_IDENTITY()";
// The same id is bound three times: for the row itself, for rows that share its masterid, and for
// the master. If 7 and 8 have master 5, marking 7 marks 5, 7 and 8. Without the test for 0,
// marking a policy with masterid 0 would mark all others that have 0. The inner select of the
// whole table is there because MySQL rejects a subquery that reads the updated table directly.
// Rows are kept, so tiers and runs can still refer to them.
constexpr const char* kPolicyMarkDeleted =
    "UPDATE policy_policies SET STATUS = 3 WHERE id = ? OR  (masterid = (SELECT masterid  FROM (select * "
    "from policy_policies) AS t2 WHERE id = ?) AND masterid != 0) OR  id = (SELECT masterid FROM (select "
    "* from policy_policies) AS t2 WHERE id = ?)";
// The id is bound last, after name, description and rules. Version, masterid and status stay as
// they are, and modifytime follows by itself.
constexpr const char* kPolicyUpdate =
    "UPDATE policy_policies SET name = ?,  description = ?, rules = ? WHERE id = ?";

// ---- policy_tiers

constexpr const char* kCreateTiersMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_tiers' AND xtype='U') BEGIN "
    "CREATE TABLE policy_tiers ("
    "id INT IDENTITY(1,1) NOT NULL, "
    "agentid VARCHAR(36) NOT NULL, "
    "primaryvolume NVARCHAR(16) NOT NULL, "
    "secondaryvolume NVARCHAR(16) NOT NULL, "
    "cloudaccountid INT NOT NULL, "
    "bucketname NVARCHAR(64) NOT NULL, "
    "region NVARCHAR(64) NOT NULL, "
    "encryption TINYINT NOT NULL DEFAULT 0, "
    "active TINYINT NOT NULL DEFAULT 0, "
    "policyid INT NOT NULL, "
    "isrecall TINYINT NOT NULL DEFAULT 0, "
    "schedule VARCHAR(256), "
    "nextrun DATETIME NOT NULL, "
    "nextstoprun DATETIME, "
    "shadowvolume NVARCHAR(256), "
    "epoch VARCHAR(256), "
    "createtime DATETIME NOT NULL DEFAULT GETDATE(), "
    "modifytime DATETIME NOT NULL DEFAULT GETDATE(), "
    "PRIMARY KEY (id), "
    "CONSTRAINT uc_src_pri UNIQUE (agentid, primaryvolume), "
    "FOREIGN KEY (agentid) REFERENCES policy_agents(id), "
    "FOREIGN KEY (cloudaccountid) REFERENCES policy_cloudaccounts(id), "
    "FOREIGN KEY (policyid) REFERENCES policy_policies(id)"
    ") END";

// The constraint uc_src_pri lets a primary volume of an agent belong to one tier only. The tables
// of agents, cloud accounts and policies must exist before this one. An insert has to supply
// nextrun, which has no default, while nextstoprun may stay NULL.
constexpr const char* kCreateTiersMySQL =
    "CREATE TABLE IF NOT EXISTS policy_tiers ("
    "id INT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "agentid VARCHAR(36) NOT NULL, "
    "primaryvolume VARCHAR(16) NOT NULL, "
    "secondaryvolume VARCHAR(16) NOT NULL, "
    "cloudaccountid INT UNSIGNED NOT NULL, "
    "bucketname VARCHAR(64) NOT NULL, "
    "region VARCHAR(64) NOT NULL, "
    "encryption TINYINT UNSIGNED NOT NULL DEFAULT 0, "
    "active TINYINT NOT NULL DEFAULT 0, "
    "policyid INT UNSIGNED NOT NULL, "
    "isrecall TINYINT UNSIGNED NOT NULL DEFAULT 0, "
    "schedule VARCHAR(256), "
    "nextrun DATETIME NOT NULL, "
    "nextstoprun DATETIME, "
    "shadowvolume VARCHAR(256), "
    "epoch VARCHAR(256), "
    "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "PRIMARY KEY (id), "
    "CONSTRAINT uc_src_pri UNIQUE (agentid, primaryvolume), "
    "FOREIGN KEY (agentid) REFERENCES policy_agents(id), "
    "FOREIGN KEY (cloudaccountid) REFERENCES policy_cloudaccounts(id), "
    "FOREIGN KEY (policyid) REFERENCES policy_policies(id)"
    ")";

// The column is NOT NULL with a default, so rows that are already there receive 0.
constexpr const char* kAlterTiersMSSQL =
    "IF NOT EXISTS(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_tiers' AND "
    "COLUMN_NAME = 'isrecall') BEGIN ALTER TABLE policy_tiers ADD isrecall TINYINT NOT NULL DEFAULT 0 END";
// The view selects isrecall, so on an older table this has to run before the view is made.
constexpr const char* kAlterTiersMySQL =
    "ALTER TABLE policy_tiers ADD COLUMN IF NOT EXISTS isrecall TINYINT UNSIGNED NOT NULL DEFAULT 0";

// As the trigger runs after the UPDATE, its GETDATE() replaces any modifytime that the statement
// itself set.
constexpr const char* kCreateTiersTrigger =
    "CREATE TRIGGER policytier_modifytime_trigger ON policy_tiers AFTER UPDATE AS  UPDATE t set "
    "modifytime=GETDATE() FROM policy_tiers AS t INNER JOIN INSERTED AS i on t.id = i.id";

// The columns and joins of policy_tiers_view. Columns that the joined
// tables share (region, createtime, modifytime) are those of policy_tiers.
constexpr const char* kTiersViewBody =
    " policy_tiers.id, policy_agents.name AS agentname, policy_tiers.primaryvolume, "
    "policy_tiers.secondaryvolume, policy_tiers.shadowvolume, policy_cloudaccounts.name AS "
    "cloudaccountname, policy_tiers.bucketname, policy_tiers.region, policy_tiers.encryption, "
    "policy_tiers.active, policy_policies.name as policyname, policy_tiers.isrecall, policy_tiers.schedule, "
    "policy_tiers.nextrun, policy_tiers.nextstoprun, policy_tiers.createtime, policy_tiers.modifytime "
    "FROM policy_tiers "
    "INNER JOIN policy_agents ON policy_tiers.agentid = policy_agents.id "
    "INNER JOIN policy_cloudaccounts ON policy_tiers.cloudaccountid = policy_cloudaccounts.id "
    "INNER JOIN policy_policies ON policy_tiers.policyid = policy_policies.id";

// The foreign keys of core_object_journal and policy_runhistory have no cascade, so the database
// refuses to delete a tier that still has objects or runs.
constexpr const char* kTierDelete = "DELETE FROM policy_tiers WHERE id = ?";

// FindByCloudIDInTiersJournal scans these two columns by position. There is no ORDER BY, so
// callers cannot rely on the order of the list.
constexpr const char* kSelectTiersOfAccount = " SELECT bucketname, region FROM policy_tiers WHERE cloudaccountid = ?";
// The account is bound first and the bucket second. Several tiers may share a bucket, so the count
// can exceed 1.
constexpr const char* kCountBucket =
    "SELECT COUNT(*) FROM policy_tiers where cloudaccountid = ? AND bucketname = ?";
// With uc_src_pri in place the count is 0 or 1.
constexpr const char* kCountAgentVolume =
    "SELECT COUNT(*) FROM policy_tiers WHERE agentid = ? AND primaryvolume = ?";
// There is no filter on status, so policies marked by kPolicyMarkDeleted are counted too.
constexpr const char* kCountPolicies = "SELECT COUNT(*) FROM policy_policies";

}  // namespace

namespace internal {

// The create step leaves an existing table alone, and the alter step then brings an older one up
// to the columns that the insert names. This set-up has to come before that of the tiers and the
// run history, whose foreign keys point to policy_policies.
const JournalSetUp& PolicyJournal() {
  static const JournalSetUp journal{
      {
          {{kCreatePoliciesMySQL}, {kCreatePoliciesMSSQL}, StepFailed("Error creating policies table")},
          {{kAlterPoliciesMySQL}, {kAlterPoliciesMSSQL}, StepFailed("Error altering policies table")},
          // The modification-time trigger is a convenience: its failure
          // does not stop the set-up.
          TriggerStep("policies_modifytime_trigger", kCreatePoliciesTrigger, nullptr, true),
      },
      {
          {kPolicyInsert, std::string(kPolicyInsert) + kScopeIdentity, &Statements::policyInsert,
           PrepareFailedWithQuery("Error preparing statement for inserting to policy table")},
          {kPolicyMarkDeleted, "", &Statements::policyMarkDeleted,
           PrepareFailedWithQuery("Error preparing statement for deleting from policy table by ID")},
          {kPolicyUpdate, "", &Statements::policyUpdate,
           PrepareFailedWithQuery("Error preparing statement for updating to policy table by ID")},
      },
      [](const platform::Error& err) {
        kxlog::LogFields{"POLICY", "INIT", err}.Debugf("Policy table Initialization failed");
      },
  };
  return journal;
}

// The view comes last because it reads the upgraded table. It also joins policy_agents,
// policy_cloudaccounts and policy_policies, so this set-up depends on all three.
const JournalSetUp& TiersJournal() {
  static const JournalSetUp journal{
      {
          {{kCreateTiersMySQL}, {kCreateTiersMSSQL}, StepFailed("Error creating tier table")},
          {{kAlterTiersMySQL}, {kAlterTiersMSSQL}, StepFailed("Error altering tier table")},
          // As for the policies, the trigger's failure does not stop the
          // set-up.
          TriggerStep("policytier_modifytime_trigger", kCreateTiersTrigger, nullptr, true),
          dbconn::ViewStep("policy_tiers_view", std::string("CREATE OR REPLACE VIEW policy_tiers_view AS SELECT") +
                                                    kTiersViewBody,
                           std::string("CREATE VIEW policy_tiers_view AS SELECT") + kTiersViewBody,
                           StepFailed("Error creating tiers view table")),
      },
      {
          {kTierDelete, "", &Statements::tierDelete,
           PrepareFailedWithQuery("Error preparing statement for deleting from cloud tier table by ID")},
      },
      [](const platform::Error& err) {
        kxlog::LogFields{"POLICY", "INIT", err}.Debugf("Cloud tier table Initialization failed");
      },
  };
  return journal;
}

}  // namespace internal

// Only the bucket name and the region of each tier are filled in; the other fields keep their
// initial values. An account without tiers gives an empty list, not an error.
platform::Result<std::vector<kxalmsg::DbTier>> SqlDB::FindByCloudIDInTiersJournal(kxalmsg::CloudAccountIDT id) {
  // The log receives the bare cause and the caller receives ErrDBAccessFailed around it, so each
  // failure in this method has the same code.
  auto fail = [&](const platform::Error& err) -> platform::Error {
    kxlog::LogFields{"POLICY", "READ", err}.Debugf("Error occurred during query DB for tiers view");
    return jorverr::New(jorverr::ErrDBAccessFailed, "Error occurred during query DB for tiers", err);
  };
  // Without a database handle the call fails like a failed query, before the handle is used.
  if (!db_) return fail(sql::ErrDBClosed);
  auto rows = db_->Query(kSelectTiersOfAccount, id);
  if (!rows.ok()) return fail(rows.err());
  std::vector<kxalmsg::DbTier> tiers;
  while (rows->Next()) {
    // A new tier is made for each row, since the previous one has been moved into the list.
    kxalmsg::DbTier t;
    if (auto err = rows->Scan(t.CloudStorageResrcName, t.Region)) {
      // The scan stopped in the middle of the result, so the rows are closed before the error is
      // returned.
      rows->Close();
      return fail(err);
    }
    tiers.push_back(std::move(t));
  }
  // A list cut short by a failure is not the account's list.
  if (auto err = rows->Err()) return fail(err);
  return tiers;
}

// Tells whether a tier of the account uses the bucket. Of the account only the ID is read. COUNT
// returns a row even when nothing matches, so an unused bucket is a plain false and not a no-rows
// error.
platform::Result<bool> SqlDB::CheckBucketNameExistsRefCloudID(const std::string& bucket,
                                                              const kxalmsg::DbCloudAccount& account) {
  auto count = internal::ReadValue<int64_t>(db_, &bucketUse_, kCountBucket, account.ID, bucket);
  // A failed query is passed on as an error, so that it cannot be taken for a bucket that is free.
  if (!count.ok()) return count.err();
  return *count > 0;
}

platform::Result<bool> SqlDB::CheckPrimaryVolumeRefAgentID(const std::string& volume, const std::string& agentid) {
  // The statement wants the agent first, the reverse of this method's parameters. Both are
  // strings, so swapping them would compile and simply match the wrong columns.
  auto count = internal::ReadValue<int64_t>(db_, kCountAgentVolume, agentid, volume);
  if (!count.ok()) return count.err();
  return *count > 0;
}

// An empty table gives 0. The count takes in the rows that are marked as deleted.
platform::Result<int64_t> SqlDB::GetPolicyCount() { return internal::ReadValue<int64_t>(db_, kCountPolicies); }

}  // namespace jorvsql
