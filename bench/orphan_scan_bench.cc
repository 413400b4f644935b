// The orphan scan of kexointegrity (--find-orphan-objects-in-cloud) against
// its two limits: the bucket listing alone and the journal lookups alone.
//
//   build/bench/orphan_scan_bench [-sizes 100000,1000000] [-concurrency 8,25]
//
// In a sandbox installation (its own MariaDB journal, ZooKeeper, policy
// service), a small S3 stand-in serves synthetic buckets of N keys from
// memory over ListObjectsV2 (s3rver pages in time quadratic in the bucket),
// and the journal holds 9 of every 10 keys. For each N and concurrency it
// prints:
//   scan      objects checked per second by the real kexointegrity binary
//             (its own count and time of the scan, from its log);
//   listing   objects per second of the same S3 listing with a consumer
//             that only counts;
//   lookups   the journal lookup benchmark's keys per second at that
//             concurrency, looked up as the scan does, many keys per
//             statement (build/bench/journal_lookup_bench, same server);
//   share     scan / min(listing, lookups);
//   of list   scan / listing, each scan against a listing alone run just
//             before it (the median of those ratios);
//   stmts     statements the journal's server ran per listed object during
//             the scan (its Questions counter, start-up included);
//   peak RSS  of the kexointegrity process.
// The goals: the scan at 90% of the listing alone at least (80% the least
// acceptable), at most 0.02 statements per listed object, and peak RSS at
// the largest N within 2x of the smallest.
//
// Beside the find, the deletion of its reports (-delete-sizes, -stores):
// for each store (the stand-in, which then also takes DeleteObjects, and
// s3rver) and N, N objects unknown to the journal in report files of 1,000
// keys each, as the find writes them, deleted by
//   kexointegrity --delete-orphan-objects: objects deleted per second from
//             its first output line (the first report handed to its
//             deleters) to its last (the completion line), the statements
//             its journal's server ran per reported key (start-up
//             included; by the server's Questions and by its Queries,
//             which also counts prepares and closes), and its lead-in: the
//             time from that first line to the first delete request the
//             store saw;
//   plain     this program run again in the sandbox as a plain client: the
//             same batch deletes from the same report files, one
//             DeleteObjects request per file with the same concurrency,
//             through the project's S3 layer, timed from the opening of
//             its session (and its lead-in from there to the first delete
//             request the store saw).
// -scan=false leaves the find out; -kexointegrity runs another build of
// the program (an older one, say).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "microservices/common/cloudprovider/provider/s3mapper/s3mapper.h"
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "bench/common.h"
#include "platform/base/fmt.h"
#include "platform/flags/flags.h"
#include "shared/kxlog/kxlog.h"
#include "testsupport/sandbox/sandbox.h"

#ifndef KEXO_LOOKUP_BENCH_PATH
#error "KEXO_LOOKUP_BENCH_PATH must name the journal lookup benchmark"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using platform::Sprintf;

constexpr const char* kLog = "/var/opt/tolvar/log/kexo/kexointegrity.log";
constexpr int kPage = 1000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "orphan_scan_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<int64_t> Numbers(const std::string& list) {
  std::vector<int64_t> out = bench::Numbers(list, INT64_MAX);
  if (out.empty()) Die("bad number in list: " + list);
  return out;
}

// Key i (1-based) of every synthetic bucket; the journal names the keys
// whose i is not a multiple of 10.
std::string Key(int64_t i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000009-0000-4000-8000-%012llx", static_cast<unsigned long long>(i));
  return buf;
}
const char* const kKeySql = "LOWER(CONCAT('00000009-0000-4000-8000-', LPAD(HEX(seq), 12, '0')))";

std::string Bucket(int64_t n) { return "bench-" + std::to_string(n); }

// The machine's load average over the last minute.
std::string LoadAverage() {
  FILE* f = std::fopen("/proc/loadavg", "r");
  char buf[64] = "?";
  if (f) {
    if (std::fscanf(f, "%63s", buf) != 1) std::snprintf(buf, sizeof buf, "?");
    std::fclose(f);
  }
  return buf;
}

// The deletion's keys (1-based), none of them journaled, and its buckets.
std::string DeleteKey(int64_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "0000000d-0000-4000-8000-%012llx", static_cast<unsigned long long>(i));
  return buf;
}
std::string DeleteBucket(int64_t n) { return "bench-del-" + std::to_string(n); }
constexpr int64_t kReportKeys = 1000;  // keys in a report file, as the find writes them
constexpr const char* kDeleteFolder = "/var/opt/tolvar/log/kexo/integrity/bench-delete";

// When a store first saw a delete request since it was armed.
class FirstDelete {
 public:
  void Arm() { at_ = 0; }
  void Seen() {
    int64_t none = 0;
    at_.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
  }
  // Clock::time_point{} when none came.
  Clock::time_point When() const { return Clock::time_point(Clock::duration(at_.load())); }

 private:
  std::atomic<int64_t> at_{0};
};

