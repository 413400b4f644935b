// Pieces shared by the client's source files; not part of the interface.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/base/url.h"
#include "platform/http/http.h"

namespace platform::http::internal {

using platform::SplitUrl;
using platform::UrlParts;

// Trust store and client identity, loaded once per client and installed
// into every TLS context libcurl makes for it.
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
  bool TrustsNothing() const { return trusts_nothing_; }
  // CURLOPT_SSLVERSION value for the configured versions.
  long CurlSslVersion() const { return curl_ssl_version_; }

 private:
  TlsMaterial() = default;
  X509_STORE* store_ = nullptr;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  STACK_OF(X509)* chain_ = nullptr;
  long curl_ssl_version_ = 0;
  bool trusts_nothing_ = false;
};

}  // namespace platform::http::internal
