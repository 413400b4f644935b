#include "platform/sql/odbc.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "platform/base/fmt.h"
#include "platform/base/timefmt.h"
#include "platform/base/utf8.h"
#include "platform/sql/connstring.h"
#include "platform/sql/errors.h"

namespace platform::sql {

namespace {

static_assert(sizeof(SQLWCHAR) == 2, "the wide ODBC interface is expected to use UTF-16");

using U16 = std::basic_string<SQLWCHAR>;

// UTF-8 to UTF-16; false when s is not valid UTF-8.
bool ToU16(std::string_view s, U16& out) {
  out.clear();
  out.reserve(s.size());
  return platform::AppendUtf16(s, out);
}

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string FromU16(const SQLWCHAR* p, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    char32_t c = p[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = platform::kRuneError;
    }
    platform::AppendRune(out, c);
  }
  return out;
}

// The driver manager's process-wide environment (ODBC 3 behaviour).
SQLHENV Env() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQLHENV{};
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}


// Drops the "[vendor][component]" prefixes drivers put before their text.
std::string StripVendorPrefix(std::string m) {
  while (!m.empty() && m[0] == '[') {
    size_t end = m.find(']');
    if (end == std::string::npos) break;
    m.erase(0, end + 1);
  }
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
  return m;
}

std::vector<DiagRecord> Diag(SQLSMALLINT type, SQLHANDLE h,
                             const std::vector<std::string>& secrets) {
  std::vector<DiagRecord> out;
  for (SQLSMALLINT i = 1; i <= 10; i++) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    std::vector<SQLWCHAR> msg(1024);
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, h, i, state, &native, msg.data(),
                                  static_cast<SQLSMALLINT>(msg.size()), &len);
    if (!SQL_SUCCEEDED(rc)) break;
    if (len >= static_cast<SQLSMALLINT>(msg.size())) {
      msg.resize(static_cast<size_t>(len) + 1);
      rc = SQLGetDiagRecW(type, h, i, state, &native, msg.data(),
                          static_cast<SQLSMALLINT>(msg.size()), &len);
      if (!SQL_SUCCEEDED(rc)) break;
    }
    size_t n = std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)), msg.size());
    DiagRecord r;
    r.sqlstate = FromU16(state, 5);
    r.native = static_cast<int>(native);
    r.message = ScrubSecrets(StripVendorPrefix(FromU16(msg.data(), n)), secrets);
    out.push_back(std::move(r));
  }
  return out;
}

// What a connection and its statements share.
struct ConnShared {
  SQLHDBC dbc = SQL_NULL_HDBC;
  std::atomic<bool> broken{false};
  std::vector<std::string> secrets;
  // Text travels as UTF-8 (SQL_C_CHAR) instead of UTF-16: set for the
  // MariaDB driver on a utf8mb4 connection, where the bytes pass through
  // untouched while the wide interface costs a conversion per value.
  bool utf8_text = false;

  platform::Error Fail(SQLSMALLINT type, SQLHANDLE h, SQLRETURN rc, const char* what) {
    auto recs = Diag(type, h, secrets);
    if (recs.empty()) {
      recs.push_back({"HY000", 0, platform::Sprintf("%s failed (return code %d)", what, rc)});
    }
    auto e = std::make_shared<SqlError>(std::move(recs));
    if (e->ConnectionLost()) broken = true;
    return e;
  }
};

// How a result column is read.
enum class Fetch { Int, Uint, Double, Bytes, Time, Text };

struct Column {
  std::string name;
  Fetch fetch;
  bool bound = false;  // read through SQLBindCol instead of SQLGetData
};

// The buffer of a fixed-size result column bound with SQLBindCol.
struct BoundCol {
  SQLBIGINT i = 0;
  SQLUBIGINT u = 0;
  double d = 0;
  SQL_TIMESTAMP_STRUCT ts{};
  SQLLEN ind = 0;
};

