// Object lookups per second through the journal layer (GetObjectfromJournal
// over the connection pool, ODBC and MariaDB Connector/ODBC) beside a raw
// loop of the same prepared SELECT on the MariaDB C API, one connection per
// thread: the ceiling one server gives. With -batch, also keys per second
// of lookups of many keys per statement (WHERE objectid IN (?,...)) at each
// size given: GetObjectsfromJournal at its own statement size, the same
// statement through the connection pool at other sizes.
//
//   build/bench/journal_lookup_bench [-objects 100000] [-threads 1,8,25]
//                                    [-duration 3s] [-rounds 3]
//                                    [-batch 16,64,256,1024] [-single=false]
//
// The server: KEXO_BENCH_DB_ADDR ("host:port") with KEXO_BENCH_DB_USER and
// KEXO_BENCH_DB_PASSWORD when set; otherwise the test MariaDB (the one the
// test script started, named by KEXO_TEST_MARIADB_*, or a new one on a free
// loopback port). The benchmark works in a database of its own and drops it
// at the end.
#include <mysql.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/db/jorvsql/jorvsql.h"
#include "bench/common.h"
#include "platform/base/fmt.h"
#include "platform/flags/flags.h"
#include "shared/kxlog/kxlog.h"
#include "testsupport/testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace sql = platform::sql;

constexpr const char* kLookup = "SELECT target,bucket FROM core_object_journal WHERE objectid = ?";

struct Server {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
};

// The identifier of object i (1-based): i in the first 4 bytes and in the
// last 6, a version-4 layout in between.
jorvsql::UUID ObjectID(uint64_t i) {
  jorvsql::UUID id{};
  for (int b = 0; b < 4; b++) id[3 - b] = static_cast<uint8_t>(i >> (8 * b));
  id[6] = 0x40;
  id[8] = 0x80;
  for (int b = 0; b < 6; b++) id[15 - b] = static_cast<uint8_t>(i >> (8 * b));
  return id;
}

// A small, fast generator per thread.
struct XorShift {
  uint64_t s;
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "journal_lookup_bench: %s\n", what.c_str());
  std::exit(1);
}

using bench::ThreadCpu;

struct Rate {
  double per_second = 0;
  double cpu_us = 0;     // client CPU per operation, in microseconds
  double server_us = 0;  // the server's CPU per operation (warm-up included), when it is found
};

// CPU seconds of the mariadbd process that listens on the server's port
// on this machine; 0 when there is none.
double ServerCpu(const struct Server& s);

// The state a body shares with Measure: it stops when stop is set, counts
// its operations while counting is set, and notes its CPU time when
// counting starts (cpu_start) and when it returns.
struct Run {
  std::atomic<bool> stop{false};
  std::atomic<bool> counting{false};
};

// Runs body on n threads for the duration after a warm-up; gives the
// operations per second and the client CPU per operation, both counted
// after the warm-up.
Rate Measure(int n, Clock::duration warmup, Clock::duration duration,
             const std::function<uint64_t(int, const Run&, double& cpu)>& body) {
  Run run;
  std::vector<uint64_t> counts(n);
  std::vector<double> cpu(n);
  std::barrier ready(n + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < n; t++) {
    threads.emplace_back([&, t] {
      ready.arrive_and_wait();
      counts[t] = body(t, run, cpu[t]);
    });
  }
  ready.arrive_and_wait();
  std::this_thread::sleep_for(warmup);
  auto start = Clock::now();
  run.counting = true;
  std::this_thread::sleep_for(duration);
  run.counting = false;
  auto end = Clock::now();
  run.stop = true;
  for (auto& t : threads) t.join();
  uint64_t total = 0;
  double total_cpu = 0;
  for (int t = 0; t < n; t++) {
    total += counts[t];
    total_cpu += cpu[t];
  }
  Rate r;
  r.per_second = static_cast<double>(total) / std::chrono::duration<double>(end - start).count();
  r.cpu_us = total ? total_cpu / static_cast<double>(total) * 1e6 : 0;
  return r;
}

// The loop of one thread: op until stopped, counting and timing the CPU of
// the operations made while counting is set.
template <class Op>
uint64_t Loop(const Run& run, double& cpu, Op op) {
  uint64_t n = 0;
  bool was_counting = false;
  double cpu_start = 0;
  cpu = 0;
  while (!run.stop.load(std::memory_order_relaxed)) {
    bool counting = run.counting.load(std::memory_order_relaxed);
    if (counting != was_counting) {
      if (counting) {
        cpu_start = ThreadCpu();
      } else {
        cpu += ThreadCpu() - cpu_start;
      }
      was_counting = counting;
    }
    op();
    if (counting) n++;
  }
  if (was_counting) cpu += ThreadCpu() - cpu_start;
  return n;
}

