// Network addresses written as text: "host:port", with an IPv6 host in
// brackets ("[2001:db8::1]:636"), taken apart, checked and put together.
//
//   auto hp = platform::ParseHostPort("ldap1.example.com:636");
//   if (!hp.ok()) return hp.err();   // "address ldap1: missing port in address", ...
//   dial(hp->host, *hp->port);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform {

// The two parts of an address text; the host without its brackets.
struct HostPort {
  std::string host;
  std::optional<std::string> port;  // nullopt: no port part; "" after a final ':'
  bool bracketed = false;           // the host was written in brackets
};

// Takes "host", "host:port", "[host]" and "[host]:port" apart without
// judging either part (an empty host or port is returned as it is).
// Errors, the text quoted: "address %q: missing ']'", "address %q: text
// after ']'" (other than a port part), "address %q: too many colons" (an
// IPv6 host must be bracketed).
Result<HostPort> SplitHostPort(std::string_view address);

// Whether port is a port number 1 to 65535 in decimal digits (at most
// five, no sign).
bool ValidPort(std::string_view port);

// Whether host is an IPv4 literal (dotted decimal) or a host name: labels
// of 1 to 63 letters, digits, "-" and "_", separated by single dots, none
// beginning or ending with "-", 253 bytes at most; a name made only of
// digits and dots must be an IPv4 literal. With bracketed, the host must
// be an IPv6 literal instead.
bool ValidHost(std::string_view host, bool bracketed);

// An address that must be exactly host:port (or, when !port_required,
// host alone too), the host as ValidHost takes it and the port as
// ValidPort. Errors: SplitHostPort's, "address %s: missing port in
// address", "address %q: invalid port", "address %q: invalid host".
Result<HostPort> ParseHostPort(std::string_view address, bool port_required = true);

// "host:port", with a host that holds ':' (IPv6) in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace platform
