// PEM material for TLS settings: the certificates of a CA bundle, and a
// client certificate with its key checked as a pair.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform {

// The certificates of a PEM text, written out again as PEM, and how many
// there are. Anything else in the text (keys, comments, damaged blocks) is
// left out; a text without certificates gives an empty bundle.
struct PemBundle {
  std::string pem;
  int count = 0;
};
PemBundle PemCertificates(std::string_view data);

// Reads the certificate file (its first PEM certificate) and the key file
// (an unencrypted PEM private key) and checks that they belong together.
// Errors name the file, never its content.
Error LoadPemKeyPair(const std::string& cert_file, const std::string& key_file);

}  // namespace platform