std::atomic<uint64_t> g_failures{0};

// Lookups through the journal layer.
Rate MeasureJournal(jorvsql::SqlDB& db, int threads, uint64_t objects, Clock::duration warmup,
                    Clock::duration duration) {
  return Measure(threads, warmup, duration, [&](int t, const Run& run, double& cpu) -> uint64_t {
    XorShift rng{0x9E3779B97F4A7C15ull * (t + 1)};
    return Loop(run, cpu, [&] {
      auto loc = db.GetObjectfromJournal(ObjectID(rng.Next() % objects + 1));
      if (!loc.ok() || loc->Target != 1) g_failures++;
    });
  });
}

// Lookups of `batch` random keys per statement: through GetObjectsfromJournal
// when batch is its statement size, else the same statement of batch
// placeholders prepared on the journal's pool. Counts keys.
Rate MeasureBatch(jorvsql::SqlDB& db, int threads, uint64_t objects, size_t batch, bool consecutive,
                  Clock::duration warmup, Clock::duration duration) {
  sql::Stmt st;
  if (batch != jorvsql::kObjectBatch) {
    std::string text = "SELECT target,bucket,objectid FROM core_object_journal WHERE objectid IN (";
    for (size_t i = 0; i < batch; i++) text += i ? ",?" : "?";
    auto p = db.db()->Prepare(text + ")");
    if (!p.ok()) Die("prepare batch: " + platform::ErrorText(p.err()));
    st = *p;
  }
  Rate r = Measure(threads, warmup, duration, [&](int t, const Run& run, double& cpu) -> uint64_t {
    XorShift rng{0x9E3779B97F4A7C15ull * (t + 1)};
    std::vector<jorvsql::UUID> ids(batch);
    return Loop(run, cpu, [&] {
      if (consecutive) {
        const uint64_t from = rng.Next() % objects;
        for (size_t i = 0; i < batch; i++) ids[i] = ObjectID((from + i) % objects + 1);
      } else {
        for (auto& id : ids) id = ObjectID(rng.Next() % objects + 1);
      }
      if (!st) {
        auto locs = db.GetObjectsfromJournal(ids);
        if (!locs.ok()) g_failures++;
        return;
      }
      std::vector<sql::Value> args;
      args.reserve(batch);
      for (const auto& id : ids) args.emplace_back(jorvsql::UUIDString(id));
      auto rows = st.QueryArgs(std::move(args));
      if (!rows.ok()) {
        g_failures++;
        return;
      }
      uint32_t target;
      std::string bucket, objectid;
      while (rows->Next()) {
        if (rows->Scan(target, bucket, objectid)) g_failures++;
      }
      if (rows->Err()) g_failures++;
    });
  });
  if (st) st.Close();
  // Measure counted statements: keys are batch times as many.
  r.per_second *= static_cast<double>(batch);
  r.cpu_us /= static_cast<double>(batch);
  return r;
}

