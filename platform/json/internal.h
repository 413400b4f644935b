// Pieces shared by the writer, the parser and the record reader; not part
// of the interface.
#pragma once

#include <locale.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// The hash of the indexes that find an object's repeated keys (Parse, and
// the record reader's values read whole): SipHash-1-3 under a key drawn at
// random once per process. Keys that share one hash value can therefore not
// be computed in advance, as they can for std::hash, whose seed is fixed,
// and an object of them cannot turn an index into a list. It hashes the
// exact bytes, as the indexes match keys.
class KeyHash {
 public:
  KeyHash();
  size_t operator()(std::string_view key) const;

 private:
  uint64_t k0_, k1_;
};

}  // namespace platform::json::internal
