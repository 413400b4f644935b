// Looking a host name up with the system resolver.
#pragma once

#include <string>
#include <vector>

#include "platform/base/result.h"

namespace platform {

// The addresses of host as numeric texts ("10.0.0.1", "fe80::1%eth0"), in
// the resolver's order, each once. Errors: "lookup <host>: <reason>", and
// "lookup <host>: no such host" for an answer without addresses.
Result<std::vector<std::string>> LookupHost(const std::string& host);

}  // namespace platform