SQL_TIMESTAMP_STRUCT ToTimestamp(Time t) {
  using namespace std::chrono;
  auto dp = floor<days>(t);
  year_month_day ymd{dp};
  // In microseconds: the day's start in nanoseconds may lie before the clock's first.
  auto us = (floor<microseconds>(t.time_since_epoch()) - dp.time_since_epoch()).count();
  SQL_TIMESTAMP_STRUCT ts{};
  ts.year = static_cast<SQLSMALLINT>(static_cast<int>(ymd.year()));
  ts.month = static_cast<SQLUSMALLINT>(static_cast<unsigned>(ymd.month()));
  ts.day = static_cast<SQLUSMALLINT>(static_cast<unsigned>(ymd.day()));
  int64_t secs = us / 1000000;
  ts.hour = static_cast<SQLUSMALLINT>(secs / 3600);
  ts.minute = static_cast<SQLUSMALLINT>(secs / 60 % 60);
  ts.second = static_cast<SQLUSMALLINT>(secs % 60);
  ts.fraction = static_cast<SQLUINTEGER>(us % 1000000 * 1000);  // nanoseconds
  return ts;
}

Value FromTimestamp(const SQL_TIMESTAMP_STRUCT& ts) {
  using namespace std::chrono;
  year_month_day ymd{year(ts.year), month(ts.month), day(ts.day)};
  std::optional<Time> t;
  if (ymd.ok()) {
    t = platform::UtcTime(ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second, ts.fraction / 1000 * 1000);
  }
  if (!t) {
    // MySQL's zero date, other values no calendar holds and dates beyond
    // what the clock holds: keep the text.
    return Value(platform::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", ts.year, ts.month, ts.day,
                                   ts.hour, ts.minute, ts.second));
  }
  return Value(*t);
}

class OdbcStmt;

class OdbcRows : public DriverRows {
 public:
  explicit OdbcRows(OdbcStmt* st);
  ~OdbcRows() override { Close(); }
  const std::vector<std::string>& Columns() const override;
  platform::Result<bool> Next(std::vector<Value>& row) override;
  platform::Error Close() override;

 private:
  platform::Error Cell(SQLUSMALLINT col, Fetch fetch, Value& out);
  // Reads a variable-length column in pieces; is_null when it is NULL.
  platform::Error Long(SQLUSMALLINT col, SQLSMALLINT ctype, std::string& out, bool& is_null);

  OdbcStmt* st_;
  bool done_ = false;
  bool closed_ = false;
};

// The client library's "new statement metadata" error (CR_NEW_STMT_METADATA).
constexpr int kNewStmtMetadata = 2057;

class OdbcStmt : public DriverStmt {
 public:
  OdbcStmt(ConnShared* conn, SQLHSTMT h, PrepareMode mode, U16 sql, int nparams)
      : conn_(conn), h_(h), mode_(mode), sql_(std::move(sql)), nparams_(nparams) {}
  ~OdbcStmt() override {
    SQLFreeStmt(h_, SQL_CLOSE);
    SQLFreeHandle(SQL_HANDLE_STMT, h_);
  }

