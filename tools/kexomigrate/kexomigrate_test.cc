// The command line and the key-pair commands in process, against a real
// ZooKeeper (TLS) and the project's key code; paths point into a temporary
// directory.
#include <sys/stat.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "microservices/common/crypt/crypt.h"
#include "platform/base/files.h"
#include "shared/kxlog/kxlog.h"
#include "shared/kxzk/kxzk.h"
#include "shared/kxzk/kxzk_testenv.h"
#include "testsupport/testsupport.h"
#include "tools/kexomigrate/kexomigrate.h"

namespace kexomigrate {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const bool kSetUp = [] {
  kxlog::KxlogInit({stderr, "Error", "kexomigrate_test"});
  kxzk_testenv::Get();
  return true;
}();

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome Call(std::vector<std::string> args) {
  std::ostringstream out, err;
  testing::SetOutput(&out);
  args.insert(args.begin(), "kexomigrate");
  int status = Dispatch(args, err);
  testing::SetOutput(nullptr);
  return {status, out.str(), err.str()};
}

TEST(CommandLineTest, StatusesOfTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;  // a part of standard error; nullptr: nothing at all
  } cases[] = {
      {{}, 1, nullptr},
      {{"standalone"}, 1, nullptr},
      {{"--help"}, 1, nullptr},
      {{"-generate"}, 1, nullptr},
      {{"--generate", "-zk_uri", "x"}, 2, "flag provided but not defined: -zk_uri\nUsage of generate:\n"},
      {{"--standalone", "-zk_uri", "x"}, 1, "Specify the Configuration path. {Required}"},
      {{"--standalone", "-zk_uri", "x", "-prefix_path", ""}, 1, "-zk_uri"},
      {{"--verify", "-key_pair", "rsa"}, 1, "Specify the Key pair type. (cert | rsa) {Required}"},
      {{"--scale", "-zk_uri", "x"}, 1, "Specify the KEXO Server address. {Required}"},
      {{"--count", "-zk_uri", "x"}, 1, "Elastic or OpenSearch. {Required}"},
      {{"--opensearch"}, 1, "Specify the ZooKeeper URI. {Required}"},
      {{"--update", "-h"}, 0, "Usage of update:\n"},
      {{"--count", "-help"}, 0, "Specify the Index for which document count is needed. {Required}"},
      {{"--opensearch", "-zk_uri"}, 2, "flag needs an argument: -zk_uri"},
      // The commands without options run at once, unless help is asked for.
      {{"--javaversion", "-h"}, 0, "Usage of kexomigrate --javaversion: "},
      {{"--moveswarmtok3s", "x", "--help"}, 0, "Usage of kexomigrate --moveswarmtok3s: "},
  };
  for (const auto& c : cases) {
    Outcome r = Call(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << what << " " << r.err;
    EXPECT_EQ(r.out, "") << what;
    if (c.err) {
      EXPECT_THAT(r.err, HasSubstr(c.err)) << what;
    } else {
      EXPECT_EQ(r.err, "") << what;
    }
  }
  // A missing required option shows the option defaults, not a usage line.
  Outcome r = Call({"--standalone", "-zk_uri", "x"});
  EXPECT_THAT(r.err, Not(HasSubstr("Usage")));
  EXPECT_THAT(r.err, HasSubstr("-prefix_path"));
}

TEST(CommandLineTest, IndexIsNotRequiredByCount) {
  testsupport::TempDir dir;
  Paths p;
  p.count_dir = dir.path() + "/";
  testing::SetPaths(p);
  // The required options are there: the handler runs (and refuses the
  // host before it asks anything), no defaults shown.
  Outcome r = Call({"--count", "-zk_uri", "no/such host", "-elastic", "false", "extra", "args"});
  testing::SetPaths(Paths());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Invalid search engine host \"no/such host\"\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(platform::ReadFile(dir.File("kexoopensearchcount")).value_or("<none>"), "-1");
}

class KeyPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>();
    Paths p;
    p.key_dir = dir_->File("certs") + "/";
    p.backup_cert = dir_->File("backup/servercert.pem");
    p.backup_key = dir_->File("backup/serverkey.pem");
    p.creds_dir = dir_->File("kexo") + "/";
    ASSERT_EQ(mkdir(dir_->File("certs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_->File("backup").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_->File("kexo").c_str(), 0755), 0);
    const auto& pki = testsupport::SharedPki();
    ASSERT_FALSE(platform::WriteFileAtomic(p.backup_cert, platform::ReadFile(pki.server_cert).value(), 0644));
    ASSERT_FALSE(platform::WriteFileAtomic(p.backup_key, platform::ReadFile(pki.server_key).value(), 0600));
    testing::SetPaths(p);
    paths_ = p;

    kxzk_testenv::Restore();
    crypt::testing::ResetState();
    DropMarker();
    // The KEXO key as an earlier release stored it: wrapped with the key of
    // the server certificate.
    ASSERT_FALSE(crypt::InitKeysFromCerts(p.backup_cert, p.backup_key));
    kexo_key_ = std::string(32, '\0');
    for (size_t i = 0; i < kexo_key_.size(); i++) kexo_key_[i] = static_cast<char>(i * 7 + 1);
    auto wrapped = crypt::WrapKEXOKey(kexo_key_);
    ASSERT_TRUE(wrapped.ok());
    ASSERT_FALSE(kxzk::SetConfigParam("kexokey", *wrapped));
    crypt::testing::ResetState();
  }
  void TearDown() override {
    testing::SetPaths(Paths());
    crypt::testing::ResetState();
    DropMarker();
  }

  void DropMarker() {
    auto conn = kxzk_testenv::RawConn();
    conn->Delete("/dransel/kexo/config/rsa", -1);
  }
  bool Marker() {
    auto conn = kxzk_testenv::RawConn();
    auto st = conn->Exists("/dransel/kexo/config/rsa");
    return st.ok() && st->has_value();
  }
  // The stored KEXO key, unwrapped with the pair in the key directory.
  std::string UnwrapWithPair() {
    crypt::testing::ResetState();
    EXPECT_FALSE(crypt::InitKeys(paths_.key_dir));
    auto stored = kxzk::GetConfigParam("kexokey");
    EXPECT_TRUE(stored.ok());
    auto key = crypt::UnwrapKEXOKey(stored.value_or(""));
    crypt::testing::ResetState();
    return key.value_or("");
  }
  Outcome Standalone() {
    crypt::testing::ResetState();
    return Call({"--standalone", "-zk_uri", kxzk_testenv::Get().uri, "-prefix_path", "unused"});
  }
  Outcome Verify(const std::string& kind) {
    crypt::testing::ResetState();
    return Call({"--verify", "-zk_uri", kxzk_testenv::Get().uri, "-key_pair", kind});
  }

  std::unique_ptr<testsupport::TempDir> dir_;
  Paths paths_;
  std::string kexo_key_;
};

TEST_F(KeyPairTest, GenerateWritesThePairOnce) {
  Outcome r = Call({"--generate"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  auto priv = platform::ReadFile(paths_.PrivateKeyFile());
  auto pub = platform::ReadFile(paths_.PublicKeyFile());
  ASSERT_TRUE(priv.ok() && pub.ok());
  EXPECT_THAT(*priv, HasSubstr("-----BEGIN RSA PRIVATE KEY-----"));
  struct stat sb;
  ASSERT_EQ(stat(paths_.PrivateKeyFile().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);

  ASSERT_EQ(Call({"--generate"}).status, 0);
  EXPECT_EQ(platform::ReadFile(paths_.PrivateKeyFile()).value(), *priv);
  EXPECT_EQ(platform::ReadFile(paths_.PublicKeyFile()).value(), *pub);

  // A private key alone counts as the pair.
  ASSERT_EQ(unlink(paths_.PublicKeyFile().c_str()), 0);
  ASSERT_EQ(Call({"--generate"}).status, 0);
  EXPECT_FALSE(platform::FileExists(paths_.PublicKeyFile()));

  // No key directory: the failure is reported.
  Paths p = paths_;
  p.key_dir = dir_->File("missing") + "/";
  testing::SetPaths(p);
  r = Call({"--generate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Failed to generate RSA Public/Private keys.\n");
}

TEST_F(KeyPairTest, StandaloneMovesTheKeyToTheNewPairAndVerifyProvesIt) {
  Outcome r = Standalone();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Generating RSA Public/Private keys.\n");
  EXPECT_EQ(UnwrapWithPair(), kexo_key_);
  EXPECT_TRUE(Marker());
  // The file copy of the wrapped key, in the installation's directory.
  auto stored = kxzk::GetConfigParam("kexokey");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(platform::ReadFile(paths_.creds_dir + "/.encKEXOKey").value_or(""), *stored);

  struct Case {
    const char* kind;
    int status;
    const char* out;
  } cases[] = {
      {"rsa", 0, ""},
      {"  rsa\t", 0, ""},
      {"cert", 1, "Verify: Failed to initialize KEXO encryption keys using certificates.\n"},
      {"RSA", 1, "Verify: Failed to initialize KEXO encryption keys using certificates.\n"},
  };
  for (const auto& c : cases) {
    Outcome v = Verify(c.kind);
    EXPECT_EQ(v.status, c.status) << c.kind;
    EXPECT_EQ(v.out, c.out) << c.kind;
  }
}

TEST_F(KeyPairTest, StandaloneWithTheMarkerButNoKeyFileChangesNothing) {
  ASSERT_FALSE(kxzk::SetConfigParam("rsa", ""));
  Outcome r = Standalone();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "RSA Public/Private keys are already generated.\n");
  EXPECT_FALSE(platform::FileExists(paths_.PrivateKeyFile()));
  EXPECT_FALSE(platform::FileExists(paths_.creds_dir + "/.encKEXOKey"));
}

TEST_F(KeyPairTest, StandaloneWithAPairReWrapsWithIt) {
  ASSERT_EQ(Call({"--generate"}).status, 0);
  const std::string priv = platform::ReadFile(paths_.PrivateKeyFile()).value();
  ASSERT_FALSE(kxzk::SetConfigParam("rsa", ""));  // not looked at
  Outcome r = Standalone();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(platform::ReadFile(paths_.PrivateKeyFile()).value(), priv);
  EXPECT_EQ(UnwrapWithPair(), kexo_key_);
}

TEST_F(KeyPairTest, KeyFailuresEndWithTheirMessage) {
  // No RSA pair yet: the RSA check cannot read it.
  Outcome v = Verify("rsa");
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.out, "Verify: Failed to read RSA key pairs\n");
  // The stored key still unwraps with the certificate's key.
  v = Verify("cert");
  EXPECT_EQ(v.status, 0) << v.out;

  ASSERT_EQ(unlink(paths_.backup_key.c_str()), 0);
  Outcome r = Standalone();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Failed to read certificates for initializing KEXO encryption keys.\n");
  v = Verify("cert");
  EXPECT_EQ(v.out, "Verify: Failed to read certificates for initializing KEXO encryption keys.\n");

  // A KEXO key that the certificate's key does not unwrap.
  ASSERT_FALSE(kxzk::SetConfigParam("kexokey", "not a wrapped key"));
  ASSERT_FALSE(platform::WriteFileAtomic(paths_.backup_key,
                                         platform::ReadFile(testsupport::SharedPki().server_key).value(), 0600));
  r = Standalone();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Failed to initialize KEXO encryption keys.\n");
}

}  // namespace
}  // namespace kexomigrate
