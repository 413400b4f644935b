// The certificate and ZK_URI steps with the installation's fixed paths:
// the driver program runs inside a private mount namespace over a
// throw-away /etc/opt/tolvar, with a ZooKeeper of this test program's own
// holding the wrapped KEXO key.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "microservices/common/crypt/crypt.h"
#include "platform/base/files.h"
#include "shared/kxlog/kxlog.h"
#include "shared/kxzk/kxzk.h"
#include "shared/kxzk/kxzk_testenv.h"
#include "testsupport/testsupport.h"

#ifndef CERTS_DRIVER
#error "CERTS_DRIVER must name the driver program"
#endif

namespace {

namespace fs = std::filesystem;

const bool kLogSetUp = [] {
  kxlog::KxlogInit({stderr, "error", "kexoconfig_certs_ns_test"});
  return true;
}();

std::string Read(const std::string& path) { return platform::ReadFile(path).value_or("(unreadable)"); }
void Write(const std::string& path, const std::string& data, mode_t mode) {
  ASSERT_EQ(platform::WriteFileAtomic(path, data, mode), nullptr) << path;
}
struct stat Stat(const std::string& path) {
  struct stat st{};
  stat(path.c_str(), &st);
  return st;
}

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kxzk_testenv::Get(); }
  void SetUp() override {
    kxzk_testenv::Restore();
    kexo = root.File("etc/opt/tolvar/kexo");
    certs = kexo + "/certs";
    fs::create_directories(certs + "/rootCAs");
    fs::create_directories(kexo + "/.creds");
    Write(certs + "/rootCAs/SSCert.pem", Read(pki.ca_cert), 0644);
    Write(certs + "/servercert.pem", Read(pki.client_cert), 0644);
    Write(certs + "/serverkey.pem", Read(pki.client_key), 0600);
  }
  // Runs the driver with /etc/opt/tolvar (and the other fixed roots) taken
  // from root.
  testsupport::RunResult Driver(const std::vector<std::string>& args, bool with_store = true) {
    std::vector<std::string> argv = {CERTS_DRIVER};
    argv.insert(argv.end(), args.begin(), args.end());
    auto& env = kxzk_testenv::Get();
    std::map<std::string, std::string> vars = {
        {"ZK_URI", with_store ? env.uri : testsupport::kUnsetEnv},
        {"ZK_PASSWORD", kxzk_testenv::kPassword},
        {"UUID", testsupport::kUnsetEnv}};
    return testsupport::RunInPrivateRoots(root.path(), argv, "", vars);
  }
  // The version of the stored wrapped KEXO key.
  int32_t KeyVersion() {
    auto st = kxzk_testenv::Raw().Exists(std::string(kxzk::kConfigNode) + "/kexokey");
    return st.ok() && st->has_value() ? (*st)->version : -1;
  }

  testsupport::TempDir root;
  std::string kexo, certs;
  const testsupport::Pki& pki = testsupport::SharedPki();
};

