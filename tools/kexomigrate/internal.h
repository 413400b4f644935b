// Shared by the command files of the program.
#pragma once

#include <string>

#include "platform/base/error.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "tools/kexomigrate/kexomigrate.h"

namespace kexomigrate {

// The answer of a command whose flow this build does not hold yet: a line
// saying so, and status 1.
inline platform::Error NotAvailable(const std::string& command) {
  Line(command + " is not available in this build.");
  kxlog::Errorf("%s is not available in this build", command);
  return jorverr::New(jorverr::ErrInternalError, command + " is not available in this build");
}

}  // namespace kexomigrate
