#include "platform/base/pem.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>

#include "platform/base/files.h"
#include "platform/base/fmt.h"

namespace platform {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio MemoryOf(std::string_view data) {
  return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
}

// One block off the front of in; false when in does not start with a
// sound one.
bool ReadBlock(BIO* in, PemBlock& block) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ERR_clear_error();
  if (PEM_read_bio(in, &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  block.label = name;
  block.headers = header;
  block.bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<size_t>(len));  // the bytes may be a key
  return true;
}

}  // namespace

std::optional<PemBlock> FirstPemBlock(std::string_view data) {
  Bio in = MemoryOf(data);
  PemBlock block;
  if (!in || !ReadBlock(in.get(), block)) return std::nullopt;
  return block;
}

namespace {

// Hands every sound PEM block of data to take, in order, while take
// returns true; damaged blocks are passed over.
void ForEachPemBlock(std::string_view data, const std::function<bool(PemBlock&)>& take) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kEnd = "-----END ";
  size_t pos = 0;
  // The first end line after the latest begin line: while begin lines
  // without an end follow each other, they all share it, so the text is
  // searched once, not once for each of them.
  size_t end = 0;
  while ((pos = data.find(kBegin, pos)) != std::string_view::npos) {
    if (end < pos + kBegin.size()) {
      end = data.find(kEnd, pos + kBegin.size());
      if (end == std::string_view::npos) break;
    }
    // A block cut short before the next one begins: start over there.
    const size_t next = data.substr(0, end).find(kBegin, pos + kBegin.size());
    if (next != std::string_view::npos) {
      pos = next;
      continue;
    }
    // Each block is read on its own (its end line runs to its line break),
    // so a damaged one costs no other.
    size_t stop = data.find('\n', end);
    stop = stop == std::string_view::npos ? data.size() : stop + 1;
    Bio in = MemoryOf(data.substr(pos, stop - pos));
    pos = stop;
    PemBlock block;
    if (in && ReadBlock(in.get(), block) && !take(block)) return;
  }
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The certificate of a block, or null: the block must be labelled as one
// and hold one certificate and nothing after it.
X509Ptr CertificateOf(const PemBlock& block) {
  if (block.label != "CERTIFICATE" && block.label != "X509 CERTIFICATE") return X509Ptr(nullptr, X509_free);
  const auto* p = reinterpret_cast<const unsigned char*>(block.bytes.data());
  const auto* end = p + block.bytes.size();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.bytes.size())), X509_free);
  if (cert && p != end) cert.reset();
  return cert;
}

}  // namespace

std::vector<PemBlock> PemBlocks(std::string_view data) {
  std::vector<PemBlock> out;
  ForEachPemBlock(data, [&](PemBlock& block) {
    out.push_back(std::move(block));
    return true;
  });
  return out;
}

void ForEachCertificate(std::string_view data, const std::function<void(X509*)>& take) {
  ForEachPemBlock(data, [&](PemBlock& block) {
    if (X509Ptr cert = CertificateOf(block)) take(cert.get());
    return true;
  });
  ERR_clear_error();
}

bool HasCertificate(std::string_view data) {
  bool found = false;
  ForEachPemBlock(data, [&](PemBlock& block) {
    found = CertificateOf(block) != nullptr;
    return !found;
  });
  ERR_clear_error();
  return found;
}

PemBundle PemCertificates(std::string_view data) {
  PemBundle out;
  Bio mem(BIO_new(BIO_s_mem()), BIO_free);
  if (!mem) return out;
  ForEachCertificate(data, [&](X509* cert) {
    if (PEM_write_bio_X509(mem.get(), cert) == 1) out.count++;
  });
  char* text = nullptr;
  long n = BIO_get_mem_data(mem.get(), &text);
  if (n > 0) out.pem.assign(text, static_cast<size_t>(n));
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
