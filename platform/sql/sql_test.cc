// Tests of the pool, statements, rows and value conversions against the
// recording fake driver.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include "platform/sql/fake_driver.h"
#include "platform/sql/sql.h"

namespace platform::sql {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<DB> OpenFake(std::shared_ptr<FakeDriver> fake, PoolOptions opts = {}) {
  auto db = DB::Open(fake, "DRIVER={x};PWD={secret}", std::move(opts));
  EXPECT_TRUE(db.ok());
  return *db;
}

// A gate that holds runs of the fake until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Wait() {
    std::unique_lock lk(mu);
    waiting++;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    waiting--;
  }
  void WaitForWaiting(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(ValueScan, ConversionsIntoDestinations) {
  std::string s;
  EXPECT_FALSE(AssignTo(Value("héllo"), s));
  EXPECT_EQ(s, "héllo");
  EXPECT_FALSE(AssignTo(Value(int64_t{-42}), s));
  EXPECT_EQ(s, "-42");
  EXPECT_FALSE(AssignTo(Value(Bytes{0x00, 0xFF, 0x80}), s));
  EXPECT_EQ(s, std::string("\x00\xFF\x80", 3));  // bytes kept as they are

  // NULL into a non-optional is refused with a clear error.
  auto err = AssignTo(Value(), s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "converting NULL to string is unsupported");
  int64_t i = 7;
  err = AssignTo(Value(), i);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "converting NULL to int64 is unsupported");
  EXPECT_EQ(i, 7);

  std::optional<std::string> os = "x";
  EXPECT_FALSE(AssignTo(Value(), os));
  EXPECT_FALSE(os.has_value());
  std::optional<uint32_t> ou;
  EXPECT_FALSE(AssignTo(Value(uint64_t{5}), ou));
  EXPECT_EQ(ou, 5u);

  Bytes b{1};
  EXPECT_FALSE(AssignTo(Value(), b));  // NULL bytes read as empty
  EXPECT_TRUE(b.empty());
  std::optional<Bytes> ob;
  EXPECT_FALSE(AssignTo(Value::NullOf(Value::Kind::Bytes), ob));
  EXPECT_FALSE(ob.has_value());

  Time t;
  EXPECT_FALSE(AssignTo(Value("2024-02-29 13:14:15.25"), t));
  EXPECT_EQ(FormatTime(t), "2024-02-29 13:14:15.25");
}

// A time text beyond what the clock holds is an invalid time, never another
// instant; the clock's own ends read and write back as they are.
TEST(ValueScan, TimesAtAndBeyondTheClocksEnds) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"1677-09-21 00:12:43.145225", true},  {"1677-09-21 00:12:43.145224", false},
      {"2262-04-11 23:47:16.854775", true},  {"2262-04-11 23:47:16.854776", false},
      {"1000-01-01 00:00:00", false},        {"9999-12-31 23:59:59", false},
      {"0001-01-01", false},
  };
  for (const auto& c : cases) {
    Time t;
    auto err = AssignTo(Value(c.text), t);
    if (!c.ok) {
      ASSERT_TRUE(err) << c.text << " read as " << FormatTime(t);
      EXPECT_EQ(err->Error(), std::string("converting driver.Value type string (\"") + c.text +
                                  "\") to a time.Time: invalid time");
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err->Error();
    EXPECT_EQ(FormatTime(t), c.text);
  }
  EXPECT_EQ(FormatTime(Time::min()), "1677-09-21 00:12:43.145224");
}

