/*
 * Runs statements over a pool of driver connections that are opened on demand, reused, and
 * replaced when they die. A call takes a connection with Acquire, gets its statement from StmtOn,
 * and hands the connection back through Release, either when a Lease ends or when the RowsState of
 * a query closes. mu_ guards the idle list, the counters and the set of live statements;
 * connecting, pinging and destroying connections happen with it unlocked. Closing a prepared
 * statement advances a counter, by which Release knows that a connection may hold stale handles.
 * Leases, rows and statements hold a shared_ptr to the DB, so it outlives them.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <unordered_map>

#include "platform/base/fmt.h"
#include "platform/sql/sql.h"

namespace platform::sql {

namespace {
// How often an operation is tried again when a reused connection turns out
// to be dead before the statement ran.
constexpr int kMaxRetries = 2;
}  // namespace

namespace detail {

// A connection has one owner at a time: the idle list, a Lease, a RowsState, or a function moving
// it between them. The owner may therefore use dc and stmts without holding mu_.
struct PoolConn {
  std::unique_ptr<DriverConn> dc;
  // Handles of prepared statements on this connection, by statement id.
  std::unordered_map<uint64_t, std::unique_ptr<DriverStmt>> stmts;
  std::chrono::steady_clock::time_point created;
  // When the connection last came back to the idle list.
  std::chrono::steady_clock::time_point returned;
  // The pool's statement-close counter when the handles were last checked.
  uint64_t gen = 0;
  // Set when Acquire takes the connection from the idle list. The retry rules test it, because a
  // failure on a new connection is not put down to idling.
  bool reused = false;

  ~PoolConn() {
    // Statement handles go before their connection.
    stmts.clear();
    dc.reset();
  }
};

// Keeps the connection checked out for as long as the rows are open, so unread rows occupy a place
// in the pool until Close or destruction.
struct RowsState {
  std::shared_ptr<DB> db;
  std::unique_ptr<PoolConn> conn;
  std::unique_ptr<DriverStmt> owned;  // a one-shot statement
  std::unique_ptr<DriverRows> rows;
  std::vector<std::string> columns;
  std::vector<Value> cur;
  bool has_row = false;
  bool closed = false;
  platform::Error err;

  platform::Error Close() {
    if (closed) return nullptr;
    // Set first so that a second Close, including the one from the destructor, returns at once and
    // the connection is released only once.
    closed = true;
    has_row = false;
    platform::Error e;
    if (rows) {
      e = rows->Close();
      rows.reset();
    }
    // Teardown runs from the inside out: the rows, then the one-shot statement, then the
    // connection. After Release another caller may already be using the connection, so nothing may
    // still refer to it.
    owned.reset();
    if (conn) db->Release(std::move(conn));
    return e;
  }
  ~RowsState() { Close(); }
};

struct StmtState {
  std::shared_ptr<DB> db;
  uint64_t id;
  std::string sql;
  std::atomic<bool> closed{false};

  StmtState(std::shared_ptr<DB> d, uint64_t i, std::string s)
      : db(std::move(d)), id(i), sql(std::move(s)) {}
  void Close() {
    // The exchange lets one caller through, so ForgetStmt runs once even when Close is called from
    // several threads and again by the destructor.
    if (!closed.exchange(true)) db->ForgetStmt(id);
  }
  ~StmtState() { Close(); }
};

platform::Error ScanError(size_t index, const std::string& column, const platform::Error& err) {
  return platform::Errorf("sql: Scan error on column index %d, name %q: %v", index, column, err);
}

}  // namespace detail

using detail::PoolConn;

// A connection taken from the pool for one call; goes back on destruction.
struct DB::Lease {
  std::shared_ptr<DB> db;
  std::unique_ptr<PoolConn> c;
  ~Lease() {
    if (c) db->Release(std::move(c));
  }
};

// ---- Rows ----

Rows::Rows() = default;
Rows::Rows(std::unique_ptr<detail::RowsState> st) : st_(std::move(st)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() {
  if (!st_ || st_->closed) return false;
  // Cleared before fetching, so that after a failure CurrentRow does not offer the previous row.
  st_->has_row = false;
  auto r = st_->rows->Next(st_->cur);
  if (!r.ok()) {
    st_->err = r.err();
    st_->Close();
    return false;
  }
  if (!*r) {
    // The end of the rows gives the connection back right away, without waiting for the caller to
    // call Close.
    st_->Close();
    return false;
  }
  st_->has_row = true;
  return true;
}

const std::vector<std::string>& Rows::Columns() const {
  static const std::vector<std::string> kNone;
  return st_ ? st_->columns : kNone;
}

platform::Error Rows::Err() const { return st_ ? st_->err : nullptr; }

platform::Error Rows::Close() { return st_ ? st_->Close() : nullptr; }

// Returns a pointer to the state's own row buffer, which the following Next passes to the driver
// again; values must be taken out before then. err is written only when nullptr is returned.
const std::vector<Value>* Rows::CurrentRow(size_t want, platform::Error& err) const {
  if (!st_ || st_->closed) {
    err = ErrRowsClosed;
    return nullptr;
  }
  if (!st_->has_row) {
    err = platform::NewError("sql: Scan called without calling Next");
    return nullptr;
  }
  if (want != st_->cur.size()) {
    err = platform::Errorf("sql: expected %d destination arguments in Scan, not %d",
                           st_->cur.size(), want);
    return nullptr;
  }
  return &st_->cur;
}

Row::Row(platform::Result<Rows> r) {
  if (!r.ok()) {
    err_ = r.err();
  } else {
    rows_.emplace(std::move(r).value());
  }
}

// ---- Stmt ----

platform::Result<int64_t> Stmt::ExecArgs(std::vector<Value> args) {
  if (!st_ || st_->closed) return ErrStmtClosed;
  return st_->db->RunExec(st_->sql, st_->id, std::move(args));
}

platform::Result<Rows> Stmt::QueryArgs(std::vector<Value> args) {
  if (!st_ || st_->closed) return ErrStmtClosed;
  return st_->db->RunQuery(st_->sql, st_->id, std::move(args));
}

platform::Error Stmt::Close() {
  if (st_) st_->Close();
  return nullptr;
}

const std::string& Stmt::sql() const {
  static const std::string kNone;
  return st_ ? st_->sql : kNone;
}

// ---- DB ----

platform::Result<std::shared_ptr<DB>> DB::Open(std::shared_ptr<Driver> driver,
                                               std::string conn_string, PoolOptions options) {
  if (!driver) return platform::NewError("sql: no driver given");
  // Nothing is dialled here: the first Acquire connects, so a bad connection string shows up only
  // then. The DB must live in a shared_ptr because its methods call shared_from_this.
  return std::shared_ptr<DB>(new DB(std::move(driver), std::move(conn_string), std::move(options)));
}

DB::DB(std::shared_ptr<Driver> driver, std::string conn_string, PoolOptions options)
    : driver_(std::move(driver)),
      conn_string_(std::move(conn_string)),
      now_(std::move(options.now)),
      max_open_(options.max_open),
      max_idle_(options.max_idle),
      max_lifetime_(options.max_lifetime),
      check_idle_after_(options.check_idle_after) {
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
}

DB::~DB() { Close(); }

std::chrono::steady_clock::time_point DB::Now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

bool DB::Expired(const PoolConn& c, std::chrono::steady_clock::time_point now) const {
  // Age counts from when the connection was made, not from its last use. A limit of zero or less
  // turns expiry off.
  return max_lifetime_.count() > 0 && now - c.created >= max_lifetime_;
}

bool DB::NeedsCheck(const PoolConn& c, std::chrono::steady_clock::time_point now) const {
  // A negative setting turns off both reasons for a check, including the one for a lost neighbour.
  if (check_idle_after_.count() < 0) return false;
  if (now - c.returned >= check_idle_after_) return true;
  // Idle while another connection was found dead: the server may have gone
  // away under both.
  return lost_at_ && c.returned <= *lost_at_;
}

platform::Result<std::unique_ptr<PoolConn>> DB::Acquire(bool fresh) {
  std::vector<std::unique_ptr<PoolConn>> to_close;  // closed after the lock is let go
  // The clock is read before the lock is taken: the lock is held briefly.
  auto now = Now();
  std::unique_lock lk(mu_);
  bool waited = false;
  for (;;) {
    if (closed_) return ErrDBClosed;
    while (!fresh && !idle_.empty()) {
      // Taken from the back, where Release puts connections, so the most recently used one is
      // reused first.
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(*c, now)) {
        open_--;
        max_lifetime_closed_++;
        to_close.push_back(std::move(c));
        continue;
      }
      in_use_++;
      c->reused = true;
      if (!NeedsCheck(*c, now)) return c;
      // A round trip before the caller's statement is sent: a connection
      // found dead here has carried nothing, so any call may go on with
      // another one.
      lk.unlock();
      to_close.clear();
      // The connection is off the idle list and counted in in_use_, so no other caller can reach
      // it while the lock is open. An error converts to true, hence the negation.
      bool alive = !c->dc->Ping() && !c->dc->Broken();
      lk.lock();
      if (alive) return c;
      in_use_--;
      open_--;
      dead_closed_++;
      // Makes NeedsCheck ping the remaining idle connections returned up to this time, as the loop
      // comes to them.
      lost_at_ = now;
      to_close.push_back(std::move(c));
      cv_.notify_one();
      if (closed_) return ErrDBClosed;
    }
    if (max_open_ <= 0 || open_ < max_open_) {
      // The place is reserved before the lock is let go. Otherwise several callers could see the
      // same room while connecting and together exceed max_open_.
      open_++;
      in_use_++;
      peak_open_ = std::max(peak_open_, open_);
      uint64_t gen = stmt_close_gen_;
      lk.unlock();
      to_close.clear();
      auto r = driver_->Connect(conn_string_);
      if (!r.ok()) {
        lk.lock();
        // A failed connect gives its place back and wakes a waiter, which would otherwise go on
        // waiting for room that now exists.
        open_--;
        in_use_--;
        cv_.notify_one();
        return r.err();
      }
      auto c = std::make_unique<PoolConn>();
      c->dc = std::move(*r);
      c->created = Now();
      c->gen = gen;  // no handles yet, nothing to drop
      return c;
    }
    if (!waited) {
      // Counted once per call, however many times the wait below wakes without finding a
      // connection.
      wait_count_++;
      waited = true;
    }
    cv_.wait(lk);
    // Time has passed in the wait, so expiry and idle checks need a new reading.
    now = Now();
  }
}

void DB::Release(std::unique_ptr<PoolConn> c) {
  std::vector<std::unique_ptr<PoolConn>> to_close;
  const bool bad = c->dc->Broken();
  const auto now = Now();  // read before the lock is taken: it is held briefly
  std::unique_lock lk(mu_);
  // Drop the handles of statements closed since this connection was last
  // checked. The connection is still ours alone while we do it.
  while (!bad && !closed_ && c->gen != stmt_close_gen_) {
    // Recorded before the lock is opened below. If the counter goes from 5 to 6 while handles are
    // being destroyed, the loop condition sees 5 against 6 and scans again. A broken connection
    // skips all this, as its handles go with it.
    c->gen = stmt_close_gen_;
    std::vector<std::unique_ptr<DriverStmt>> dead;
    for (auto it = c->stmts.begin(); it != c->stmts.end();) {
      if (!live_stmts_.count(it->first)) {
        dead.push_back(std::move(it->second));
        it = c->stmts.erase(it);
      } else {
        ++it;
      }
    }
    if (dead.empty()) continue;
    // Destroying handles runs driver code, so the lock is open meanwhile. The connection still
    // counts as in use and keeps its place.
    lk.unlock();
    dead.clear();
    lk.lock();
  }
  in_use_--;
  if (bad) lost_at_ = now;
  c->returned = now;
  if (bad || closed_) {
    open_--;
    to_close.push_back(std::move(c));
  } else if (Expired(*c, now)) {
    open_--;
    max_lifetime_closed_++;
    to_close.push_back(std::move(c));
  } else if (max_idle_ <= 0 || static_cast<int>(idle_.size()) >= max_idle_) {
    open_--;
    max_idle_closed_++;
    to_close.push_back(std::move(c));
  } else {
    idle_.push_back(std::move(c));
  }
  // to_close is destroyed at the end of the function, so connections are closed after this unlock.
  // The waiter woken next finds either an idle connection or room to open one.
  lk.unlock();
  cv_.notify_one();
}

void DB::ForgetStmt(uint64_t id) {
  std::vector<std::unique_ptr<PoolConn>> taken;
  {
    std::lock_guard lk(mu_);
    // An id that is no longer live ends here, so the counter moves once per statement.
    if (!live_stmts_.erase(id)) return;
    stmt_close_gen_++;
    // Idle connections are checked now; those in use when they come back.
    taken.swap(idle_);
    // Release takes one off in_use_ for each connection, so all of those taken are first counted
    // as in use; open_ does not change.
    in_use_ += static_cast<int>(taken.size());
  }
  // Back in the order they were idle, most recently used last.
  for (auto& c : taken) Release(std::move(c));
}

// The caller must hold mu_ and must declare to_close before taking the lock, so that the
// connections are destroyed after it is released. With max_idle_ 2 and five idle, the three at the
// front go.
void DB::ShrinkIdleLocked(std::vector<std::unique_ptr<PoolConn>>& to_close) {
  size_t keep = max_idle_ > 0 ? static_cast<size_t>(max_idle_) : 0;
  while (idle_.size() > keep) {
    // The least recently used go first.
    to_close.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    open_--;
    max_idle_closed_++;
  }
}

platform::Error DB::Close() {
  std::vector<std::unique_ptr<PoolConn>> taken;
  {
    std::lock_guard lk(mu_);
    if (closed_) return nullptr;
    closed_ = true;
    // Only idle connections are closed here, when taken goes out of scope after the lock. Those in
    // use are closed by Release as they come back, and waiters wake to find closed_ set.
    taken.swap(idle_);
    open_ -= static_cast<int>(taken.size());
    cv_.notify_all();
  }
  return nullptr;
}

void DB::SetMaxOpenConns(int n) {
  std::vector<std::unique_ptr<PoolConn>> to_close;
  std::lock_guard lk(mu_);
  max_open_ = n;
  // The idle limit is lowered along with the open limit, but raising n later does not raise it
  // again. Connections in use stay with their callers; Release applies the idle limit to them.
  if (n > 0 && max_idle_ > n) max_idle_ = n;
  ShrinkIdleLocked(to_close);
  cv_.notify_all();
}

void DB::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<PoolConn>> to_close;
  std::lock_guard lk(mu_);
  max_idle_ = (max_open_ > 0 && n > max_open_) ? max_open_ : n;
  ShrinkIdleLocked(to_close);
  // Closing idle connections lowers open_, which may leave room for several waiters at once.
  cv_.notify_all();
}

void DB::SetConnMaxLifetime(std::chrono::steady_clock::duration d) {
  std::vector<std::unique_ptr<PoolConn>> to_close;
  std::lock_guard lk(mu_);
  max_lifetime_ = d;
  auto now = Now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (Expired(**it, now)) {
      to_close.push_back(std::move(*it));
      it = idle_.erase(it);
      open_--;
      max_lifetime_closed_++;
    } else {
      ++it;
    }
  }
  cv_.notify_all();
}

PoolStats DB::Stats() const {
  // One lock covers all the fields, so the numbers belong to the same moment.
  std::lock_guard lk(mu_);
  PoolStats s;
  s.max_open = max_open_;
  s.open = open_;
  s.in_use = in_use_;
  s.idle = static_cast<int>(idle_.size());
  s.peak_open = peak_open_;
  s.wait_count = wait_count_;
  s.max_idle_closed = max_idle_closed_;
  s.max_lifetime_closed = max_lifetime_closed_;
  s.dead_closed = dead_closed_;
  s.retried = retried_;
  return s;
}

platform::Error DB::Ping() {
  for (int attempt = 0;; attempt++) {
    auto c = Acquire();
    if (!c.ok()) return c.err();
    Lease lease{shared_from_this(), std::move(*c)};
    auto err = lease.c->dc->Ping();
    // Attempts 0 and 1 may be repeated, which makes three tries at most. Leaving the round ends
    // the lease, and Release discards the broken connection.
    if (err && attempt < kMaxRetries && lease.c->reused && lease.c->dc->Broken()) continue;
    return err;
  }
}

platform::Result<Stmt> DB::Prepare(std::string_view sql) {
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrDBClosed;
    id = next_stmt_id_++;
    // The id must be live before any connection holds a handle for it; otherwise Release could
    // take the new handle for a stale one and drop it.
    live_stmts_.insert(id);
  }
  // Closes the statement again when preparing fails.
  auto st = std::make_shared<detail::StmtState>(shared_from_this(), id, std::string(sql));
  for (int attempt = 0;; attempt++) {
    auto c = Acquire();
    if (!c.ok()) return c.err();
    Lease lease{shared_from_this(), std::move(*c)};
    auto r = lease.c->dc->Prepare(sql, PrepareMode::kPrepared);
    if (!r.ok()) {
      if (attempt < kMaxRetries && lease.c->reused && lease.c->dc->Broken()) continue;
      return r.err();
    }
    // The first handle stays on this connection. Any other connection that later runs the
    // statement gets its own from StmtOn.
    lease.c->stmts[id] = std::move(*r);
    return Stmt(std::move(st));
  }
}

platform::Result<int64_t> DB::ExecArgs(std::string_view sql, std::vector<Value> args) {
  return RunExec(sql, 0, std::move(args));
}

platform::Result<Rows> DB::QueryArgs(std::string_view sql, std::vector<Value> args) {
  return RunQuery(sql, 0, std::move(args));
}

// The statement to run on c: the connection's handle of statement stmt_id
// (prepared now when it has none yet), or with stmt_id 0 a one-shot
// statement left in owned.
static platform::Error StmtOn(PoolConn& c, std::string_view sql, uint64_t stmt_id,
                              std::unique_ptr<DriverStmt>& owned, DriverStmt*& out) {
  if (stmt_id == 0) {
    auto r = c.dc->Prepare(sql, PrepareMode::kDirect);
    if (!r.ok()) return r.err();
    owned = std::move(*r);
    out = owned.get();
    return nullptr;
  }
  auto it = c.stmts.find(stmt_id);
  if (it == c.stmts.end()) {
    auto r = c.dc->Prepare(sql, PrepareMode::kPrepared);
    if (!r.ok()) return r.err();
    // The handle is kept for later calls on this connection until Release finds its id no longer
    // live.
    it = c.stmts.emplace(stmt_id, std::move(*r)).first;
  }
  out = it->second.get();
  return nullptr;
}

platform::Result<int64_t> DB::RunExec(std::string_view sql, uint64_t stmt_id,
                                      std::vector<Value> args) {
  bool fresh = false;
  for (int attempt = 0;; attempt++) {
    auto c = Acquire(fresh);
    if (!c.ok()) return c.err();
    Lease lease{shared_from_this(), std::move(*c)};
    std::unique_ptr<DriverStmt> owned;  // destroyed before the lease ends
    DriverStmt* ds = nullptr;
    if (auto err = StmtOn(*lease.c, sql, stmt_id, owned, ds)) {
      // Preparing may be repeated for any statement, writes included, since Exec has not been
      // called yet.
      if (attempt < kMaxRetries && lease.c->reused && lease.c->dc->Broken()) continue;
      return err;
    }
    auto r = ds->Exec(args);
    // After Exec the server may have done the work before the connection died, so only reads are
    // repeated, and only once. args is not moved, so the second try sends the same values.
    if (!r.ok() && !fresh && RetryRead(*lease.c, sql)) {
      fresh = true;
      continue;
    }
    return r;
  }
}

platform::Result<Rows> DB::RunQuery(std::string_view sql, uint64_t stmt_id,
                                    std::vector<Value> args) {
  bool fresh = false;
  for (int attempt = 0;; attempt++) {
    auto c = Acquire(fresh);
    if (!c.ok()) return c.err();
    auto st = std::make_unique<detail::RowsState>();
    st->db = shared_from_this();
    st->conn = std::move(*c);
    DriverStmt* ds = nullptr;
    if (auto err = StmtOn(*st->conn, sql, stmt_id, st->owned, ds)) {
      // Worked out before st is reset, since the reset gives the connection away and st->conn is
      // gone afterwards.
      bool retry = attempt < kMaxRetries && st->conn->reused && st->conn->dc->Broken();
      st.reset();
      if (retry) continue;
      return err;
    }
    auto r = ds->Query(args);
    if (!r.ok()) {
      // fresh is tested first because RetryRead counts a retry whenever it returns true, so it
      // must be asked only if the retry will follow.
      bool retry = !fresh && RetryRead(*st->conn, sql);
      st.reset();
      if (retry) {
        fresh = true;
        continue;
      }
      return r.err();
    }
    st->rows = std::move(*r);
    st->columns = st->rows->Columns();
    return Rows(std::move(st));
  }
}

bool DB::RetryRead(const PoolConn& c, std::string_view sql) {
  // Only a reused connection can have died unseen; a new one failing is
  // the server's answer.
  if (!c.reused || !c.dc->Broken() || !IsReadStatement(sql)) return false;
  std::lock_guard lk(mu_);
  retried_++;
  return true;
}

// Decides by text alone and leans towards false: a leading comment, a WITH, or a ";" or the word
// INTO inside a string literal all make it false, which costs only a retry.
bool IsReadStatement(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) i++;
  size_t start = i;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) i++;
  std::string word(sql.substr(start, i - start));
  std::string upper(sql);
  for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (word != "SELECT" && word != "SHOW" && word != "DESCRIBE" && word != "DESC" &&
      word != "EXPLAIN") {
    return false;
  }
  // SELECT ... INTO writes (a table, a file, variables).
  for (size_t p = upper.find("INTO"); p != std::string::npos; p = upper.find("INTO", p + 1)) {
    // INTO must stand as a whole word: "points_into" has "_" in front and does not count, while
    // "INTO @x" does.
    bool before = p == 0 || !(std::isalnum(static_cast<unsigned char>(upper[p - 1])) || upper[p - 1] == '_');
    bool after = p + 4 >= upper.size() ||
                 !(std::isalnum(static_cast<unsigned char>(upper[p + 4])) || upper[p + 4] == '_');
    if (before && after) return false;
  }
  // One statement only: nothing but blanks after a ";".
  size_t semi = sql.find(';');
  if (semi != std::string_view::npos) {
    for (size_t k = semi + 1; k < sql.size(); k++) {
      // Looking from the first ";" is enough, as a second one is itself not blank: "SELECT 1; "
      // passes and "SELECT 1;;" does not.
      if (!std::isspace(static_cast<unsigned char>(sql[k]))) return false;
    }
  }
  return true;
}

}  // namespace platform::sql
