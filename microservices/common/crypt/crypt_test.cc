// Keys, wrapping, sealing and the credentials file, without a configuration
// store: the store-backed flows are in crypt_store_test.cc.
#include <cstring>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/internal.h"
#include "platform/base/files.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "testsupport/signalend/signalend.h"
#include "testsupport/testsupport.h"

namespace {


testsupport::RunResult Exec(const std::vector<std::string>& argv) { return testsupport::Run(argv); }
using testsupport::TempDir;

// Error lines only, and no configuration store behind the logger.
class QuietLog : public ::testing::Environment {
 public:
  void SetUp() override { kxlog::KxlogInit({nullptr, "error", "crypt-test"}); }
};
const auto* const kQuietLog = ::testing::AddGlobalTestEnvironment(new QuietLog);

std::string Slurp(const std::string& path) {
  auto data = platform::ReadFile(path);
  return data.ok() ? *data : std::string("<unreadable>");
}

void Put(const std::string& path, const std::string& data) {
  ASSERT_FALSE(platform::WriteFileAtomic(path, data, 0600));
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

std::string RandomKey(size_t n = 32) {
  std::string k(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), static_cast<int>(n));
  return k;
}

std::string ErrText(const platform::Error& e) { return platform::ErrorText(e); }

const std::vector<std::string> kOaepOpts = {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt",
                                            "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"};

std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Two key pairs written once for the whole test program (key generation is
// the slow part).
class KeyFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_a_ = new TempDir();
    dir_b_ = new TempDir();
    ASSERT_FALSE(crypt::GenerateAndWriteKeyPair(dir_a_->path()));
    ASSERT_FALSE(crypt::GenerateAndWriteKeyPair(dir_b_->path()));
  }
  static void TearDownTestSuite() {
    delete dir_a_;
    delete dir_b_;
  }
  void SetUp() override { crypt::testing::ResetState(); }
  void TearDown() override {
    crypt::testing::ResetState();
    crypt::testing::SetRandomSource(nullptr);
  }

  static const std::string& A() { return dir_a_->path(); }
  static const std::string& B() { return dir_b_->path(); }

  static TempDir* dir_a_;
  static TempDir* dir_b_;
};
TempDir* KeyFiles::dir_a_ = nullptr;
TempDir* KeyFiles::dir_b_ = nullptr;

TEST_F(KeyFiles, GeneratedPairIsPkcs1AndPassesOpenssl) {
  const std::string priv = A() + "/eprivatekey.pem", pub = A() + "/epublickey.pem";
  EXPECT_EQ(Entries(A()), (std::set<std::string>{"eprivatekey.pem", "epublickey.pem"}));
  EXPECT_EQ(ModeOf(priv), 0640u);
  EXPECT_EQ(ModeOf(pub), 0640u);
  EXPECT_EQ(Slurp(priv).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(Slurp(pub).rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);

  auto check = Exec({"openssl", "rsa", "-check", "-noout", "-in", priv});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("RSA key ok"), std::string::npos) << check.out;
  auto read_pub = Exec({"openssl", "rsa", "-RSAPublicKey_in", "-in", pub, "-noout"});
  EXPECT_EQ(read_pub.status, 0) << read_pub.err;

  ASSERT_FALSE(crypt::InitKeys(A()));
  EXPECT_EQ(crypt::LoadedPrivateKey().Bits(), 2048);
  EXPECT_EQ(EVP_PKEY_eq(crypt::LoadedPrivateKey().get(), crypt::LoadedPublicKey().get()), 1);
}