TEST_F(Installed, NewServerPairRewrapsTheKeyOnceBeforeTheCertificate) {
  // A configured installation: the RSA pair and a wrapped KEXO key in the
  // store and in the key file; a text sealed with that key.
  crypt::testing::ResetState();
  ASSERT_EQ(crypt::GenerateAndWriteKeyPair(certs), nullptr);
  ASSERT_EQ(crypt::InitKeys(certs), nullptr);
  crypt::SetKEXOKeysPath(kexo + "/.creds");
  ASSERT_EQ(crypt::GenerateKEXOKey(), nullptr);
  auto sealed = crypt::EncryptWithKEXOEncKeyStr("probe");
  ASSERT_TRUE(sealed.ok());
  const int32_t version = KeyVersion();
  ASSERT_GE(version, 0);

  auto r = Driver({"copycerts", "/etc/opt/tolvar/kexo/certs/rootCAs/SSCert.pem", pki.server_cert, pki.server_key});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "pass 1: ok\npass 2: ok\n");
  EXPECT_EQ(Read(certs + "/servercert.pem"), Read(pki.server_cert));
  EXPECT_EQ(Read(certs + "/serverkey.pem"), Read(pki.server_key));
  EXPECT_EQ(Read(certs + "/rootCAs/SSCert.pem"), Read(pki.ca_cert));
  EXPECT_EQ(Stat(certs + "/servercert.pem").st_mode & 07777, 0644u);
  EXPECT_EQ(Stat(certs + "/serverkey.pem").st_mode & 07777, 0600u);

  // Re-wrapped and stored once, the key file written before servercert.pem.
  EXPECT_EQ(KeyVersion(), version + 1);
  auto key_file = Stat(kexo + "/.creds/.encKEXOKey");
  auto cert_file = Stat(certs + "/servercert.pem");
  EXPECT_LE(std::make_pair(key_file.st_mtim.tv_sec, key_file.st_mtim.tv_nsec),
            std::make_pair(cert_file.st_mtim.tv_sec, cert_file.st_mtim.tv_nsec));

  // The stored key still unwraps with the pair on disk, and is the same key.
  crypt::testing::ResetState();
  crypt::SetKEXOKeysPath(kexo + "/.creds");
  ASSERT_EQ(crypt::InitKeys(certs), nullptr);
  ASSERT_EQ(crypt::InitKEXOKeys(), nullptr);
  auto opened = crypt::GenericCrypt().DecryptWithKEXOEncKeyStr(*sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "probe");

  // A configuration exists; without the private key file it does not.
  r = Driver({"checkreconfigure"});
  EXPECT_EQ(r.out, "true\n") << r.err;
  ASSERT_EQ(unlink((certs + "/eprivatekey.pem").c_str()), 0);
  r = Driver({"checkreconfigure"});
  EXPECT_EQ(r.out, "false\n") << r.err;
}

TEST_F(Installed, FullFileSystemLeavesTheOldFiles) {
  // The certificate directory on a small file system filled to the brim;
  // a new CA certificate cannot be written.
  testsupport::TempDir seed, out;
  fs::copy(certs, seed.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const std::string script =
      "set -e\n"
      "mount -t tmpfs -o size=64k,mode=0755 kexotest /etc/opt/tolvar/kexo/certs\n"
      "cp -a " + seed.path() + "/. /etc/opt/tolvar/kexo/certs/\n"
      "dd if=/dev/zero of=/etc/opt/tolvar/kexo/certs/fill bs=4k 2>/dev/null || true\n"
      "set +e\n"
      CERTS_DRIVER " copycerts " + pki.other_ca_cert + " " + pki.server_cert + " " + pki.server_key + "\n"
      "status=$?\n"
      "rm -f /etc/opt/tolvar/kexo/certs/fill\n"
      "cp -a /etc/opt/tolvar/kexo/certs/. " + out.path() + "/\n"
      "exit $status\n";
  auto r = testsupport::RunInPrivateRoots(root.path(), {"/bin/sh", "-c", script}, "",
                                          {{"ZK_URI", testsupport::kUnsetEnv}, {"UUID", testsupport::kUnsetEnv}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("No space left on device"));
  EXPECT_EQ(Read(out.File("rootCAs/SSCert.pem")), Read(pki.ca_cert));
  EXPECT_EQ(Read(out.File("servercert.pem")), Read(pki.client_cert));
  EXPECT_EQ(Read(out.File("serverkey.pem")), Read(pki.client_key));
  // Nothing half-written is left beside them.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(out.path())) {
    names.push_back(fs::relative(e.path(), out.path()).string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"rootCAs", "rootCAs/SSCert.pem", "servercert.pem", "serverkey.pem"}));
}

TEST_F(Installed, ZkUriLineOfTheConfigFile) {
  const std::string config = kexo + "/config";
  Write(config, "ZK_PASSWORD=secret\nZK_URI=zk1:2282\n", 0600);
  for (int run = 0; run < 2; run++) {
    auto r = Driver({"updatezkuri", "zk1:2282,zk2:2282"}, false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Read(config), "ZK_PASSWORD=secret\nZK_URI = zk1:2282,zk2:2282\n");
    EXPECT_EQ(Stat(config).st_mode & 07777, 0600u);
  }
  ASSERT_EQ(unlink(config.c_str()), 0);
  auto r = Driver({"updatezkuri", "zk1:2282"}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(platform::FileExists(config));
}

}  // namespace