// The same lookups written directly on the MariaDB C API.
class RawConn {
 public:
  RawConn(const Server& s, const std::string& database) {
    my_ = mysql_init(nullptr);
    if (!my_) Die("mysql_init failed");
    if (!mysql_real_connect(my_, s.host.c_str(), s.user.c_str(), s.password.c_str(), database.c_str(), s.port,
                            nullptr, 0)) {
      Die(std::string("raw connect: ") + mysql_error(my_));
    }
    st_ = mysql_stmt_init(my_);
    if (!st_ || mysql_stmt_prepare(st_, kLookup, std::strlen(kLookup)) != 0) {
      Die(std::string("raw prepare: ") + mysql_error(my_));
    }
    std::memset(param_, 0, sizeof param_);
    param_[0].buffer_type = MYSQL_TYPE_STRING;
    param_[0].buffer = key_;
    param_[0].buffer_length = 36;
    param_[0].length = &key_len_;
    std::memset(result_, 0, sizeof result_);
    result_[0].buffer_type = MYSQL_TYPE_LONG;
    result_[0].buffer = &target_;
    result_[0].is_unsigned = 1;
    result_[1].buffer_type = MYSQL_TYPE_STRING;
    result_[1].buffer = bucket_;
    result_[1].buffer_length = sizeof bucket_;
    result_[1].length = &bucket_len_;
    if (mysql_stmt_bind_param(st_, param_) != 0 || mysql_stmt_bind_result(st_, result_) != 0) {
      Die(std::string("raw bind: ") + mysql_stmt_error(st_));
    }
  }
  ~RawConn() {
    if (st_) mysql_stmt_close(st_);
    if (my_) mysql_close(my_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // One lookup; false when it failed or found no row.
  bool Lookup(const jorvsql::UUID& id) {
    std::string text = jorvsql::UUIDString(id);
    std::memcpy(key_, text.data(), 36);
    key_len_ = 36;
    if (mysql_stmt_execute(st_) != 0) return false;
    bool found = false;
    int rc;
    while ((rc = mysql_stmt_fetch(st_)) == 0 || rc == MYSQL_DATA_TRUNCATED) found = true;
    mysql_stmt_free_result(st_);
    return found && rc == MYSQL_NO_DATA && target_ == 1;
  }
  std::string Cipher() {
    if (mysql_query(my_, "SHOW SESSION STATUS LIKE 'Ssl_cipher'") != 0) return "?";
    MYSQL_RES* res = mysql_store_result(my_);
    std::string out = "?";
    if (MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr) out = row[1] && *row[1] ? row[1] : "none";
    if (res) mysql_free_result(res);
    return out;
  }

 private:
  MYSQL* my_ = nullptr;
  MYSQL_STMT* st_ = nullptr;
  MYSQL_BIND param_[1];
  MYSQL_BIND result_[2];
  char key_[36];
  unsigned long key_len_ = 0;
  uint32_t target_ = 0;
  char bucket_[65];
  unsigned long bucket_len_ = 0;
};

Rate MeasureRaw(const Server& s, const std::string& database, int threads, uint64_t objects,
                Clock::duration warmup, Clock::duration duration) {
  return Measure(threads, warmup, duration, [&](int t, const Run& run, double& cpu) -> uint64_t {
    RawConn conn(s, database);
    XorShift rng{0x9E3779B97F4A7C15ull * (t + 1)};
    return Loop(run, cpu, [&] {
      if (!conn.Lookup(ObjectID(rng.Next() % objects + 1))) g_failures++;
    });
  });
}

std::unique_ptr<jorvsql::SqlDB> OpenJournal(const Server& s, const std::string& database, sql::PoolOptions pool) {
  jorvsql::SettingsSource src;
  src.get_db_creds = [s]() -> platform::Result<jorvsql::DBCreds> {
    return jorvsql::DBCreds{s.host + ":" + std::to_string(s.port), s.user, s.password};
  };
  src.get_db_secure_info = []() -> platform::Result<jorvsql::DBSecureInfo> {
    return jorvsql::DBSecureInfo{"no", "", "", ""};
  };
  src.get_db_conn_param = []() -> platform::Result<std::string> { return std::string(); };
  src.getenv = [](const std::string&) { return std::string(); };
  jorvsql::SqlDB::Options o;
  o.database = database;
  o.settings = src;
  o.pool = pool;
  auto db = std::make_unique<jorvsql::SqlDB>(std::move(o));
  if (auto err = db->Init()) Die("journal Init: " + platform::ErrorText(err));
  return db;
}

// N objects of one tier and cloud account, inserted in bound batches.
void Fill(jorvsql::SqlDB& db, uint64_t objects) {
  auto pool = db.db();
  for (const char* stmt : {
           "INSERT IGNORE INTO policy_cloudaccounts (id, name, type, uri, region, seckey, serviceAccountInfo, "
           "projectId) VALUES (1, 'bench', 'AWSS3', 'u', 'r', 0x01, '', '')",
           "INSERT IGNORE INTO policy_agents (id, name, iscluster, host, fdn) VALUES ('a1', 'agent1', 0, 'h', 'f')",
           "INSERT IGNORE INTO policy_policies (id, name, version, rules) VALUES (1, 'p1', 1, 'r')",
           "INSERT IGNORE INTO policy_tiers (id, agentid, primaryvolume, secondaryvolume, cloudaccountid, "
           "bucketname, region, policyid, nextrun) VALUES (1, 'a1', 'v1', 'v2', 1, 'bench-bucket', 'r', 1, "
           "'2024-01-01')",
       }) {
    if (auto r = pool->Exec(stmt); !r.ok()) Die("seed: " + platform::ErrorText(r.err()));
  }
  constexpr uint64_t kBatch = 500;
  std::string insert = "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash) VALUES ";
  for (uint64_t i = 0; i < kBatch; i++) insert += i ? ",(?,1,1,?,?,?)" : "(?,1,1,?,?,?)";
  auto st = pool->Prepare(insert);
  if (!st.ok()) Die("prepare fill: " + platform::ErrorText(st.err()));
  const std::string hash(64, 'a');
  for (uint64_t first = 1; first <= objects; first += kBatch) {
    std::vector<sql::Value> args;
    args.reserve(kBatch * 4);
    for (uint64_t i = first; i < first + kBatch; i++) {
      // Beyond N, the batch is padded with objects that are never looked up.
      args.emplace_back(jorvsql::UUIDString(ObjectID(i <= objects ? i : (uint64_t(1) << 40) + i)));
      args.emplace_back("bench-bucket");
      args.emplace_back(int64_t(4096));
      args.emplace_back(hash);
    }
    if (auto r = st->ExecArgs(std::move(args)); !r.ok()) Die("fill: " + platform::ErrorText(r.err()));
  }
  st->Close();
}

double ServerCpu(const Server& s) {
  static pid_t pid = 0;
  return bench::MariadbdCpu("--port=" + std::to_string(s.port), pid);
}

// The run of median rate.
Rate Median(std::vector<Rate> v) {
  std::sort(v.begin(), v.end(), [](const Rate& a, const Rate& b) { return a.per_second < b.per_second; });
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  platform::flags::FlagSet fs("journal_lookup_bench", platform::flags::ErrorHandling::ExitOnError);
  int64_t* objects = fs.Int("objects", 100000, "objects in the journal");
  std::string* thread_list = fs.String("threads", "1,8,25", "comma-separated thread counts");
  auto* duration = fs.Duration("duration", std::chrono::seconds(3), "measured time of each run");
  auto* warmup = fs.Duration("warmup", std::chrono::milliseconds(500), "unmeasured time before each run");
  int64_t* rounds = fs.Int("rounds", 3, "runs of each kind per thread count (the median is shown)");
  std::string* batch_list = fs.String("batch", "", "comma-separated keys per statement of the batched lookups "
                                                   "(none: no batched lookups)");
  bool* single = fs.Bool("single", true, "measure the lookups of one key per statement");
  bool* consecutive = fs.Bool("consecutive", false,
                              "batched lookups of consecutive keys, as a bucket listing gives them (else random)");
  bool* idle_check = fs.Bool("idle-check", true,
                             "also measure the journal with an idle limit as high as its open limit, to show "
                             "what reopening connections costs");
  fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (*objects < 1 || *rounds < 1) Die("-objects and -rounds must be at least 1");
  std::vector<int> thread_counts;
  for (int64_t n : bench::Numbers(*thread_list, 1000)) thread_counts.push_back(static_cast<int>(n));
  if (thread_counts.empty()) Die("bad thread count in -threads: " + *thread_list);
  std::vector<size_t> batch_sizes;
  if (!batch_list->empty()) {
    for (int64_t n : bench::Numbers(*batch_list, 10000)) batch_sizes.push_back(static_cast<size_t>(n));
    if (batch_sizes.empty()) Die("bad batch size in -batch: " + *batch_list);
  }

  kxlog::KxlogInit({stderr, "error", "journal_lookup_bench"});
  mysql_library_init(0, nullptr, nullptr);

  Server server;
  if (const char* addr = std::getenv("KEXO_BENCH_DB_ADDR"); addr && *addr) {
    std::string a = addr;
    size_t colon = a.rfind(':');
    if (colon == std::string::npos) Die("KEXO_BENCH_DB_ADDR must be host:port");
    server.host = a.substr(0, colon);
    server.port = std::atoi(a.c_str() + colon + 1);
    const char* user = std::getenv("KEXO_BENCH_DB_USER");
    const char* pw = std::getenv("KEXO_BENCH_DB_PASSWORD");
    server.user = user ? user : "root";
    server.password = pw ? pw : "";
  } else {
    std::fprintf(stderr, "starting or finding the test MariaDB...\n");
    const auto& m = testsupport::SharedMariaDb();
    server = {m.host(), m.port(), m.root_user(), m.root_password()};
  }
  const std::string database = platform::Sprintf("kexobench_%d", static_cast<int>(getpid()));

  auto journal = OpenJournal(server, database, sql::PoolOptions{});
  std::fprintf(stderr, "filling %lld objects...\n", static_cast<long long>(*objects));
  auto fill_start = Clock::now();
  Fill(*journal, static_cast<uint64_t>(*objects));
  std::fprintf(stderr, "filled in %.1f s\n", std::chrono::duration<double>(Clock::now() - fill_start).count());

  std::unique_ptr<jorvsql::SqlDB> no_idle_cap;
  if (*idle_check && *single) {
    sql::PoolOptions pool;
    pool.max_idle = pool.max_open;
    no_idle_cap = OpenJournal(server, database, pool);
  }
  {
    // Both sides must reach the server the same way (TLS or not).
    std::string name, journal_cipher;
    if (journal->db()->QueryRow("SHOW SESSION STATUS LIKE 'Ssl_cipher'").Scan(name, journal_cipher)) {
      journal_cipher = "?";
    }
    RawConn probe(server, database);
    std::printf("server %s:%d, database %s, %lld objects, TLS cipher of the journal: %s, of the raw loop: %s\n",
                server.host.c_str(), server.port, database.c_str(), static_cast<long long>(*objects),
                journal_cipher.empty() ? "none" : journal_cipher.c_str(), probe.Cipher().c_str());
  }
  const auto warm = std::chrono::duration_cast<Clock::duration>(*warmup);
  const auto dur = std::chrono::duration_cast<Clock::duration>(*duration);
  if (*single) {
    std::printf("GetObjectfromJournal lookups/s (median of %lld runs of %s each; cpu: client CPU per lookup)\n",
                static_cast<long long>(*rounds), platform::FormatDuration(*duration).c_str());
    std::printf("%7s %10s %8s %10s %8s %7s", "threads", "journal", "cpu", "raw C API", "cpu", "ratio");
    if (no_idle_cap) std::printf(" %12s %7s %9s", "idle=open", "ratio", "reopened");
    std::printf("\n");
  }
  for (int threads : thread_counts) {
    if (!*single) break;
    std::vector<Rate> ours, raw, uncapped;
    auto before = journal->db()->Stats();
    for (int64_t r = 0; r < *rounds; r++) {
      ours.push_back(MeasureJournal(*journal, threads, *objects, warm, dur));
      raw.push_back(MeasureRaw(server, database, threads, *objects, warm, dur));
      if (no_idle_cap) uncapped.push_back(MeasureJournal(*no_idle_cap, threads, *objects, warm, dur));
    }
    auto after = journal->db()->Stats();
    Rate o = Median(ours), w = Median(raw);
    std::printf("%7d %10.0f %6.1fus %10.0f %6.1fus %6.1f%%", threads, o.per_second, o.cpu_us, w.per_second,
                w.cpu_us, 100.0 * o.per_second / w.per_second);
    if (no_idle_cap) {
      Rate u = Median(uncapped);
      std::printf(" %12.0f %6.1f%% %9lld", u.per_second, 100.0 * u.per_second / w.per_second,
                  static_cast<long long>(after.max_idle_closed - before.max_idle_closed));
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  if (!batch_sizes.empty()) {
    std::printf("batched lookups of %s keys, keys/s (median of %lld runs of %s each; cpu: client CPU per key; db "
                "cpu: the server's CPU per key when it runs on this machine; the journal's own call at %zu keys per "
                "statement)\n",
                *consecutive ? "consecutive" : "random", static_cast<long long>(*rounds),
                platform::FormatDuration(*duration).c_str(), jorvsql::kObjectBatch);
    std::printf("%7s %6s %10s %8s %9s\n", "threads", "batch", "keys/s", "cpu", "db cpu");
    for (int threads : thread_counts) {
      for (size_t b : batch_sizes) {
        std::vector<Rate> rates;
        for (int64_t r = 0; r < *rounds; r++) {
          double server0 = ServerCpu(server);
          rates.push_back(MeasureBatch(*journal, threads, static_cast<uint64_t>(*objects), b, *consecutive, warm, dur));
          rates.back().server_us = (ServerCpu(server) - server0) / (rates.back().per_second * std::chrono::duration<double>(warm + dur).count()) * 1e6;
        }
        Rate m = Median(rates);
        std::printf("%7d %6zu %10.0f %6.2fus %7.2fus\n", threads, b, m.per_second, m.cpu_us, m.server_us);
        std::fflush(stdout);
      }
    }
  }
  if (no_idle_cap) {
    std::printf("(idle=open: the journal with an idle limit as high as its open limit; reopened: connections the\n"
                " journal's idle limit of %d closed during the runs of that thread count)\n",
                sql::PoolOptions{}.max_idle);
  }

  if (g_failures.load() != 0) {
    std::printf("FAILED LOOKUPS: %llu\n", static_cast<unsigned long long>(g_failures.load()));
  }
  if (no_idle_cap) no_idle_cap->Fini();
  no_idle_cap.reset();
  if (auto r = journal->db()->Exec("DROP DATABASE " + database); !r.ok()) {
    std::fprintf(stderr, "dropping %s: %s\n", database.c_str(), platform::ErrorText(r.err()).c_str());
  }
  journal->Fini();
  mysql_library_end();
  return g_failures.load() == 0 ? 0 : 1;
}
