// What the journals' set-up is made of: each journal is data (its schema
// steps and the statements it keeps prepared), run by SqlDB::setUp.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "microservices/common/db/dbconn/dbconn.h"
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/base/error.h"
#include "platform/base/fmt.h"
#include "platform/base/result.h"
#include "platform/sql/sql.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"

namespace jorvsql::internal {

// A statement kept prepared from Init to Fini in the handle's Statements.
struct KeptStatement {
  KeptStatement(std::string mysql, std::string mssql, platform::sql::Stmt Statements::*slot,
                std::function<platform::Error(const std::string&, const platform::Error&)> on_failure = nullptr,
                std::string prepared_line = "")
      : mysql(std::move(mysql)),
        mssql(std::move(mssql)),
        slot(slot),
        on_failure(std::move(on_failure)),
        prepared_line(std::move(prepared_line)) {}

  std::string mysql;
  // Empty: the MySQL text serves SQL Server too.
  std::string mssql;
  platform::sql::Stmt Statements::*slot = nullptr;
  // The error a failed prepare gives (logging the journal's line where it
  // has one), from the statement's text and the driver's error; the
  // driver's error itself when unset.
  std::function<platform::Error(const std::string& sql, const platform::Error& cause)> on_failure;
  // Logged at info level once the statement is prepared (empty: nothing).
  std::string prepared_line;
};

// The set-up of one journal: its schema steps, then its statements. The
// first failure ends it.
struct JournalSetUp {
  std::vector<dbconn::SchemaStep> schema;
  std::vector<KeptStatement> statements;
  // The journal's own line after any failure of its set-up.
  std::function<void(const platform::Error&)> on_failure;
};

// The journals, each made once (the set-up of SqlDB runs them in its fixed
// order).
const JournalSetUp& CloudAccountJournal();
const JournalSetUp& AgentsListJournal();
const JournalSetUp& PolicyJournal();
const JournalSetUp& TiersJournal();
const JournalSetUp& RunHistoryJournal();
const JournalSetUp& IntegrityRunHistoryJournal();
const JournalSetUp& EncryptJournal();
const JournalSetUp& ObjectJournal();
const JournalSetUp& ChunkJournal();
const JournalSetUp& FileJournal();
const JournalSetUp& MetadataJournal();

// Runs a single-row query and hands its row to read: on the pool, its
// statement prepared and closed for the call, or with kept, on the
// statement kept there (prepared on its first use). ErrDBClosed before
// Init; a failed prepare's error as it is.
template <class... Args>
platform::Error ReadRow(const std::shared_ptr<platform::sql::DB>& db, KeptOnFirstUse* kept, std::string_view query,
                        const std::function<platform::Error(platform::sql::Row)>& read, const Args&... args) {
  if (!db) return platform::sql::ErrDBClosed;
  if (!kept) return read(db->QueryRow(query, args...));
  auto stmt = kept->Get(db, query);
  if (!stmt.ok()) return stmt.err();
  return read(stmt->QueryRow(args...));
}

// The one value of a single-row query (ReadRow; the driver's error, the
// no-rows error included, as it is).
template <class T, class... Args>
platform::Result<T> ReadValue(const std::shared_ptr<platform::sql::DB>& db, KeptOnFirstUse* kept,
                              std::string_view query, const Args&... args) {
  T value{};
  auto err = ReadRow(
      db, kept, query, [&](platform::sql::Row row) { return row.Scan(value); }, args...);
  if (err) return err;
  return value;
}
template <class T, class... Args>
platform::Result<T> ReadValue(const std::shared_ptr<platform::sql::DB>& db, std::string_view query,
                              const Args&... args) {
  return ReadValue<T>(db, nullptr, query, args...);
}

// A record looked up by one key, as the policy service's tables are: no
// row is the unknown-record error `unknown` with its message, wrapping
// "No rows found with <what>: <key>"; any other failure ErrDBAccessFailed
// "Error occurred during query DB" wrapping it. Each outcome is logged at
// debug level under "POLICY" and "READ", a found record with the line
// `found` gives. With kept, the query runs on the statement kept there.
template <class Record, class Key>
platform::Result<Record> FindRecord(const std::shared_ptr<platform::sql::DB>& db, std::string_view query,
                                    const Key& key, const std::string& what, jorverr::ErrorCodeT unknown,
                                    const char* unknown_message,
                                    platform::Error (*read)(platform::sql::Row, Record&),
                                    const std::function<void(const Record&)>& found,
                                    KeptOnFirstUse* kept = nullptr) {
  Record record;
  platform::Error err = ReadRow(
      db, kept, query, [&](platform::sql::Row row) { return read(std::move(row), record); }, key);
  const std::string key_text = platform::Sprintf("%v", key);
  if (err == platform::sql::ErrNoRows) {
    std::string text = "No rows found with " + what + ": " + key_text;
    kxlog::LogFields{"POLICY", "READ", nullptr}.Debugf("%s", text);
    return jorverr::New(unknown, unknown_message, platform::NewError(text));
  }
  if (err) {
    kxlog::LogFields{"POLICY", "READ", err}.Debugf("Error occurred querying DB with %s: %s", what, key_text);
    return jorverr::New(jorverr::ErrDBAccessFailed, "Error occurred during query DB", err);
  }
  found(record);
  return record;
}

// Closes a statement once and forgets it.
inline void CloseStmt(platform::sql::Stmt& s) {
  if (s) s.Close();
  s = platform::sql::Stmt();
}

// ErrInitDBFailed with a step's message, wrapping the database's error.
inline platform::Error InitFailed(std::string message, platform::Error cause) {
  return jorverr::New(jorverr::ErrInitDBFailed, std::move(message), std::move(cause));
}

// A schema step's failure as InitFailed with the message.
std::function<platform::Error(const platform::Error&)> StepFailed(std::string message);

// A prepare's failure as InitFailed with the message, or with the message
// followed by ", query: " and the statement.
std::function<platform::Error(const std::string&, const platform::Error&)> PrepareFailed(std::string message);
std::function<platform::Error(const std::string&, const platform::Error&)> PrepareFailedWithQuery(
    std::string message);

// A failure logged at error level with the line (its one value the cause)
// under the labels module and "INIT", the cause returned unchanged.
std::function<platform::Error(const platform::Error&)> LoggedStepFailure(std::string module, std::string line);
std::function<platform::Error(const std::string&, const platform::Error&)> LoggedPrepareFailure(
    std::string module, std::string line);

// A prepare's failure whose message is the line formatted with the cause,
// logged at error level under "DATA" and "INIT" and given as InitFailed
// with that message.
std::function<platform::Error(const std::string&, const platform::Error&)> PrepareFailedAndLogged(
    std::string line);

// The SQL Server step that makes a trigger anew: dropped when present,
// then created. Nothing on MySQL.
dbconn::SchemaStep TriggerStep(const std::string& name, std::string create,
                               std::function<platform::Error(const platform::Error&)> on_failure = nullptr,
                               bool optional = false);

// The SQL Server step that creates the indexes of a table that are absent,
// in the order given, stopping at the first failure. Nothing on MySQL,
// where a table has the indexes it was created with.
struct Index {
  const char* name;
  const char* column;
};
dbconn::SchemaStep IndexStep(const std::string& table, std::initializer_list<Index> indexes,
                             std::function<platform::Error(const platform::Error&)> on_failure);

}  // namespace jorvsql::internal
