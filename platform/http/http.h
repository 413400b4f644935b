// An HTTP/1.1 client over libcurl: one Client per configuration (trusted
// roots, client certificate, TLS versions, proxy, time-outs), used by any
// number of threads at once, reusing its connections.
//
// TLS peers are always verified (chain and host name); there is no switch
// to turn verification off.
//
// Error texts never hold secrets: URLs in them lose their user information
// and query (where signatures travel), and request headers are never quoted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace platform::http {

// What the client trusts and presents.
//
// Trust taken from PEM bundles (ca_files, ca_pem): every certificate that
// parses is trusted; damaged certificates, other PEM blocks and text around
// them are passed over. A client whose trust ends up empty (system_roots
// off and no certificate taken) is built all the same, and every https
// request it is given fails with ErrorKind::Tls before any connection is
// made: it never falls back to other roots.
//
// The trust store is built at a client's first https request, not before
// (a client that only speaks plain http never loads one), and shared by
// every client of the process with the same trust (the same system roots
// setting and locations, the same PEM texts): the system's roots are read
// once per process, not once per client.
struct TlsOptions {
  // Trust the system's root certificates (OpenSSL's default locations, which
  // follow SSL_CERT_FILE and SSL_CERT_DIR). When false, only the
  // certificates of ca_files and ca_pem are trusted.
  bool system_roots = true;
  // PEM files whose certificates are trusted besides the above. A file that
  // cannot be read fails Client::New.
  std::vector<std::string> ca_files;
  // An in-memory PEM bundle, trusted like ca_files.
  std::string ca_pem;
  // Client certificate (PEM, the leaf first, then any intermediates) and its
  // unencrypted PEM key; both or neither.
  std::string client_cert_file;
  std::string client_key_file;
  // TLS protocol versions as on the wire: 0x0301 (TLS 1.0) .. 0x0304
  // (TLS 1.3); 0 leaves the library's default.
  uint16_t min_version = 0;
  uint16_t max_version = 0;
};

enum class ProxyMode {
  None,             // always connect directly
  FromEnvironment,  // HTTPS_PROXY / HTTP_PROXY / NO_PROXY, see ProxyFor
};

struct ClientOptions {
  TlsOptions tls;
  ProxyMode proxy = ProxyMode::None;
  // Limit for establishing a connection (TCP, proxy, TLS); zero leaves
  // libcurl's default. A request's deadline applies in any case.
  std::chrono::milliseconds connect_timeout{0};
  // A transfer that moves no byte (sent or received) for this long fails
  // with ErrorKind::Timeout; a slow transfer that keeps moving is never cut.
  // Zero: no idle limit.
  std::chrono::milliseconds idle_timeout{0};
  // How many idle connections' handles the client keeps for reuse.
  size_t max_idle_handles = 8;
  // Environment lookup for ProxyMode::FromEnvironment; unset reads the
  // process environment. The proxy settings are read once, in Client::New.
  std::function<std::string(std::string_view)> env;
};

// Header fields in order; names compare without regard to case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;
  Headers() = default;
  Headers(std::vector<Entry> entries) : entries_(std::move(entries)) {}  // NOLINT
  Headers(std::initializer_list<Entry> entries) : entries_(entries) {}

  void Add(std::string name, std::string value);
  // Replaces every field of the name by one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value of the name.
  std::optional<std::string> Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// A streaming request body: fills buf with up to len bytes and returns how
// many it wrote, 0 at the end of the body, or an error that aborts the
// request (ErrorKind::Aborted, the error as cause).
using BodyReader = std::function<platform::Result<size_t>(char* buf, size_t len)>;

// Takes the body of a successful (2xx) response chunk by chunk; returning
// false aborts the transfer (ErrorKind::Aborted).
using BodySink = std::function<bool(std::string_view chunk)>;

// Takes the status and header fields of the final response (never those of
// an interim 1xx reply) as soon as they are complete, before any byte of its
// body; returning false stops the transfer there (ErrorKind::Aborted).
using HeadersHook = std::function<bool(int status, const Headers& headers)>;