// s3rver's first delete while it watches: the first file of the bucket's
// directory that s3rver removes (each object is three files there), seen
// through inotify.
class DeleteWatch {
 public:
  explicit DeleteWatch(const std::string& dir) {
    fd_ = inotify_init1(IN_CLOEXEC);
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (fd_ < 0 || stop_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_DELETE) < 0) Die("cannot watch " + dir);
    thread_ = std::thread([this] {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      while (poll(fds, 2, -1) >= 0 || errno == EINTR) {
        if (fds[0].revents & POLLIN) {
          first_.Seen();
          return;
        }
        if (fds[1].revents & POLLIN) return;
      }
    });
  }
  ~DeleteWatch() { Stop(); }
  Clock::time_point Stop() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      if (write(stop_, &one, sizeof one) != sizeof one) Die("eventfd write failed");
      thread_.join();
      close(fd_);
      close(stop_);
    }
    return first_.When();
  }

 private:
  int fd_ = -1, stop_ = -1;
  FirstDelete first_;
  std::thread thread_;
};

// ---- the S3 stand-in: ListBuckets and ListObjectsV2 over synthetic buckets,
// and DeleteObjects over buckets of keys held in memory

class StandIn {
 public:
  explicit StandIn(const testsupport::PrivateNetwork& net, std::vector<int64_t> sizes) : sizes_(std::move(sizes)) {
    srv_.Post(R"(/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) { Delete(req, res); });
    srv_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      std::string xml =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListAllMyBucketsResult "
          "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>bench</ID></Owner><Buckets>";
      for (int64_t n : sizes_) {
        xml += "<Bucket><Name>" + Bucket(n) + "</Name><CreationDate>2024-01-01T00:00:00.000Z</CreationDate></Bucket>";
      }
      res.set_content(xml + "</Buckets></ListAllMyBucketsResult>", "application/xml");
    });
    srv_.Get(R"(/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) { List(req, res); });
    net.Do([&] { port_ = srv_.bind_to_any_port("127.0.0.1"); });
    if (port_ <= 0) Die("the S3 stand-in cannot listen");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 1000 && !srv_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~StandIn() {
    srv_.stop();
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The keys a deletion bucket holds.
  void Fill(const std::string& bucket, const std::vector<std::string>& keys) {
    std::lock_guard lk(mu_);
    held_[bucket] = std::unordered_set<std::string>(keys.begin(), keys.end());
  }
  size_t Held(const std::string& bucket) {
    std::lock_guard lk(mu_);
    return held_[bucket].size();
  }
  FirstDelete& first_delete() { return first_delete_; }

 private:
  // DeleteObjects (POST /bucket?delete): every key named is deleted and
  // reported so; a key the bucket does not hold fails.
  void Delete(const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("delete")) first_delete_.Seen();
    const std::string bucket = req.matches[1];
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeleteResult "
                      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    std::lock_guard lk(mu_);
    auto it = held_.find(bucket);
    if (!req.has_param("delete") || it == held_.end()) {
      res.status = 404;
      res.set_content("<Error><Code>NoSuchBucket</Code><Message>no such bucket</Message></Error>", "application/xml");
      return;
    }
    const std::string& body = req.body;
    for (size_t at = 0; (at = body.find("<Key>", at)) != std::string::npos;) {
      at += 5;
      size_t end = body.find("</Key>", at);
      if (end == std::string::npos) break;
      std::string key = body.substr(at, end - at);
      if (it->second.erase(key) == 1) {
        xml += "<Deleted><Key>" + key + "</Key></Deleted>";
      } else {
        xml += "<Error><Key>" + key + "</Key><Code>NoSuchKey</Code><Message>not held</Message></Error>";
      }
      at = end;
    }
    res.set_content(xml + "</DeleteResult>", "application/xml");
  }

  void List(const httplib::Request& req, httplib::Response& res) {
    const std::string bucket = req.matches[1];
    int64_t n = 0;
    for (int64_t s : sizes_) {
      if (Bucket(s) == bucket) n = s;
    }
    if (n == 0 || req.get_param_value("list-type") != "2") {
      res.status = 404;
      res.set_content("<Error><Code>NoSuchBucket</Code><Message>no such bucket</Message></Error>",
                      "application/xml");
      return;
    }
    int64_t first = 1;
    if (req.has_param("continuation-token")) first = std::atoll(req.get_param_value("continuation-token").c_str());
    int64_t last = std::min(n, first + kPage - 1);
    std::string xml;
    xml.reserve(200 + 140 * kPage);
    xml += "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
           "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
           bucket + "</Name><Prefix></Prefix><KeyCount>" + std::to_string(last - first + 1) +
           "</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>" + (last < n ? "true" : "false") + "</IsTruncated>";
    if (last < n) xml += "<NextContinuationToken>" + std::to_string(last + 1) + "</NextContinuationToken>";
    for (int64_t i = first; i <= last; ++i) {
      xml += "<Contents><Key>" + Key(i) +
             "</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified><ETag>&quot;0&quot;</ETag><Size>4096</Size>"
             "<StorageClass>STANDARD</StorageClass></Contents>";
    }
    res.set_content(xml + "</ListBucketResult>", "application/xml");
  }

  std::vector<int64_t> sizes_;
  std::mutex mu_;
  std::map<std::string, std::unordered_set<std::string>> held_;
  FirstDelete first_delete_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// ---- measurements

using bench::ThreadCpu;

struct Measured {
  double rate = 0;     // objects per second
  double cpu_us = 0;   // client CPU per object, in microseconds
  double stmts = 0;    // journal statements per object
  double db_us = 0;    // CPU of the journal's server per object, in microseconds
};

Measured Median(std::vector<Measured> v) {
  std::sort(v.begin(), v.end(), [](const Measured& a, const Measured& b) { return a.rate < b.rate; });
  return v[v.size() / 2];
}

// The listing alone: the S3 connector's listing into a queue of the size
// the scan uses, drained by a consumer that only counts. Its CPU is that of
// the listing and the consumer (the stand-in's is left out, as in a scan).
Measured ListingRate(const sandbox::Sandbox& sb, const std::string& endpoint, int64_t n) {
  Measured got;
  sb.network().Do([&] {
    auto conn = s3mapper::InitializeS3Connector(endpoint, "us-east-1", Bucket(n), {"bench", "bench", ""});
    if (!conn.ok()) Die("S3 session: " + platform::ErrorText(conn.err()));
    provider::ObjectQueue queue(8192, 4096);  // as the scan's (room for 8,192 listed objects)
    int64_t count = 0;
    double consumer_cpu = 0;
    std::thread consumer([&] {
      double c0 = ThreadCpu();
      while (queue.Recv()) ++count;
      consumer_cpu = ThreadCpu() - c0;
    });
    double c0 = ThreadCpu();
    auto start = Clock::now();
    auto listed = (*conn)->ListObjects(Bucket(n), queue);
    queue.Close();
    double lister_cpu = ThreadCpu() - c0;
    consumer.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!listed.ok()) Die("listing: " + platform::ErrorText(listed.err()));
    if (count != n) Die(Sprintf("listing gave %d objects of %d", count, n));
    got.rate = static_cast<double>(count) / secs;
    got.cpu_us = (lister_cpu + consumer_cpu) / static_cast<double>(count) * 1e6;
  });
  return got;
}

// The journal lookup benchmark at the given thread counts, many keys per
// statement as the scan looks them up: keys per second by thread count.
std::map<int64_t, Measured> LookupRates(sandbox::Sandbox& sb, int64_t objects, const std::vector<int64_t>& threads,
                                        int64_t rounds) {
  std::string list;
  for (int64_t t : threads) list += (list.empty() ? "" : ",") + std::to_string(t);
  sandbox::RunOptions o;
  o.env = {{"KEXO_BENCH_DB_ADDR", "127.0.0.1:3306"},
           {"KEXO_BENCH_DB_USER", sandbox::kDbUser},
           {"KEXO_BENCH_DB_PASSWORD", sb.db_password()}};
  o.timeout_ms = 3600 * 1000;
  testsupport::RunResult r = sb.Run(KEXO_LOOKUP_BENCH_PATH,
                                    {"-objects", std::to_string(objects), "-threads", list, "-rounds",
                                     std::to_string(rounds), "-duration", "5s", "-single=false", "-batch",
                                     std::to_string(jorvsql::kObjectBatch)},
                                    o);
  if (r.status != 0) Die("journal_lookup_bench failed: " + r.out + r.err);
  std::map<int64_t, Measured> rates;
  // threads, keys per statement, keys/s, CPU per key
  std::regex row(R"(^\s*([0-9]+)\s+[0-9]+\s+([0-9]+)\s+([0-9.]+)us)");
  size_t at = 0;
  for (size_t end; at < r.out.size(); at = end + 1) {
    end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(at, end - at);
    std::smatch m;
    if (std::regex_search(line, m, row)) rates[std::stoll(m[1])] = Measured{std::stod(m[2]), std::stod(m[3])};
  }
  for (int64_t t : threads) {
    if (!rates.count(t)) Die("no lookup rate for " + std::to_string(t) + " threads in:\n" + r.out);
  }
  return rates;
}

// CPU seconds the journal's server has used so far: the mariadbd process
// that listens on the sandbox's socket.
double ServerCpu(const sandbox::Sandbox& sb) {
  static pid_t pid = 0;
  return bench::MariadbdCpu("--socket=" + sb.mariadb().socket(), pid);
}

// The server's counts of statements run so far: Questions, every statement
// a client sent, prepared ones included; and Queries, which also counts
// what clients send to prepare and to close a prepared statement.
struct StatementCounts {
  int64_t questions = 0;
  int64_t queries = 0;
};
StatementCounts StatementCount(sandbox::Sandbox& sb) {
  std::string out = sb.Sql("SHOW GLOBAL STATUS WHERE Variable_name IN ('Questions', 'Queries')");
  StatementCounts c;
  bool questions = false, queries = false;
  for (size_t at = 0, end; at < out.size(); at = end + 1) {
    end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string name = line.substr(0, tab);
    if (name == "Questions") questions = true, c.questions = std::stoll(line.substr(tab + 1));
    if (name == "Queries") queries = true, c.queries = std::stoll(line.substr(tab + 1));
  }
  if (!questions || !queries) Die("no statement counts in: " + out);
  return c;
}

// What one StatementCount adds to each count itself, found once.
StatementCounts CountingCost(sandbox::Sandbox& sb) {
  static StatementCounts cost = [&] {
    StatementCounts a = StatementCount(sb), b = StatementCount(sb);
    return StatementCounts{b.questions - a.questions, b.queries - a.queries};
  }();
  return cost;
}

// One run of a program in the sandbox: its exit, times and resources, and
// the statements the journal's server ran meanwhile.
struct ProgramRun {
  int status = 0;              // as wait4 gives it
  int64_t statements = 0;      // run by the journal's server during the run (Questions)
  int64_t queries = 0;         // the same by its Queries count
  double server_cpu = 0;       // seconds of the journal's server during the run
  double wall = 0;
  long peak_rss_kb = 0;
  double cpu = 0;              // user and system seconds of the whole run
  Clock::time_point end;       // when the program had ended
};

// The program (argv[0] a path), run as the sandbox runs programs, with its
// peak RSS from the kernel's account of the process. Each line of its
// standard output is handed to on_line as it arrives (on a thread of its
// own); without on_line the output is dropped.
ProgramRun RunProgram(sandbox::Sandbox& sb, const std::vector<std::string>& cmd,
                      const std::function<void(const std::string& line)>& on_line = nullptr) {
  std::vector<std::string> argv = sb.Argv(cmd);
  std::vector<std::string> env;
  for (const auto& [k, v] : sb.Env()) {
    if (v != testsupport::kUnsetEnv) env.push_back(k + "=" + v);
  }
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string k = kv.substr(0, kv.find('='));
    auto scrubbed = sb.Env().find(k);
    if (scrubbed == sb.Env().end()) env.push_back(kv);
  }
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  const StatementCounts cost = CountingCost(sb);
  const StatementCounts statements_before = StatementCount(sb);
  const double server_before = ServerCpu(sb);

