// Errors of the SQL layer, and keeping connection strings out of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace platform::sql {

// The one no-rows result: QueryRow(...).Scan gives exactly this value (compare
// by identity) when the query returned no row. Text "sql: no rows in result set".
extern const platform::Error ErrNoRows;
// Use of a DB after Close: "sql: database is closed".
extern const platform::Error ErrDBClosed;
// Use of a Stmt after Close: "sql: statement is closed".
extern const platform::Error ErrStmtClosed;
// Use of a Rows after Close: "sql: Rows are closed".
extern const platform::Error ErrRowsClosed;

// One diagnostic record of the driver.
struct DiagRecord {
  std::string sqlstate;  // five characters, e.g. "42S02"
  int native = 0;        // the server's own error number, e.g. 1146
  std::string message;   // the driver's text, vendor prefixes removed
};

// A failure reported by the database or its driver. The text is
// "[SQLSTATE 42S02] (1146) Table 'x' doesn't exist"; further diagnostic
// records follow after "; ". The text never holds the connection string or
// any password of it.
class SqlError : public platform::ErrorBase {
 public:
  explicit SqlError(std::vector<DiagRecord> records);
  SqlError(std::string sqlstate, int native, std::string message)
      : SqlError(std::vector<DiagRecord>{{std::move(sqlstate), native, std::move(message)}}) {}

  std::string Error() const override;

  // The first record's SQLSTATE, native code and message.
  const std::string& sqlstate() const { return records_.front().sqlstate; }
  int native() const { return records_.front().native; }
  const std::string& message() const { return records_.front().message; }
  const std::vector<DiagRecord>& records() const { return records_; }

  // Whether the connection is unusable after this error (SQLSTATE class 08,
  // or the server lost or gone away).
  bool ConnectionLost() const;

 private:
  std::vector<DiagRecord> records_;
};

// The SqlError behind err, or nullptr.
inline const SqlError* AsSqlError(const platform::Error& err) {
  return platform::As<SqlError>(err);
}

// Whether err is a SqlError with this SQLSTATE / native code (any record).
bool HasSqlState(const platform::Error& err, std::string_view sqlstate);
bool HasNativeCode(const platform::Error& err, int native);

// Values of a connection string that must never be shown: those of keys
// naming a password (PWD, PASSWORD, ...), in their plain and quoted forms,
// and the whole string itself.
std::vector<std::string> ConnSecrets(std::string_view conn);

// text with every occurrence of each secret replaced by "xxxxx".
std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace platform::sql