  platform::Result<int64_t> Exec(std::span<const Value> args) override {
    if (auto err = Run(args)) return err;
    int64_t total = 0;
    for (;;) {
      SQLLEN n = 0;
      if (SQL_SUCCEEDED(SQLRowCount(h_, &n)) && n > 0) total += n;
      // A batch may hold several statements; each one's failure counts.
      SQLRETURN rc = SQLMoreResults(h_);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) {
        auto err = Fail(rc, "SQLMoreResults");
        CloseCursor();
        return err;
      }
    }
    CloseCursor();
    return total;
  }

  platform::Result<std::unique_ptr<DriverRows>> Query(std::span<const Value> args) override {
    if (auto err = Run(args)) return err;
    SQLSMALLINT ncols = 0;
    for (;;) {
      // Skip the row counts of statements before the first result set (an
      // INSERT followed by a SELECT of the new identity, for instance).
      SQLRETURN rc = SQLNumResultCols(h_, &ncols);
      if (!SQL_SUCCEEDED(rc)) return Fail(rc, "SQLNumResultCols");
      if (ncols > 0) break;
      rc = SQLMoreResults(h_);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return Fail(rc, "SQLMoreResults");
    }
    // A prepared statement keeps the description of its result: it is
    // made again only when the shape changed (a table altered under it).
    if (!described_ || cols_.size() != static_cast<size_t>(std::max<SQLSMALLINT>(ncols, 0))) {
      if (auto err = Describe(ncols)) return err;
    }
    return std::unique_ptr<DriverRows>(std::make_unique<OdbcRows>(this));
  }

  SQLHSTMT handle() const { return h_; }
  platform::Error Fail(SQLRETURN rc, const char* what) {
    return conn_->Fail(SQL_HANDLE_STMT, h_, rc, what);
  }
  bool utf8_text() const { return conn_->utf8_text; }
  const std::vector<Column>& cols() const { return cols_; }
  const std::vector<std::string>& names() const { return names_; }
  const BoundCol& bound(size_t i) const { return bound_[i]; }

  // The buffer variable-length values are read through, in pieces.
  std::vector<char>& buf() {
    if (buf_.empty()) buf_.resize(32 * 1024);
    return buf_;
  }

  // Ends the open result set, if any; the statement can then run again.
  SQLRETURN CloseCursor() {
    if (!cursor_open_) return SQL_SUCCESS;
    cursor_open_ = false;
    return SQLFreeStmt(h_, SQL_CLOSE);
  }

 private:
  // What a parameter was last bound with; the binding is made again only
  // when one of these changes (the driver reads the buffers at execution).
  struct Binding {
    SQLSMALLINT ctype = 0, sqltype = 0;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    SQLPOINTER buf = nullptr;
    SQLLEN buflen = 0;
    bool operator==(const Binding&) const = default;
  };

  // Buffers of the bound parameters; they must live until the statement ran.
  struct Param {
    SQLBIGINT i = 0;
    SQLUBIGINT u = 0;
    double d = 0;
    unsigned char bit = 0;
    SQL_TIMESTAMP_STRUCT ts{};
    U16 text;
    std::string utf8;
    SQLLEN ind = 0;
    Binding last;
    bool is_bound = false;
  };

  // Describes the current result's ncols columns and binds the leading
  // fixed-size ones to buffers of the statement.
  platform::Error Describe(SQLSMALLINT ncols) {
    described_ = false;
    if (any_bound_) {
      SQLFreeStmt(h_, SQL_UNBIND);
      any_bound_ = false;
    }
    cols_.clear();
    names_.clear();
    for (SQLUSMALLINT i = 1; i <= ncols; i++) {
      std::vector<SQLWCHAR> name(256);
      SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      SQLRETURN rc = SQLDescribeColW(h_, i, name.data(), static_cast<SQLSMALLINT>(name.size()),
                                     &name_len, &type, &size, &digits, &nullable);
      if (SQL_SUCCEEDED(rc) && name_len >= static_cast<SQLSMALLINT>(name.size())) {
        name.resize(static_cast<size_t>(name_len) + 1);
        rc = SQLDescribeColW(h_, i, name.data(), static_cast<SQLSMALLINT>(name.size()), &name_len,
                             &type, &size, &digits, &nullable);
      }
      if (!SQL_SUCCEEDED(rc)) {
        cols_.clear();
        names_.clear();
        return Fail(rc, "SQLDescribeCol");
      }
      Column c;
      c.name = FromU16(name.data(), std::min<size_t>(std::max<SQLSMALLINT>(name_len, 0),
                                                     name.size()));
      c.fetch = FetchFor(i, type);
      names_.push_back(c.name);
      cols_.push_back(std::move(c));
    }
    // SQLGetData may only read columns after the last bound one: bind the
    // fixed-size columns up to the first variable-length one.
    bound_.assign(cols_.size(), BoundCol{});
    for (size_t i = 0; i < cols_.size(); i++) {
      BoundCol& b = bound_[i];
      SQLSMALLINT ctype;
      SQLPOINTER target;
      SQLLEN len;
      switch (cols_[i].fetch) {
        case Fetch::Int:
          ctype = SQL_C_SBIGINT, target = &b.i, len = sizeof b.i;
          break;
        case Fetch::Uint:
          ctype = SQL_C_UBIGINT, target = &b.u, len = sizeof b.u;
          break;
        case Fetch::Double:
          ctype = SQL_C_DOUBLE, target = &b.d, len = sizeof b.d;
          break;
        case Fetch::Time:
          ctype = SQL_C_TYPE_TIMESTAMP, target = &b.ts, len = sizeof b.ts;
          break;
        default:
          ctype = 0, target = nullptr, len = 0;
          break;
      }
      if (!target) break;
      if (!SQL_SUCCEEDED(SQLBindCol(h_, static_cast<SQLUSMALLINT>(i + 1), ctype, target, len,
                                    &b.ind))) {
        break;  // read through SQLGetData then
      }
      cols_[i].bound = true;
      any_bound_ = true;
    }
    // A one-shot statement runs once: describing it again is never needed.
    described_ = mode_ == PrepareMode::kPrepared;
    return nullptr;
  }

  Fetch FetchFor(SQLUSMALLINT col, SQLSMALLINT type) {
    switch (type) {
      case SQL_BIT:
      case SQL_TINYINT:
      case SQL_SMALLINT:
      case SQL_INTEGER:
      case SQL_BIGINT: {
        SQLLEN uns = SQL_FALSE;
        SQLColAttributeW(h_, col, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &uns);
        return uns == SQL_TRUE ? Fetch::Uint : Fetch::Int;
      }
      case SQL_REAL:
      case SQL_FLOAT:
      case SQL_DOUBLE:
        return Fetch::Double;
      case SQL_BINARY:
      case SQL_VARBINARY:
      case SQL_LONGVARBINARY:
        return Fetch::Bytes;
      case SQL_TYPE_TIMESTAMP:
      case SQL_TIMESTAMP:
      case SQL_TYPE_DATE:
      case SQL_DATE:
        return Fetch::Time;
      default:
        // Character data, exact numerics (DECIMAL keeps its digits), times
        // of day, identifiers and whatever else: as text.
        return Fetch::Text;
    }
  }

  platform::Error Bind(SQLUSMALLINT n, const Value& v, Param& p) {
    static SQLWCHAR empty_text[1] = {0};
    static unsigned char empty_bytes[1] = {0};
    Binding b;
    b.size = 1;
    Value::Kind kind = v.kind();
    if (kind == Value::Kind::Null) {
      kind = v.null_hint();
      p.ind = SQL_NULL_DATA;
    }
    switch (kind) {
      case Value::Kind::Int:
        b.ctype = SQL_C_SBIGINT;
        b.sqltype = SQL_BIGINT;
        b.size = 19;
        if (!v.is_null()) p.i = v.int_value();
        b.buf = &p.i;
        break;
      case Value::Kind::Uint:
        b.ctype = SQL_C_UBIGINT;
        b.sqltype = SQL_BIGINT;
        b.size = 20;
        if (!v.is_null()) p.u = v.uint_value();
        b.buf = &p.u;
        break;
      case Value::Kind::Double:
        b.ctype = SQL_C_DOUBLE;
        b.sqltype = SQL_DOUBLE;
        b.size = 15;
        if (!v.is_null()) p.d = v.double_value();
        b.buf = &p.d;
        break;
      case Value::Kind::Bool:
        b.ctype = SQL_C_BIT;
        b.sqltype = SQL_BIT;
        if (!v.is_null()) p.bit = v.bool_value() ? 1 : 0;
        b.buf = &p.bit;
        break;
      case Value::Kind::Time:
        b.ctype = SQL_C_TYPE_TIMESTAMP;
        b.sqltype = SQL_TYPE_TIMESTAMP;
        b.size = 26;
        b.digits = 6;
        if (!v.is_null()) p.ts = ToTimestamp(v.time());
        b.buf = &p.ts;
        break;
      case Value::Kind::Bytes: {
        b.ctype = SQL_C_BINARY;
        size_t len = v.is_null() ? 0 : v.bytes().size();
        b.sqltype = len > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY;
        b.size = len > 0 ? len : 1;
        b.buf = len > 0 ? const_cast<uint8_t*>(v.bytes().data()) : empty_bytes;
        b.buflen = static_cast<SQLLEN>(len);
        if (!v.is_null()) p.ind = b.buflen;
        break;
      }
      case Value::Kind::Null:
      case Value::Kind::Text:
      default: {
        const bool valid = v.is_null() || (conn_->utf8_text ? platform::ValidUTF8(v.text())
                                                             : ToU16(v.text(), p.text));
        if (!valid) {
          return platform::Errorf(
              "sql: argument %d is not valid UTF-8 text (bind byte strings as bytes)", n);
        }
        if (conn_->utf8_text) {
          b.ctype = SQL_C_CHAR;
          if (v.is_null()) {
            p.utf8.clear();
          } else {
            p.utf8.assign(v.text());
          }
          size_t len = p.utf8.size();
          b.sqltype = len > 8000 ? SQL_LONGVARCHAR : SQL_VARCHAR;
          b.size = len > 0 ? len : 1;
          b.buf = len > 0 ? p.utf8.data() : reinterpret_cast<char*>(empty_bytes);
          b.buflen = static_cast<SQLLEN>(len);
        } else {
          b.ctype = SQL_C_WCHAR;
          if (v.is_null()) p.text.clear();  // else converted above
          size_t len = p.text.size();
          b.sqltype = len > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
          b.size = len > 0 ? len : 1;
          b.buf = len > 0 ? p.text.data() : empty_text;
          b.buflen = static_cast<SQLLEN>(len * sizeof(SQLWCHAR));
        }
        if (!v.is_null()) p.ind = b.buflen;
        break;
      }
    }
    if (!v.is_null() && kind != Value::Kind::Bytes && kind != Value::Kind::Text) p.ind = 0;
    if (p.is_bound && p.last == b) return nullptr;
    p.is_bound = false;
    SQLRETURN rc = SQLBindParameter(h_, n, SQL_PARAM_INPUT, b.ctype, b.sqltype, b.size, b.digits,
                                    b.buf, b.buflen, &p.ind);
    if (!SQL_SUCCEEDED(rc)) return Fail(rc, "SQLBindParameter");
    p.last = b;
    p.is_bound = true;
    return nullptr;
  }

  platform::Error Run(std::span<const Value> args) {
    auto err = RunOnce(args);
    if (!err || mode_ != PrepareMode::kPrepared || !HasNativeCode(err, kNewStmtMetadata)) {
      return err;
    }
    // The server prepared the statement again after a table changed and its
    // result lost or gained columns; the client library then refuses the
    // statement until it is prepared anew.
    CloseCursor();
    SQLFreeStmt(h_, SQL_UNBIND);
    SQLFreeStmt(h_, SQL_RESET_PARAMS);
    any_bound_ = false;
    described_ = false;
    params_.clear();
    SQLRETURN rc = SQLPrepareW(h_, sql_.data(), static_cast<SQLINTEGER>(sql_.size()));
    if (!SQL_SUCCEEDED(rc)) return Fail(rc, "SQLPrepare");
    return RunOnce(args);
  }

  platform::Error RunOnce(std::span<const Value> args) {
    CloseCursor();
    if (nparams_ >= 0 && static_cast<size_t>(nparams_) != args.size()) {
      return platform::Errorf("sql: expected %d arguments, got %d", nparams_, args.size());
    }
    if (params_.size() != args.size()) {
      // The bindings point into params_: drop them before it moves.
      SQLFreeStmt(h_, SQL_RESET_PARAMS);
      params_.clear();
      params_.resize(args.size());
    }
    for (size_t i = 0; i < args.size(); i++) {
      if (auto err = Bind(static_cast<SQLUSMALLINT>(i + 1), args[i], params_[i])) return err;
    }
    cursor_open_ = true;
    SQLRETURN rc = mode_ == PrepareMode::kDirect
                       ? SQLExecDirectW(h_, sql_.data(), static_cast<SQLINTEGER>(sql_.size()))
                       : SQLExecute(h_);
    // SQL_NO_DATA: a searched UPDATE or DELETE that touched no row.
    if (rc == SQL_NO_DATA || SQL_SUCCEEDED(rc)) return nullptr;
    return Fail(rc, mode_ == PrepareMode::kDirect ? "SQLExecDirect" : "SQLExecute");
  }

  ConnShared* conn_;
  SQLHSTMT h_;
  PrepareMode mode_;
  U16 sql_;
  int nparams_;
  std::vector<Param> params_;
  // The description of the result (kept across executions of a prepared
  // statement) and the buffers of its bound columns, which stay in place
  // until the next description.
  std::vector<Column> cols_;
  std::vector<std::string> names_;
  std::vector<BoundCol> bound_;
  bool described_ = false;
  bool any_bound_ = false;
  // Whether the statement may hold an open cursor (SQL_CLOSE is needed).
  bool cursor_open_ = false;
  std::vector<char> buf_;
};

