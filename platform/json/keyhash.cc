// The keyed hash of the indexes that find an object's repeated keys.
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cstring>

#include "platform/json/internal.h"

namespace platform::json::internal {

namespace {

struct SipKey {
  uint64_t k0, k1;
};

// 128 bits from the kernel's generator, drawn once. Should it not answer
// (a kernel without getrandom, or one whose generator is not yet seeded
// early at boot), the clock, the process id and the program's place in
// memory stand in: weaker, but no reason to stop reading JSON.
SipKey DrawKey() {
  SipKey key{};
  if (getrandom(&key, sizeof key, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof key)) return key;
  timespec real{}, mono{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  key.k0 = static_cast<uint64_t>(real.tv_sec) * 1000000000u + static_cast<uint64_t>(real.tv_nsec);
  key.k0 ^= static_cast<uint64_t>(getpid()) << 40;
  key.k1 = (static_cast<uint64_t>(mono.tv_sec) * 1000000000u + static_cast<uint64_t>(mono.tv_nsec)) ^
           reinterpret_cast<uintptr_t>(&key) ^ (reinterpret_cast<uintptr_t>(&DrawKey) << 17);
  return key;
}

const SipKey& ProcessKey() {
  static const SipKey key = DrawKey();
  return key;
}

// Eight bytes as a little-endian number.
uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // One message word, with one compression round (SipHash-1-3).
  void Absorb(uint64_t m) {
    v3 ^= m;
    Round();
    v0 ^= m;
  }
};

}  // namespace

KeyHash::KeyHash() : k0_(ProcessKey().k0), k1_(ProcessKey().k1) {}

// SipHash-1-3 (Aumasson and Bernstein; the round counts Python and Rust
// hash their tables' keys with) of the key's bytes.
size_t KeyHash::operator()(std::string_view key) const {
  SipState s{k0_ ^ 0x736f6d6570736575ull, k1_ ^ 0x646f72616e646f6dull, k0_ ^ 0x6c7967656e657261ull,
             k1_ ^ 0x7465646279746573ull};
  const char* p = key.data();
  const size_t n = key.size();
  const char* end = p + (n & ~size_t{7});
  for (; p != end; p += 8) s.Absorb(Load64(p));
  // The last 0 to 7 bytes, with the length's low byte on top.
  uint64_t last = static_cast<uint64_t>(n) << 56;
  for (size_t k = 0; k < (n & 7); k++) last |= static_cast<uint64_t>(static_cast<unsigned char>(p[k])) << (8 * k);
  s.Absorb(last);
  s.v2 ^= 0xff;
  s.Round();
  s.Round();
  s.Round();
  return static_cast<size_t>(s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
}

}  // namespace platform::json::internal
