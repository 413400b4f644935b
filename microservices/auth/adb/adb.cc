// The auth database handle: Init, the roles and the directory configuration
// record.
#include "microservices/auth/adb/adb.h"

#include "platform/base/fmt.h"
#include "platform/base/utf8.h"
#include "platform/json/json.h"
#include "platform/sql/errors.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"

namespace adb {

namespace sql = platform::sql;
namespace json = platform::json;

namespace {

// The width of authconfig.ldapConfig, in characters.
constexpr size_t kConfigColumnChars = 4096;

// The MySQL error number of a duplicate key.
constexpr int kDuplicateKey = 1062;

// Each step pairs the MySQL statements with the SQL Server ones and a handler for failure. The
// statements create a table only when it is missing, so Init may run again on a filled database,
// but a column changed here does not reach a table that already exists.
const std::vector<dbconn::SchemaStep>& AuthTables() {
  auto failed = [](const char* line) {
    // Captures the pointer by value. The lines are string literals, so the handlers stored in the
    // static vector stay valid after this function returns. The error is logged and passed on
    // unchanged.
    return [line](const platform::Error& err) -> platform::Error {
      kxlog::LogFields{"AUTH", "INIT", err}.Errorf(line, err);
      return err;
    };
  };
  // Built on the first call and then shared. The two dialects differ where they must: SQL Server
  // has no unsigned BIGINT and no ON UPDATE for a time column, so there UpdateLdapConfigDB has to
  // set modifytime itself.
  static const std::vector<dbconn::SchemaStep> steps = {
      {{"CREATE TABLE IF NOT EXISTS authjwt (jti VARCHAR(36) NOT NULL, refiat BIGINT UNSIGNED, authiat BIGINT "
        "UNSIGNED, refeat BIGINT UNSIGNED, tokentype BIGINT UNSIGNED, PRIMARY KEY (jti) )"},
       {"IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authjwt' AND xtype='U') BEGIN CREATE TABLE authjwt "
        "(jti VARCHAR(36) NOT NULL, refiat BIGINT, authiat BIGINT, refeat BIGINT, tokentype BIGINT, PRIMARY KEY "
        "(jti)) END"},
       failed("Error creating Auth JWT Table. %v\n")},
      {{"CREATE TABLE IF NOT EXISTS authconfig (ldapConfig VARCHAR(4096) NOT NULL, proxycred VARBINARY(512), "
        "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)"},
       {"IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authconfig' AND xtype='U') BEGIN CREATE TABLE "
        "authconfig (ldapConfig VARCHAR(4096) NOT NULL, proxycred VARBINARY(512), modifytime DATETIME NOT NULL "
        "DEFAULT GETDATE()) END"},
       failed("Error creating Auth Config Table. %v\n")},
      {{"CREATE TABLE IF NOT EXISTS authroles (adminName VARCHAR(128) NOT NULL, adminDN VARCHAR(256) NOT NULL, "
        "role VARCHAR(32) NOt NULL, objectType VARCHAR(10) NOT NULL, PRIMARY KEY (adminName) )"},
       {"IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authroles' AND xtype='U') BEGIN CREATE TABLE "
        "authroles (adminName VARCHAR(128) NOT NULL, adminDN VARCHAR(256) NOT NULL, role VARCHAR(32) NOt NULL, "
        "objectType VARCHAR(10) NOT NULL, PRIMARY KEY (adminName)) END"},
       failed("Error creating Auth Roles Table. %v\n")},
  };
  return steps;
}

// The cause that the operations wrap when db_ is null, that is before a successful Init or after a
// failed one.
platform::Error NotConnected() { return platform::NewError("auth database: Init has not connected the handle"); }

}  // namespace

sqlDb::sqlDb() : sqlDb(Options{}) {}

sqlDb::sqlDb(Options options) : dbconn::Handle(kDatabaseName, std::move(options)) {}

sqlDb& Instance() { return dbconn::ProcessHandle<sqlDb>(); }

// Connect opens the server, creates the database and opens it, with the report giving the log line
// for each step; the tables follow on the connection it leaves. The error goes to the caller as it
// came.
platform::Error sqlDb::Init() {
  dbconn::ConnectReport report;
  report.module = "AUTH";
  report.operation = "INIT";
  // Shared by the open and the ping step, so both failures read the same in the log. The name
  // comes from database(), since the options may replace the default.
  const std::string open_line = "Error opening database [" + database() + "]. %v\n";
  report.lines = {{dbconn::Step::kSettings, "Error while getting database config: %s"},
                  {dbconn::Step::kDatabaseName, "Unable to create Database, %v"},
                  {dbconn::Step::kOpenServer, "Failed to open a database connection. %v"},
                  {dbconn::Step::kCreateDatabase, "Unable to create Database " + database() + ", %v"},
                  {dbconn::Step::kOpenDatabase, open_line},
                  {dbconn::Step::kPing, open_line}};
  if (auto err = Connect(report)) return err;
  // A handle without its tables must not look connected. Closing the pool and clearing db_ makes
  // the later operations stop at their null check instead of failing on a missing table.
  if (auto err = dbconn::CreateSchema(connection(), AuthTables())) {
    ClosePool();
    db_.reset();
    return err;
  }
  return nullptr;
}

// The role is checked before the connection, so an unknown role gives ErrInvalidRoleType even on a
// handle that was never connected. The comparison is exact: "RootAdmin" is refused.
platform::Error sqlDb::InsertRole(const std::string& adminName, const std::string& adminDN,
                                  const std::string& objectType, const std::string& role) {
  if (role != kRootAdmin && role != kExecuteAdmin && role != kReadAdmin) {
    return jorverr::Newf(jorverr::ErrInvalidRoleType, nullptr, "Invalid Role specified:%s", role);
  }
  if (!db_) return jorverr::New(jorverr::ErrInternalError, "Add role failed", NotConnected());
  // Lower-casing turns "Admin" and "ADMIN" into the same primary key "admin", so the table itself
  // rejects the second one and no query is needed beforehand. Role and object type are stored as
  // given.
  auto r = db_->Exec("INSERT INTO authroles (adminName, adminDN, role, objecttype) VALUES(?, ?, ?, ?)",
                     LowerCase(adminName), LowerCase(adminDN), role, objectType);
  if (r.ok()) return nullptr;
  // 1062 is MySQL's own number, so it is looked for just with that server type. A duplicate on SQL
  // Server falls through to ErrInternalError.
  if (dbType_ == DatastoreMySQL && sql::HasNativeCode(r.err(), kDuplicateKey)) {
    return jorverr::New(jorverr::ErrDuplicateRole, "Add role failed, Duplicate entry found", r.err());
  }
  return jorverr::New(jorverr::ErrInternalError, "Add role failed", r.err());
}

// Reads row by row until Next() returns false or a scan fails. An empty table gives an empty list
// and no error.
platform::Result<std::vector<AdminRole>> sqlDb::ListRoles() {
  if (!db_) return jorverr::New(jorverr::ErrInternalError, "Failed to list Roles", NotConnected());
  // The columns are scanned by position, so the order in AuthTables (adminName, adminDN, role,
  // objectType) has to match the Scan call. A column added to the table must be added there too.
  auto rows = db_->Query("select * from authroles");
  if (!rows.ok()) return jorverr::New(jorverr::ErrInternalError, "Failed to list Roles", rows.err());
  std::vector<AdminRole> roles;
  platform::Error scan_err;
  while (rows->Next()) {
    AdminRole r;
    if ((scan_err = rows->Scan(r.AdminName, r.AdminDN, r.Role, r.ObjectType))) break;
    roles.push_back(std::move(r));
  }
  // Next() returns false at the end of the rows and also on a read failure; Err() tells the two
  // apart. After a failed scan it is not asked, as the list is already known to be cut short.
  platform::Error after = scan_err ? nullptr : rows->Err();
  rows->Close();
  if (scan_err || after) {
    auto err = jorverr::New(jorverr::ErrDBAccessFailed,
                            "Failed to list roles, error encountered while scanning for roles from DB", scan_err);
    kxlog::LogFields{"AUTH", "LIST", err}.Errorf("%v", err);
    return platform::Result<std::vector<AdminRole>>(std::move(roles), err);
  }
  return roles;
}

// Takes the settings from the JSON text and the credential from its own column, both out of the
// first row. Text that does not parse and text with unfit fields are reported alike, as
// ErrInternalError.
platform::Result<std::optional<LDAPConfig>> sqlDb::GetLdapConfigDB() {
  auto read_failed = [](const platform::Error& cause) {
    return jorverr::New(jorverr::ErrInternalError, "failed to read ldapconfig from database", cause);
  };
  if (!db_) return read_failed(NotConnected());
  auto rows = db_->Query("select ldapConfig, proxycred from authconfig");
  if (!rows.ok()) return read_failed(rows.err());
  // No first row means either a failed read or an empty table. Without the Err() check a broken
  // connection would look like a directory that was never configured.
  if (!rows->Next()) {
    if (auto err = rows->Err()) return read_failed(err);
    return std::optional<LDAPConfig>();
  }
  std::string text;
  sql::Bytes cred;
  if (auto err = rows->Scan(text, cred)) return read_failed(err);
  LDAPConfig config;
  auto parsed = json::Parse(text);
  platform::Error decode = parsed.ok() ? config.FromJSON(*parsed) : parsed.err();
  if (decode) {
    return jorverr::New(jorverr::ErrInternalError, "Failed to unmarshal ldapconfig from database", decode);
  }
  // This second Next() just looks for a surplus row. Finding one is logged and not treated as a
  // failure; the first row, already scanned, is the one returned.
  if (rows->Next()) {
    kxlog::LogFields{"AUTH", "GET", nullptr}.Errorf(
        "Found multiple LDAP configurtion entries found in DB. It should only be one: %v", decode);
  }
  rows->Close();
  // Replaces whatever the JSON gave for the credential. JSON text cannot carry arbitrary bytes: a
  // 0xFF byte is stored there as U+FFFD, whereas the binary column keeps it.
  config.ProxyCred.assign(cred.begin(), cred.end());
  return std::optional<LDAPConfig>(std::move(config));
}

// Works in a fixed order: turn the record into text, check its length, see whether a row exists,
// write the text, then write the credential. The checks come first, so a record that cannot be
// stored leaves the table untouched.
platform::Error sqlDb::UpdateLdapConfigDB(const LDAPConfig& record) {
  auto failed = [](const platform::Error& cause) {
    kxlog::LogFields{"AUTH", "UPDATE", cause}.Errorf("Failed to set LdapConfig database:%v\n", cause);
    return jorverr::New(jorverr::ErrInternalError, "Failed to set LdapConfig database", cause);
  };
  if (!db_) return failed(NotConnected());
  auto text = json::Marshal(record.ToJSON());
  if (!text.ok()) return failed(text.err());
  {
    // Logged with the credential masked.
    LDAPConfig shown = record;
    // Changes the copy alone, as record still has to supply the real credential further down. An
    // empty credential stays empty, so the log shows whether one was given.
    if (!shown.ProxyCred.empty()) shown.ProxyCred = "xxxxx";
    auto masked = json::Marshal(shown.ToJSON());
    kxlog::LogFields{"AUTH", "UPDATE", nullptr}.Debugf("output: ldapconfig:%v", masked.ok() ? *masked : "");
  }
  // A server that is not in strict mode would store a cut record.
  if (size_t chars = platform::RuneCount(*text); chars > kConfigColumnChars) {
    // The count is in characters and not bytes, as MySQL measures VARCHAR(4096): 4096 characters
    // pass, 4097 end here before any statement has run.
    return failed(platform::Errorf("the configuration's %d characters do not fit the column's %d", chars,
                                   kConfigColumnChars));
  }
  const bool ms = dbType_ == DatastoreMSSQL;
  bool exists = false;
  {
    // Existence is asked for separately because an update's row count would not settle it: MySQL
    // by default reports 0 rows for an update that changes nothing, which would look like an empty
    // table. The block also ends the query before the write starts.
    auto rows = db_->Query("select ldapConfig from authconfig");
    if (!rows.ok()) return failed(rows.err());
    exists = rows->Next();
    if (auto err = rows->Err()) return failed(err);
    rows->Close();
  }
  // Picks one of four statements, by whether a row exists and by server type. The updates need no
  // WHERE because the table is meant to hold one row; TOP(1) and limit 1 keep them to one even if
  // there are more. SQL Server gets modifytime set explicitly, MySQL's column renews itself.
  platform::Result<int64_t> r =
      exists ? db_->Exec(ms ? "UPDATE TOP(1) authconfig SET ldapconfig=?, modifytime=GETDATE()"
                            : "UPDATE authconfig SET ldapconfig=? limit 1",
                         *text)
             : db_->Exec(ms ? "insert into authconfig (ldapconfig, modifytime) values(?, GETDATE())"
                            : "insert into authconfig (ldapconfig) values(?)",
                         *text);
  if (!r.ok()) return failed(r.err());
  // An empty ProxyCred means "leave it": the column keeps its bytes, and the next GetLdapConfigDB
  // returns the earlier credential although the JSON text now holds an empty one.
  if (!record.ProxyCred.empty()) {
    // Passed as bytes and not as text, so that values such as 00 FF 10 reach the VARBINARY column
    // unchanged.
    sql::Bytes cred(record.ProxyCred.begin(), record.ProxyCred.end());
    r = db_->Exec(ms ? "UPDATE authconfig SET proxycred=?, modifytime=GETDATE()" : "UPDATE authconfig SET proxycred=?",
                  cred);
    if (!r.ok()) return failed(r.err());
  }
  return nullptr;
}

}  // namespace adb