  int out[2] = {-1, -1};
  if (on_line && pipe(out) != 0) Die("pipe failed");
  std::fflush(nullptr);
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    if (on_line) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
    } else {
      // Standard output (the report location line) is not wanted here.
      freopen("/dev/null", "w", stdout);
    }
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  std::thread reader;
  if (on_line) {
    close(out[1]);
    reader = std::thread([fd = out[0], &on_line] {
      std::string pending;
      char buf[4096];
      for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;) {
        pending.append(buf, static_cast<size_t>(got));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
          on_line(pending.substr(0, nl));
        }
      }
      close(fd);
    });
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) Die("wait4 failed");
  ProgramRun r;
  r.end = Clock::now();
  if (reader.joinable()) reader.join();
  r.status = status;
  r.wall = std::chrono::duration<double>(r.end - start).count();
  // Less those of the count itself (USE and SHOW).
  const StatementCounts statements_after = StatementCount(sb);
  r.statements = statements_after.questions - statements_before.questions - cost.questions;
  r.queries = statements_after.queries - statements_before.queries - cost.queries;
  r.server_cpu = ServerCpu(sb) - server_before;
  r.peak_rss_kb = usage.ru_maxrss;
  r.cpu = bench::CpuSeconds(usage);
  return r;
}

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

struct ScanResult {
  int64_t checked = 0;
  int64_t statements = 0;  // run by the journal's server during the scan
  double server_cpu = 0;   // seconds of the journal's server during the scan
  double secs = 0;
  double wall = 0;
  long peak_rss_kb = 0;
  double cpu = 0;  // user and system seconds of the whole run
};

