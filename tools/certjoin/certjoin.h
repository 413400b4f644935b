// certjoin: writes the chain file of a server certificate. The certificates
// of a directory of certificate authorities are sorted into roots (whose
// authority and subject key identifiers are equal, or both absent) and
// intermediates; the leaf is verified against them for use as a TLS server
// certificate, and the verified chain, leaf excluded, is written as PEM.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "platform/base/error.h"

namespace certjoin {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The usable certificates of a PEM text, in order: blocks of type
// "CERTIFICATE" without headers that parse as X.509. Anything else is
// skipped.
std::vector<X509Ptr> ParseCertificates(std::string_view pem);

// Whether a certificate counts as a root: its authority key identifier
// equals its subject key identifier byte for byte (two absent ones count
// as equal).
bool IsRoot(X509* cert);

// Writes the certificates of chain that differ from leaf as PEM blocks,
// replacing the file whole.
platform::Error CreateChainedCert(const std::string& path, const std::vector<X509*>& chain,
                                  X509* leaf);

// Builds the chain file; the error is the line the program prints.
platform::Error Join(const std::string& dir, const std::string& chain_path,
                     const std::string& leaf_path);

// The program: argv as started; messages to out, option errors to err.
int Main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace certjoin
