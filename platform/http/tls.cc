// Trust store and client certificate of a client, built with OpenSSL once
// and handed to each TLS context libcurl creates.

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/pem.h"
#include "platform/http/internal.h"

namespace platform::http {
namespace internal {
namespace {

// The last OpenSSL error as text ("" when there is none); clears the queue.
std::string TakeOpensslError() {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

// Never prompts for a pass phrase: encrypted keys are refused.
int NoPassword(char*, int, int, void*) { return -1; }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The client's own certificate chain: every certificate of the file, the
// leaf first. A damaged certificate block fails, and so does a file
// without any.
platform::Result<std::vector<X509*>> ReadCertificateChain(const std::string& path) {
  auto data = platform::ReadFile(path);
  const std::string what = Sprintf("client certificate %q", path);
  if (!data) return platform::Errorf("http: %s: %v", what, data.err());
  BioPtr bio(BIO_new_mem_buf(data->data(), static_cast<int>(data->size())));
  if (!bio) return platform::Errorf("http: %s: out of memory", what);
  std::vector<X509*> certs;
  ERR_clear_error();
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr)) {
    certs.push_back(c);
  }
  unsigned long err = ERR_peek_last_error();
  bool clean_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  if (err != 0 && !clean_end) {
    std::string why = TakeOpensslError();
    for (X509* c : certs) X509_free(c);
    return platform::Errorf("http: %s: malformed certificate (%s)", what, why);
  }
  ERR_clear_error();
  if (certs.empty()) return platform::Errorf("http: %s: no PEM certificate found", what);
  return certs;
}

platform::Result<std::string> ReadCaFile(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return platform::Errorf("http: CA file %q: %v", path, data.err());
  return std::move(*data);
}

platform::Result<long> CurlVersionBits(uint16_t min, uint16_t max) {
  auto min_bits = [](uint16_t v) -> long {
    switch (v) {
      case 0: return CURL_SSLVERSION_DEFAULT;
      case 0x0301: return CURL_SSLVERSION_TLSv1_0;
      case 0x0302: return CURL_SSLVERSION_TLSv1_1;
      case 0x0303: return CURL_SSLVERSION_TLSv1_2;
      case 0x0304: return CURL_SSLVERSION_TLSv1_3;
      default: return -1;
    }
  };
  auto max_bits = [](uint16_t v) -> long {
    switch (v) {
      case 0: return CURL_SSLVERSION_MAX_DEFAULT;
      case 0x0301: return CURL_SSLVERSION_MAX_TLSv1_0;
      case 0x0302: return CURL_SSLVERSION_MAX_TLSv1_1;
      case 0x0303: return CURL_SSLVERSION_MAX_TLSv1_2;
      case 0x0304: return CURL_SSLVERSION_MAX_TLSv1_3;
      default: return -1;
    }
  };
  long lo = min_bits(min), hi = max_bits(max);
  if (lo < 0) return platform::Errorf("http: unknown minimum TLS version 0x%x", min);
  if (hi < 0) return platform::Errorf("http: unknown maximum TLS version 0x%x", max);
  if (min != 0 && max != 0 && min > max) {
    return platform::Errorf("http: minimum TLS version 0x%x above maximum 0x%x", min, max);
  }
  return lo | hi;
}

}  // namespace

platform::Result<std::shared_ptr<TlsMaterial>> TlsMaterial::Load(const TlsOptions& opts) {
  std::shared_ptr<TlsMaterial> m(new TlsMaterial());
  auto version = CurlVersionBits(opts.min_version, opts.max_version);
  if (!version) return version.err();
  m->curl_ssl_version_ = *version;

  m->store_ = X509_STORE_new();
  if (!m->store_) return platform::NewError("http: out of memory");
  if (opts.system_roots) {
    // A system without a usable default store leaves the set empty; the
    // extra CAs below are trusted all the same.
    X509_STORE_set_default_paths(m->store_);
    ERR_clear_error();
  }
  // Certificates of the trust files are anchors even when they are not
  // self-signed (an intermediate or a pinned leaf), as libcurl does too.
  X509_STORE_set_flags(m->store_, X509_V_FLAG_PARTIAL_CHAIN);

  // An unreadable file fails; what a readable one holds is taken as far as
  // it parses, and may be nothing at all.
  size_t anchors = 0;
  auto add_all = [&](std::string_view pem) {
    platform::ForEachCertificate(pem, [&](X509* c) {
      X509_STORE_add_cert(m->store_, c);  // a duplicate is not an error
      ++anchors;
    });
  };
  for (const auto& path : opts.ca_files) {
    auto data = ReadCaFile(path);
    if (!data) return data.err();
    add_all(*data);
  }
  add_all(opts.ca_pem);
  m->trusts_nothing_ = !opts.system_roots && anchors == 0;

  if (opts.client_cert_file.empty() != opts.client_key_file.empty()) {
    return platform::NewError("http: a client certificate needs both a certificate and a key file");
  }
  if (!opts.client_cert_file.empty()) {
    auto certs = ReadCertificateChain(opts.client_cert_file);
    if (!certs) return certs.err();
    m->cert_ = certs->front();
    m->chain_ = sk_X509_new_null();
    for (size_t i = 1; i < certs->size(); ++i) sk_X509_push(m->chain_, (*certs)[i]);

    auto key_pem = platform::ReadFile(opts.client_key_file);
    if (!key_pem) {
      return platform::Errorf("http: client key %q: %v", opts.client_key_file, key_pem.err());
    }
    BioPtr bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
    m->key_ = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr) : nullptr;
    // The key text is no longer needed: wipe it before the buffer goes.
    OPENSSL_cleanse(key_pem->data(), key_pem->size());
    if (!m->key_) {
      TakeOpensslError();
      return platform::Errorf("http: client key %q: not an unencrypted PEM private key",
                              opts.client_key_file);
    }
    if (X509_check_private_key(m->cert_, m->key_) != 1) {
      TakeOpensslError();
      return platform::Errorf("http: client key %q does not match certificate %q",
                              opts.client_key_file, opts.client_cert_file);
    }
  }
  return m;
}

TlsMaterial::~TlsMaterial() {
  if (store_) X509_STORE_free(store_);
  if (cert_) X509_free(cert_);
  if (key_) EVP_PKEY_free(key_);
  if (chain_) sk_X509_pop_free(chain_, X509_free);
}

bool TlsMaterial::Apply(SSL_CTX* ctx) const {
  // Requests are refused before they connect; this only guards any other
  // way into a handshake.
  if (trusts_nothing_) return false;
  // Replaces whatever store libcurl set up: the client's trust is exactly
  // the store built above.
  SSL_CTX_set1_cert_store(ctx, store_);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (cert_ && SSL_CTX_use_cert_and_key(ctx, cert_, key_, chain_, 1) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace internal

platform::Error CheckCaFile(const std::string& path) {
  auto data = internal::ReadCaFile(path);
  if (!data) return data.err();
  bool usable = false;
  platform::ForEachCertificate(*data, [&](X509*) { usable = true; });
  if (!usable) return platform::Errorf("http: CA file %q: no usable PEM certificate found", path);
  return nullptr;
}

}  // namespace platform::http
