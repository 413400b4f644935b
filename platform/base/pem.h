// PEM material: the blocks of a PEM text, the certificates of a CA bundle,
// and a client certificate with its key checked as a pair.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

struct x509_st;  // OpenSSL's X509

namespace platform {

// One PEM block: its label ("CERTIFICATE"), its header lines as written
// (empty for most blocks) and its decoded bytes.
struct PemBlock {
  std::string label;
  std::string headers;
  std::string bytes;
};

// The first PEM block of data, whatever its label (text before it is
// passed over); nullopt when there is none or the first one is damaged.
std::optional<PemBlock> FirstPemBlock(std::string_view data);

// Every sound PEM block of data, in order; damaged blocks are passed over.
std::vector<PemBlock> PemBlocks(std::string_view data);

// The certificates of a PEM text that parse, written out again as PEM, and
// how many there are: what a trust pool built from a CA bundle holds. Each
// block is read on its own, so anything else in the text (keys, comments,
// damaged blocks, certificates that do not parse) is passed over and the
// rest kept; a text without certificates gives an empty bundle.
struct PemBundle {
  std::string pem;
  int count = 0;
};
PemBundle PemCertificates(std::string_view data);

// Hands each certificate that PemCertificates keeps, parsed, to take, in
// order; the certificate is valid during the call only.
void ForEachCertificate(std::string_view data, const std::function<void(x509_st*)>& take);

// Whether data holds a certificate that PemCertificates would keep; parses
// no certificate after the first one that does.
bool HasCertificate(std::string_view data);

// Reads the certificate file (its first PEM certificate) and the key file
// (an unencrypted PEM private key) and checks that they belong together.
// Errors name the file, never its content.
Error LoadPemKeyPair(const std::string& cert_file, const std::string& key_file);

}  // namespace platform
