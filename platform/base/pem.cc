#include "platform/base/pem.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/base/files.h"
#include "platform/base/fmt.h"

namespace platform {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio MemoryOf(std::string_view data) {
  return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
}

}  // namespace

PemBundle PemCertificates(std::string_view data) {
  PemBundle out;
  Bio in = MemoryOf(data);
  STACK_OF(X509_INFO)* infos = in ? PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr) : nullptr;
  ERR_clear_error();
  if (!infos) return out;
  Bio mem(BIO_new(BIO_s_mem()), BIO_free);
  for (int i = 0; mem && i < sk_X509_INFO_num(infos); i++) {
    X509* cert = sk_X509_INFO_value(infos, i)->x509;
    if (cert && PEM_write_bio_X509(mem.get(), cert) == 1) out.count++;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (mem) {
    char* p = nullptr;
    long n = BIO_get_mem_data(mem.get(), &p);
    if (n > 0) out.pem.assign(p, static_cast<size_t>(n));
  }
  return out;
}

Error LoadPemKeyPair(const std::string& cert_file, const std::string& key_file) {
  auto cert_pem = ReadFile(cert_file);
  if (!cert_pem.ok()) return cert_pem.err();
  auto key_pem = ReadFile(key_file);
  if (!key_pem.ok()) return key_pem.err();
  Bio cb = MemoryOf(*cert_pem);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  if (!cert) {
    ERR_clear_error();
    return Errorf("tls: failed to find any PEM certificate in %s", cert_file);
  }
  Bio kb = MemoryOf(*key_pem);
  // No passphrase callback: an encrypted key fails instead of prompting.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr),
      EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return Errorf("tls: failed to find any PEM private key in %s", key_file);
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return NewError("tls: private key does not match public key");
  }
  return nullptr;
}

}  // namespace platform
