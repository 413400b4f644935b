// Process-wide settings and key state, and the replaceable sources of
// randomness and environment values.
#include <cstdlib>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/internal.h"

// Keeps one settings-and-key record for the whole process and hands out copies of its fields under
// a reader-writer lock. Setters take that lock exclusively and getters share it, so paths that are
// set together are never seen half changed within one call. The replaceable randomness and
// environment sources sit outside the record under their own mutex, and fall back to OpenSSL and
// the process environment when unset.
inline namespace kexo {
namespace crypt {

namespace internal {

namespace {

std::mutex seam_mu;
testing::RandomSource random_source;
EnvLookup env_lookup;

}  // namespace

KeyBytes MakeKeyBytes(std::string_view bytes) {
  // The deleter runs when the last holder lets go, so a key replaced in the state stays readable
  // for callers still using it.
  return KeyBytes(new std::string(bytes), [](const std::string* s) {
    // The clear key never lingers in freed memory.
    if (!s->empty()) OPENSSL_cleanse(const_cast<char*>(s->data()), s->size());
    delete s;
  });
}

State& S() {
  static State state;
  return state;
}

std::mutex& LoadMu() {
  static std::mutex mu;
  return mu;
}

// Takes the state lock itself, so a caller must not already hold it.
KeyBytes CurrentKEXOKey() {
  std::shared_lock lock(S().mu);
  return S().kexo_key;
}

bool RandomBytes(unsigned char* buf, size_t n) {
  testing::RandomSource source;
  {
    std::lock_guard lock(seam_mu);
    // Copied under the lock but called outside it, so a source may call the setters without
    // deadlock.
    source = random_source;
  }
  // An installed source has the final say: its failure does not fall back to OpenSSL.
  if (source) return source(buf, n);
  if (n == 0) return true;
  return RAND_bytes(buf, static_cast<int>(n)) == 1;
}

std::string Getenv(const std::string& name) {
  EnvLookup lookup;
  {
    std::lock_guard lock(seam_mu);
    lookup = env_lookup;
  }
  if (lookup) return lookup(name);
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

platform::Error OpenSslError(std::string_view what) {
  std::string text(what);
  unsigned long code;
  bool first = true;
  // Each call removes the oldest queued error, so the loop leaves the thread's queue empty. Two
  // errors after "sign" give "sign: e1; e2"; none gives "sign".
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return platform::NewError(text);
}

}  // namespace internal

using internal::S;

void SetKEXOKeysPath(const std::string& dir) {
  std::unique_lock lock(S().mu);
  S().creds_dir = dir;
  S().key_file = dir + "/" + kKeyFileName;
  S().creds_file = dir + "/" + kCredsFileName;
}

std::string CredsDir() {
  std::shared_lock lock(S().mu);
  return S().creds_dir;
}

std::string KeyFilePath() {
  std::shared_lock lock(S().mu);
  return S().key_file;
}

std::string CredsFilePath() {
  std::shared_lock lock(S().mu);
  return S().creds_file;
}

// Leaves the key and credentials file paths as they were, unlike SetKEXOKeysPath, which overwrites
// all three.
void SetCredsDir(const std::string& dir) {
  std::unique_lock lock(S().mu);
  S().creds_dir = dir;
}

void SetKeyFilePath(const std::string& path) {
  std::unique_lock lock(S().mu);
  S().key_file = path;
}

void SetCredsFilePath(const std::string& path) {
  std::unique_lock lock(S().mu);
  S().creds_file = path;
}

void SetInKEXOConfig() { SetEnvFirst(true); }

bool EnvFirst() {
  std::shared_lock lock(S().mu);
  return S().env_first;
}

void SetEnvFirst(bool on) {
  std::unique_lock lock(S().mu);
  S().env_first = on;
}

bool HasKEXOKey() { return internal::CurrentKEXOKey() != nullptr; }

void SetEnvLookup(EnvLookup lookup) {
  std::lock_guard lock(internal::seam_mu);
  internal::env_lookup = std::move(lookup);
}

namespace testing {

void SetRandomSource(RandomSource source) {
  std::lock_guard lock(internal::seam_mu);
  internal::random_source = std::move(source);
}

// The installed random source and environment lookup survive a reset.
void ResetState() {
  // Code needing both locks must take this one first, as here, or risk deadlock.
  std::lock_guard load(internal::LoadMu());
  std::unique_lock lock(S().mu);
  S().pub = RsaPublicKey();
  S().priv = RsaPrivateKey();
  S().kexo_key = nullptr;
  S().init_called = false;
  S().plain_mode = true;
  S().creds_dir = kDefaultCredsDir;
  S().key_file = std::string(kDefaultCredsDir) + "/" + kKeyFileName;
  S().creds_file = std::string(kDefaultCredsDir) + "/" + kCredsFileName;
  S().env_first = false;
}

bool PlainMode() {
  std::shared_lock lock(S().mu);
  return S().plain_mode;
}

bool InitCalled() {
  std::shared_lock lock(S().mu);
  return S().init_called;
}

}  // namespace testing

}  // namespace crypt
}  // namespace kexo
