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

enum class Read { kBlock, kDamaged, kEnd };

// One block off the front of in.
Read ReadBlock(BIO* in, PemBlock& block) {
  const long before = static_cast<long>(BIO_pending(in));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ERR_clear_error();
  if (PEM_read_bio(in, &name, &header, &data, &len) == 1) {
    block.label = name;
    block.headers = header;
    block.bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<size_t>(len));  // the bytes may be a key
    return Read::kBlock;
  }
  // No further block; or a damaged one, after which the rest may still
  // hold blocks as long as reading moves on.
  const bool no_start = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  const long after = static_cast<long>(BIO_pending(in));
  if (no_start || after == 0 || after >= before) return Read::kEnd;
  return Read::kDamaged;
}

}  // namespace

std::optional<PemBlock> FirstPemBlock(std::string_view data) {
  Bio in = MemoryOf(data);
  PemBlock block;
  if (!in || ReadBlock(in.get(), block) != Read::kBlock) return std::nullopt;
  return block;
}

std::vector<PemBlock> PemBlocks(std::string_view data) {
  std::vector<PemBlock> out;
  Bio in = MemoryOf(data);
  if (!in) return out;
  for (;;) {
    PemBlock block;
    const Read r = ReadBlock(in.get(), block);
    if (r == Read::kEnd) break;
    if (r == Read::kBlock) out.push_back(std::move(block));
  }
  return out;
}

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
