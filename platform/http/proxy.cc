// URL splitting, redaction and the proxy choice from the environment.

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/base/fmt.h"
#include "platform/base/hostport.h"
#include "platform/http/internal.h"
#include "platform/base/text.h"
#include "platform/base/url.h"

namespace platform::http {
namespace internal {
namespace {

std::string Lower(std::string_view s) { return platform::AsciiLower(s); }

std::string_view Trim(std::string_view s) { return platform::TrimBlanks(s); }

// True for an empty string too, so a caller that needs a digit must check for emptiness itself.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An IP address in 16-byte form (IPv4 mapped into IPv6).
using Ip = std::array<unsigned char, 16>;

// Copies the text because inet_pton needs a terminating NUL. On failure ip is left untouched.
bool ParseIp(std::string_view text, Ip& ip) {
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.fill(0);
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return true;
  }
  return false;
}

bool IsV4(const Ip& ip) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool IsLoopback(const Ip& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  Ip one{};
  one[15] = 1;
  return ip == one;
}

// Compares the leading bits byte by byte. With bits = 108, thirteen bytes must match whole, then
// the mask 0xf0 checks the top four bits of the fourteenth. Zero bits match everything.
bool PrefixMatch(const Ip& a, const Ip& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// Whether NO_PROXY exempts host:port from the proxy.
bool Exempt(std::string_view no_proxy, const std::string& host, const std::string& port) {
  Ip host_ip{};
  const bool host_is_ip = ParseIp(host, host_ip);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    std::string entry =
        Lower(Trim(no_proxy.substr(start, comma == std::string_view::npos ? no_proxy.npos : comma - start)));
    // After the last entry, start goes one past the size, which ends the loop; a plain size would
    // still pass its condition.
    start = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    // An address range.
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      Ip net{};
      std::string_view bits_text = std::string_view(entry).substr(slash + 1);
      // At most three digits get through, so std::stoi below can neither throw nor overflow.
      if (ParseIp(entry.substr(0, slash), net) && !bits_text.empty() && bits_text.size() <= 3 &&
          AllDigits(bits_text)) {
        int bits = std::stoi(std::string(bits_text));
        // An IPv4 prefix counts from byte 12 of the mapped form: /8 becomes 104, while /33 becomes
        // 129 and is rejected below.
        if (IsV4(net)) bits += 96;
        if (bits <= 128 && host_is_ip && PrefixMatch(net, host_ip, bits)) return true;
      }
      // An entry with a slash is never tried as a host name, even when its range is malformed.
      continue;
    }

    // "host:port" or "[v6]:port"; an entry without a port part is a host.
    std::string ehost = entry, eport;
    if (auto hp = platform::SplitHostPort(entry); hp.ok() && hp->port) {
      if (hp->host.empty()) continue;  // ":80" names no host
      ehost = hp->host;
      eport = *hp->port;
    }
    Ip eip{};
    // Addresses are compared by value, so different spellings of one IPv6 address match. An
    // address entry never reaches the suffix rule below.
    if (ParseIp(ehost, eip)) {
      if (host_is_ip && eip == host_ip && (eport.empty() || eport == port)) return true;
      continue;
    }
    if (ehost.empty()) continue;
    // Domains: "example.com" matches it and its subdomains; ".example.com"
    // and "*.example.com" only the subdomains.
    std::string suffix(ehost);
    bool match_self = false;
    // Drops only the star: "*.example.com" becomes ".example.com", whose leading dot keeps
    // match_self false.
    if (suffix.rfind("*.", 0) == 0) suffix.erase(0, 1);
    if (suffix[0] != '.') {
      match_self = true;
      suffix.insert(0, ".");
    }
    // The dot in the suffix keeps "example.com" from matching "notexample.com". The size test must
    // come first, or the subtraction would wrap around.
    bool hit = (host.size() >= suffix.size() &&
                host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) ||
               (match_self && host == std::string_view(suffix).substr(1));
    if (hit && (eport.empty() || eport == port)) return true;
  }
  return false;
}

}  // namespace

}  // namespace internal

std::string RedactUrl(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    // Not a URL we can take apart: keep no more than the part before any
    // query, and nothing that looks like user information.
    std::string_view head = url.substr(0, url.find_first_of("?#"));
    size_t at = head.rfind('@');
    return std::string(at == std::string_view::npos ? head : head.substr(at + 1));
  }
  std::string_view rest = url.substr(sep + 3);
  // The query goes before the authority is looked for, so a slash or @ inside it cannot shift the
  // split.
  rest = rest.substr(0, rest.find_first_of("?#"));
  size_t auth_end = rest.find('/');
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view path = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  return std::string(url.substr(0, sep + 3)) + std::string(authority) + std::string(path);
}

// An empty result means a direct connection. The proxy's address is checked last, so a bad one is
// an error only for URLs that would use it.
platform::Result<std::string> ProxyFor(std::string_view url,
                                       const std::function<std::string(std::string_view)>& env) {
  auto u = internal::SplitUrl(url);
  if (!u) return u.err();
  // The upper-case name wins; a variable set to nothing counts as unset.
  auto get = [&](std::string_view upper, std::string_view lower) {
    std::string v = env(upper);
    return v.empty() ? env(lower) : v;
  };
  std::string proxy;
  if (u->scheme == "https") {
    proxy = get("HTTPS_PROXY", "https_proxy");
  } else if (u->scheme == "http") {
    proxy = get("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return std::string();

  // Loopback targets go direct whatever NO_PROXY says. The name needs its own test because ParseIp
  // takes only numeric addresses.
  if (u->host == "localhost") return std::string();
  internal::Ip ip{};
  if (internal::ParseIp(u->host, ip) && internal::IsLoopback(ip)) return std::string();
  if (internal::Exempt(get("NO_PROXY", "no_proxy"), u->host, std::to_string(u->PortNumber()))) {
    return std::string();
  }

  // The proxy's own address. Its text is not quoted in errors: it may hold
  // a user name and password.
  size_t sep = proxy.find("://");
  if (sep == std::string::npos) {
    // A bare "proxy.test:3128" is taken as an http proxy.
    proxy = "http://" + proxy;
  } else {
    // Lower-cased for the comparison only; the returned address keeps its own spelling.
    std::string scheme = internal::Lower(std::string_view(proxy).substr(0, sep));
    if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
      return platform::Errorf("unsupported proxy scheme %q", scheme);
    }
  }
  // Parsed only as a check: the caller gets the full text, including any user name and password.
  auto pu = internal::SplitUrl(proxy);
  if (!pu) return platform::Errorf("invalid proxy address: %v", pu.err());
  return proxy;
}

}  // namespace platform::http