OdbcRows::OdbcRows(OdbcStmt* st) : st_(st) { done_ = st_->cols().empty(); }

const std::vector<std::string>& OdbcRows::Columns() const { return st_->names(); }

platform::Result<bool> OdbcRows::Next(std::vector<Value>& row) {
  if (done_ || closed_) return false;
  SQLRETURN rc = SQLFetch(st_->handle());
  if (rc == SQL_NO_DATA) {
    done_ = true;
    return false;
  }
  if (!SQL_SUCCEEDED(rc)) {
    done_ = true;
    return st_->Fail(rc, "SQLFetch");
  }
  const auto& cols = st_->cols();
  row.resize(cols.size());
  for (size_t i = 0; i < cols.size(); i++) {
    if (cols[i].bound) {
      const BoundCol& b = st_->bound(i);
      if (b.ind == SQL_NULL_DATA) {
        row[i] = Value();
        continue;
      }
      switch (cols[i].fetch) {
        case Fetch::Int:
          row[i] = Value(static_cast<int64_t>(b.i));
          break;
        case Fetch::Uint:
          row[i] = Value(static_cast<uint64_t>(b.u));
          break;
        case Fetch::Double:
          row[i] = Value(b.d);
          break;
        case Fetch::Time:
          row[i] = FromTimestamp(b.ts);
          break;
        default:
          break;
      }
      continue;
    }
    if (auto err = Cell(static_cast<SQLUSMALLINT>(i + 1), cols[i].fetch, row[i])) {
      done_ = true;
      return err;
    }
  }
  return true;
}

