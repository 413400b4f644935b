// Pieces shared by the writer, the parser and the record reader; not part
// of the interface.
#pragma once

#include <locale.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"

namespace platform::json::internal {

// The "C" locale, so that numbers read the same whatever the process's
// locale.
locale_t CLocale();

// A number text as a double; false when it lies beyond the double range.
bool TextToDouble(const std::string& lit, double& out);

// Parses one document into the tree records are read from: every number
// kept as the text it was written as (a binary value holding its bytes)
// and every member kept, repeated keys included, in the order of the text.
platform::Result<Json> ParseRaw(std::string_view text);

// The hash of the indexes that find an object's repeated keys (KeyIndex):
// SipHash-1-3 under a key drawn at random once per process. Keys that share
// one hash value can therefore not be computed in advance, as they can for
// std::hash, whose seed is fixed, and an object of them cannot turn the
// index into a list. It hashes the exact bytes, as the indexes match keys.
class KeyHash {
 public:
  KeyHash();
  size_t operator()(std::string_view key) const;

 private:
  uint64_t k0_, k1_;
};

// The positions of an object's members by key, for finding its repeated
// keys (Parse, and the record reader's values read whole): an open-
// addressing table of each key's hash and position, at most half full. The
// keys stay in the caller's member list; key_at(position) reads them there.
class KeyIndex {
 public:
  // The position of the member recorded earlier whose key is key (byte for
  // byte); else position, now recorded for key.
  template <class KeyAt>
  size_t FindOrAdd(std::string_view key, size_t position, const KeyAt& key_at) {
    if (2 * (count_ + 1) > slots_.size()) Grow(count_ + 1);
    const size_t hash = hash_(key);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.position == kFree) {
        s = {hash, position};
        count_++;
        return position;
      }
      if (s.hash == hash && std::string_view(key_at(s.position)) == key) return s.position;
    }
  }

  // Room for n keys without growing.
  void Reserve(size_t n) {
    if (2 * n > slots_.size()) Grow(n);
  }

 private:
  struct Slot {
    size_t hash;
    size_t position;
  };
  static constexpr size_t kFree = static_cast<size_t>(-1);

  // Grows the table to hold n keys, moving the entries by their hash.
  void Grow(size_t n);

  KeyHash hash_;
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

}  // namespace platform::json::internal