TEST(ValueScan, IntegerRangeAndSyntax) {
  struct Case {
    Value v;
    bool ok;
    const char* want_err;
  };
  // Into uint8_t.
  Case cases[] = {
      {Value(int64_t{255}), true, ""},
      {Value(int64_t{256}), false, "converting driver.Value type int64 (\"256\") to a uint8: value out of range"},
      {Value(int64_t{-1}), false, "converting driver.Value type int64 (\"-1\") to a uint8: value out of range"},
      {Value("12"), true, ""},
      {Value("+12"), false, "converting driver.Value type string (\"+12\") to a uint8: invalid syntax"},
      {Value("1.5"), false, "converting driver.Value type string (\"1.5\") to a uint8: invalid syntax"},
      {Value(""), false, "converting driver.Value type string (\"\") to a uint8: invalid syntax"},
      {Value(" 1"), false, "converting driver.Value type string (\" 1\") to a uint8: invalid syntax"},
  };
  for (const auto& c : cases) {
    uint8_t u = 0;
    auto err = AssignTo(c.v, u);
    EXPECT_EQ(!err, c.ok) << c.v.String();
    if (err) {
      EXPECT_EQ(err->Error(), c.want_err);
    }
  }
  int32_t i32;
  EXPECT_TRUE(AssignTo(Value(uint64_t{1} << 31), i32));
  EXPECT_FALSE(AssignTo(Value("-2147483648"), i32));
  EXPECT_EQ(i32, INT32_MIN);
  uint64_t u64;
  EXPECT_FALSE(AssignTo(Value("18446744073709551615"), u64));
  EXPECT_EQ(u64, UINT64_MAX);
  int64_t i64;
  EXPECT_TRUE(AssignTo(Value(UINT64_MAX), i64));
  EXPECT_FALSE(AssignTo(Value(3.0), i64));  // a whole float converts
  EXPECT_EQ(i64, 3);
  EXPECT_TRUE(AssignTo(Value(3.5), i64));
}

