// core_metadata_journal: its set-up and statements, the read of one file's
// row and the host of the agent that owns a file.
#include <map>

#include "microservices/common/db/jorvsql/internal.h"
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/base/fmt.h"
#include "platform/json/json.h"
#include "shared/kxlog/kxlog.h"

namespace jorvsql {

namespace sql = platform::sql;

namespace {

// The sysobjects guard lets this run again on a database that already has the table. One fileid is
// one row, so a second insert of the same id fails on the primary key. The foreign key needs
// policy_tiers to exist before this step, and the tier's row before a file's.
constexpr const char* kCreateMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_metadata_journal' AND xtype='U') BEGIN "
    "CREATE TABLE core_metadata_journal ("
    "fileid VARCHAR(36) NOT NULL, "
    "source INT NOT NULL, "
    "parentid VARCHAR(36) NOT NULL, "
    "name NVARCHAR(255) NOT NULL, "
    "isfile TINYINT NOT NULL, "
    "isRVTProcessed TINYINT NOT NULL DEFAULT 0, "
    "metadata TEXT NOT NULL, "
    "time DATETIME NOT NULL DEFAULT GETDATE(), "
    "FOREIGN KEY (source) REFERENCES policy_tiers(id), "
    "PRIMARY KEY (fileid)"
    ") END";

// source is UNSIGNED here because MySQL wants both ends of a foreign key to agree in size and
// sign. ON UPDATE keeps time current, the work a trigger does on SQL Server.
constexpr const char* kCreateMySQL =
    "CREATE TABLE IF NOT EXISTS core_metadata_journal ("
    "fileid VARCHAR(36) NOT NULL, "
    "source INT UNSIGNED NOT NULL, "
    "parentid VARCHAR(36) NOT NULL, "
    "name VARCHAR(255) NOT NULL, "
    "isfile TINYINT NOT NULL, "
    "isRVTProcessed TINYINT NOT NULL DEFAULT 0, "
    "metadata TEXT NOT NULL, "
    "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "FOREIGN KEY (source) REFERENCES policy_tiers(id), "
    "PRIMARY KEY (fileid)"
    ")";

// A table that already exists is passed over by the create step, so one made without
// isRVTProcessed gains it here. The default gives rows already present a 0, without which a NOT
// NULL column could not be added to them.
constexpr const char* kAlterMSSQL =
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'core_metadata_journal' AND "
    "COLUMN_NAME = 'isRVTProcessed') BEGIN ALTER TABLE core_metadata_journal ADD isRVTProcessed TINYINT "
    "DEFAULT 0 NOT NULL END";
constexpr const char* kAlterMySQL =
    "ALTER TABLE core_metadata_journal ADD COLUMN if NOT EXISTS isRVTProcessed TINYINT DEFAULT 0 NOT NULL";

// INSERTED holds all the rows touched by one UPDATE, so the join on fileid stamps each of them,
// not just one.
constexpr const char* kCreateTrigger =
    "CREATE TRIGGER metajournal_time_trigger ON core_metadata_journal AFTER UPDATE AS UPDATE t set "
    "time=GETDATE() FROM core_metadata_journal AS t INNER JOIN INSERTED AS i on t.fileid = i.fileid";

// isRVTProcessed and time are left out and take their defaults, 0 and the current time.
constexpr const char* kInsert =
    "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES (?, ?, ?, ?, ?, ?)";
// The column order is a contract with the Scan in RetrievefromMetadataJournal; change both
// together.
constexpr const char* kRead =
    "SELECT source, parentid, name, isfile, metadata FROM core_metadata_journal WHERE fileid = ?";
// fileid is bound last here but first in kInsert, so the two argument lists are not
// interchangeable. isRVTProcessed keeps its value.
constexpr const char* kUpdate =
    "UPDATE core_metadata_journal SET source=?, parentid=?, name=?, isfile=?, metadata=? WHERE fileid=?";
constexpr const char* kNameRead = "SELECT name FROM core_metadata_journal WHERE fileid = ?";

// Resolved from the inside out: file to source, source to agentid, agentid to HOST. For an unknown
// file the inner selects give NULL, and id = NULL matches nothing, so the result is no row rather
// than an SQL error.
constexpr const char* kAgentHost =
    "SELECT HOST FROM policy_agents WHERE id = (SELECT agentid FROM policy_tiers WHERE id = (SELECT source FROM "
    "core_metadata_journal WHERE fileid = ?))";

// The metadata column as a table of JSON values. JSON null is an empty
// table; anything but an object or null is an error.
platform::Error DecodeMetadata(const std::string& text, std::map<std::string, nlohmann::json>& out) {
  auto parsed = platform::json::Parse(text);
  if (!parsed.ok()) return parsed.err();
  if (parsed->is_null()) {
    out.clear();
    return nullptr;
  }
  if (!parsed->is_object()) {
    return platform::Errorf("json: cannot unmarshal %s into the metadata object", platform::json::TypeWord(*parsed));
  }
  // As an untyped decoder holds them: every number a double.
  nlohmann::json generic = platform::json::Generic(*parsed);
  // Built aside and moved in whole, so keys left in out from an earlier read do not survive, and
  // the error returns above leave out as it was.
  std::map<std::string, nlohmann::json> table;
  for (auto& [k, v] : generic.items()) table[k] = std::move(v);
  out = std::move(table);
  return nullptr;
}

}  // namespace

namespace internal {

// The static is built on the first call, once even with concurrent callers, and the reference
// stays good until the program exits.
const JournalSetUp& MetadataJournal() {
  // The steps are listed in order of need: the alteration and the trigger both require the table.
  // Each of the first two pairs puts the MySQL text before the SQL Server one.
  static const JournalSetUp journal{
      {
          {{kCreateMySQL}, {kCreateMSSQL}, StepFailed("Init Metadata journal failed")},
          {{kAlterMySQL}, {kAlterMSSQL}, StepFailed("Error altering core_metadata_journal")},
          // As for the chunks, the time trigger's failure does not stop the
          // set-up.
          TriggerStep("metajournal_time_trigger", kCreateTrigger, nullptr, true),
      },
      {
          {kInsert, "", &Statements::metadataInsert,
           PrepareFailed("Prepared statement for inserting into metadata journal failed")},
          {kRead, "", &Statements::metadataRead, PrepareFailed("Prepared statement for querying from metadata journal failed")},
          {kUpdate, "", &Statements::metadataUpdate,
           PrepareFailed("Prepared statement for updating into metadata journal failed")},
          {kNameRead, "", &Statements::metadataName,
           PrepareFailed("Prepared statement for checking fileid from metadata journal failed")},
      },
      [](const platform::Error& err) {
        kxlog::LogFields{"DATA", "INIT", err}.Errorf("Metadata journal Initialization failed");
      },
  };
  return journal;
}

}  // namespace internal

// The caller sets info.FileID, which is the key; the other fields are results. Failures leave with
// the code ErrDBAccessFailed and the underlying error as cause.
platform::Error SqlDB::RetrievefromMetadataJournal(kxalmsg::MetadataInfo& info) {
  auto fail = [](const platform::Error& cause) {
    auto message = platform::Sprintf("Metadata journal retrieval error, %v", cause);
    kxlog::LogFields{"DATA", "READ", cause}.Debugf("%s", message);
    return jorverr::New(jorverr::ErrDBAccessFailed, message, cause);
  };
  if (!stmts_.metadataRead) return fail(sql::ErrStmtClosed);

  // Scan fills the fields in column order and stops at the first that
  // cannot be read: those before it stay filled.
  std::string text;
  // The metadata column goes to a local string because it must be decoded before it can enter
  // info.Metadata.
  if (auto err = stmts_.metadataRead.QueryRow(info.FileID).Scan(info.Source, info.ParentID, info.Name, info.Isfile,
                                                                 text)) {
    return fail(err);
  }

  // On bad JSON, such as a column holding [1], the scanned fields already belong to the new row
  // while info.Metadata keeps its former content, so info must not be used after an error.
  if (auto err = DecodeMetadata(text, info.Metadata)) {
    auto message = platform::Sprintf("json unmarshalling error, %v", err);
    kxlog::LogFields{"DATA", "READ", err}.Debugf("%s", message);
    // Passing through fail wraps the error twice: ErrDBAccessFailed outside,
    // ErrUnmarshallingFailed as its cause. A caller looking for the decoding failure has to look
    // at the cause.
    return fail(jorverr::New(jorverr::ErrUnmarshallingFailed, message, err));
  }
  return nullptr;
}

// Runs its query text on db_ directly, so it does not depend on the prepared statements in stmts_.
platform::Result<std::string> SqlDB::GetAgentFromFileID(const std::string& fileid) {
  auto host = internal::ReadValue<std::string>(db_, kAgentHost, fileid);
  if (!host.ok()) {
    kxlog::LogFields{"DATA", "READ", host.err()}.Debugf("%s: Error occurred while querying for agent name from fileID",
                                                        "GetAgentFromFileID");
    return jorverr::New(jorverr::ErrDBAccessFailed, "Error occurred while querying for agent name from fileID",
                        host.err());
  }
  return host;
}

}  // namespace jorvsql
