// core_encrypt_journal, encrypt_pool and encrypt_policy: the tiering
// service's key tables. Their failures are the driver's errors, unwrapped.
#include "microservices/common/db/jorvsql/internal.h"
#include "microservices/common/db/jorvsql/jorvsql.h"

namespace jorvsql {

namespace {

// Describes the set-up of three tables for encryption keys and policy text, on MSSQL and MySQL.
// EncryptJournal pairs each table with its two CREATE texts and a failure handler, then ties six
// statements to members of Statements: insert, read and count for core_encrypt_journal, and
// insert, update and read for encrypt_policy. The statements name tables that the steps create, so
// the steps have to run first.
constexpr const char* kCreateKeysMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_encrypt_journal' AND xtype='U') BEGIN "
    "CREATE TABLE core_encrypt_journal (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, "
    "PRIMARY KEY (encryptid)) END";
constexpr const char* kCreateKeysMySQL =
    "CREATE TABLE IF NOT EXISTS core_encrypt_journal (encryptid bigint NOT NULL, encryptKey VARBINARY(32) "
    "NOT NULL, PRIMARY KEY (encryptid))";
// Same columns as core_encrypt_journal. The primary key holds within each table only, so one
// encryptid may stand in both.
constexpr const char* kCreatePoolMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='encrypt_pool' AND xtype='U') BEGIN "
    "CREATE TABLE encrypt_pool (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, "
    "PRIMARY KEY (encryptid)) END";
constexpr const char* kCreatePoolMySQL =
    "CREATE TABLE IF NOT EXISTS encrypt_pool (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT "
    "NULL, PRIMARY KEY (encryptid))";
// No key or unique constraint, so the table itself does not limit the number of policy rows.
constexpr const char* kCreatePolicyMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='encrypt_policy' AND xtype='U') BEGIN "
    "CREATE TABLE encrypt_policy (encryptPol varchar(4096) NOT NULL, createtime DATETIME NOT NULL DEFAULT "
    "GETDATE()) END";
// createtime also moves when the row is changed here, while on MSSQL it keeps the time of the
// insert.
constexpr const char* kCreatePolicyMySQL =
    "CREATE TABLE IF NOT EXISTS encrypt_policy (encryptPol varchar(4096) NOT NULL, createtime TIMESTAMP "
    "NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)";

// encryptid is the primary key, so a second insert with the same id fails and leaves the stored
// key as it was.
constexpr const char* kKeyInsert = "INSERT INTO core_encrypt_journal (encryptid, encryptKey) VALUES (?, ?)";
constexpr const char* kKeyRead = "SELECT encryptKey FROM core_encrypt_journal WHERE encryptid = ?";
// Gives one row even when nothing matches, with a count of 0. encryptKey has no index, so the
// whole table is searched.
constexpr const char* kKeyCount = "SELECT COUNT(*) FROM core_encrypt_journal WHERE encryptKey = ?";
constexpr const char* kPolicyInsert = "INSERT INTO encrypt_policy (encryptPol) VALUES (?)";
// Changes at most one row, and none if the table is empty, which is not an error: a policy must
// have been inserted first. The row limit is written differently in each dialect, hence two texts.
constexpr const char* kPolicyUpdateMSSQL = "UPDATE TOP(1) encrypt_policy set encryptPol=?";
constexpr const char* kPolicyUpdateMySQL = "UPDATE encrypt_policy set encryptPol=? limit 1 ";
// Without a WHERE or ORDER BY it returns all policy rows, in no fixed order.
constexpr const char* kPolicyRead = "SELECT encryptPol FROM encrypt_policy ";

}  // namespace

namespace internal {

// The two lambdas only add the "DATA" tag to each handler. The %v in each line takes the error.
// The lines are string literals and so last as long as the static journal that holds the handlers.
const JournalSetUp& EncryptJournal() {
  auto logged = [](const char* line) { return LoggedStepFailure("DATA", line); };
  auto prep_logged = [](const char* line) { return LoggedPrepareFailure("DATA", line); };
  static const JournalSetUp journal{
      {
          {{kCreateKeysMySQL}, {kCreateKeysMSSQL}, logged("Init Encrypt journal failed, %v\n")},
          {{kCreatePoolMySQL}, {kCreatePoolMSSQL}, logged("Init Encrypt pool failed, %v\n")},
          {{kCreatePolicyMySQL}, {kCreatePolicyMSSQL}, logged("Init Encrypt Policy failed, %v\n")},
      },
      {
          {kKeyInsert, "", &Statements::encKeyInsert,
           prep_logged("Prepared statement for inserting into encrypt journal failed, %v\n"),
           "Prepared statement for inserting into encrypt journal succeeded\n"},
          {kKeyRead, "", &Statements::encKeyRead,
           prep_logged("Prepared statement for querying key from encrypt journal failed, %v\n")},
          {kKeyCount, "", &Statements::encKeyCount,
           prep_logged("Prepared statement for checking encryptKey from encrypt journal failed, %v\n")},
          {kPolicyInsert, "", &Statements::encPolicyInsert,
           prep_logged("Prepared statement for inserting into encrypt journal failed, %v\n")},
          {kPolicyUpdateMySQL, kPolicyUpdateMSSQL, &Statements::encPolicyUpdate,
           prep_logged("Prepared statement for updating current encrypt policy, %v\n")},
          {kPolicyRead, "", &Statements::encPolicyRead,
           prep_logged("Prepared statement for querying key from encrypt journal failed, %v\n")},
      },
      nullptr,
  };
  return journal;
}

}  // namespace internal

}  // namespace jorvsql