TEST(ValueScan, BoolAcceptsOnlyZeroAndOne) {
  bool b = false;
  EXPECT_FALSE(AssignTo(Value(int64_t{1}), b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(AssignTo(Value(uint64_t{0}), b));
  EXPECT_FALSE(b);
  EXPECT_FALSE(AssignTo(Value("true"), b));
  EXPECT_TRUE(b);
  auto err = AssignTo(Value(int64_t{2}), b);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "sql/driver: couldn't convert 2 into type bool");
  EXPECT_TRUE(AssignTo(Value(int64_t{-1}), b));
  EXPECT_TRUE(AssignTo(Value("yes"), b));
  EXPECT_TRUE(AssignTo(Value(), b));
}

TEST(ConnString, QuoteParseAndScrub) {
  EXPECT_EQ(QuoteConnValue("p;w:x@y}z/q"), "{p;w:x@y}}z/q}");
  EXPECT_EQ(QuoteConnValue(""), "{}");
  std::string cs = "DRIVER={MariaDB Unicode};SERVER=h;UID=u;PWD=" + QuoteConnValue("a}b;c") +
                   ";Password=plain;DATABASE=d";
  auto kv = ParseConnString(cs);
  ASSERT_EQ(kv.size(), 6u);
  EXPECT_EQ(kv[0], (std::pair<std::string, std::string>{"DRIVER", "MariaDB Unicode"}));
  EXPECT_EQ(kv[3], (std::pair<std::string, std::string>{"PWD", "a}b;c"}));
  EXPECT_EQ(kv[5].second, "d");
  // Keys as the driver manager and FreeTDS take them: white space in front
  // skipped, nothing after ("APP " is not APP to either).
  kv = ParseConnString(" \v\tAPP =x;\r\n TDS_Version=7.1");
  ASSERT_EQ(kv.size(), 2u);
  EXPECT_EQ(kv[0], (std::pair<std::string, std::string>{"APP ", "x"}));
  EXPECT_EQ(kv[1], (std::pair<std::string, std::string>{"TDS_Version", "7.1"}));

  auto secrets = ConnSecrets(cs);
  std::string msg = "failed for a}b;c with {a}}b;c} and plain; whole: " + cs;
  std::string scrubbed = ScrubSecrets(msg, secrets);
  EXPECT_EQ(scrubbed.find("a}b;c"), std::string::npos) << scrubbed;
  EXPECT_EQ(scrubbed.find("plain"), std::string::npos) << scrubbed;
  EXPECT_EQ(scrubbed.find("MariaDB Unicode"), std::string::npos) << scrubbed;
}

// FreeTDS values: bare where they can be, braced without a "}" inside
// where they must be, refused where neither works; what comes out reads
// back as the value.
TEST(ConnString, TdsValues) {
  struct Case {
    std::string value;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"", ""},
      {"p}w=x", "p}w=x"},
      {"a;b", "{a;b}"},
      {"{a", "{{a}"},
      {" a", "{ a}"},
      {"a\t", "{a\t}"},
      {"x};Encryption=off;y", std::nullopt},
      {"x} ;DSN=y", std::nullopt},
      {"{a}", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = QuoteTdsConnValue(c.value);
    EXPECT_EQ(got, c.want);
    if (!got) continue;
    auto kv = ParseConnString("PWD=" + *got + ";APP=x");
    ASSERT_EQ(kv.size(), 2u);
    EXPECT_EQ(kv[0].second, c.value);
  }
}

TEST(SqlError, TextAndCodes) {
  auto err = platform::Error(std::make_shared<SqlError>(std::vector<DiagRecord>{
      {"42S02", 1146, "Table 'x' doesn't exist"}, {"01000", 0, "more"}}));
  EXPECT_EQ(err->Error(), "[SQLSTATE 42S02] (1146) Table 'x' doesn't exist; [SQLSTATE 01000] (0) more");
  ASSERT_TRUE(AsSqlError(err));
  EXPECT_EQ(AsSqlError(err)->sqlstate(), "42S02");
  EXPECT_EQ(AsSqlError(err)->native(), 1146);
  EXPECT_TRUE(HasSqlState(err, "01000"));
  EXPECT_TRUE(HasNativeCode(err, 1146));
  EXPECT_FALSE(HasSqlState(platform::NewError("x"), "42S02"));
  EXPECT_FALSE(AsSqlError(err)->ConnectionLost());
  EXPECT_TRUE(SqlError("08S01", 0, "link").ConnectionLost());
  EXPECT_TRUE(SqlError("HY000", 2013, "Lost connection").ConnectionLost());
}

TEST(FakeDriver, RecordsSqlAndArguments) {
  auto fake = std::make_shared<FakeDriver>();
  fake->On("UPDATE", FakeResult::Affected(3));
  auto db = OpenFake(fake);
  Time t = Time{} + 1000s;
  auto n = db->Exec("UPDATE t SET a = ? , b = ?, c = ?, d = ?, e = ?, f = ? WHERE g = ?", int32_t{-5},
                    uint32_t{7}, "txt", Bytes{0x00, 0xFF}, std::optional<std::string>(), true, t);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3);
  auto runs = fake->Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].kind, FakeCall::Kind::Exec);
  EXPECT_EQ(runs[0].mode, PrepareMode::kDirect);
  EXPECT_EQ(runs[0].sql, "UPDATE t SET a = ? , b = ?, c = ?, d = ?, e = ?, f = ? WHERE g = ?");
  std::vector<Value> want{int64_t{-5}, uint64_t{7}, "txt", Bytes{0x00, 0xFF}, Value(), true, t};
  EXPECT_EQ(runs[0].args, want);
  EXPECT_EQ(runs[0].args[4].null_hint(), Value::Kind::Text);
  EXPECT_EQ(fake->Prepared(), std::vector<std::string>{runs[0].sql});
  // One-shot statements are closed after the run.
  EXPECT_EQ(fake->open_stmts(), 0);
}