// The real binary, run as the sandbox runs programs.
// With a wrapper (for example a profiler's command line), the program runs
// under it.
ScanResult Scan(sandbox::Sandbox& sb, const std::string& program, int64_t n, int64_t concurrency,
                const std::vector<std::string>& wrap) {
  std::vector<std::string> cmd = wrap;
  for (const std::string& a : {program, std::string("--find-orphan-objects-in-cloud"),
                               std::string("-account-name"), std::string("bench"), std::string("-resource-name"),
                               Bucket(n), std::string("-concurrency"), std::to_string(concurrency),
                               std::string("-log-level"), std::string("info")}) {
    cmd.push_back(a);
  }
  const size_t log_from = sb.Exists(kLog) ? sb.ReadFile(kLog).size() : 0;
  ProgramRun run = RunProgram(sb, cmd);
  if (!ExitedWith(run.status, 0)) Die("kexointegrity ended with status " + std::to_string(run.status));
  ScanResult r;
  r.wall = run.wall;
  r.statements = run.statements;
  r.server_cpu = run.server_cpu;
  r.peak_rss_kb = run.peak_rss_kb;
  r.cpu = run.cpu;

  std::string log = sb.ReadFile(kLog).substr(log_from);
  std::smatch m;
  std::regex line("Checked ([0-9]+) objects of bucket " + Bucket(n) + " in ([0-9.]+)s");
  if (!std::regex_search(log, m, line)) Die("no scan line in the log");
  r.checked = std::stoll(m[1]);
  r.secs = std::stod(m[2]);
  if (r.checked != n) Die(Sprintf("the scan checked %d objects of %d", r.checked, n));
  return r;
}

// ---- the deletion

// A store the deletion runs against: the stand-in or s3rver, with an
// account of its own for each deletion bucket (the cloud layer opens a
// session for every bucket of an account the first time it is used).
struct Store {
  std::string name;
  std::map<int64_t, std::string> accounts;  // by objects deleted
  std::string endpoint;
  std::string key_id, secret;
  std::function<void(const std::string& bucket, const std::vector<std::string>& keys)> fill;
  std::function<size_t(const std::string& bucket)> held;
  // Watches for the store's first delete request into the bucket from now
  // on; the returned call ends the watch and gives the time it saw one
  // (Clock::time_point{} for none).
  std::function<std::function<Clock::time_point()>(const std::string& bucket)> watch_deletes;
};

