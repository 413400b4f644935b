// A pool of database connections with prepared statements, result rows and
// the no-rows result of single-row reads.
//
//   auto db = sql::DB::Open(sql::NewOdbcDriver(), conn_string, {});
//   auto n = (*db)->Exec("DELETE FROM t WHERE id = ?", id);
//   std::string name;
//   auto err = (*db)->QueryRow("SELECT name FROM t WHERE id = ?", id).Scan(name);
//   if (err == sql::ErrNoRows) ...
//
// Parameters are always bound to "?" placeholders, never pasted into the
// statement text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/sql/connstring.h"
#include "platform/sql/driver.h"
#include "platform/sql/errors.h"
#include "platform/sql/value.h"

namespace platform::sql {

class DB;

namespace detail {
struct PoolConn;
struct RowsState;
struct StmtState;
platform::Error ScanError(size_t index, const std::string& column, const platform::Error& err);
}  // namespace detail

// Limits of the pool. A limit of 0 or less means none (max_idle: keep no
// idle connection).
struct PoolOptions {
  int max_open = 150;  // connections open at once, in use or idle; callers wait
  int max_idle = 10;   // idle connections kept for reuse
  std::chrono::steady_clock::duration max_lifetime = std::chrono::seconds(300);
  // An idle connection taken for reuse after it sat idle at least this long
  // is checked with a round trip first, and a dead one is closed and
  // another taken (negative: never checked). After a call found a
  // connection dead, every connection that was idle at that moment is
  // checked, however short its idle time.
  std::chrono::steady_clock::duration check_idle_after = std::chrono::seconds(1);
  // The clock against which lifetimes and idle times are measured
  // (steady_clock when empty).
  std::function<std::chrono::steady_clock::time_point()> now;
};

struct PoolStats {
  int max_open = 0;
  int open = 0;       // in use + idle
  int in_use = 0;
  int idle = 0;
  int peak_open = 0;  // the most connections ever open at once
  int64_t wait_count = 0;           // callers that had to wait for a connection
  int64_t max_idle_closed = 0;      // closed because max_idle was reached
  int64_t max_lifetime_closed = 0;  // closed because they were too old
  int64_t dead_closed = 0;          // idle connections found dead before reuse
  int64_t retried = 0;              // reads run again after a dead reused connection
};

// Whether a statement only reads: its text begins with SELECT, SHOW,
// DESCRIBE, DESC or EXPLAIN and holds no ";" before its end. A read that
// failed on a dead reused connection is run once more on a new one; any
// other statement might have reached the server and is never sent twice.
bool IsReadStatement(std::string_view sql);

// The rows of a query. Holds its connection until the end is read or it is
// closed (or destroyed). Used by one thread.
class Rows {
 public:
  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Moves to the next row: false at the end or on failure (see Err). At the
  // end the rows close themselves.
  bool Next();
  // Copies the current row's columns into dest, in order. Destinations:
  // std::string, Bytes, integers (range-checked), bool, double, float, Time,
  // Value, and std::optional of these for columns that may be NULL. A NULL
  // into a non-optional destination is an error (Bytes excepted: it becomes
  // empty).
  template <class... T>
  platform::Error Scan(T&... dest);
  // The column names (kept after Close).
  const std::vector<std::string>& Columns() const;
  // The failure that ended Next, if any.
  platform::Error Err() const;
  // Releases the result and the connection; safe to call more than once.
  platform::Error Close();

 private:
  friend class DB;
  friend class Stmt;
  explicit Rows(std::unique_ptr<detail::RowsState> st);
  const std::vector<Value>* CurrentRow(size_t want, platform::Error& err) const;

  std::unique_ptr<detail::RowsState> st_;
};

// The result of QueryRow: its Scan reads the first row and closes the rest.
class Row {
 public:
  // ErrNoRows when the query gave no row; the query's failure when it failed.
  template <class... T>
  platform::Error Scan(T&... dest) {
    if (err_) return err_;
    if (!rows_) return ErrRowsClosed;
    Rows rows = std::move(*rows_);
    rows_.reset();
    if (!rows.Next()) {
      if (auto err = rows.Err()) return err;
      return ErrNoRows;
    }
    if (auto err = rows.Scan(dest...)) return err;
    return rows.Close();
  }
  // The query's failure, if it failed before any row was read.
  platform::Error Err() const { return err_; }

 private:
  friend class DB;
  friend class Stmt;
  explicit Row(platform::Result<Rows> r);
  platform::Error err_;
  std::optional<Rows> rows_;
};

// A statement prepared on the pool. Safe to use from many threads at once:
// each connection prepares its own handle on first use and keeps it until
// the statement or the connection closes. Copies share one statement.
class Stmt {
 public:
  Stmt() = default;
  explicit operator bool() const { return st_ != nullptr; }

  template <class... A>
  platform::Result<int64_t> Exec(const A&... args) {
    return ExecArgs({Value(args)...});
  }
  template <class... A>
  platform::Result<Rows> Query(const A&... args) {
    return QueryArgs({Value(args)...});
  }
  template <class... A>
  Row QueryRow(const A&... args) {
    return Row(QueryArgs({Value(args)...}));
  }
  platform::Result<int64_t> ExecArgs(std::vector<Value> args);
  platform::Result<Rows> QueryArgs(std::vector<Value> args);
  Row QueryRowArgs(std::vector<Value> args) { return Row(QueryArgs(std::move(args))); }

