// What two readers of outside input cost as their input grows: the record
// decoder on a search-engine count reply whose "count" is an object of N
// keys (the way kexomigrate reads the reply), beside parsing the same text
// alone, with distinct keys and with keys that all share one std::hash
// value; and the PEM reader on a CA bundle of begin lines that share one end
// line. A reader linear in its input keeps its nanoseconds per byte as the
// input doubles; a quadratic one doubles them.
//
//   build/bench/parser_bench [-keys 10000,20000,40000,80000]
//                            [-collide-kb 800,1600,3200]
//                            [-pem-kb 128,256,512,1024] [-rounds 5]
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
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
// least disturbed by other work on a shared machine. Runs stop early once
// they have taken 20 s in all, so that a quadratic reader on a large input
// is run once.
double Least(int64_t rounds, const std::function<void()>& f) {
  double least = 0;
  double spent = 0;
  for (int64_t i = 0; i < rounds && spent < 20; i++) {
    const double start = ThreadCpuExact();
    f();
    const double took = ThreadCpuExact() - start;
    spent += took;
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

// The two readers of a count reply as kexomigrate's reading of it uses them.
void ParseReply(const std::string& body) {
  if (!json::Parse(body).ok()) Die("the count reply does not parse");
}

void DecodeReply(const std::string& body) {
  int64_t count = -1;
  platform::Error err = json::DecodeRecord(std::string_view(body), "countJson", [&](json::FieldReader& r) {
    json::Json v;
    r.Get("count", v);
    if (v.is_null()) return;
    r.Get("count", count);
  });
  if (!err || count != -1) Die("the count reply decodes as a count");
}

// ---- keys that share one std::hash value ----
//
// libstdc++'s std::hash of a text (std::_Hash_bytes with the fixed seed
// 0xc70f6907, a MurmurHash64A variant) of 16 bytes, read as two 64-bit
// words a and b, is F(((h0 ^ M(a)) * kMul ^ M(b)) * kMul), with h0 fixed by
// the length, M(x) = S(x * kMul) * kMul, S(x) = x ^ (x >> 47), and F a final
// mixing. S is its own inverse and kMul odd, so M can be inverted: for any
// a, b = M^-1(t ^ (h0 ^ M(a)) * kMul) makes the value before F equal t,
// whatever a is. a runs through texts of 8 letters and digits; the keys kept
// are those whose b is ASCII (1 in 256), its control characters, quotes and
// backslashes escaped in the JSON text.

constexpr uint64_t kMul = 0xc6a4a7935bd1e995ull;
constexpr uint64_t kSeed = 0xc70f6907ull;

uint64_t ShiftMix(uint64_t v) { return v ^ (v >> 47); }

// The inverse of an odd number modulo 2^64 (Newton's iteration).
constexpr uint64_t Inverse(uint64_t m) {
  uint64_t x = m;  // right to 3 bits
  for (int i = 0; i < 5; i++) x *= 2 - m * x;
  return x;
}
constexpr uint64_t kMulInverse = Inverse(kMul);
static_assert(kMul * kMulInverse == 1);

uint64_t Mix(uint64_t x) { return ShiftMix(x * kMul) * kMul; }
uint64_t Unmix(uint64_t y) { return ShiftMix(y * kMulInverse) * kMulInverse; }

// n keys of 16 bytes: all of one std::hash value when collide, else of the
// same form (same alphabet, same escapes) but distinct values.
std::vector<std::string> SixteenByteKeys(size_t n, bool collide) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  const uint64_t h0 = kSeed ^ (16 * kMul);
  std::vector<std::string> keys;
  keys.reserve(n);
  for (uint64_t j = 0; keys.size() < n; j++) {
    char text[16];
    uint64_t digits = j;
    for (int k = 0; k < 8; k++, digits >>= 6) text[k] = kAlphabet[digits & 63];
    uint64_t a;
    std::memcpy(&a, text, 8);
    const uint64_t t = collide ? 0x5eed5eed5eed5eedull : 0x5eed5eed5eed5eedull ^ (j * 0x9e3779b97f4a7c15ull);
    const uint64_t b = Unmix(t ^ (h0 ^ Mix(a)) * kMul);
    if (b & 0x8080808080808080ull) continue;
    std::memcpy(text + 8, &b, 8);
    keys.emplace_back(text, 16);
  }
  return keys;
}

// {"count":{"<key>":0,...}} with JSON escapes in the keys.
std::string ReplyOf(const std::vector<std::string>& keys) {
  std::string out = "{\"count\":{";
  for (size_t i = 0; i < keys.size(); i++) {
    if (i) out += ",";
    out += "\"";
    for (char c : keys[i]) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += c;
      }
    }
    out += platform::Sprintf("\":%d", static_cast<int64_t>(i % 10));
  }
  return out + "}}";
}

