// Trust stores, built with OpenSSL once per process for each trust and
// handed to each TLS context libcurl creates, and a client's certificate.

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <map>

#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/pem.h"
#include "platform/http/internal.h"

namespace platform::http {
namespace internal {

// A built trust store: what the clients of one trust share.
struct TrustStore {
  X509_STORE* store = nullptr;
  bool trusts_nothing = false;
  ~TrustStore() {
    if (store) X509_STORE_free(store);
  }
};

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

// The process's trust stores by what they trust (TrustKey). A store is
// built once, on its first use, and kept until the process ends; it is
// never changed afterwards but by OpenSSL itself, which caches under its
// own lock the certificates it looks up in the system's directory.
struct SharedStore {
  std::once_flag built;
  std::shared_ptr<const TrustStore> store;
};

std::mutex g_stores_mu;
std::map<std::string, std::shared_ptr<SharedStore>>& Stores() {
  static auto* stores = new std::map<std::string, std::shared_ptr<SharedStore>>();
  return *stores;
}

// What a store trusts, as a SHA-256 digest (the texts themselves are not
// kept): with the system's roots, where OpenSSL takes them from now
// (SSL_CERT_FILE and SSL_CERT_DIR, read anew for every key, or its
// built-in locations); then every PEM text.
std::string TrustKey(bool system_roots, const std::vector<std::string>& pems) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return "";
  auto add = [&](std::string_view part) {
    const std::string size = std::to_string(part.size()) + ":";
    EVP_DigestUpdate(md.get(), size.data(), size.size());
    EVP_DigestUpdate(md.get(), part.data(), part.size());
  };
  add(system_roots ? "S" : "N");
  if (system_roots) {
    for (const char* name : {X509_get_default_cert_file_env(), X509_get_default_cert_dir_env()}) {
      const char* value = std::getenv(name);
      add(value ? std::string("=") + value : std::string("-"));
    }
  }
  for (const auto& pem : pems) add(pem);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &n) != 1) return "";
  return std::string(reinterpret_cast<const char*>(digest), n);
}

std::shared_ptr<const TrustStore> BuildStore(bool system_roots, const std::vector<std::string>& pems) {
  auto t = std::make_shared<TrustStore>();
  t->store = X509_STORE_new();
  if (!t->store) return t;  // out of memory: every handshake fails
  if (system_roots) {
    // A system without a usable default store leaves the set empty; the
    // extra CAs below are trusted all the same.
    X509_STORE_set_default_paths(t->store);
    ERR_clear_error();
  }
  // Certificates of the trust files are anchors even when they are not
  // self-signed (an intermediate or a pinned leaf), as libcurl does too.
  X509_STORE_set_flags(t->store, X509_V_FLAG_PARTIAL_CHAIN);
  // What a text holds is taken as far as it parses, and may be nothing at
  // all.
  size_t anchors = 0;
  for (const auto& pem : pems) {
    platform::ForEachCertificate(pem, [&](X509* c) {
      X509_STORE_add_cert(t->store, c);  // a duplicate is not an error
      ++anchors;
    });
  }
  t->trusts_nothing = !system_roots && anchors == 0;
  return t;
}

}  // namespace

platform::Result<std::shared_ptr<TlsMaterial>> TlsMaterial::Load(const TlsOptions& opts) {
  std::shared_ptr<TlsMaterial> m(new TlsMaterial());
  auto version = CurlVersionBits(opts.min_version, opts.max_version);
  if (!version) return version.err();
  m->curl_ssl_version_ = *version;

  // An unreadable CA file fails here; what the files hold is parsed with
  // the store.
  m->system_roots_ = opts.system_roots;
  for (const auto& path : opts.ca_files) {
    auto data = ReadCaFile(path);
    if (!data) return data.err();
    m->anchor_pems_.push_back(std::move(*data));
  }
  if (!opts.ca_pem.empty()) m->anchor_pems_.push_back(opts.ca_pem);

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
  if (cert_) X509_free(cert_);
  if (key_) EVP_PKEY_free(key_);
  if (chain_) sk_X509_pop_free(chain_, X509_free);
}

const TrustStore& TlsMaterial::Trust() const {
  std::call_once(trust_once_, [this] {
    std::shared_ptr<SharedStore> shared;
    const std::string key = TrustKey(system_roots_, anchor_pems_);
    if (key.empty()) {
      // No digest: a store of the client's own.
      shared = std::make_shared<SharedStore>();
    } else {
      std::lock_guard lk(g_stores_mu);
      auto& slot = Stores()[key];
      if (!slot) slot = std::make_shared<SharedStore>();
      shared = slot;
    }
    // Built outside the lock: clients of other trusts do not wait for it.
    std::call_once(shared->built, [&] { shared->store = BuildStore(system_roots_, anchor_pems_); });
    trust_ = shared->store;
    anchor_pems_.clear();
    anchor_pems_.shrink_to_fit();
  });
  return *trust_;
}

bool TlsMaterial::TrustsNothing() const { return Trust().trusts_nothing; }

bool TlsMaterial::Apply(SSL_CTX* ctx) const {
  const TrustStore& trust = Trust();
  // Requests are refused before they connect; this only guards any other
  // way into a handshake.
  if (trust.trusts_nothing || !trust.store) return false;
  // Replaces whatever store libcurl set up: the client's trust is exactly
  // the store built above.
  SSL_CTX_set1_cert_store(ctx, trust.store);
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