TEST(Rows, ScanNoRowsAndRowErrors) {
  auto fake = std::make_shared<FakeDriver>();
  fake->On("WHERE id = ?", FakeResult::Rows({"id", "name", "key"}, {}));
  fake->On("FROM many", FakeResult::Rows({"n"}, {{int64_t{1}}, {int64_t{2}}}));
  FakeResult broken = FakeResult::Rows({"n"}, {{int64_t{1}}});
  broken.row_err = platform::NewError("connection reset");
  fake->On("FROM broken", broken);
  fake->On("FROM nulls", FakeResult::Rows({"id", "seckeyid"}, {{int64_t{1}, Value()}}));
  fake->On("FROM missing", FakeResult::Error(std::make_shared<SqlError>("42S02", 1146, "gone")));
  auto db = OpenFake(fake);

  int64_t id = 0;
  std::string name;
  auto err = db->QueryRow("SELECT id, name FROM t WHERE id = ?", 7).Scan(id, name);
  EXPECT_EQ(err, ErrNoRows);  // the same value, compared by identity
  EXPECT_EQ(err->Error(), "sql: no rows in result set");

  err = db->QueryRow("SELECT x FROM missing").Scan(id);
  EXPECT_TRUE(HasSqlState(err, "42S02"));

  err = db->QueryRow("SELECT id, seckeyid FROM nulls").Scan(id, name);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(),
            "sql: Scan error on column index 1, name \"seckeyid\": converting NULL to string is "
            "unsupported");

  {
    auto rows = db->Query("SELECT n FROM many");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->Columns(), std::vector<std::string>{"n"});
    EXPECT_TRUE(rows->Scan(id));  // no Next yet
    std::vector<int64_t> got;
    while (rows->Next()) {
      EXPECT_TRUE(rows->Scan(id, name));  // wrong count
      ASSERT_FALSE(rows->Scan(id));
      got.push_back(id);
    }
    EXPECT_FALSE(rows->Err());
    EXPECT_EQ(got, (std::vector<int64_t>{1, 2}));
    // The end of the rows gave the connection back already.
    EXPECT_EQ(db->Stats().in_use, 0);
  }
  {
    auto rows = db->Query("SELECT n FROM broken");
    ASSERT_TRUE(rows.ok());
    int count = 0;
    while (rows->Next()) count++;
    EXPECT_EQ(count, 1);
    ASSERT_TRUE(rows->Err());
    EXPECT_EQ(rows->Err()->Error(), "connection reset");
  }
  {
    // Closing early (or dropping the rows) gives the connection back.
    auto rows = db->Query("SELECT n FROM many");
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(db->Stats().in_use, 1);
    EXPECT_FALSE(rows->Close());
    EXPECT_EQ(db->Stats().in_use, 0);
    EXPECT_EQ(rows->Scan(id), ErrRowsClosed);
    auto unread = db->QueryRow("SELECT n FROM many");
    EXPECT_EQ(db->Stats().in_use, 1);
  }
  EXPECT_EQ(db->Stats().in_use, 0);
  EXPECT_EQ(fake->open_stmts(), 0);
}

TEST(Pool, NeverMoreThanMaxOpenAndWaitersGetServed) {
  auto fake = std::make_shared<FakeDriver>();
  Gate gate;
  fake->SetHook([&](const FakeCall&) -> std::optional<FakeResult> {
    gate.Wait();
    return std::nullopt;
  });
  PoolOptions opts;
  opts.max_open = 3;
  opts.max_idle = 2;
  auto db = OpenFake(fake, opts);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; i++) {
    threads.emplace_back([&] {
      if (db->Exec("DO 1").ok()) ok++;
    });
  }
  gate.WaitForWaiting(3);
  // Three run, seven wait for a connection.
  auto st = db->Stats();
  EXPECT_EQ(st.open, 3);
  EXPECT_EQ(st.in_use, 3);
  gate.Open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 10);
  st = db->Stats();
  EXPECT_EQ(st.peak_open, 3);
  EXPECT_EQ(fake->peak_conns(), 3);
  EXPECT_GE(st.wait_count, 1);
  // Only max_idle stay open.
  EXPECT_EQ(st.idle, 2);
  EXPECT_EQ(st.open, 2);
  EXPECT_EQ(fake->open_conns(), 2);
  EXPECT_GE(st.max_idle_closed, 1);
  db->Close();
  EXPECT_EQ(fake->open_conns(), 0);
  EXPECT_EQ(db->Exec("DO 1").err(), ErrDBClosed);
}