platform::Error OdbcRows::Close() {
  if (closed_) return nullptr;
  closed_ = true;
  SQLRETURN rc = st_->CloseCursor();
  if (!SQL_SUCCEEDED(rc)) return st_->Fail(rc, "SQLFreeStmt");
  return nullptr;
}

platform::Error OdbcRows::Cell(SQLUSMALLINT col, Fetch fetch, Value& out) {
  SQLHSTMT h = st_->handle();
  SQLLEN ind = 0;
  SQLRETURN rc;
  switch (fetch) {
    case Fetch::Int: {
      SQLBIGINT v = 0;
      rc = SQLGetData(h, col, SQL_C_SBIGINT, &v, sizeof v, &ind);
      if (!SQL_SUCCEEDED(rc)) return st_->Fail(rc, "SQLGetData");
      out = ind == SQL_NULL_DATA ? Value() : Value(static_cast<int64_t>(v));
      return nullptr;
    }
    case Fetch::Uint: {
      SQLUBIGINT v = 0;
      rc = SQLGetData(h, col, SQL_C_UBIGINT, &v, sizeof v, &ind);
      if (!SQL_SUCCEEDED(rc)) return st_->Fail(rc, "SQLGetData");
      out = ind == SQL_NULL_DATA ? Value() : Value(static_cast<uint64_t>(v));
      return nullptr;
    }
    case Fetch::Double: {
      double v = 0;
      rc = SQLGetData(h, col, SQL_C_DOUBLE, &v, sizeof v, &ind);
      if (!SQL_SUCCEEDED(rc)) return st_->Fail(rc, "SQLGetData");
      out = ind == SQL_NULL_DATA ? Value() : Value(v);
      return nullptr;
    }
    case Fetch::Time: {
      SQL_TIMESTAMP_STRUCT ts{};
      rc = SQLGetData(h, col, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind);
      if (!SQL_SUCCEEDED(rc)) return st_->Fail(rc, "SQLGetData");
      out = ind == SQL_NULL_DATA ? Value() : FromTimestamp(ts);
      return nullptr;
    }
    case Fetch::Bytes: {
      std::string data;
      bool is_null = false;
      if (auto err = Long(col, SQL_C_BINARY, data, is_null)) return err;
      out = is_null ? Value::NullOf(Value::Kind::Bytes) : Value(Bytes(data.begin(), data.end()));
      return nullptr;
    }
    case Fetch::Text: {
      std::string data;
      bool is_null = false;
      if (st_->utf8_text()) {
        if (auto err = Long(col, SQL_C_CHAR, data, is_null)) return err;
        out = is_null ? Value() : Value(std::move(data));
        return nullptr;
      }
      if (auto err = Long(col, SQL_C_WCHAR, data, is_null)) return err;
      if (is_null) {
        out = Value();
      } else {
        out = Value(FromU16(reinterpret_cast<const SQLWCHAR*>(data.data()),
                            data.size() / sizeof(SQLWCHAR)));
      }
      return nullptr;
    }
  }
  return nullptr;
}

