// policy_agents: the policy service's agents, their set-up, lookups and
// deletion.
#include <optional>

#include "microservices/common/db/jorvsql/internal.h"
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/base/fmt.h"
#include "platform/base/text.h"
#include "shared/kxlog/kxlog.h"

namespace jorvsql {

namespace sql = platform::sql;

namespace {

// Sets up the policy_agents table on MSSQL and MySQL, and looks up and deletes its rows.
// AgentsListJournal lists the set-up steps and ties the insert and delete texts to members of
// Statements. Both lookups hand their query to FindRecord, with ReadAgent turning the row into a
// DbAgent. Deletion runs the prepared agentDelete, so it needs the set-up to have filled that
// member, and it calls the lookup by id when no row was removed.
constexpr const char* kCreateMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_agents' AND xtype='U') BEGIN "
    "CREATE TABLE policy_agents ("
    "id VARCHAR(36) NOT NULL, "
    "name NVARCHAR(128) NOT NULL, "
    "iscluster TINYINT, "
    "host NVARCHAR(512) NOT NULL, "
    "fdn NVARCHAR(512) NOT NULL, "
    "createtime DATETIME NOT NULL DEFAULT GETDATE(), "
    "modifytime DATETIME NOT NULL DEFAULT GETDATE(), "
    "capabilities VARCHAR(512) NOT NULL DEFAULT '', "
    "PRIMARY KEY (id), "
    "CONSTRAINT uc_agent UNIQUE (name)"
    ") END";

// modifytime keeps itself current here through ON UPDATE. The MSSQL table has only an insert-time
// default for it and needs the trigger below.
constexpr const char* kCreateMySQL =
    "CREATE TABLE IF NOT EXISTS policy_agents ("
    "id VARCHAR(36) NOT NULL, "
    "name VARCHAR(128) NOT NULL, "
    "iscluster TINYINT, "
    "host VARCHAR(512) NOT NULL, "
    "fdn VARCHAR(512) NOT NULL, "
    "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "capabilities VARCHAR(512) NOT NULL DEFAULT '', "
    "PRIMARY KEY (id), "
    "CONSTRAINT uc_agent UNIQUE (name)"
    ")";

// The create statement skips a table that already exists, so an older one gets its capabilities
// column here. The default gives existing rows a value, which a NOT NULL column needs.
constexpr const char* kAlterMSSQL =
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_agents' AND "
    "COLUMN_NAME = 'capabilities') BEGIN ALTER TABLE policy_agents ADD capabilities NVARCHAR(512) "
    "DEFAULT '' NOT NULL END";
constexpr const char* kAlterMySQL =
    "ALTER TABLE policy_agents ADD COLUMN if NOT EXISTS capabilities VARCHAR(512) DEFAULT '' NOT NULL";

// INSERTED holds all rows of one UPDATE, so an update of three agents fires the trigger once and
// the join on id stamps all three. T-SQL wants CREATE TRIGGER first in its batch, which rules out
// an IF NOT EXISTS in front as the tables have.
constexpr const char* kCreateTrigger =
    "CREATE TRIGGER agents_modifytime_trigger ON policy_agents AFTER UPDATE AS UPDATE t set "
    "modifytime=GETDATE() FROM policy_agents AS t INNER JOIN INSERTED AS i on t.id = i.id";

// createtime and modifytime are left out and come from the column defaults. Values are bound by
// position, capabilities last.
constexpr const char* kInsert =
    "INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* kDelete = "DELETE FROM policy_agents WHERE id = ?";

// The column order here and in kSelectByName must match the Scan call in ReadAgent, which reads by
// position.
constexpr const char* kSelectByID =
    "SELECT id, name, iscluster, host, fdn, capabilities FROM policy_agents WHERE id = ?";
constexpr const char* kSelectByName =
    "SELECT id, name, iscluster, host, fdn, capabilities FROM policy_agents WHERE name = ?";

// Reads the one row of a lookup. A NULL iscluster reads as false; any
// value but NULL, 0 and 1 is a read failure.
platform::Error ReadAgent(sql::Row row, kxalmsg::DbAgent& agent) {
  // The column allows NULL, so it is read as an optional number and checked by hand: NULL and 0
  // give false, 1 gives true, 2 gives the error below.
  std::optional<int64_t> iscluster;
  std::string capabilities;
  auto err = row.Scan(agent.AgentID, agent.AgentName, iscluster, agent.AgentHost, agent.AgentFdn,
                      capabilities);
  if (err) return err;
  if (iscluster && *iscluster != 0 && *iscluster != 1) {
    // Index 2 counts from zero: id is 0, name is 1, iscluster is 2. Moving the column in the
    // queries means changing this text too.
    return platform::Errorf("sql: Scan error on column index 2, name \"iscluster\": %d is not a boolean",
                            *iscluster);
  }
  agent.AgentIsCls = iscluster.value_or(0) == 1;
  // The list is stored as one comma-separated string, so a capability cannot itself contain a
  // comma.
  agent.AgentCapabilities = platform::SplitAll(capabilities, ',');
  return nullptr;
}

}  // namespace

namespace internal {

// Built once, on the first call, and alive until the program ends, so callers may keep the
// reference. The table comes first because the ALTER and the trigger both need it to exist.
const JournalSetUp& AgentsListJournal() {
  static const JournalSetUp journal{
      {
          {{kCreateMySQL}, {kCreateMSSQL}, StepFailed("Error creating agents table")},
          {{kAlterMySQL}, {kAlterMSSQL}, StepFailed("Error altering policy_agents table")},
          TriggerStep("agents_modifytime_trigger", kCreateTrigger, StepFailed("Error creating policy agent triggers")),
      },
      {
          {kInsert, "", &Statements::agentInsert,
           PrepareFailedWithQuery("Error preparing statement for inserting to agents table")},
          {kDelete, "", &Statements::agentDelete,
           PrepareFailedWithQuery("Error preparing statement for deleting from agents table")},
      },
      [](const platform::Error& err) {
        kxlog::LogFields{"POLICY", "INIT", err}.Debugf("Agent table Initialization failed");
      },
  };
  return journal;
}

}  // namespace internal

// A missing row is reported with ErrUnknownAgent, and DeleteFromAgentsListJournal relies on that
// code. The log shows the id asked for beside the stored one, as a case-insensitive collation can
// match two different spellings.
platform::Result<kxalmsg::DbAgent> SqlDB::FindByAgentIDInAgentsListJournal(const std::string& id) {
  return internal::FindRecord<kxalmsg::DbAgent>(
      db_, kSelectByID, id, "agentID", jorverr::ErrUnknownAgent, "Queried agent not found in JORV", ReadAgent,
      [&](const kxalmsg::DbAgent& agent) {
        kxlog::LogFields{"POLICY", "READ", nullptr}.Debugf("Retrieved details for agentID = %s(%s), name: \"%s\"", id,
                                                           agent.AgentID, agent.AgentName);
      });
}

// uc_agent keeps names unique, so at most one row can match.
platform::Result<kxalmsg::DbAgent> SqlDB::FindByAgentNameInAgentsListJournal(const std::string& name) {
  return internal::FindRecord<kxalmsg::DbAgent>(
      db_, kSelectByName, name, "agent name", jorverr::ErrUnknownAgent, "Queried agent not found in JORV", ReadAgent,
      [&](const kxalmsg::DbAgent& agent) {
        kxlog::LogFields{"POLICY", "READ", nullptr}.Debugf(
            "Retrieved details for agent name = \"%s\"(\"%s\"), ID: %s", name, agent.AgentName, agent.AgentID);
      });
}

platform::Error SqlDB::DeleteFromAgentsListJournal(const std::string& id) {
  // A statement that was never prepared becomes ErrStmtClosed and takes the same error path as a
  // failed delete.
  platform::Result<int64_t> n =
      stmts_.agentDelete ? stmts_.agentDelete.Exec(id) : platform::Result<int64_t>(sql::ErrStmtClosed);
  if (!n.ok()) {
    kxlog::LogFields{"POLICY", "DELETE", n.err()}.Debugf("Error deleting agent from DB, agentID: %s, err: %v", id,
                                                         n.err());
    return jorverr::New(jorverr::ErrDBAccessFailed, "Error occurred during DB access for delete", n.err());
  }
  // id is the primary key, so the count is 1 or 0.
  if (*n != 0) {
    kxlog::LogFields{"POLICY", "DELETE", nullptr}.Debugf("Deleted agent from agent table for agentid = %s", id);
    return nullptr;
  }
  // No row went: tell a missing agent from one that is still there.
  auto found = FindByAgentIDInAgentsListJournal(id);
  // Only ErrUnknownAgent proves that the agent is absent. Another lookup error proves nothing and
  // falls through to the general failure below.
  if (!found.ok() && jorverr::HasCode(found.err(), jorverr::ErrUnknownAgent)) {
    kxlog::LogFields{"POLICY", "DELETE", nullptr}.Debugf(
        "Error deleting agent from DB, agentID: %s not found in DB", id);
    return jorverr::New(jorverr::ErrUnknownAgent, "Requested agent not found in JORV");
  }
  // Reached when the row is still there, or when the lookup failed for some other reason.
  kxlog::LogFields{"POLICY", "DELETE", nullptr}.Warnf("Error deleting agent from DB, agentID: %s", id);
  return jorverr::New(jorverr::ErrDBAccessFailed, "Error occurred during DB access for delete");
}

}  // namespace jorvsql