TEST_F(KeyFiles, WrappedKeyInteroperatesWithOpenssl) {
  ASSERT_FALSE(crypt::InitKeys(A()));
  TempDir work;
  const std::string key = RandomKey();

  auto w1 = crypt::WrapKEXOKey(key);
  auto w2 = crypt::WrapKEXOKey(key);
  ASSERT_TRUE(w1.ok()) << ErrText(w1.err());
  ASSERT_TRUE(w2.ok());
  EXPECT_EQ(w1->size(), 256u);
  EXPECT_NE(*w1, *w2);
  EXPECT_EQ(crypt::UnwrapKEXOKey(*w2).value_or(""), key);

  // Ours, opened by openssl.
  Put(work.File("wrapped"), *w1);
  auto dec = Exec(Cat({"openssl", "pkeyutl", "-decrypt", "-inkey", A() + "/eprivatekey.pem", "-in",
                      work.File("wrapped")},
                     kOaepOpts));
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(dec.out, key);

  // Openssl's, opened by us.
  Put(work.File("key"), key);
  auto enc = Exec(Cat({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", A() + "/epublickey.pem",
                      "-in", work.File("key"), "-out", work.File("theirs")},
                     kOaepOpts));
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_EQ(crypt::UnwrapKEXOKey(Slurp(work.File("theirs"))).value_or("<failed>"), key);

  // A key wrapped under another pair does not open.
  ASSERT_FALSE(crypt::InitPubKey(B()));
  auto other = crypt::WrapKEXOKey(key);
  ASSERT_TRUE(other.ok());
  auto bad = crypt::UnwrapKEXOKey(*other);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(jorverr::HasCode(bad.err(), jorverr::ErrInternalError));
  EXPECT_EQ(jorverr::AsErrorT(bad.err())->Message(), "Failed to decrypt kexoKey");
}