// Whether every key has the first one's std::hash value (so with libstdc++
// on a 64-bit machine, for which they were computed).
bool ShareOneHash(const std::vector<std::string>& keys) {
  const size_t first = std::hash<std::string_view>{}(keys.front());
  for (const auto& k : keys) {
    if (std::hash<std::string_view>{}(k) != first || std::hash<std::string>{}(k) != first) return false;
  }
  return true;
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
  std::string* collide_list =
      fs.String("collide-kb", "800,1600,3200", "comma-separated sizes of the count reply of colliding keys, in KB");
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
  const std::vector<int64_t> collide_sizes = bench::Numbers(*collide_list, 1000000);
  if (collide_sizes.empty()) Die("bad size in -collide-kb: " + *collide_list);
  const std::vector<int64_t> pem_sizes = bench::Numbers(*pem_list, 1000000);
  if (pem_sizes.empty()) Die("bad size in -pem-kb: " + *pem_list);

  std::printf("count reply: {\"count\":{N keys}}, least CPU time of %lld runs\n", static_cast<long long>(*rounds));
  std::printf("%10s %10s %12s %12s %14s %14s\n", "keys", "bytes", "parse ms", "decode ms", "decode ns/byte",
              "decode/parse");
  for (int64_t keys : key_counts) {
    std::fprintf(stderr, "count reply of %lld keys...\n", static_cast<long long>(keys));
    const std::string body = CountReply(keys);
    const double parse = Least(*rounds, [&] { ParseReply(body); });
    const double decode = Least(*rounds, [&] { DecodeReply(body); });
    std::printf("%10lld %10zu %12.1f %12.1f %14.1f %14.2f\n", static_cast<long long>(keys), body.size(),
                parse * 1e3, decode * 1e3, decode * 1e9 / static_cast<double>(body.size()), decode / parse);
  }

  std::printf("\ncount reply of colliding keys: {\"count\":{N keys of 16 bytes}}, all of one std::hash value,\n"
              "beside N distinct keys of the same form; least CPU time of %lld runs (one when a run takes 20 s)\n",
              static_cast<long long>(*rounds));
  std::printf("%8s %9s %9s %10s %8s %8s %10s %10s %8s %8s\n", "keys", "bytes", "parse ms", "colliding", "ns/byte",
              "ratio", "decode ms", "colliding", "ns/byte", "ratio");
  // 16 bytes of key, 4 of quotes, colon and comma and 1 of value, and the
  // escapes of a key's control characters (a quarter of its last 8 bytes,
  // 5 more bytes each).
  constexpr double kBytesPerKey = 31;
  for (int64_t kb : collide_sizes) {
    const size_t keys = static_cast<size_t>(static_cast<double>(kb) * 1024 / kBytesPerKey);
    std::fprintf(stderr, "count reply of %zu colliding keys...\n", keys);
    const std::vector<std::string> colliding = SixteenByteKeys(keys, true);
    if (!ShareOneHash(colliding)) {
      std::printf("the keys do not share one std::hash value with this standard library: they are computed "
                  "for libstdc++ on a 64-bit machine\n");
      break;
    }
    const std::string body = ReplyOf(colliding);
    const std::string distinct = ReplyOf(SixteenByteKeys(keys, false));
    const double parse = Least(*rounds, [&] { ParseReply(distinct); });
    const double parse_colliding = Least(*rounds, [&] { ParseReply(body); });
    const double decode = Least(*rounds, [&] { DecodeReply(distinct); });
    const double decode_colliding = Least(*rounds, [&] { DecodeReply(body); });
    const double bytes = static_cast<double>(body.size());
    std::printf("%8zu %9zu %9.1f %10.1f %8.1f %8.2f %10.1f %10.1f %8.1f %8.2f\n", keys, body.size(), parse * 1e3,
                parse_colliding * 1e3, parse_colliding * 1e9 / bytes, parse_colliding / parse, decode * 1e3,
                decode_colliding * 1e3, decode_colliding * 1e9 / bytes, decode_colliding / decode);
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