platform::Error OdbcRows::Long(SQLUSMALLINT col, SQLSMALLINT ctype, std::string& out,
                               bool& is_null) {
  out.clear();
  is_null = false;
  // Character data comes with a terminator in the buffer.
  const size_t term = ctype == SQL_C_WCHAR ? sizeof(SQLWCHAR) : ctype == SQL_C_CHAR ? 1 : 0;
  std::vector<char>& buf = st_->buf();
  const size_t cap = buf.size() - term;
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(st_->handle(), col, ctype, buf.data(),
                              static_cast<SQLLEN>(buf.size()), &ind);
    if (rc == SQL_NO_DATA) return nullptr;  // the last piece came before
    if (!SQL_SUCCEEDED(rc)) return st_->Fail(rc, "SQLGetData");
    if (ind == SQL_NULL_DATA) {
      is_null = true;
      return nullptr;
    }
    bool more = ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > cap;
    size_t got = more ? cap : static_cast<size_t>(ind);
    out.append(buf.data(), got);
    if (!more) return nullptr;
  }
}

class OdbcConn : public DriverConn {
 public:
  OdbcConn(SQLHDBC dbc, std::vector<std::string> secrets, bool utf8mb4) {
    sh_.dbc = dbc;
    sh_.secrets = std::move(secrets);
    if (utf8mb4) {
      char name[256] = {};
      SQLSMALLINT len = 0;
      if (SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DRIVER_NAME, name, sizeof name, &len))) {
        sh_.utf8_text = std::string_view(name).find("maodbc") != std::string_view::npos;
      }
    }
  }
  ~OdbcConn() override {
    SQLDisconnect(sh_.dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, sh_.dbc);
  }

  platform::Result<std::unique_ptr<DriverStmt>> Prepare(std::string_view sql,
                                                        PrepareMode mode) override {
    U16 w;
    if (!ToU16(sql, w)) return platform::NewError("sql: statement text is not valid UTF-8");
    SQLHSTMT h = SQL_NULL_HSTMT;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, sh_.dbc, &h);
    if (!SQL_SUCCEEDED(rc)) return sh_.Fail(SQL_HANDLE_DBC, sh_.dbc, rc, "SQLAllocHandle");
    int nparams = -1;
    if (mode == PrepareMode::kPrepared) {
      rc = SQLPrepareW(h, w.data(), static_cast<SQLINTEGER>(w.size()));
      if (!SQL_SUCCEEDED(rc)) {
        auto err = sh_.Fail(SQL_HANDLE_STMT, h, rc, "SQLPrepare");
        SQLFreeHandle(SQL_HANDLE_STMT, h);
        return err;
      }
      SQLSMALLINT n = 0;
      if (SQL_SUCCEEDED(SQLNumParams(h, &n))) nparams = n;
    }
    return std::unique_ptr<DriverStmt>(
        std::make_unique<OdbcStmt>(&sh_, h, mode, std::move(w), nparams));
  }

  platform::Error Ping() override {
    auto st = Prepare("SELECT 1", PrepareMode::kDirect);
    if (!st.ok()) return st.err();
    auto rows = (*st)->Query({});
    if (!rows.ok()) return rows.err();
    std::vector<Value> row;
    auto r = (*rows)->Next(row);
    if (!r.ok()) return r.err();
    return (*rows)->Close();
  }

  bool Broken() const override { return sh_.broken; }

 private:
  ConnShared sh_;
};

