/*
 * Sorts a directory of authority certificates, verifies a server leaf against them with OpenSSL
 * and writes the resulting chain as PEM. Main turns the options into three paths for Join, which
 * reads the directory, then the leaf, then verifies, and leaves the output to CreateChainedCert.
 * The first failure ends the run with a platform::Error, so the chain file is not touched until
 * verification has succeeded. The vectors in Join own the parsed certificates, while the chain
 * handed on holds borrowed pointers.
 */
#include "tools/certjoin/certjoin.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/pem.h"
#include "platform/flags/flags.h"

namespace certjoin {

namespace {

using platform::Errorf;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct CtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// sk_X509_free releases the stack but not its certificates. Those belong to the X509Ptr vector in
// Join, so freeing the elements here as well would free them twice.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// With buf null, i2d_X509 allocates the output itself, hence the copy and OPENSSL_free. A failed
// encoding gives an empty string.
std::string Der(X509* cert) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// Settling the null cases first keeps absent identifiers away from memcmp: two absent ones match,
// one absent does not. Equal lengths are required before the bytes are compared, so memcmp stays
// within both buffers.
bool SameId(const ASN1_OCTET_STRING* a, const ASN1_OCTET_STRING* b) {
  if (!a || !b) return !a && !b;
  return ASN1_STRING_length(a) == ASN1_STRING_length(b) &&
         std::memcmp(ASN1_STRING_get0_data(a), ASN1_STRING_get0_data(b),
                     static_cast<size_t>(ASN1_STRING_length(a))) == 0;
}

}  // namespace

std::vector<X509Ptr> ParseCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  for (const platform::PemBlock& block : platform::PemBlocks(pem)) {
    if (block.label != "CERTIFICATE" || !block.headers.empty()) continue;
    const auto* data = reinterpret_cast<const unsigned char*>(block.bytes.data());
    // d2i_X509 moves p past what it consumed, so data keeps the start for the check below. A
    // 100-byte block holding a 98-byte certificate leaves p at data + 98 and is dropped.
    const unsigned char* p = data;
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.bytes.size())));
    // Trailing bytes after the certificate make the block unusable.
    if (cert && p == data + block.bytes.size()) out.push_back(std::move(cert));
  }
  // Failed parses leave entries in the thread's OpenSSL error queue. Skipped blocks are not errors
  // here, so nothing of them may linger for later calls.
  ERR_clear_error();
  return out;
}

// Neither names nor the signature are looked at. A certificate with no identifiers therefore
// counts as a root even if another one issued it.
bool IsRoot(X509* cert) {
  return SameId(X509_get0_authority_key_id(cert), X509_get0_subject_key_id(cert));
}

platform::Error CreateChainedCert(const std::string& path, const std::vector<X509*>& chain,
                                  X509* leaf) {
  std::string leaf_der = Der(leaf);
  std::unique_ptr<BIO, BioFree> mem(BIO_new(BIO_s_mem()));
  for (X509* cert : chain) {
    // Encodings are compared, not pointers, because the leaf may also lie in the directory and
    // then exists as a second parsed object.
    if (Der(cert) == leaf_der) continue;
    if (!mem || PEM_write_bio_X509(mem.get(), cert) != 1) {
      ERR_clear_error();
      return Errorf("Unable to marshall certificate :  %v",
                    platform::NewError("PEM encoding failed"));
    }
  }
  char* data = nullptr;
  // The bytes still belong to mem, which has to outlive the write. If the chain held nothing but
  // the leaf, n is 0 and an empty file is written.
  long n = mem ? BIO_get_mem_data(mem.get(), &data) : 0;
  if (auto err = platform::ReplaceFile(path, std::string_view(data, static_cast<size_t>(n)),
                                       platform::LessUmask(0666))) {
    return Errorf("Unable to create file %s: %v", path, err);
  }
  return nullptr;
}

