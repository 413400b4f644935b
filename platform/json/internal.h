// Pieces shared by the writer, the parser and the record reader; not part
// of the interface.
#pragma once

#include <locale.h>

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

}  // namespace platform::json::internal
