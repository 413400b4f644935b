// What two readers of outside input cost as their input grows: the record
// decoder on a search-engine count reply whose "count" is an object of N
// keys (the way kexomigrate reads the reply), beside parsing the same text
// alone, and the PEM reader on a CA bundle of begin lines that share one end
// line. A reader linear in its input keeps its nanoseconds per byte as the
// input doubles; a quadratic one doubles them.
//
//   build/bench/parser_bench [-keys 10000,20000,40000,80000]
//                            [-pem-kb 128,256,512,1024] [-rounds 5]
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/common.h"
#include "platform/base/fmt.h"
#include "platform/base/pem.h"
#include "platform/flags/flags.h"
#include "platform/json/json.h"

namespace {

namespace json = platform::json;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "parser_bench: %s\n", what.c_str());
  std::exit(1);
}

// CPU time of the calling thread, in seconds, to the nanosecond (the
// resource accounts of bench::ThreadCpu count in ticks, too coarse here).
double ThreadCpuExact() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The least CPU seconds of this thread that rounds runs of f took: the run
// least disturbed by other work on a shared machine.
double Least(int64_t rounds, const std::function<void()>& f) {
  double least = 0;
  for (int64_t i = 0; i < rounds; i++) {
    const double start = ThreadCpuExact();
    f();
    const double took = ThreadCpuExact() - start;
    if (i == 0 || took < least) least = took;
  }
  return least;
}

// {"count":{"k000000":0,"k000001":1,...}}
std::string CountReply(int64_t keys) {
  std::string out = "{\"count\":{";
  for (int64_t i = 0; i < keys; i++) {
    if (i) out += ",";
    out += platform::Sprintf("\"k%06d\":%d", i, i % 10);
  }
  return out + "}}";
}

// Begin lines filling kb kilobytes, then one end line.
std::string BeginLines(int64_t kb) {
  static const std::string kLine = "-----BEGIN CERTIFICATE-----\n";
  std::string out;
  while (out.size() + kLine.size() <= static_cast<size_t>(kb) * 1024) out += kLine;
  return out + "-----END CERTIFICATE-----\n";
}

}  // namespace

int main(int argc, char** argv) {
  platform::flags::FlagSet fs("parser_bench", platform::flags::ErrorHandling::ExitOnError);
  std::string* key_list = fs.String("keys", "10000,20000,40000,80000", "comma-separated key counts of the count reply");
  std::string* pem_list = fs.String("pem-kb", "128,256,512,1024", "comma-separated sizes of the PEM text, in KB");
  int64_t* rounds = fs.Int("rounds", 5, "runs of each measurement (the least CPU time is shown)");
  fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  // Freed memory stays with the process, so that after the first run of a
  // measurement the figures count the readers' own work, not the kernel's
  // page faults, which move with the machine's other work.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  if (*rounds < 1) Die("-rounds must be at least 1");
  const std::vector<int64_t> key_counts = bench::Numbers(*key_list, 10000000);
  if (key_counts.empty()) Die("bad key count in -keys: " + *key_list);
  const std::vector<int64_t> pem_sizes = bench::Numbers(*pem_list, 1000000);
  if (pem_sizes.empty()) Die("bad size in -pem-kb: " + *pem_list);

  std::printf("count reply: {\"count\":{N keys}}, least CPU time of %lld runs\n", static_cast<long long>(*rounds));
  std::printf("%10s %10s %12s %12s %14s %14s\n", "keys", "bytes", "parse ms", "decode ms", "decode ns/byte",
              "decode/parse");
  for (int64_t keys : key_counts) {
    std::fprintf(stderr, "count reply of %lld keys...\n", static_cast<long long>(keys));
    const std::string body = CountReply(keys);
    const double parse = Least(*rounds, [&] {
      if (!json::Parse(body).ok()) Die("the count reply does not parse");
    });
    const double decode = Least(*rounds, [&] {
      int64_t count = -1;
      platform::Error err = json::DecodeRecord(std::string_view(body), "countJson", [&](json::FieldReader& r) {
        json::Json v;
        r.Get("count", v);
        if (v.is_null()) return;
        r.Get("count", count);
      });
      if (!err || count != -1) Die("the count reply decodes as a count");
    });
    std::printf("%10lld %10zu %12.1f %12.1f %14.1f %14.2f\n", static_cast<long long>(keys), body.size(),
                parse * 1e3, decode * 1e3, decode * 1e9 / static_cast<double>(body.size()), decode / parse);
  }

  std::printf("\nPEM text: begin lines and one end line, least CPU time of %lld runs\n",
              static_cast<long long>(*rounds));
  std::printf("%10s %10s %12s %14s\n", "KB", "lines", "read ms", "read ns/byte");
  for (int64_t kb : pem_sizes) {
    std::fprintf(stderr, "PEM text of %lld KB...\n", static_cast<long long>(kb));
    const std::string text = BeginLines(kb);
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    const double read = Least(*rounds, [&] {
      if (!platform::PemBlocks(text).empty()) Die("the PEM text holds a block");
    });
    std::printf("%10lld %10zu %12.1f %14.1f\n", static_cast<long long>(kb), lines, read * 1e3,
                read * 1e9 / static_cast<double>(text.size()));
  }
  return 0;
}
