// The real kexomigrate binary in the sandbox installation: the command
// line, the log file, and the key-pair commands against the sandbox's
// ZooKeeper, with the key files checked by the openssl command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "microservices/common/crypt/crypt.h"
#include "platform/base/files.h"
#include "shared/kxlog/kxlog.h"
#include "testsupport/sandbox/sandbox.h"
#include "testsupport/testsupport.h"

namespace kexomigrate {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr const char* kLog = "/var/opt/tolvar/log/kexo/kexomigration.log";
constexpr const char* kPrivateKey = "/etc/opt/tolvar/kexo/certs/eprivatekey.pem";
constexpr const char* kPublicKey = "/etc/opt/tolvar/kexo/certs/epublickey.pem";
constexpr const char* kBackupCert = "/etc/opt/tolvar/kexo/backup/certs/servercert.pem";
constexpr const char* kBackupKey = "/etc/opt/tolvar/kexo/backup/certs/serverkey.pem";

// The test's own key handling logs nowhere near the program's log.
const bool kLogSetUp = [] {
  kxlog::KxlogInit({stderr, "Error", "kexomigrate_e2e_test"});
  return true;
}();

testsupport::RunResult Migrate(sandbox::Sandbox& sb, const std::vector<std::string>& args) {
  sandbox::RunOptions o;
  o.cwd = "/";
  return sb.Run("kexomigrate", args, o);
}

TEST(KexomigrateE2eTest, CommandLineAndLogFile) {
  sandbox::Sandbox sb;
  // No log directory: the run ends before anything else.
  auto r = Migrate(sb, {"--generate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error while initializing "
                                  "kxlog open /var/opt/tolvar/log/kexo/kexomigration.log: .*\n"));
  EXPECT_FALSE(sb.Exists(kPrivateKey));

  sb.WriteFile(kLog, "");
  r = Migrate(sb, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out + r.err, "");
  r = Migrate(sb, {"--generate", "-zk_uri", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Usage of generate:"));
  r = Migrate(sb, {"--javaversion-not", "x"});
  EXPECT_EQ(r.status, 1);
}

TEST(KexomigrateE2eTest, GenerateWritesAPairThatOpensslReads) {
  sandbox::Sandbox sb;
  sb.InstallCertificates();
  sb.WriteFile(kLog, "");
  auto r = Migrate(sb, {"--generate"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(sb.Mode(kPrivateKey), 0640);
  EXPECT_EQ(sb.Mode(kPublicKey), 0640);
  const std::string priv = sb.ReadFile(kPrivateKey);
  const std::string pub = sb.ReadFile(kPublicKey);
  EXPECT_THAT(priv, HasSubstr("-----BEGIN RSA PRIVATE KEY-----"));

  auto check = testsupport::Run({"openssl", "rsa", "-in", sb.HostPath(kPrivateKey), "-check", "-noout"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_THAT(check.out, HasSubstr("RSA key ok"));
  auto modulus = testsupport::Run({"openssl", "rsa", "-in", sb.HostPath(kPrivateKey), "-modulus", "-noout"});
  auto pub_modulus =
      testsupport::Run({"openssl", "rsa", "-RSAPublicKey_in", "-in", sb.HostPath(kPublicKey), "-modulus", "-noout"});
  ASSERT_EQ(pub_modulus.status, 0) << pub_modulus.err;
  EXPECT_EQ(pub_modulus.out, modulus.out);
  auto bits = testsupport::Run({"openssl", "rsa", "-in", sb.HostPath(kPrivateKey), "-text", "-noout"});
  EXPECT_THAT(bits.out, HasSubstr("(2048 bit"));

  r = Migrate(sb, {"--generate"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sb.ReadFile(kPrivateKey), priv);
  EXPECT_EQ(sb.ReadFile(kPublicKey), pub);
}

TEST(KexomigrateE2eTest, StandaloneMovesTheKeyToTheRsaPairAndVerifyChecksBothWays) {
  sandbox::Sandbox sb;
  sb.StartServers();
  sb.WriteConfig();
  sb.InstallCertificates();
  sb.WriteFile(kLog, "");
  // An installation of the earlier release: its KEXO key wrapped with the
  // key of the server certificate kept in the backup directory.
  const auto& pki = sb.pki();
  sb.WriteFile(kBackupCert, platform::ReadFile(pki.server_cert).value());
  sb.WriteFile(kBackupKey, platform::ReadFile(pki.server_key).value(), 0600);
  const std::string kexo_key(32, '\x5a');
  ASSERT_FALSE(crypt::InitKeysFromCerts(pki.server_cert, pki.server_key));
  auto wrapped = crypt::WrapKEXOKey(kexo_key);
  ASSERT_TRUE(wrapped.ok()) << platform::ErrorText(wrapped.err());
  crypt::testing::ResetState();
  sb.SetParam("kexokey", *wrapped);

  auto r = Migrate(sb, {"--standalone", "-zk_uri", sandbox::kZkUri, "-prefix_path", "/media/vol1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Generating RSA Public/Private keys.\n");
  EXPECT_TRUE(sb.GetParam("rsa").has_value());
  auto stored = sb.GetParam("kexokey");
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(*stored, *wrapped);
  EXPECT_EQ(sb.ReadFile("/etc/opt/tolvar/kexo/.encKEXOKey"), *stored);
  // The stored key unwraps with the new pair to the same key.
  ASSERT_FALSE(crypt::InitKeys(sb.HostPath("/etc/opt/tolvar/kexo/certs")));
  auto unwrapped = crypt::UnwrapKEXOKey(*stored);
  crypt::testing::ResetState();
  ASSERT_TRUE(unwrapped.ok()) << platform::ErrorText(unwrapped.err());
  EXPECT_EQ(*unwrapped, kexo_key);

  r = Migrate(sb, {"--verify", "-zk_uri", sandbox::kZkUri, "-key_pair", "rsa"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  r = Migrate(sb, {"--verify", "-zk_uri", sandbox::kZkUri, "-key_pair", "cert"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Verify: Failed to initialize KEXO encryption keys using certificates.\n");
  EXPECT_THAT(sb.ReadFile(kLog), HasSubstr("Failed to get the kexoKey"));
}

}  // namespace
}  // namespace kexomigrate
