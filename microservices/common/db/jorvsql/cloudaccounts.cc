// policy_cloudaccounts: the cloud accounts, their set-up and lookups.
#include <optional>

#include "microservices/common/db/jorvsql/internal.h"
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "shared/kxlog/kxlog.h"

namespace jorvsql {

namespace sql = platform::sql;

namespace {

// Sets up the policy_cloudaccounts table on MSSQL and MySQL, and finds accounts by id or by name.
// CloudAccountJournal lists the table, column and trigger steps and the one prepared statement,
// the delete. The lookups do not use prepared members of Statements: each passes its query text to
// FindRecord, and both share ReadAccount to turn the row into a DbCloudAccount. The id is
// generated by the database, while the name is kept unique by a constraint.
constexpr const char* kCreateMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_cloudaccounts' AND xtype='U') BEGIN "
    "CREATE TABLE policy_cloudaccounts ("
    "id INT IDENTITY(1,1) NOT NULL, "
    "name NVARCHAR(64) NOT NULL, "
    "type NVARCHAR(32) NOT NULL, "
    "uri NVARCHAR(64) NOT NULL, "
    "region NVARCHAR(64) NOT NULL, "
    "storageaccountname NVARCHAR(64) NOT NULL DEFAULT '', "
    "seckeyid VARCHAR(256), "
    "seckey VARBINARY(512) NOT NULL, "
    "projectId NVARCHAR(64) NOT NULL DEFAULT '', "
    "serviceAccountInfo VARBINARY(8000) NOT NULL DEFAULT 0x, "
    "createtime DATETIME NOT NULL DEFAULT GETDATE(), "
    "modifytime DATETIME NOT NULL DEFAULT GETDATE(), "
    "PRIMARY KEY (id), "
    "CONSTRAINT uc_name UNIQUE (name)"
    ") END";

// seckeyid is the one column that may be NULL, here as in the MSSQL table, and ReadAccount depends
// on that when it reads the others into plain values.
constexpr const char* kCreateMySQL =
    "CREATE TABLE IF NOT EXISTS policy_cloudaccounts ("
    "id INT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "name VARCHAR(64) NOT NULL, "
    "type VARCHAR(32) NOT NULL, "
    "uri VARCHAR(64) NOT NULL, "
    "region VARCHAR(64) NOT NULL, "
    "storageaccountname VARCHAR(64) NOT NULL DEFAULT '', "
    "seckeyid VARCHAR(256), "
    "seckey VARBINARY(512) NOT NULL, "
    "serviceAccountInfo VARBINARY(8000) NOT NULL, "
    "projectId VARCHAR(64) NOT NULL, "
    "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "PRIMARY KEY (id), "
    "CONSTRAINT uc_name UNIQUE (name)"
    ")";

// Each column has its own check, so a table that already has storageaccountname but neither of the
// others gets just those two. The defaults are needed because MSSQL refuses to add a NOT NULL
// column without one to a table that holds rows; 0x is an empty binary value.
constexpr const char* kAlterMSSQL =
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_cloudaccounts' "
    "AND COLUMN_NAME = 'storageaccountname') BEGIN ALTER TABLE policy_cloudaccounts ADD "
    "storageaccountname NVARCHAR(64) NOT NULL DEFAULT '' END ; "
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_cloudaccounts' "
    "AND COLUMN_NAME = 'projectId') BEGIN ALTER TABLE policy_cloudaccounts ADD "
    "projectId NVARCHAR(64) NOT NULL DEFAULT '' END ; "
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_cloudaccounts' "
    "AND COLUMN_NAME = 'serviceAccountInfo') BEGIN ALTER TABLE policy_cloudaccounts ADD "
    "serviceAccountInfo VARBINARY(8000) NOT NULL DEFAULT 0x END";

constexpr const char* kAlterMySQL =
    "ALTER TABLE policy_cloudaccounts ADD COLUMN if NOT EXISTS storageaccountname VARCHAR(64) NOT NULL "
    "DEFAULT '',  ADD COLUMN IF NOT EXISTS serviceAccountInfo VARBINARY(8000) NOT NULL , ADD COLUMN IF "
    "NOT EXISTS projectId NVARCHAR(64) NOT NULL ";

// On MSSQL a column default applies only at insert, so later changes to modifytime need this
// trigger. The MySQL table does the same with ON UPDATE.
constexpr const char* kCreateTrigger =
    "CREATE TRIGGER cloudaccounts_modifytime_trigger ON policy_cloudaccounts AFTER UPDATE AS UPDATE t "
    "set modifytime=GETDATE() FROM policy_cloudaccounts AS t INNER JOIN INSERTED AS i on t.id = i.id";

constexpr const char* kDelete = "DELETE FROM policy_cloudaccounts WHERE id = ?";

// Ten columns, read by position in ReadAccount. A new column has to go into this query,
// kSelectByName and the Scan call at the same place; otherwise values land in the wrong fields or
// the read fails.
constexpr const char* kSelectByID =
    "SELECT id, name, type, uri, region, storageaccountname, seckeyid, seckey, serviceAccountInfo, "
    "projectId FROM policy_cloudaccounts WHERE id = ?";
// uc_name keeps names unique, so at most one row can match.
constexpr const char* kSelectByName =
    "SELECT id, name, type, uri, region, storageaccountname, seckeyid, seckey, serviceAccountInfo, "
    "projectId FROM policy_cloudaccounts WHERE name = ?";

// Reads the one row of a lookup. A NULL seckeyid reads as "".
platform::Error ReadAccount(sql::Row row, kxalmsg::DbCloudAccount& acc) {
  // Holds NULL apart from a real value during the scan. Afterwards the two merge: an account with
  // a NULL key id looks the same as one with an empty key id.
  std::optional<std::string> seckeyid;
  sql::Bytes seckey, info;
  // If the scan fails, the function returns before SecKeyID, SecKey and ServiceAccountInfo are
  // set, so acc must not be used after an error.
  auto err = row.Scan(acc.ID, acc.Name, acc.Type, acc.URI, acc.Region, acc.StorageAccountName,
                      seckeyid, seckey, info, acc.ProjectID);
  if (err) return err;
  acc.SecKeyID = seckeyid.value_or("");
  // Copied by range and not as a C string, because binary data may hold zero bytes: the three
  // bytes 41 00 42 stay three bytes and are not cut after the first.
  acc.SecKey.assign(seckey.begin(), seckey.end());
  acc.ServiceAccountInfo.assign(info.begin(), info.end());
  return nullptr;
}

}  // namespace

namespace internal {

// Built on the first call and kept until the program ends. The ALTER follows the CREATE because
// the CREATE leaves an existing table as it is, older columns included; on a new table the ALTER
// finds its columns already there.
const JournalSetUp& CloudAccountJournal() {
  static const JournalSetUp journal{
      {
          {{kCreateMySQL}, {kCreateMSSQL}, StepFailed("Error creating cloud accounts table")},
          {{kAlterMySQL}, {kAlterMSSQL}, StepFailed("Error altering cloud accounts table")},
          TriggerStep("cloudaccounts_modifytime_trigger", kCreateTrigger,
                      StepFailed("Error creating cloud accounts triggers")),
      },
      {
          {kDelete, "", &Statements::cloudAccountDelete,
           PrepareFailedWithQuery("Error preparing statement for deleting from cloud account table by ID")},
      },
      [](const platform::Error& err) {
        kxlog::LogFields{"POLICY", "INIT", err}.Debugf("Cloud account table Initialization failed");
      },
  };
  return journal;
}

}  // namespace internal

// A missing row is reported with ErrUnknownClAccount. The callback logs the id asked for and then
// the id read from the row.
platform::Result<kxalmsg::DbCloudAccount> SqlDB::FindByIDInCloudAccountJournal(kxalmsg::CloudAccountIDT id) {
  return internal::FindRecord<kxalmsg::DbCloudAccount>(
      db_, kSelectByID, id, "cloud account ID", jorverr::ErrUnknownClAccount, "Queried cloud account not found in JORV",
      ReadAccount, [&](const kxalmsg::DbCloudAccount& acc) {
        kxlog::LogFields{"POLICY", "READ", nullptr}.Debugf("Retrieved details for cloud account ID = %d (%d), Name: %s",
                                                           id, acc.ID, acc.Name);
      });
}

// Reports a missing account with the same code as the lookup by ID. Of the two, only this one also
// gives FindRecord the address of accountByName_, a member of this SqlDB, so calls on the same
// object share it.
platform::Result<kxalmsg::DbCloudAccount> SqlDB::FindByNameInCloudAccountJournal(const std::string& name) {
  return internal::FindRecord<kxalmsg::DbCloudAccount>(
      db_, kSelectByName, name, "cloud account name", jorverr::ErrUnknownClAccount,
      "Queried cloud account not found in JORV", ReadAccount, [&](const kxalmsg::DbCloudAccount& acc) {
        kxlog::LogFields{"POLICY", "READ", nullptr}.Debugf(
            "Retrieved details for cloud account name = \"%s\" (\"%s\"), ID: %d", name, acc.Name, acc.ID);
      },
      &accountByName_);
}

}  // namespace jorvsql