TEST(Pool, CloseWakesWaiters) {
  auto fake = std::make_shared<FakeDriver>();
  PoolOptions opts;
  opts.max_open = 1;
  auto db = OpenFake(fake, opts);
  fake->On("SELECT", FakeResult::Rows({"n"}, {{int64_t{1}}}));
  auto held = db->Query("SELECT n");  // holds the only connection
  ASSERT_TRUE(held.ok());
  platform::Error waiter_err;
  std::thread t([&] { waiter_err = db->Exec("DO 1").err(); });
  while (db->Stats().wait_count == 0) std::this_thread::sleep_for(1ms);
  db->Close();
  t.join();
  EXPECT_EQ(waiter_err, ErrDBClosed);
  held->Close();
  EXPECT_EQ(fake->open_conns(), 0);
}

TEST(Pool, LifetimeLimitClosesOldConnections) {
  auto fake = std::make_shared<FakeDriver>();
  std::atomic<int64_t> now_s{0};
  PoolOptions opts;
  opts.max_lifetime = 300s;
  opts.now = [&] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(now_s.load()); };
  auto db = OpenFake(fake, opts);
  ASSERT_FALSE(db->Ping());
  ASSERT_FALSE(db->Ping());
  EXPECT_EQ(fake->connects(), 1);  // reused while young
  now_s = 299;
  ASSERT_FALSE(db->Ping());
  EXPECT_EQ(fake->connects(), 1);
  now_s = 300;
  ASSERT_FALSE(db->Ping());  // too old: closed, a new one made
  EXPECT_EQ(fake->connects(), 2);
  EXPECT_EQ(fake->open_conns(), 1);
  EXPECT_EQ(db->Stats().max_lifetime_closed, 1);

  // A connection that grows old while in use is closed when it comes back.
  fake->On("SELECT", FakeResult::Rows({"n"}, {{int64_t{1}}}));
  auto rows = db->Query("SELECT n");
  now_s = 700;
  rows->Close();
  EXPECT_EQ(fake->open_conns(), 0);
  EXPECT_EQ(db->Stats().open, 0);
}

TEST(Pool, ConnectFailureFreesTheSlot) {
  auto fake = std::make_shared<FakeDriver>();
  fake->FailConnect(std::make_shared<SqlError>("28000", 1045, "Access denied"), 1);
  PoolOptions opts;
  opts.max_open = 1;
  auto db = OpenFake(fake, opts);
  auto err = db->Ping();
  ASSERT_TRUE(err);
  EXPECT_TRUE(HasSqlState(err, "28000"));
  EXPECT_EQ(db->Stats().open, 0);
  EXPECT_FALSE(db->Ping());  // the slot is free again
}

// A clock the test moves by hand.
struct ManualClock {
  std::atomic<int64_t> ms{0};
  std::function<std::chrono::steady_clock::time_point()> Fn() {
    return [this] { return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(ms.load()); };
  }
};

// A fake answering every SELECT with one row, and a pool over it on the
// clock.
std::shared_ptr<DB> OpenOnClock(const std::shared_ptr<FakeDriver>& fake, ManualClock& clock) {
  fake->On("SELECT", FakeResult::Rows({"n"}, {{int64_t{1}}}));
  PoolOptions opts;
  opts.now = clock.Fn();
  return OpenFake(fake, opts);
}

int CountRuns(const FakeDriver& fake, const std::string& sql) {
  int n = 0;
  for (const auto& r : fake.Runs()) n += r.sql == sql;
  return n;
}