  // Closes the handles of every connection (those in use as they come
  // back). Later use gives ErrStmtClosed.
  platform::Error Close();
  const std::string& sql() const;

 private:
  friend class DB;
  explicit Stmt(std::shared_ptr<detail::StmtState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::StmtState> st_;
};

// The connection pool. Thread-safe.
class DB : public std::enable_shared_from_this<DB> {
 public:
  // Makes the pool; no connection is opened until the first use (Ping
  // checks the settings).
  static platform::Result<std::shared_ptr<DB>> Open(std::shared_ptr<Driver> driver,
                                                    std::string conn_string,
                                                    PoolOptions options = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  platform::Error Ping();

  template <class... A>
  platform::Result<int64_t> Exec(std::string_view sql, const A&... args) {
    return ExecArgs(sql, {Value(args)...});
  }
  template <class... A>
  platform::Result<Rows> Query(std::string_view sql, const A&... args) {
    return QueryArgs(sql, {Value(args)...});
  }
  template <class... A>
  Row QueryRow(std::string_view sql, const A&... args) {
    return Row(QueryArgs(sql, {Value(args)...}));
  }
  platform::Result<int64_t> ExecArgs(std::string_view sql, std::vector<Value> args);
  platform::Result<Rows> QueryArgs(std::string_view sql, std::vector<Value> args);
  Row QueryRowArgs(std::string_view sql, std::vector<Value> args) {
    return Row(QueryArgs(sql, std::move(args)));
  }

  // Prepares sql on one connection (so that a statement that cannot be
  // prepared fails here) and returns the statement for the whole pool.
  platform::Result<Stmt> Prepare(std::string_view sql);

  // Closes idle connections now and the others as they come back; later
  // use gives ErrDBClosed.
  platform::Error Close();

  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxLifetime(std::chrono::steady_clock::duration d);
  PoolStats Stats() const;

 private:
  friend class Rows;
  friend class Stmt;
  friend struct detail::RowsState;
  friend struct detail::StmtState;
  struct Lease;

  DB(std::shared_ptr<Driver> driver, std::string conn_string, PoolOptions options);
  std::chrono::steady_clock::time_point Now() const;
  bool Expired(const detail::PoolConn& c, std::chrono::steady_clock::time_point now) const;
  // A connection for one call: an idle one (checked first when it sat idle
  // long enough or may have died with another), else a new one; fresh
  // skips the idle ones.
  platform::Result<std::unique_ptr<detail::PoolConn>> Acquire(bool fresh = false);
  bool NeedsCheck(const detail::PoolConn& c, std::chrono::steady_clock::time_point now) const;
  // Whether a failed run of sql on c is to be run again on a new
  // connection (and counts it).
  bool RetryRead(const detail::PoolConn& c, std::string_view sql);
  void Release(std::unique_ptr<detail::PoolConn> c);
  void ForgetStmt(uint64_t id);
  void ShrinkIdleLocked(std::vector<std::unique_ptr<detail::PoolConn>>& to_close);

  platform::Result<Rows> RunQuery(std::string_view sql, uint64_t stmt_id,
                                  std::vector<Value> args);
  platform::Result<int64_t> RunExec(std::string_view sql, uint64_t stmt_id,
                                    std::vector<Value> args);

  const std::shared_ptr<Driver> driver_;
  const std::string conn_string_;
  std::function<std::chrono::steady_clock::time_point()> now_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int max_open_;
  int max_idle_;
  std::chrono::steady_clock::duration max_lifetime_;
  std::chrono::steady_clock::duration check_idle_after_;
  // When a connection was last found dead; idle connections returned
  // before then are checked before reuse.
  std::optional<std::chrono::steady_clock::time_point> lost_at_;
  int open_ = 0;
  int in_use_ = 0;
  int peak_open_ = 0;
  int64_t wait_count_ = 0;
  int64_t max_idle_closed_ = 0;
  int64_t max_lifetime_closed_ = 0;
  int64_t dead_closed_ = 0;
  int64_t retried_ = 0;
  std::vector<std::unique_ptr<detail::PoolConn>> idle_;
  // Statements not yet closed, and a counter that moves on every close so
  // that connections coming back drop the handles of closed statements.
  std::unordered_set<uint64_t> live_stmts_;
  uint64_t next_stmt_id_ = 1;
  uint64_t stmt_close_gen_ = 0;
};

template <class... T>
platform::Error Rows::Scan(T&... dest) {
  platform::Error err;
  const std::vector<Value>* row = CurrentRow(sizeof...(T), err);
  if (!row) return err;
  size_t i = 0;
  auto one = [&](auto& d) {
    if (err) return;
    if (auto e = AssignTo((*row)[i], d)) {
      err = detail::ScanError(i, i < Columns().size() ? Columns()[i] : std::string(), e);
    }
    i++;
  };
  (one(dest), ...);
  return err;
}

}  // namespace platform::sql
