// Keys and stored credentials.
//
// The KEXO key is the installation's 256-bit AES data key. It is never
// stored in the clear: it is wrapped with RSA-OAEP (SHA-256, MGF1 SHA-256)
// under a 2048-bit RSA pair kept on disk as epublickey.pem and
// eprivatekey.pem (PKCS#1 PEM). Every stored secret is sealed with it
// (AES-GCM: ciphertext, 16-byte tag, 12-byte nonce, raw bytes).
//
// Byte strings (keys, wrapped keys, sealed credentials) travel as
// std::string holding raw bytes, as the configuration store keeps them.
//
// The key material (RSA pair, KEXO key) and the settings below are
// process-wide; they may be replaced by one thread while others read them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "platform/base/error.h"
#include "platform/base/result.h"

// glibc declares the password-hashing function ::crypt in <unistd.h>, so a
// namespace of that name cannot live in the global scope. It lives in the
// inline namespace kexo instead: callers still write crypt::InitKEXOKeys().
// Reopen it the same way (inline namespace kexo, then namespace crypt),
// never as a global `namespace crypt`.
inline namespace kexo {
namespace crypt {

// ---------------------------------------------------------------------------
// RSA keys

// An RSA key (shared, immutable once made). Null when absent.
class RsaPublicKey {
 public:
  RsaPublicKey() = default;
  explicit RsaPublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  EVP_PKEY* get() const { return key_.get(); }
  explicit operator bool() const { return key_ != nullptr; }
  int Bits() const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

class RsaPrivateKey {
 public:
  RsaPrivateKey() = default;
  explicit RsaPrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  EVP_PKEY* get() const { return key_.get(); }
  explicit operator bool() const { return key_ != nullptr; }
  int Bits() const;
  // The public half, as a key of its own.
  RsaPublicKey Public() const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

struct RsaKeyPair {
  RsaPrivateKey priv;
  RsaPublicKey pub;
};

inline constexpr const char* kPrivateKeyFile = "eprivatekey.pem";
inline constexpr const char* kPublicKeyFile = "epublickey.pem";
inline constexpr const char* kDefaultKeyDir = "/etc/opt/tolvar/kexo/certs";
inline constexpr const char* kFallbackKeyDir = "/certs";

// The key directory: dir itself, or for an empty text the default
// directory when it exists, else the fallback.
std::string ResolveKeyDir(const std::string& dir);

// Loads epublickey.pem, then eprivatekey.pem, from dir into the process.
// A failure of the public key stops the load, leaving the private key as it
// was.
platform::Error InitKeys(const std::string& dir);
// Each replaces the loaded key by the file's (absent on failure).
platform::Error InitPubKey(const std::string& dir);
platform::Error InitPriKey(const std::string& dir);

// Read a key file of dir (first PEM block, whatever its label, parsed as a
// PKCS#1 key). Failures: ErrConfigWriteFailed "Failed to read/decode/parse
// public|private key".
platform::Result<RsaPublicKey> ReadPublicFromKeyFiles(const std::string& dir);
platform::Result<RsaPrivateKey> ReadPrivateFromKeyFiles(const std::string& dir);

// Sets the loaded public key (an absent key unloads it).
void SetPublicKey(RsaPublicKey key);
// The loaded keys (absent when none is loaded).
RsaPublicKey LoadedPublicKey();
RsaPrivateKey LoadedPrivateKey();

// The older pair: an X.509 certificate with an RSA key, and its PEM private
// key (PKCS#1 or PKCS#8, RSA).
platform::Error InitKeysFromCerts(const std::string& cert_file, const std::string& key_file);
platform::Result<RsaPublicKey> ReadPublicFromCerts(const std::string& cert_file);
platform::Result<RsaPrivateKey> ReadPrivateFromCerts(const std::string& key_file);

// A new 2048-bit pair. Failure: ErrCreateFailed "Failed to generate rsa keys".
platform::Result<RsaKeyPair> GenerateRsaKeyPair();

// Writes both key files of dir (mode 0640). The pair must match; both files
// are prepared completely before either is installed, and a failure leaves
// the pair that was there before. Both are installed (and, on failure, the
// old pair put back) under one termination hold (platform/base/termhold.h),
// so SIGINT or SIGTERM leaves the old pair or the new pair, never a mix.
platform::Error WriteKeystoFile(const std::string& dir, const RsaPrivateKey& priv,
                                const RsaPublicKey& pub);

// GenerateRsaKeyPair, then WriteKeystoFile. The new pair is not loaded.
platform::Error GenerateAndWriteKeyPair(const std::string& dir);

// RSA-OAEP wrap and unwrap of a KEXO key with the loaded pair; a missing key
// is first loaded from the default key directory.
platform::Result<std::string> WrapKEXOKey(std::string_view key);
platform::Result<std::string> UnwrapKEXOKey(std::string_view wrapped);

// ---------------------------------------------------------------------------
// Settings: where the wrapped key and the credentials are kept, and whether
// database settings come from the environment first. Set by the program
// before its first key or credential call.

inline constexpr const char* kDefaultCredsDir = ".creds";
inline constexpr const char* kKeyFileName = ".encKEXOKey";
inline constexpr const char* kCredsFileName = ".encKEXOCreds";

// Credentials directory := dir; key file := dir + "/.encKEXOKey";
// credentials file := dir + "/.encKEXOCreds".
void SetKEXOKeysPath(const std::string& dir);

std::string CredsDir();
std::string KeyFilePath();
std::string CredsFilePath();
void SetCredsDir(const std::string& dir);  // the directory alone
void SetKeyFilePath(const std::string& path);
void SetCredsFilePath(const std::string& path);

// Where UUID, DB_URI, DB_USER and DB_PASS are looked up: the process
// environment unless a look-up is set. A program that hands a value on to
// the key store after its threads have started (the configuration tool's
// database password) sets a look-up over values of its own once, before
// any thread starts, instead of changing the environment. nullptr restores
// getenv.
using EnvLookup = std::function<std::string(const std::string& name)>;
void SetEnvLookup(EnvLookup lookup);

// Database settings from the environment first (the configuration tool).
// SetInKEXOConfig turns it on; SetEnvFirst sets it either way.
void SetInKEXOConfig();
bool EnvFirst();
void SetEnvFirst(bool on);

// ---------------------------------------------------------------------------
// The KEXO key

// Loads the KEXO key once per process: from the node
// datascale/serverkey/<UUID> when UUID is set, else from the parameter
// kexokey, else (an empty stored value) from the key file; then unwraps it.
// Failure: ErrInternalError "Failed to get the kexoKey" wrapping the cause.
platform::Error InitKEXOKeys();

// bits/8 bytes from the secure random source; 0 means 256. Only 128 and 256
// are valid. Fails (ErrInternalError) unless the source gave every byte.
platform::Result<std::string> GenerateEncryptKey(uint16_t bits);

// A new KEXO key, kept as the loaded key and stored with ReWrapKEXOKey. On
// failure no key is loaded.
platform::Error GenerateKEXOKey();

// Wraps the loaded KEXO key and stores it: the parameter kexokey, the empty
// rsa marker, then the key file (a failure of that write is only logged).
// With no key loaded it fails and stores nothing.
platform::Error ReWrapKEXOKey();

// Brings the key file and the parameter kexokey into step.
platform::Error UpdateKEXOKey();

// Whether a wrapped KEXO key is stored (kexokey, else the key file).
bool HasKEXOEncKey();

// Whether the rsa marker node exists.
bool IsRSA();

// Whether a KEXO key is loaded.
bool HasKEXOKey();

// ---------------------------------------------------------------------------
// Sealing

// AES-GCM seal: ciphertext, 16-byte tag, 12-byte fresh nonce. Keys of 16, 24
// or 32 bytes.
platform::Result<std::string> EncryptGCM(std::string_view clear, std::string_view key);
platform::Result<std::string> DecryptGCM(std::string_view sealed, std::string_view key);

// Seals a text with the KEXO key. With no key loaded: the text unchanged
// while plain mode is on, else ErrInternalError "Failed to encrypt the cred,
// nocred". While a load of the key runs on another thread, this and
// DecryptWithKEXOEncKeyStr wait for its outcome.
platform::Result<std::string> EncryptWithKEXOEncKeyStr(std::string_view text);

class GenericCrypt {
 public:
  // Opens a text sealed with the KEXO key. With no key loaded and no load
  // tried yet, loads the key first and opens the text with it when that
  // worked; the text is returned unchanged while plain mode is on; otherwise
  // ErrInternalError "Failed to decrypt the cred, nocred".
  platform::Result<std::string> DecryptWithKEXOEncKeyStr(std::string_view text) const;
};

// Seals value with the KEXO key and stores it as the configuration
// parameter name and, for DB_CRED and KAFKA_CERT_CRED, as the name's record
// of the credentials file.
platform::Error SetCredInConf(const std::string& name, std::string_view value);

// Reads the parameter name and opens it with DecryptWithKEXOEncKeyStr.
platform::Result<std::string> GetEncryptedFromZK(const std::string& name);

// ---------------------------------------------------------------------------
// Database settings

struct DBCreds {
  std::string uri;
  std::string user;
  std::string password;
};

// Address, user and password of the database. On failure (ErrInitDBFailed
// "Failed to get DB details") the values gathered so far come with the
// error.
platform::Result<DBCreds> GetDBCreds();

struct DBSecureInfo {
  std::string secure;  // "yes" or "no"
  std::string ca;
  std::string cert;
  std::string key;
};

// The secure flag and the three TLS file paths; on failure the values read
// before it come with the error.
platform::Result<DBSecureInfo> GetDBSecureInfo();

// Extra SQL Server connection keywords.
platform::Result<std::string> GetDBConnParam();

// A stored path of the older layout rewritten to the current one (and
// stored back in the parameter).
std::string fixPath(const std::string& path, const std::string& param);

// ---------------------------------------------------------------------------
// Test seams

namespace testing {

// Fills buf with n random bytes; false on failure. nullptr restores the
// secure random source.
using RandomSource = std::function<bool(unsigned char* buf, size_t n)>;
void SetRandomSource(RandomSource source);

// Forgets the key material, the flags and the settings.
void ResetState();

// Plain mode and the init-called flag.
bool PlainMode();
bool InitCalled();

}  // namespace testing

}  // namespace crypt
}  // namespace kexo