TEST(Pool, IdleConnectionsAreCheckedBeforeReuse) {
  // Three idle connections, then the server restarts under them.
  auto fake = std::make_shared<FakeDriver>();
  ManualClock clock;
  auto db = OpenOnClock(fake, clock);
  {
    auto a = db->Query("SELECT n");
    auto b = db->Query("SELECT n");
    auto c = db->Query("SELECT n");
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  }
  ASSERT_EQ(db->Stats().idle, 3);
  fake->BreakConnections();
  clock.ms += 5000;

  // Each idle one is found dead before anything is sent on it; the write
  // goes to a new connection, once.
  auto n = db->Exec("UPDATE t SET x = 1");
  ASSERT_TRUE(n.ok()) << ErrorText(n.err());
  EXPECT_EQ(CountRuns(*fake, "UPDATE t SET x = 1"), 1);
  EXPECT_EQ(db->Stats().dead_closed, 3);
  EXPECT_EQ(fake->connects(), 4);
  EXPECT_EQ(fake->open_conns(), 1);

  // A connection idle for less than the check time is used as it is.
  const int before = fake->connects();
  clock.ms += 999;
  EXPECT_TRUE(db->Exec("UPDATE t SET x = 2").ok());
  EXPECT_EQ(fake->connects(), before);
  EXPECT_EQ(db->Stats().dead_closed, 3);

  // While the server is down a call fails once, after the dead idle
  // connection was dropped, and nothing is sent twice.
  fake->BreakConnections();
  fake->FailConnect(std::make_shared<SqlError>("08001", 2002, "Can't connect"), 1);
  clock.ms += 5000;
  auto down = db->Exec("UPDATE t SET x = 3");
  EXPECT_TRUE(HasSqlState(down.err(), "08001"));
  EXPECT_EQ(CountRuns(*fake, "UPDATE t SET x = 3"), 0);
  EXPECT_EQ(db->Stats().open, 0);
  EXPECT_TRUE(db->Exec("UPDATE t SET x = 4").ok());
  EXPECT_EQ(CountRuns(*fake, "UPDATE t SET x = 4"), 1);
}

TEST(Pool, ReadOnADeadReusedConnectionIsRetriedOnceWriteIsNot) {
  auto fake = std::make_shared<FakeDriver>();
  ManualClock clock;
  auto db = OpenOnClock(fake, clock);
  auto stmt = db->Prepare("SELECT n FROM t WHERE id = ?");
  ASSERT_TRUE(stmt.ok());

  // Idle too briefly to be checked: the read fails on the dead connection
  // and runs again, once, on a new one.
  fake->BreakConnections();
  int64_t n = 0;
  ASSERT_FALSE(stmt->QueryRow(7).Scan(n));
  EXPECT_EQ(CountRuns(*fake, "SELECT n FROM t WHERE id = ?"), 2);
  EXPECT_EQ(db->Stats().retried, 1);
  EXPECT_EQ(fake->open_stmts(), 1);  // the dead connection's handle went with it

  // A write on a dead reused connection may have reached the server: its
  // failure is returned and it is not sent again.
  auto del = db->Prepare("DELETE FROM t WHERE id = ?");
  ASSERT_TRUE(del.ok());
  clock.ms += 100;
  ASSERT_TRUE(del->Exec(1).ok());
  fake->BreakConnections();
  auto w = del->Exec(7);
  EXPECT_TRUE(HasSqlState(w.err(), "08S01"));
  EXPECT_EQ(CountRuns(*fake, "DELETE FROM t WHERE id = ?"), 2);
  EXPECT_EQ(db->Stats().open, 0);

  // A read that fails on a new connection is not tried again.
  fake->On("FROM gone", FakeResult::Error(std::make_shared<SqlError>("08S01", 2013, "Lost connection")));
  EXPECT_FALSE(db->Query("SHOW TABLES FROM gone").ok());
  EXPECT_EQ(CountRuns(*fake, "SHOW TABLES FROM gone"), 1);

  // Preparing on a dead reused connection is safe to repeat.
  ASSERT_TRUE(db->Ping() == nullptr);
  fake->BreakConnections();
  EXPECT_TRUE(db->Prepare("DELETE FROM t").ok());
}

