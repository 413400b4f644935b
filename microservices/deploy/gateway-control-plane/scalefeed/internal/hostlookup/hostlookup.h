// Host names of data servers: validation before a lookup, and resolution to
// one address with IPv4 preferred.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace hostlookup {

// Accepts an IP literal (IPv4 dotted decimal or IPv6) or a host name of
// letters, digits, dots and hyphens that begins and ends with a letter or
// digit, at most 253 bytes once white space at both ends is trimmed.
// Errors: "empty host", "host too long", "invalid hostname: %q".
platform::Error ValidateHostForLookup(std::string_view host);

// One address of a valid host: an IPv4 literal, or an IPv6 literal that
// maps an IPv4 address, gives the dotted IPv4 text and any other IPv6
// literal its standard text; a name is looked up with the system resolver
// and the first IPv4 (or IPv4-mapped) address of the answer wins, else the
// first address. Errors: the validation's, the resolver's, "no addresses
// for host %q".
platform::Result<std::string> ResolveToIPv4Prefer(std::string_view host);

// The choice among the addresses a lookup gave (texts as the resolver
// wrote them), in the resolver's order.
platform::Result<std::string> PreferIPv4(const std::vector<std::string>& addresses,
                                         std::string_view host);

}  // namespace hostlookup