// The report files of a deletion of n keys, in the find's form: 1,000 keys
// a file, orphan1.json, orphan2.json, ...
void WriteReports(sandbox::Sandbox& sb, const std::string& account, const std::string& bucket,
                  const std::vector<std::string>& keys) {
  std::filesystem::remove_all(sb.HostPath(kDeleteFolder));
  for (size_t first = 0, file = 1; first < keys.size(); first += kReportKeys, ++file) {
    nlohmann::ordered_json doc = {{"CloudAccountName", account}, {"BucketName", bucket}, {"TimeStamp", "1"}};
    nlohmann::ordered_json orphans = nlohmann::ordered_json::array();
    for (size_t i = first; i < std::min(keys.size(), first + kReportKeys); ++i) {
      orphans.push_back({{"ObjectID", keys[i]}, {"LastModified", "2024-01-01T00:00:00Z"}, {"Size", 4096}});
    }
    doc["Orphans"] = std::move(orphans);
    sb.WriteFile(std::string(kDeleteFolder) + "/orphan" + std::to_string(file) + ".json", doc.dump(2), 0600);
  }
}

struct DeleteRun {
  double rate = 0;   // objects deleted per second
  double stmts = 0;  // journal statements per reported key (Questions)
  double queries = 0;    // the same by the server's Queries count
  double lead_in_ms = 0;  // from the start of the timing to the store's first delete request
  double cpu_us = 0;     // client CPU per object, start-up included
  double server_us = 0;  // CPU of the journal's server per object
};

double Millis(Clock::time_point from, Clock::time_point to) {
  if (from == Clock::time_point{} || to == Clock::time_point{}) Die("no time for a lead-in");
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// kexointegrity --delete-orphan-objects over the report folder: timed from
// its first line ("Processing <file> for orphan object deletion", printed
// as the first report is handed to the deleters) to its last ("Completed
// deletion of orphan objects for the run."), as they reach this program:
// start-up and exit are left out. Its lead-in runs from that first line to
// the store's first delete request.
DeleteRun DeleteByKexointegrity(sandbox::Sandbox& sb, const Store& store, const std::string& program, int64_t n,
                                int64_t concurrency, const std::vector<std::string>& wrap) {
  Clock::time_point first{}, last{};
  std::vector<std::string> cmd = wrap;
  for (const std::string& a : {program, std::string("--delete-orphan-objects"), std::string("-folder-path"),
                               std::string(kDeleteFolder), std::string("-concurrency"), std::to_string(concurrency),
                               std::string("-log-level"), std::string("info")}) {
    cmd.push_back(a);
  }
  auto first_delete = store.watch_deletes(DeleteBucket(n));
  ProgramRun run = RunProgram(sb, cmd,
                              [&](const std::string& line) {
                                if (first == Clock::time_point{} && line.rfind("Processing ", 0) == 0) {
                                  first = Clock::now();
                                }
                                if (line == "Completed deletion of orphan objects for the run.") last = Clock::now();
                              });
  if (!ExitedWith(run.status, 0)) Die("kexointegrity --delete-orphan-objects ended with status " +
                                      std::to_string(run.status));
  if (first == Clock::time_point{} || last == Clock::time_point{}) Die("no first or last line from the deletion");
  DeleteRun r;
  const double nd = static_cast<double>(n);
  r.rate = nd / std::chrono::duration<double>(last - first).count();
  r.lead_in_ms = Millis(first, first_delete());
  r.stmts = static_cast<double>(run.statements) / nd;
  r.queries = static_cast<double>(run.queries) / nd;
  r.cpu_us = run.cpu / nd * 1e6;
  r.server_us = run.server_cpu / nd * 1e6;
  return r;
}

// The plain client over the same report folder, run in the sandbox as
// this program's "plain-delete" mode: its own time of the deletes.
DeleteRun DeleteByPlainClient(sandbox::Sandbox& sb, const Store& store, const std::string& bucket, int64_t n,
                              int64_t concurrency) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  sandbox::RunOptions o;
  o.timeout_ms = 3600 * 1000;
  auto first_delete = store.watch_deletes(bucket);
  testsupport::RunResult r = sb.Run(self, {"plain-delete", store.endpoint, bucket, store.key_id, store.secret,
                                           kDeleteFolder, std::to_string(concurrency)},
                                    o);
  std::smatch m;
  if (r.status != 0 ||
      !std::regex_search(r.out, m, std::regex("started at ([0-9]+), deleted ([0-9]+) in ([0-9.]+) s"))) {
    Die("the plain client failed: " + r.out + r.err);
  }
  if (std::stoll(m[2]) != n) Die("the plain client deleted " + std::string(m[2]) + " of " + std::to_string(n));
  DeleteRun d;
  d.rate = static_cast<double>(n) / std::stod(m[3]);
  // Both processes read the same monotonic clock.
  d.lead_in_ms = Millis(Clock::time_point(Clock::duration(std::stoll(m[1]))), first_delete());
  return d;
}

