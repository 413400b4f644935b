// Pieces shared by the client's source files; not part of the interface.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/url.h"
#include "platform/http/http.h"

namespace platform::http::internal {

using platform::SplitUrl;
using platform::UrlParts;

struct TrustStore;

// Trust store and client identity of one client. The identity, the TLS
// versions and the CA files are read and checked when the client is made;
// the trust store itself is built at the client's first TLS use (a client
// that only ever speaks plain http builds none) and shared, read-only, by
// every client of the process that trusts the same certificates: the
// system's roots, for one, are loaded once per process.
class TlsMaterial {
 public:
  static platform::Result<std::shared_ptr<TlsMaterial>> Load(const TlsOptions& opts);
  ~TlsMaterial();
  TlsMaterial(const TlsMaterial&) = delete;
  TlsMaterial& operator=(const TlsMaterial&) = delete;

  // Installs the store and the client certificate into ctx; false on
  // failure.
  bool Apply(SSL_CTX* ctx) const;
  // No certificate is trusted (system roots off, no CA certificate taken):
  // every https request fails before it connects.
  bool TrustsNothing() const;
  // CURLOPT_SSLVERSION value for the configured versions.
  long CurlSslVersion() const { return curl_ssl_version_; }

 private:
  TlsMaterial() = default;
  // The store, found or built on the first call.
  const TrustStore& Trust() const;

  bool system_roots_ = true;
  // The PEM texts whose certificates are trusted besides the system's
  // roots: each CA file's, then the in-memory bundle; dropped once the
  // store is found.
  mutable std::vector<std::string> anchor_pems_;
  mutable std::once_flag trust_once_;
  mutable std::shared_ptr<const TrustStore> trust_;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  STACK_OF(X509)* chain_ = nullptr;
  long curl_ssl_version_ = 0;
};

}  // namespace platform::http::internal