struct Request {
  std::string method = "GET";
  // Absolute http or https URL, sent as given: its path is not normalised
  // ("/a/../b" stays) and must already be percent-encoded.
  std::string url;
  Headers headers;
  // The body. PUT, POST and PATCH always send it (an empty one with
  // Content-Length: 0); other methods send it when it is not empty.
  std::string body;
  // When set, the body is read from here instead of `body`; body_length is
  // its size, or -1 when unknown (then sent chunked).
  BodyReader body_reader;
  int64_t body_length = -1;
  // The whole exchange (connecting, sending, receiving the body) must end by
  // then, else it fails with ErrorKind::DeadlineExceeded.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Stopping it aborts the request at once with ErrorKind::Canceled.
  std::stop_token cancel;
  // When set, a 2xx body goes here instead of Response::body. Bodies of
  // other statuses still land in Response::body (at most 1 MiB of them), so
  // that error documents can be read.
  BodySink body_sink;
  // When set, called once per request with the final response's status and
  // headers, before the first byte of its body reaches body_sink or
  // Response::body. A response that never completes its headers (the
  // connection broke, the deadline passed) never reaches it. Returning false
  // ends the transfer: Do fails with ErrorKind::Aborted and a message that
  // names the hook. A caller that saw its hook called knows that any later
  // failure of Do happened while the body was on its way.
  HeadersHook on_headers;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

enum class ErrorKind {
  Timeout,           // connect time-out or idle time-out
  DeadlineExceeded,  // the request's deadline passed
  Canceled,          // the request's stop token was stopped
  Connect,           // name resolution or TCP connection failed
  Tls,               // handshake, certificate or verification failure
  Aborted,           // the body reader, body sink or headers hook stopped the transfer
  InvalidRequest,    // the request could not be sent as given
  Other,             // anything else (connection reset, bad reply, ...)
};

std::string_view ErrorKindName(ErrorKind k);

class HttpError : public platform::ErrorBase {
 public:
  HttpError(ErrorKind kind, int curl_code, std::string method, std::string url, std::string message,
            platform::Error cause = nullptr);
  ErrorKind kind() const { return kind_; }
  int curl_code() const { return curl_code_; }  // 0 when libcurl reported none
  const std::string& message() const { return message_; }
  const platform::Error& cause() const { return cause_; }
  // `GET "https://host/path": message` (the URL redacted).
  std::string Error() const override;

 private:
  ErrorKind kind_;
  int curl_code_;
  std::string method_, url_, message_;
  platform::Error cause_;
};

// Whether err is an HttpError of that kind.
bool IsKind(const platform::Error& err, ErrorKind kind);

class Client {
 public:
  // Reads the CA files and checks the client certificate; an unreadable CA
  // file, an unusable certificate or key, or an unknown TLS version fails
  // here. The trust store is built later, at the first https request.
  static platform::Result<std::shared_ptr<Client>> New(ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns the response, whatever its status. Safe
  // to call from several threads at once.
  platform::Result<Response> Do(const Request& req) const;

  class Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The proxy a request to url goes through, "" for a direct connection, by
// the rules of the usual proxy variables, each read upper case first
// (an empty value counts as unset):
//   - https URLs use HTTPS_PROXY, http URLs HTTP_PROXY;
//   - "localhost" and loopback addresses are always reached directly;
//   - NO_PROXY is a comma-separated list: "*" (everything), an IP address or
//     CIDR range, or a domain ("example.com" matches it and its subdomains,
//     ".example.com" and "*.example.com" only the subdomains), each
//     optionally with ":port";
//   - a proxy without a scheme is taken as http://; http, https, socks5 and
//     socks5h proxies are accepted, anything else is an error.
platform::Result<std::string> ProxyFor(std::string_view url,
                                       const std::function<std::string(std::string_view)>& env);

// The standard reason phrase of an HTTP status code ("Bad Request" for
// 400), "" for a code that has none.
std::string_view StatusText(int status);

// The URL without user information and query, for log lines and errors.
std::string RedactUrl(std::string_view url);

// Checks that a PEM file can be read and holds at least one certificate
// that parses; the error says why not.
platform::Error CheckCaFile(const std::string& path);

}  // namespace platform::http
