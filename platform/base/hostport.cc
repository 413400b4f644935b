/*
 * Splits "host:port" addresses, checks their parts and joins them again. ParseHostPort runs
 * SplitHostPort, which looks at punctuation alone, and then judges the port and the host by
 * ValidPort and ValidHost. No name is resolved. Whether the host stood in brackets is kept from
 * the split, because it decides which syntax the host must have.
 */
#include "platform/base/hostport.h"

#include <arpa/inet.h>

#include "platform/base/fmt.h"

namespace platform {

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

bool LabelChar(char c) {
  return Digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

bool IsLiteral(int family, std::string_view host) {
  const std::string text(host);  // inet_pton wants a terminated text
  unsigned char buf[sizeof(in6_addr)];
  // The conversion stops at the first zero byte, so text with one inside is refused first;
  // otherwise anything after it would go unnoticed.
  return text.find('\0') == std::string::npos && inet_pton(family, text.c_str(), buf) == 1;
}

bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  bool numeric = true;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    // An empty label covers a leading, doubled or trailing dot.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!LabelChar(c)) return false;
      numeric = numeric && Digit(c);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !numeric || IsLiteral(AF_INET, host);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  HostPort hp;
  if (!address.empty() && address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return Errorf("address %q: missing ']'", address);
    hp.host = std::string(address.substr(1, close - 1));
    hp.bracketed = true;
    const std::string_view rest = address.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Errorf("address %q: text after ']'", address);
      // The port is set whenever a colon is present, even with nothing after it. "host" thus has
      // no port, while "host:" has an empty one that ValidPort refuses.
      hp.port = std::string(rest.substr(1));
    }
    return hp;
  }
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos) {
    hp.host = std::string(address);
    return hp;
  }
  // An IPv6 address without brackets ends here, since its last group could not be told from a
  // port.
  if (address.find(':', colon + 1) != std::string_view::npos) {
    return Errorf("address %q: too many colons", address);
  }
  hp.host = std::string(address.substr(0, colon));
  hp.port = std::string(address.substr(colon + 1));
  return hp;
}

bool ValidPort(std::string_view port) {
  // Five digits at most keep n within 99999, so it cannot overflow. Leading zeros pass.
  if (port.empty() || port.size() > 5) return false;
  int n = 0;
  for (char c : port) {
    if (!Digit(c)) return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

bool ValidHost(std::string_view host, bool bracketed) {
  return bracketed ? IsLiteral(AF_INET6, host) : IsHostName(host);
}

Result<HostPort> ParseHostPort(std::string_view address, bool port_required) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.err();
  if (!hp->port && port_required) return Errorf("address %s: missing port in address", address);
  if (hp->port && !ValidPort(*hp->port)) return Errorf("address %q: invalid port", address);
  if (!ValidHost(hp->host, hp->bracketed)) return Errorf("address %q: invalid host", address);
  return hp;
}

// Expects the host without brackets and adds them when it contains a colon: "::1" and "80" give
// "[::1]:80". Neither part is checked.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace platform
