// The key-pair commands: --generate, --standalone and --verify.
#include <sys/stat.h>

#include "microservices/common/crypt/crypt.h"
#include "platform/base/files.h"
#include "platform/base/text.h"
#include "shared/kxzk/kxzk.h"
#include "tools/kexomigrate/kexomigrate.h"

namespace kexomigrate {

platform::Error generateRsaKey() {
  const Paths p = paths();
  // The public key file is not looked at: a private key means a pair.
  if (platform::FileExists(p.PrivateKeyFile())) return nullptr;
  if (auto err = crypt::GenerateAndWriteKeyPair(p.key_dir)) {
    Line("Failed to generate RSA Public/Private keys.");
    return err;
  }
  return nullptr;
}

platform::Result<bool> migrateCoreServices(const std::string&, const std::string&) {
  const Paths p = paths();
  if (auto err = crypt::InitKeysFromCerts(p.backup_cert, p.backup_key)) {
    Line("Failed to read certificates for initializing KEXO encryption keys.");
    return err;
  }
  if (auto err = crypt::InitKEXOKeys()) {
    Line("Failed to initialize KEXO encryption keys.");
    return err;
  }
  if (!platform::FileExists(p.PrivateKeyFile())) {
    // The marker without the key file: the pair was made elsewhere, and a
    // new one would leave the stored key unreadable there.
    auto marker = kxzk::DoesNodeExists("rsa");
    if (marker.ok() && *marker) {
      Line("RSA Public/Private keys are already generated.");
      return true;
    }
    Line("Generating RSA Public/Private keys.");
    if (auto err = crypt::GenerateAndWriteKeyPair(p.key_dir)) {
      Line("Failed to generate RSA Public/Private keys.");
      return err;
    }
  }
  // The credentials files of the installation: the directory, a slash and
  // the file name.
  crypt::SetKEXOKeysPath(p.creds_dir);
  // The RSA pair replaces the certificate's; the unwrapped KEXO key stays.
  if (auto err = crypt::InitKeys(p.key_dir)) {
    Line("Failed to read certificates for initializing KEXO encryption keys.");
    return err;
  }
  if (auto err = crypt::ReWrapKEXOKey()) {
    Line("Failed to update KEXO encryption keys.");
    return err;
  }
  return false;
}

platform::Error verifyCoreServices(const std::string&, const std::string& key_pair) {
  const Paths p = paths();
  if (platform::TrimChars(key_pair, " \t\n\v\f\r") == "rsa") {
    if (auto err = crypt::InitKeys(p.key_dir)) {
      Line("Verify: Failed to read RSA key pairs");
      return err;
    }
    if (auto err = crypt::InitKEXOKeys()) {
      Line("Verify: Failed to initialize the KEXO key using RSA key pair.");
      return err;
    }
    return nullptr;
  }
  if (auto err = crypt::InitKeysFromCerts(p.backup_cert, p.backup_key)) {
    Line("Verify: Failed to read certificates for initializing KEXO encryption keys.");
    return err;
  }
  if (auto err = crypt::InitKEXOKeys()) {
    Line("Verify: Failed to initialize KEXO encryption keys using certificates.");
    return err;
  }
  return nullptr;
}

}  // namespace kexomigrate
