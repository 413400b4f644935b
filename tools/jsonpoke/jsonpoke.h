// jsonpoke: sets one top-level member of a JSON object file to a text value
// and writes the file back in the installation's layout (four blanks per
// level, keys sorted, no line end at the end).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"

namespace jsonpoke {

// The new file text of a decoded JSON object with field set to value (a
// JSON text); the error is the encoder's.
platform::Result<std::string> Poke(const platform::json::Json& object, const std::string& field,
                                   const std::string& value);

// The program: argv as started; messages to out, failures and option
// errors to err.
int Main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace jsonpoke