// The plain client: every report file of the folder (the files taken by
// `concurrency` threads in name order) as one DeleteObjects request of its
// keys, through the project's S3 layer. Prints "started at T, deleted N in
// S s", T the start of its timing on the monotonic clock.
int PlainDelete(const std::string& endpoint, const std::string& bucket, const std::string& key_id,
                const std::string& secret, const std::string& folder, int64_t concurrency) {
  kxlog::KxlogInit({stderr, "error", "orphan_scan_bench"});
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  // Timed from the opening of its session, as kexointegrity's time holds
  // the opening of its own.
  auto start = Clock::now();
  auto conn = s3mapper::InitializeS3Connector(endpoint, "us-east-1", bucket, {key_id, secret, ""});
  if (!conn.ok()) Die("S3 session: " + platform::ErrorText(conn.err()));
  std::atomic<size_t> next{0};
  std::atomic<int64_t> deleted{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int64_t t = 0; t < concurrency; ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < files.size();) {
        std::ifstream f(files[i]);
        auto doc = nlohmann::json::parse(f, nullptr, false);
        std::vector<std::string> keys;
        if (!doc.is_discarded()) {
          for (const auto& o : doc["Orphans"]) keys.push_back(o["ObjectID"].get<std::string>());
        }
        if (keys.empty()) {
          failed = true;
          continue;
        }
        if (auto err = (*conn)->DeleteObjects(bucket, keys)) {
          std::fprintf(stderr, "delete: %s\n", platform::ErrorText(err).c_str());
          failed = true;
          continue;
        }
        deleted += static_cast<int64_t>(keys.size());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("started at %lld, deleted %lld in %.6f s\n",
              static_cast<long long>(start.time_since_epoch().count()), static_cast<long long>(deleted.load()), secs);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "plain-delete") {
    return PlainDelete(argv[2], argv[3], argv[4], argv[5], argv[6], std::atoll(argv[7]));
  }
  platform::flags::FlagSet fs("orphan_scan_bench", platform::flags::ErrorHandling::ExitOnError);
  std::string* size_list = fs.String("sizes", "100000,1000000", "comma-separated bucket sizes");
  std::string* conc_list = fs.String("concurrency", "8,25", "comma-separated worker counts");
  std::string* wrap_text =
      fs.String("wrap", "", "blank-separated command the scans and deletions run under (a profiler)");
  int64_t* rounds = fs.Int("rounds", 3, "runs of each measurement (the median is shown)");
  bool* scan_runs = fs.Bool("scan", true, "measure the find (-scan=false: the deletion alone)");
  std::string* delete_list = fs.String("delete-sizes", "20000,100000",
                                       "comma-separated numbers of objects deleted (none: \"\")");
  std::string* store_list = fs.String("stores", "standin,s3rver", "the stores deleted from: standin, s3rver");
  std::string* delete_conc_list =
      fs.String("delete-concurrency", "5", "comma-separated worker counts of the deletion (5: its default)");
  std::string* program_flag = fs.String("kexointegrity", "", "the kexointegrity binary (default: the build's)");
  fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  std::vector<int64_t> sizes = Numbers(*size_list), concurrency = Numbers(*conc_list);
  std::vector<int64_t> delete_sizes = delete_list->empty() ? std::vector<int64_t>{} : Numbers(*delete_list);
  std::vector<int64_t> delete_concurrency = Numbers(*delete_conc_list);
  std::vector<std::string> stores;
  for (size_t s = 0; s < store_list->size();) {
    size_t e = store_list->find(',', s);
    if (e == std::string::npos) e = store_list->size();
    std::string name = store_list->substr(s, e - s);
    if (name != "standin" && name != "s3rver") Die("unknown store: " + name);
    stores.push_back(name);
    s = e + 1;
  }
  std::sort(delete_sizes.begin(), delete_sizes.end());
  std::vector<std::string> wrap;
  for (size_t s = 0; s < wrap_text->size();) {
    size_t e = wrap_text->find(' ', s);
    if (e == std::string::npos) e = wrap_text->size();
    if (e > s) wrap.push_back(wrap_text->substr(s, e - s));
    s = e + 1;
  }
  std::sort(sizes.begin(), sizes.end());
  // Settings of this machine that would change the S3 client's trust.
  for (const char* v : {"AWS_CA_BUNDLE", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    ::unsetenv(v);
  }
  kxlog::KxlogInit({stderr, "error", "orphan_scan_bench"});

  std::fprintf(stderr, "setting up the sandbox installation...\n");
  sandbox::Sandbox sb;
  sandbox::Sandbox::Installation inst;
  inst.db_tls = false;  // as the lookup benchmark reaches the server
  sb.SeedInstallation(inst);
  sb.AddPolicyService();
  StandIn s3(sb.network(), sizes);
  const std::string program = program_flag->empty() ? sb.ProgramPath("kexointegrity") : *program_flag;

  sandbox::CloudAccount acc;
  acc.name = "bench";
  acc.type = "S3OTH";
  acc.uri = s3.endpoint();
  acc.key_id = "bench";
  acc.secret = "bench";
  uint32_t account = sb.AddCloudAccount(acc);
  sb.AddAgentRow(sandbox::AgentRow{});
  sandbox::Tier tier;
  tier.account_id = account;
  tier.policy_id = sb.AddPolicy("bench");
  for (int64_t n : sizes) {
    tier.bucket = Bucket(n);
    tier.primary_volume = "vol-" + std::to_string(n);
    sb.AddTier(tier);
  }

  // The deletion's stores, each with an account whose tiers use the
  // deletion buckets.
  std::vector<Store> delete_stores;
  for (const std::string& name : delete_sizes.empty() ? std::vector<std::string>{} : stores) {
    Store st;
    st.name = name;
    sandbox::CloudAccount del;
    if (name == "standin") {
      del = acc;
      st.fill = [&s3](const std::string& bucket, const std::vector<std::string>& keys) { s3.Fill(bucket, keys); };
      st.held = [&s3](const std::string& bucket) { return s3.Held(bucket); };
      st.watch_deletes = [&s3](const std::string&) {
        s3.first_delete().Arm();
        return std::function<Clock::time_point()>([&s3] { return s3.first_delete().When(); });
      };
    } else {
      const std::string data = sb.StartS3rver().data_dir();
      del = sb.S3rverAccount("");
      st.fill = [&sb](const std::string& bucket, const std::vector<std::string>& keys) { sb.S3Put(bucket, keys); };
      st.held = [&sb](const std::string& bucket) { return sb.S3List(bucket).size(); };
      st.watch_deletes = [data](const std::string& bucket) {
        auto watch = std::make_shared<DeleteWatch>(data + "/" + bucket);
        return std::function<Clock::time_point()>([watch] { return watch->Stop(); });
      };
    }
    st.endpoint = del.uri;
    st.key_id = del.key_id;
    st.secret = del.secret;
    for (int64_t n : delete_sizes) {
      del.name = "del-" + name + "-" + std::to_string(n);
      st.accounts[n] = del.name;
      tier.account_id = sb.AddCloudAccount(del);
      tier.bucket = DeleteBucket(n);
      tier.primary_volume = (name == "standin" ? "dt" : "dr") + std::to_string(n);
      sb.AddTier(tier);
    }
    delete_stores.push_back(st);
  }

  if (!*scan_runs) sizes = {delete_sizes.empty() ? 100000 : delete_sizes.back()};
  const int64_t largest = sizes.back();
  if (*rounds < 1) Die("-rounds must be at least 1");
  std::fprintf(stderr, "journaling 9 of every 10 of %lld keys...\n", static_cast<long long>(largest));
  auto fill_start = Clock::now();
  for (int64_t first = 1; first <= largest; first += 100000) {
    int64_t last = std::min(largest, first + 99999);
    sb.Sql(Sprintf("INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, usecount) "
                   "SELECT %s, 1, %d, '%s', 4096, REPEAT('0', 64), 1 FROM seq_%d_to_%d WHERE seq %% 10 <> 0",
                   kKeySql, account, Bucket(largest), first, last));
  }
  std::fprintf(stderr, "journaled in %.1f s\n", std::chrono::duration<double>(Clock::now() - fill_start).count());

  std::printf("load average at the start: %s\n", LoadAverage().c_str());
  bool goals = true;  // 90% of the listing
  bool least = true;  // 80% of the listing
  if (*scan_runs) {
    std::printf("orphan scan, objects per second and client CPU per object (median of %lld runs each):\n"
                "  scan     kexointegrity --find-orphan-objects-in-cloud (its own count and time, from its log)\n"
                "  listing  the same S3 listing alone, into a consumer that only counts\n"
                "  lookups  journal_lookup_bench at the same concurrency (journal layer, random keys, %zu per "
                "statement)\n"
                "  share    scan / min(listing, lookups); of list: scan / the listing run just before it (median)\n"
                "  stmts    statements the journal's server ran per listed object during the scan\n"
                "  extra    scan CPU - (listing + lookups) CPU per object\n"
                "  db cpu   CPU of the journal's server per object during the scan\n",
                static_cast<long long>(*rounds), jorvsql::kObjectBatch);
    std::printf("%9s %7s %9s %9s %9s %7s %8s %7s %9s %9s %9s %8s %8s %10s\n", "objects", "workers", "scan", "listing",
                "lookups", "share", "of list", "stmts", "scan cpu", "list cpu", "look cpu", "extra", "db cpu",
                "peak RSS");
    std::map<int64_t, long> rss_small, rss_large;  // by workers
    for (int64_t n : sizes) {
      auto lookups = LookupRates(sb, n, concurrency, *rounds);
      for (int64_t c : concurrency) {
        // Each scan beside a listing alone run just before it, so that both
        // meet the same load on a shared machine.
        std::vector<Measured> scans, listings;
        std::vector<double> ratios;
        long peak = 0;
        for (int64_t r = 0; r < *rounds; ++r) {
          Measured alone = ListingRate(sb, s3.endpoint(), n);
          ScanResult one = Scan(sb, program, n, c, wrap);
          scans.push_back({static_cast<double>(one.checked) / one.secs, one.cpu / static_cast<double>(n) * 1e6,
                           static_cast<double>(one.statements) / static_cast<double>(n),
                           one.server_cpu / static_cast<double>(n) * 1e6});
          listings.push_back(alone);
          ratios.push_back(scans.back().rate / alone.rate);
          peak = std::max(peak, one.peak_rss_kb);
        }
        Measured scan = Median(scans), listing = Median(listings);
        std::sort(ratios.begin(), ratios.end());
        const Measured& look = lookups[c];
        double share = scan.rate / std::min(listing.rate, look.rate);
        double of_listing = ratios[ratios.size() / 2];
        if (of_listing < 0.9) goals = false;
        if (of_listing < 0.8) least = false;
        if (scan.stmts > 0.02) goals = least = false;
        if (n == sizes.front()) rss_small[c] = peak;
        if (n == sizes.back()) rss_large[c] = peak;
        std::printf("%9lld %7lld %9.0f %9.0f %9.0f %6.1f%% %7.1f%% %7.4f %7.1fus %7.1fus %7.1fus %6.1fus %6.1fus "
                    "%7.1f MB\n",
                    static_cast<long long>(n), static_cast<long long>(c), scan.rate, listing.rate, look.rate,
                    100 * share, 100 * of_listing, scan.stmts, scan.cpu_us, listing.cpu_us, look.cpu_us,
                    scan.cpu_us - listing.cpu_us - look.cpu_us, scan.db_us, peak / 1024.0);
        std::fflush(stdout);
      }
    }
    if (sizes.size() > 1) {
      for (int64_t c : concurrency) {
        double growth = static_cast<double>(rss_large[c]) / static_cast<double>(rss_small[c]);
        if (growth > 2) goals = least = false;
        std::printf("peak RSS at %lld objects is %.2fx that at %lld objects (%lld workers)\n",
                    static_cast<long long>(sizes.back()), growth, static_cast<long long>(sizes.front()),
                    static_cast<long long>(c));
      }
    }
  }

  // The deletion: each kexointegrity run beside a plain client's run just
  // before or after it (in turns), each on a store filled anew.
  if (!delete_stores.empty()) {
    std::printf("orphan deletion, objects deleted per second (median of %lld runs each), %lld keys a report file:\n"
                "  deleted   kexointegrity --delete-orphan-objects (from its first output line to its last)\n"
                "  plain     the same batch deletes from the same report files by a plain client\n"
                "  of plain  deleted / the plain client's run beside it (median, and the range of the runs)\n"
                "  lead-in   from the deletion's first line to the store's first delete request (median)\n"
                "  plain in  the plain client's, from the opening of its session (median)\n"
                "  stmts     statements the journal's server ran per reported key (start-up included)\n"
                "  queries   the same by the server's Queries count (prepares and closes included)\n"
                "  cpu       kexointegrity's CPU per object (start-up included); db cpu: the journal server's\n",
                static_cast<long long>(*rounds), static_cast<long long>(kReportKeys));
    std::printf("%8s %9s %7s %7s %9s %9s %8s %13s %8s %8s %7s %7s %8s %8s\n", "store", "objects", "reports",
                "workers", "deleted", "plain", "of plain", "(range)", "lead-in", "plain in", "stmts", "queries",
                "cpu", "db cpu");
    for (const Store& st : delete_stores) {
      for (int64_t n : delete_sizes) {
        const std::string bucket = DeleteBucket(n);
        std::vector<std::string> keys;
        for (int64_t i = 1; i <= n; ++i) keys.push_back(DeleteKey(i));
        WriteReports(sb, st.accounts.at(n), bucket, keys);
        auto fill = [&] {
          auto t0 = Clock::now();
          st.fill(bucket, keys);
          std::fprintf(stderr, "%s: %lld objects stored in %.1f s\n", st.name.c_str(), static_cast<long long>(n),
                       std::chrono::duration<double>(Clock::now() - t0).count());
        };
        auto emptied = [&](const char* who) {
          if (size_t left = st.held(bucket)) Die(Sprintf("%s left %d objects in %s", who, left, bucket));
        };
        for (int64_t c : delete_concurrency) {
          std::vector<DeleteRun> runs, plains;
          std::vector<double> ratios;
          for (int64_t r = 0; r < *rounds; ++r) {
            // Which of the two goes first alternates from round to round.
            DeleteRun plain, run;
            for (int k = 0; k < 2; ++k) {
              fill();
              if ((k + r) % 2 == 0) {
                plain = DeleteByPlainClient(sb, st, bucket, n, c);
                emptied("the plain client");
              } else {
                run = DeleteByKexointegrity(sb, st, program, n, c, wrap);
                emptied("kexointegrity");
              }
            }
            runs.push_back(run);
            plains.push_back(plain);
            ratios.push_back(run.rate / plain.rate);
            std::fprintf(stderr,
                         "%s, %lld objects, round %lld: deleted %.0f/s (lead-in %.1f ms), plain %.0f/s (%.1f ms)\n",
                         st.name.c_str(), static_cast<long long>(n), static_cast<long long>(r + 1), run.rate,
                         run.lead_in_ms, plain.rate, plain.lead_in_ms);
          }
          auto median_of = [](const std::vector<DeleteRun>& v, double DeleteRun::*field) {
            std::vector<double> x;
            for (const DeleteRun& d : v) x.push_back(d.*field);
            std::sort(x.begin(), x.end());
            return x[x.size() / 2];
          };
          const double lead_in = median_of(runs, &DeleteRun::lead_in_ms);
          const double plain_lead_in = median_of(plains, &DeleteRun::lead_in_ms);
          auto by_rate = [](const DeleteRun& x, const DeleteRun& y) { return x.rate < y.rate; };
          std::sort(runs.begin(), runs.end(), by_rate);
          std::sort(plains.begin(), plains.end(), by_rate);
          std::sort(ratios.begin(), ratios.end());
          const DeleteRun& run = runs[runs.size() / 2];
          std::printf("%8s %9lld %7lld %7lld %9.0f %9.0f %7.1f%% %5.0f%%-%5.0f%% %6.1fms %6.1fms %7.4f %7.4f "
                      "%6.1fus %6.1fus\n",
                      st.name.c_str(), static_cast<long long>(n),
                      static_cast<long long>((n + kReportKeys - 1) / kReportKeys), static_cast<long long>(c),
                      run.rate, plains[plains.size() / 2].rate, 100 * ratios[ratios.size() / 2], 100 * ratios.front(),
                      100 * ratios.back(), lead_in, plain_lead_in, run.stmts, run.queries, run.cpu_us,
                      run.server_us);
          std::fflush(stdout);
        }
      }
    }
  }
  std::printf("load average at the end: %s\n", LoadAverage().c_str());
  if (*scan_runs) {
    std::printf("goals (scan >= 90%% of the listing, <= 0.02 statements per object, peak RSS growth <= 2x): %s\n",
                goals ? "met" : "NOT met");
    std::printf("least acceptable (scan >= 80%% of the listing, the same others): %s\n", least ? "met" : "NOT met");
  }
  return 0;
}