// Connections are made and ended without a lock of ours: a connect that
// waits on a silent server must not hold up the connections of other
// threads (each waits at most its own connect limit). The driver manager
// and both drivers keep what their connections share under locks of their
// own.
class OdbcDriver : public Driver {
 public:
  explicit OdbcDriver(OdbcOptions options) : options_(options) {}

  platform::Result<std::unique_ptr<DriverConn>> Connect(const std::string& conn_string) override {
    SQLHENV env = Env();
    if (!env) return platform::NewError("sql: the ODBC environment cannot be set up");
    bool utf8mb4 = false;
    std::string with_charset = WithDriverKeywords(conn_string, utf8mb4);
    // The driver manager picks the library it loads out of its own reading
    // of the string, and the drivers end it at a NUL: nothing is handed
    // over that one of them would read otherwise than its text means.
    if (auto found = CheckConnString(with_charset)) {
      std::fill(with_charset.begin(), with_charset.end(), '\0');
      return platform::Error(std::make_shared<ConnRefusalError>(std::move(*found)));
    }
    U16 w;
    bool valid = ToU16(with_charset, w);
    std::fill(with_charset.begin(), with_charset.end(), '\0');  // it holds the password
    if (!valid) {
      return platform::NewError("sql: the connection string is not valid UTF-8");
    }
    if (w.size() > 32767) return platform::NewError("sql: the connection string is too long");
    auto secrets = ConnSecrets(conn_string);
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    if (!SQL_SUCCEEDED(rc)) {
      ConnShared tmp;
      tmp.secrets = secrets;
      return tmp.Fail(SQL_HANDLE_ENV, env, rc, "SQLAllocHandle");
    }
    if (const auto limit = ConnectSeconds(); limit > 0) {
      // FreeTDS bounds the whole login by it (its own "connect timeout"
      // covers the TCP connect alone); the MariaDB driver ignores it and
      // takes CONN_TIMEOUT (below) instead.
      rc = SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                              reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(limit)), 0);
      if (!SQL_SUCCEEDED(rc)) {
        ConnShared tmp;
        auto err = tmp.Fail(SQL_HANDLE_DBC, dbc, rc, "SQLSetConnectAttr");
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        return err;
      }
    }
    rc = SQLDriverConnectW(dbc, nullptr, w.data(), static_cast<SQLSMALLINT>(w.size()), nullptr, 0,
                           nullptr, SQL_DRIVER_NOPROMPT);
    // The wide copy holds the password: wipe it.
    std::fill(w.begin(), w.end(), SQLWCHAR{0});
    if (!SQL_SUCCEEDED(rc)) {
      ConnShared tmp;
      tmp.secrets = secrets;
      auto err = tmp.Fail(SQL_HANDLE_DBC, dbc, rc, "SQLDriverConnect");
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      return err;
    }
    return std::unique_ptr<DriverConn>(
        std::make_unique<OdbcConn>(dbc, std::move(secrets), utf8mb4));
  }

 private:
  // The connect limit in whole seconds (a part of a second counts as one);
  // 0 for none.
  long ConnectSeconds() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.connect_timeout).count();
    return ms <= 0 ? 0 : static_cast<long>((ms + 999) / 1000);
  }

  // The connection string to give the driver manager, with what the
  // driver needs added where the string does not say it already:
  // - MariaDB: the character set utf8mb4, so that all of Unicode
  //   round-trips and text can travel as UTF-8 (utf8mb4 tells whether the
  //   connection's character set is utf8mb4); CONN_TIMEOUT with the
  //   connect limit, which bounds the TCP connect, TLS and the login, not
  //   the statements.
  // - FreeTDS, with a connect limit: TDS_Version 7.4. With the version
  //   left to "auto", FreeTDS retries a login that timed out with older
  //   versions and then waits without end on a server that never answers.
  std::string WithDriverKeywords(const std::string& conn_string, bool& utf8mb4) const {
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    std::string driver, charset;
    bool has_charset = false, has_conn_timeout = false, has_tds_version = false;
    for (auto& [key, value] : ParseConnString(conn_string)) {
      std::string k = lower(key);
      if (k == "driver") driver = lower(value);
      if (k == "charset") {
        has_charset = true;
        charset = lower(value);
      }
      if (k == "conn_timeout") has_conn_timeout = true;
      if (k == "tds_version") has_tds_version = true;
    }
    std::string out = conn_string;
    auto add = [&out](const std::string& pair) {
      if (!out.empty() && out.back() != ';') out += ';';
      out += pair;
    };
    const long limit = ConnectSeconds();
    utf8mb4 = false;
    if (driver.find("mariadb") != std::string::npos) {
      if (has_charset) {
        utf8mb4 = charset == "utf8mb4";
      } else {
        utf8mb4 = true;
        add("CHARSET=utf8mb4");
      }
      if (limit > 0 && !has_conn_timeout) add("CONN_TIMEOUT=" + std::to_string(limit));
    } else {
      if (has_charset) utf8mb4 = charset == "utf8mb4";
      if (driver.find("tds") != std::string::npos && limit > 0 && !has_tds_version) add("TDS_Version=7.4");
    }
    return out;
  }

  const OdbcOptions options_;
};

}  // namespace

std::shared_ptr<Driver> NewOdbcDriver(OdbcOptions options) {
  return std::make_shared<OdbcDriver>(options);
}

}  // namespace platform::sql