TEST_F(KeyFiles, KeyFileFailures) {
  const std::string pub_pkcs1 = Slurp(A() + "/epublickey.pem");
  const std::string priv_pkcs1 = Slurp(A() + "/eprivatekey.pem");
  // PKCS#8 and SubjectPublicKeyInfo forms of a key, which are not PKCS#1.
  const auto& pki = testsupport::SharedPki();
  const std::string pkcs8 = Slurp(pki.server_key);
  ASSERT_NE(pkcs8.find("BEGIN PRIVATE KEY"), std::string::npos);
  TempDir tmp;
  auto spki = Exec({"openssl", "rsa", "-RSAPublicKey_in", "-in", A() + "/epublickey.pem", "-pubout"});
  ASSERT_EQ(spki.status, 0);

  struct Case {
    std::string name, priv, pub, want;  // want: "" for success
  };
  std::string relabelled = priv_pkcs1;
  for (auto* from : {"BEGIN RSA PRIVATE KEY", "END RSA PRIVATE KEY"}) {
    std::string f = from, t = f;
    t.replace(t.find("RSA PRIVATE KEY"), 15, "SECRET THING");
    relabelled.replace(relabelled.find(f), f.size(), t);
  }
  const std::vector<Case> cases = {
      {"no public file", priv_pkcs1, "", "ErrConfigWriteFailed: Failed to read public key, open "},
      {"no PEM block", priv_pkcs1, "not a key\n", "ErrConfigWriteFailed: Failed to decode public key"},
      {"public key as SPKI", priv_pkcs1, spki.out, "ErrConfigWriteFailed: Failed to parse public key, "},
      {"no private file", "", pub_pkcs1, "ErrConfigWriteFailed: Failed to read private key, open "},
      {"private key as PKCS#8", pkcs8, pub_pkcs1, "ErrConfigWriteFailed: Failed to parse private key, "},
      {"label is not looked at", relabelled, pub_pkcs1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    if (!c.priv.empty()) Put(d.File("eprivatekey.pem"), c.priv);
    if (!c.pub.empty()) Put(d.File("epublickey.pem"), c.pub);
    auto err = crypt::InitKeys(d.path());
    if (c.want.empty()) {
      EXPECT_FALSE(err) << ErrText(err);
    } else {
      EXPECT_EQ(ErrText(err).rfind(c.want, 0), 0u) << ErrText(err);
    }
  }

  // A failed public key stops the load: the earlier private key stays.
  ASSERT_FALSE(crypt::InitKeys(A()));
  crypt::RsaPrivateKey before = crypt::LoadedPrivateKey();
  TempDir only_priv;
  Put(only_priv.File("eprivatekey.pem"), Slurp(B() + "/eprivatekey.pem"));
  EXPECT_TRUE(crypt::InitKeys(only_priv.path()));
  EXPECT_FALSE(crypt::LoadedPublicKey());
  EXPECT_EQ(crypt::LoadedPrivateKey().get(), before.get());
}

TEST_F(KeyFiles, CertificatePair) {
  const auto& pki = testsupport::SharedPki();
  ASSERT_FALSE(crypt::InitKeysFromCerts(pki.server_cert, pki.server_key));
  const std::string key = RandomKey();
  auto wrapped = crypt::WrapKEXOKey(key);
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(crypt::UnwrapKEXOKey(*wrapped).value_or(""), key);

  TempDir d;
  auto ec = Exec({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-subj", "/CN=ec", "-days", "1", "-keyout", d.File("ec.key"), "-out",
                 d.File("ec.pem")});
  ASSERT_EQ(ec.status, 0) << ec.err;
  Put(d.File("nothing.pem"), "no block here\n");

  EXPECT_NE(ErrText(crypt::ReadPublicFromCerts(d.File("ec.pem")).err()).find("not an RSA key"),
            std::string::npos);
  EXPECT_NE(ErrText(crypt::ReadPrivateFromCerts(d.File("ec.key")).err()).find("not an RSA key"),
            std::string::npos);
  EXPECT_TRUE(crypt::InitKeysFromCerts(d.File("nothing.pem"), pki.server_key));
  EXPECT_FALSE(crypt::LoadedPublicKey());
  // PKCS#1 private keys are read as well.
  EXPECT_TRUE(crypt::ReadPrivateFromCerts(A() + "/eprivatekey.pem").ok());
}

TEST_F(KeyFiles, WritesReplaceWholePairsOnly) {
  TempDir d;
  auto a = crypt::GenerateRsaKeyPair();
  auto b = crypt::GenerateRsaKeyPair();
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_FALSE(crypt::WriteKeystoFile(d.path(), a->priv, a->pub));
  const std::string priv_a = Slurp(d.File("eprivatekey.pem"));
  const std::string pub_a = Slurp(d.File("epublickey.pem"));

  // A pair that does not match is refused before anything is written.
  auto err = crypt::WriteKeystoFile(d.path(), a->priv, b->pub);
  EXPECT_EQ(ErrText(err), "ErrConfigWriteFailed: Public key does not match private key");
  EXPECT_EQ(Slurp(d.File("eprivatekey.pem")), priv_a);
  EXPECT_EQ(Slurp(d.File("epublickey.pem")), pub_a);

  // Replacing a pair leaves exactly the new PEM blocks.
  ASSERT_FALSE(crypt::WriteKeystoFile(d.path(), b->priv, b->pub));
  const std::string priv_b = Slurp(d.File("eprivatekey.pem"));
  EXPECT_NE(priv_b, priv_a);
  EXPECT_EQ(priv_b.find("-----BEGIN"), 0u);
  EXPECT_EQ(priv_b.find("-----BEGIN", 1), std::string::npos);
  EXPECT_EQ(priv_b.substr(priv_b.size() - 30), "-----END RSA PRIVATE KEY-----\n");
  auto loaded = crypt::ReadPrivateFromKeyFiles(d.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(EVP_PKEY_eq(loaded->get(), b->priv.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(crypt::ReadPublicFromKeyFiles(d.path())->get(), b->pub.get()), 1);

  // When the public key cannot be installed, the private key that was
  // there before is put back and no staging file stays behind.
  TempDir broken;
  Put(broken.File("eprivatekey.pem"), priv_a);
  ASSERT_EQ(mkdir(broken.File("epublickey.pem").c_str(), 0700), 0);
  err = crypt::WriteKeystoFile(broken.path(), b->priv, b->pub);
  EXPECT_EQ(ErrText(err).rfind("ErrConfigWriteFailed: Failed to write public key, ", 0), 0u)
      << ErrText(err);
  EXPECT_EQ(Slurp(broken.File("eprivatekey.pem")), priv_a);
  EXPECT_EQ(Entries(broken.path()), (std::set<std::string>{"eprivatekey.pem", "epublickey.pem"}));
}

// A SIGTERM or SIGINT that comes between the commits of the two key files
// (delivered from the write hook once the private key is in place) ends the
// process by that signal, every time, only once the pair is whole again:
// the new pair when the public key goes in, the old pair put back when it
// cannot (its staged file gone). The child ends with status 0 as soon as
// the write returns, as a program whose work is done: the signal must end
// it first. With the watcher and with the default action. The pair on disk
// must match: the public key that openssl derives from the private key
// file is the public key file.
TEST_F(KeyFiles, SignalBetweenTheTwoCommitsLeavesAMatchingPair) {
  const std::string priv_a = Slurp(A() + "/eprivatekey.pem"), pub_a = Slurp(A() + "/epublickey.pem");
  const std::string priv_b = Slurp(B() + "/eprivatekey.pem"), pub_b = Slurp(B() + "/epublickey.pem");
  auto new_priv = crypt::ReadPrivateFromKeyFiles(B());
  auto new_pub = crypt::ReadPublicFromKeyFiles(B());
  ASSERT_TRUE(new_priv.ok() && new_pub.ok());
  for (bool watcher : {true, false}) {
    for (bool second_fails : {false, true}) {
      for (int sig : {SIGTERM, SIGINT}) {
        // Repeated: the end must not depend on which thread runs first.
        for (int round = 0; round < 5; round++) {
          const std::string name = std::string(watcher ? "watcher" : "default action") +
                                   (second_fails ? ", public key not installed, " : ", ") + sigabbrev_np(sig) +
                                   ", round " + std::to_string(round) + ": ";
          TempDir d;
          Put(d.File("eprivatekey.pem"), priv_a);
          Put(d.File("epublickey.pem"), pub_a);
          auto ended = testsupport::signalend::RunInChild(watcher, [&](const testsupport::signalend::Say& say) {
            bool signalled = false;
            platform::testing::SetAfterWriteHook([&](const std::string& path) {
              if (signalled || !path.ends_with("/eprivatekey.pem")) return;
              signalled = true;
              say("private key in place\n");
              if (second_fails) {
                for (const std::string& n : Entries(d.path())) {
                  if (n.starts_with(".epublickey.pem.")) unlink(d.File(n).c_str());
                }
              }
              testsupport::signalend::SignalAndWaitForTheEnd(sig);
            });
            // The process ends as the write lets its hold go: it does not return.
            crypt::WriteKeystoFile(d.path(), *new_priv, *new_pub);
            say("the write returned\n");
          });
          EXPECT_EQ(ended.said, "private key in place\n") << name;
          EXPECT_TRUE(ended.By(sig)) << name << "wait status " << ended.wstatus;
          EXPECT_EQ(Entries(d.path()), (std::set<std::string>{"eprivatekey.pem", "epublickey.pem"})) << name;
          const std::string priv = Slurp(d.File("eprivatekey.pem")), pub = Slurp(d.File("epublickey.pem"));
          if (round == 0) {
            auto derived = Exec({"openssl", "rsa", "-in", d.File("eprivatekey.pem"), "-RSAPublicKey_out"});
            EXPECT_EQ(derived.status, 0) << name << derived.err;
            EXPECT_EQ(derived.out, pub) << name << "the public key file does not match the private key file";
          }
          if (second_fails) {
            EXPECT_EQ(priv, priv_a) << name << "not the old private key";
            EXPECT_EQ(pub, pub_a) << name << "not the old public key";
          } else {
            EXPECT_EQ(priv, priv_b) << name << "not the new private key";
            EXPECT_EQ(pub, pub_b) << name << "not the new public key";
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Sealing

class Sealing : public ::testing::Test {
 protected:
  void TearDown() override {
    crypt::testing::SetRandomSource(nullptr);
    crypt::testing::ResetState();
  }
};

TEST_F(Sealing, LayoutMatchesTheGcmReferenceVector) {
  // AES-256-GCM with a zero key and nonce over 16 zero bytes (the published
  // reference case): ciphertext cea7403d..., tag d0d1c8a7...; then the nonce.
  crypt::testing::SetRandomSource([](unsigned char* buf, size_t n) {
    std::fill(buf, buf + n, 0);
    return true;
  });
  auto sealed = crypt::EncryptGCM(std::string(16, '\0'), std::string(32, '\0'));
  ASSERT_TRUE(sealed.ok());
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : *sealed) hex += {kHex[c >> 4], kHex[c & 15]};
  EXPECT_EQ(hex, "cea7403d4d606b6e074ec5d3baf39d18"
                 "d0d1c8a799996bf0265b98b5d48ab919"
                 "000000000000000000000000");
}

TEST_F(Sealing, SealAndOpen) {
  const std::string key = RandomKey();
  auto s1 = crypt::EncryptGCM("0123456789", key);
  auto s2 = crypt::EncryptGCM("0123456789", key);
  ASSERT_TRUE(s1.ok() && s2.ok());
  EXPECT_EQ(s1->size(), 38u);
  EXPECT_NE(*s1, *s2);  // a fresh nonce each time
  EXPECT_EQ(crypt::DecryptGCM(*s1, key).value_or(""), "0123456789");
  EXPECT_EQ(crypt::DecryptGCM(*s2, key).value_or(""), "0123456789");

  // One flipped bit anywhere (text, tag, nonce) and it no longer opens.
  for (size_t pos : {0u, 9u, 10u, 25u, 26u, 37u}) {
    std::string bad = *s1;
    bad[pos] ^= 0x01;
    auto r = crypt::DecryptGCM(bad, key);
    EXPECT_FALSE(r.ok()) << "byte " << pos;
    EXPECT_EQ(ErrText(r.err()), "message authentication failed");
  }
  EXPECT_FALSE(crypt::DecryptGCM(*s1, RandomKey()).ok());

  auto empty = crypt::EncryptGCM("", key);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 28u);
  auto opened = crypt::DecryptGCM(*empty, key);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "");

  EXPECT_EQ(ErrText(crypt::DecryptGCM(s1->substr(0, 15), key).err()),
            "ErrInternalError: Failed to decrypt, ciphertext too short");
  EXPECT_EQ(ErrText(crypt::DecryptGCM(s1->substr(0, 20), key).err()), "message authentication failed");
  EXPECT_EQ(ErrText(crypt::EncryptGCM("x", RandomKey(31)).err()), "invalid AES key size 31");
  EXPECT_TRUE(crypt::EncryptGCM("x", RandomKey(16)).ok());
}

TEST_F(Sealing, KeyGenerationNeedsEveryRandomByte) {
  EXPECT_EQ(crypt::GenerateEncryptKey(0).value_or("").size(), 32u);
  EXPECT_EQ(crypt::GenerateEncryptKey(256).value_or("").size(), 32u);
  EXPECT_EQ(crypt::GenerateEncryptKey(128).value_or("").size(), 16u);
  EXPECT_FALSE(crypt::GenerateEncryptKey(100).ok());

  crypt::testing::SetRandomSource([](unsigned char*, size_t) { return false; });
  auto key = crypt::GenerateEncryptKey(256);
  ASSERT_FALSE(key.ok());
  EXPECT_TRUE(jorverr::HasCode(key.err(), jorverr::ErrInternalError));
  // Nothing is wrapped or stored, and no key is loaded.
  EXPECT_FALSE(crypt::GenerateKEXOKey() == nullptr);
  EXPECT_FALSE(crypt::HasKEXOKey());
  EXPECT_FALSE(crypt::EncryptGCM("x", RandomKey()).ok());  // no nonce either
}

TEST_F(Sealing, TextsPassThroughInPlainMode) {
  // No key loaded and no load tried: encryption leaves texts unchanged.
  auto sealed = crypt::EncryptWithKEXOEncKeyStr("secret");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(*sealed, "secret");
  EXPECT_EQ(ErrText(crypt::SetCredInConf("DB_CRED", "secret")),
            "ErrInternalError: Failed to set cred in conf, kexokey not initialized");
}

// ---------------------------------------------------------------------------
// The credentials file

// A seal of text under key whose bytes hold "\n", a name and "=" (what a
// record boundary looks like), found by trying nonces in turn.
std::string SealWithFalseBoundary(const std::string& text, const std::string& key, uint64_t* counter) {
  for (;;) {
    uint64_t n = (*counter)++;
    crypt::testing::SetRandomSource([n](unsigned char* buf, size_t len) {
      std::fill(buf, buf + len, 0);
      for (size_t i = 0; i < 8 && i < len; ++i) buf[i] = static_cast<unsigned char>(n >> (8 * i));
      return true;
    });
    auto sealed = crypt::EncryptGCM(text, key);
    crypt::testing::SetRandomSource(nullptr);
    if (!sealed.ok()) return "";
    for (size_t i = 0; i + 2 < sealed->size(); ++i) {
      if ((*sealed)[i] == '\n' && std::isupper(static_cast<unsigned char>((*sealed)[i + 1])) &&
          (*sealed)[i + 2] == '=') {
        return *sealed;
      }
    }
  }
}

TEST_F(Sealing, CredentialRecordsAreReplacedWhole) {
  using crypt::internal::SetCredRecord;
  EXPECT_EQ(SetCredRecord("", "DB_CRED", "v", ""), "DB_CRED=v\n");
  EXPECT_EQ(SetCredRecord("DB_CRED=old\nOTHER=some\n", "DB_CRED", "new", ""),
            "DB_CRED=new\nOTHER=some\n");
  EXPECT_EQ(SetCredRecord("DB_CRED_X=a\n", "DB_CRED", "v", ""), "DB_CRED_X=a\nDB_CRED=v\n");
  EXPECT_EQ(SetCredRecord("OTHER=x", "DB_CRED", "v", ""), "OTHER=x\nDB_CRED=v\n");
  EXPECT_EQ(SetCredRecord("DB_CRED=a\nDB_CRED=b\n", "DB_CRED", "v", ""), "DB_CRED=v\n");

  // Sealed values holding "\n", "=" and even a look-alike record start.
  const std::string key = RandomKey();
  uint64_t counter = 0;
  const std::string old_value = SealWithFalseBoundary("old password", key, &counter);
  const std::string other_value = SealWithFalseBoundary("kafka", key, &counter);
  const std::string new_value = SealWithFalseBoundary("new password", key, &counter);
  ASSERT_FALSE(old_value.empty() || other_value.empty() || new_value.empty());

  std::string file = SetCredRecord("", "DB_CRED", old_value, key);
  file = SetCredRecord(file, "KAFKA_CERT_CRED", other_value, key);
  ASSERT_EQ(file, "DB_CRED=" + old_value + "\nKAFKA_CERT_CRED=" + other_value + "\n");
  file = SetCredRecord(file, "DB_CRED", new_value, key);
  EXPECT_EQ(file, "DB_CRED=" + new_value + "\nKAFKA_CERT_CRED=" + other_value + "\n");
  file = SetCredRecord(file, "KAFKA_CERT_CRED", old_value, key);
  EXPECT_EQ(file, "DB_CRED=" + new_value + "\nKAFKA_CERT_CRED=" + old_value + "\n");
}

}  // namespace
