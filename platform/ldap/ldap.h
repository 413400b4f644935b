// A thin C++ layer over OpenLDAP's client library: a connection over LDAPS
// with a private set of trusted CAs, a verified server name and protocol
// versions, a simple bind, and single-attribute modify requests.
//
//   platform::ldap::DialOptions o;
//   o.ca_pem = pool;                      // the CAs trusted, PEM
//   auto conn = platform::ldap::Conn::DialTLS("ldap1:636", o);
//   if (auto err = (*conn)->SimpleBind("cn=admin,o=org", password)) ...
//   (*conn)->Modify("ou=servers,o=org", platform::ldap::ModOp::kReplace, "description", {"x"});
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"

struct ldap;  // the library's handle (LDAP)

namespace platform::ldap {

// Result codes of the protocol (RFC 4511) that callers look at, and the
// client library's own codes (negative).
inline constexpr int kSuccess = 0;
inline constexpr int kNoSuchAttribute = 16;
inline constexpr int kAttributeOrValueExists = 20;
inline constexpr int kNoSuchObject = 32;
inline constexpr int kInvalidCredentials = 49;
inline constexpr int kInsufficientAccessRights = 50;
inline constexpr int kServerDown = -1;    // the connection is gone (or was never made)
inline constexpr int kTimeout = -5;
inline constexpr int kConnectError = -11;

// A failed request: the result code, the code's name, and the diagnostic
// text the server or the library gave.
class LdapError : public platform::ErrorBase {
 public:
  LdapError(int code, std::string diagnostic);
  int code() const { return code_; }
  const std::string& diagnostic() const { return diagnostic_; }
  // Whether the connection is lost: the library found the server gone.
  bool NetworkError() const { return code_ == kServerDown || code_ == kConnectError; }
  // "LDAP Result Code 50 \"Insufficient access\": <diagnostic>"
  std::string Error() const override;

 private:
  int code_;
  std::string diagnostic_;
};

// The LdapError behind err, or nullptr.
inline const LdapError* AsLdapError(const platform::Error& err) { return platform::As<LdapError>(err); }

struct DialOptions {
  // The trusted CAs as PEM certificates; nullopt: the library's default
  // trust. An empty text trusts nothing.
  std::optional<std::string> ca_pem;
  // TLS protocol versions as wire numbers (0x0303 is TLS 1.2); 0: the
  // library's default.
  uint16_t min_version = 0;
  uint16_t max_version = 0;
  // Limits on the connect (and TLS handshake) and on each request.
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds request_timeout{60000};
};

enum class ModOp { kAdd, kReplace, kDelete };

// One connection. The requests of one connection are serialized.
class Conn {
 public:
  // Connects to host:port over TLS from the first byte (LDAPS); the
  // server's certificate must chain to the trusted CAs and name the host.
  // hostport must be exactly one host name, IPv4 literal or bracketed IPv6
  // literal with a port 1-65535; anything else is refused before any
  // connection, with platform::ParseHostPort's error ("address <hostport>:
  // missing port in address" when there is no port).
  static platform::Result<std::shared_ptr<Conn>> DialTLS(const std::string& hostport, const DialOptions& options);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A simple bind. An empty password is refused without being sent (it
  // would be an unauthenticated bind that succeeds).
  platform::Error SimpleBind(const std::string& dn, const std::string& password);

  // One modify request with one change on one attribute: add the values,
  // replace all values by them, or delete the attribute (values ignored).
  platform::Error Modify(const std::string& dn, ModOp op, const std::string& attribute,
                         const std::vector<std::string>& values);

  // Unbinds and closes; later requests fail with kServerDown.
  void Close();

 private:
  explicit Conn(struct ldap* ld) : ld_(ld) {}
  platform::Error Fail(int code);

  std::mutex mu_;
  struct ldap* ld_;
};

}  // namespace platform::ldap