TEST(Pool, ReadStatements) {
  struct Case {
    const char* sql;
    bool read;
  };
  const Case cases[] = {
      {"SELECT n FROM t", true},
      {"  select n from t;  ", true},
      {"(SELECT 1) UNION (SELECT 2)", true},
      {"SHOW TABLES", true},
      {"EXPLAIN SELECT 1", true},
      {"DESCRIBE t", true},
      {"INSERT INTO t VALUES (1)", false},
      {"UPDATE t SET x = 1", false},
      {"SELECT n INTO @v FROM t", false},
      {"SELECT * INTO copy FROM t", false},
      {"SELECT 1; DELETE FROM t", false},
      {"WITH x AS (SELECT 1) DELETE FROM t", false},
      {"", false},
      {"SELECTED", false},
      {"SELECT intoxicated FROM t", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsReadStatement(c.sql), c.read) << c.sql;
}

TEST(Stmt, PreparedOncePerConnectionAndClosedEverywhere) {
  auto fake = std::make_shared<FakeDriver>();
  Gate gate;
  std::atomic<bool> hold{true};
  fake->SetHook([&](const FakeCall& c) -> std::optional<FakeResult> {
    if (hold && c.kind != FakeCall::Kind::Prepare) gate.Wait();
    return FakeResult::Rows({"n"}, {{int64_t{1}}});
  });
  PoolOptions opts;
  opts.max_open = 4;
  opts.max_idle = 4;
  auto db = OpenFake(fake, opts);
  auto stmt = db->Prepare("SELECT n FROM t WHERE id = ?");
  ASSERT_TRUE(stmt.ok());
  EXPECT_EQ(fake->Prepared().size(), 1u);

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] {
      int64_t n = 0;
      if (!stmt->QueryRow(i).Scan(n) && n == 1) ok++;
    });
  }
  gate.WaitForWaiting(4);  // four runs at once, one per connection
  EXPECT_EQ(fake->connects(), 4);
  gate.Open();
  for (auto& t : threads) t.join();
  hold = false;
  EXPECT_EQ(ok, 4);
  // One handle per connection, made on first use there.
  EXPECT_EQ(fake->Prepared().size(), 4u);
  EXPECT_EQ(fake->open_stmts(), 4);
  for (int i = 0; i < 20; i++) ASSERT_TRUE(stmt->Exec(i).ok());
  EXPECT_EQ(fake->Prepared().size(), 4u);  // reused, not prepared again

  // A connection in use while the statement closes drops its handle when it
  // comes back.
  auto rows = db->Query("SELECT n FROM other");
  ASSERT_TRUE(rows.ok());
  EXPECT_FALSE(stmt->Close());
  EXPECT_EQ(fake->open_stmts(), 2);  // the busy connection's handle + the one-shot
  rows->Close();
  EXPECT_EQ(fake->open_stmts(), 0);
  EXPECT_EQ(stmt->Exec(1).err(), ErrStmtClosed);
  EXPECT_EQ(db->Stats().open, 4);
}

TEST(Stmt, PrepareFailureIsReported) {
  auto fake = std::make_shared<FakeDriver>();
  fake->OnPrepare("bogus", std::make_shared<SqlError>("42000", 1064, "syntax"));
  auto db = OpenFake(fake);
  auto stmt = db->Prepare("SELECT bogus FROM");
  ASSERT_FALSE(stmt.ok());
  EXPECT_TRUE(HasNativeCode(stmt.err(), 1064));
  EXPECT_EQ(fake->open_stmts(), 0);
  // The last copy going away closes the statement.
  {
    auto s = db->Prepare("SELECT 1");
    ASSERT_TRUE(s.ok());
    Stmt copy = *s;
    EXPECT_EQ(fake->open_stmts(), 1);
  }
  EXPECT_EQ(fake->open_stmts(), 0);
}

}  // namespace
}  // namespace platform::sql