platform::Error Join(const std::string& dir, const std::string& chain_path,
                     const std::string& leaf_path) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    const int e = errno;
    // A file that opens but is no directory fails when its entries are
    // listed, not when it is opened.
    if (e == ENOTDIR) {
      // ENOTDIR has two causes. If dir is itself a regular file, this open succeeds and the error
      // is worded as a listing failure; for "file/sub" it fails too and the message below applies.
      if (int fd = open(dir.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        close(fd);
        return Errorf("Unable to read dir %s: %v",
                      dir, platform::NewError("readdir " + dir + ": " + std::strerror(e)));
      }
    }
    return Errorf("Unable to open directory %s: %v",
                  dir, platform::NewError("open " + dir + ": " + std::strerror(e)));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and errno alone tells them apart, so it
    // is cleared before each call. It is saved before closedir, which may change it.
    errno = 0;
    dirent* e = readdir(d);
    if (!e) {
      int saved = errno;
      closedir(d);
      if (saved != 0) {
        return Errorf("Unable to read dir %s: %v",
                      dir, platform::NewError("readdir " + dir + ": " + std::strerror(saved)));
      }
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }

  std::vector<X509Ptr> roots, intermediates;
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    auto data = platform::ReadFile(path);
    if (!data.ok()) {
      // One unreadable entry, a subdirectory included, ends the run, whereas a readable file
      // without certificates adds nothing.
      return Errorf("Unable to read cert %s: %v", name,
                    Errorf("Unable to read cert %s: %v", path, data.err()));
    }
    for (auto& cert : ParseCertificates(*data)) {
      (IsRoot(cert.get()) ? roots : intermediates).push_back(std::move(cert));
    }
  }

  auto leaf_data = platform::ReadFile(leaf_path);
  std::vector<X509Ptr> leaves;
  if (leaf_data.ok()) leaves = ParseCertificates(*leaf_data);
  if (leaves.empty()) {
    return Errorf("Unable to read leaf cert %s: %v", leaf_path,
                  leaf_data.ok() ? platform::Error() : leaf_data.err());
  }
  // Further certificates in the leaf file are ignored.
  X509* leaf = leaves.front().get();

  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) return Errorf("Chain creation failed: %v", "out of memory");
  // The store takes its own reference to a root, but the stack keeps a bare pointer. intermediates
  // must therefore outlive untrusted and ctx, which its earlier declaration ensures.
  for (auto& r : roots) X509_STORE_add_cert(store.get(), r.get());
  for (auto& i : intermediates) sk_X509_push(untrusted.get(), i.get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) {
    return Errorf("Chain creation failed: %v", "cannot set up verification");
  }
  // Every certificate taken as a root is a trust anchor, self-signed or not.
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  if (X509_verify_cert(ctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return Errorf("Chain creation failed: %v", X509_verify_cert_error_string(code));
  }
  STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(ctx.get());
  std::vector<X509*> chain;
  // The verified chain runs from the leaf up to the trust anchor, and that order carries over to
  // the file. The pointers are borrowed from ctx, so they are used before it goes out of scope.
  for (int i = 0; i < sk_X509_num(verified); i++) chain.push_back(sk_X509_value(verified, i));
  return CreateChainedCert(chain_path, chain, leaf);
}

int Main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  platform::flags::FlagSet fs(argv.empty() ? "certjoin" : argv[0]);
  fs.SetOutput(&err);
  std::string dir, chain, leaf;
  fs.StringVar(&dir, "dir", "", "path to the directory containing all authorities certificates");
  fs.StringVar(&chain, "chain", "", "path to create the new chained certificate in");
  fs.StringVar(&leaf, "leaf", "", "path to the leaf certificate");
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  // The exit status is 0 for success or help, 1 when Join fails and 2 for bad options.
  if (auto e = fs.Parse(args)) return e == platform::flags::ErrHelp ? 0 : 2;
  if (auto e = Join(dir, chain, leaf)) {
    out << e->Error() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace certjoin
