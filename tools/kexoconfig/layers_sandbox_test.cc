// kexoconfig's layers in a sandbox installation: the driver program runs
// them with the fixed paths, the installation's ZooKeeper (localhost:2282,
// TLS), its key material and its MariaDB (TLS, the "custom" profile).
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "testsupport/sandbox/sandbox.h"

#ifndef LAYERS_DRIVER
#error "LAYERS_DRIVER must name the driver program"
#endif

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using sandbox::Sandbox;

class Layers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sb_ = new Sandbox();
    sb_->SeedInstallation();
  }
  static void TearDownTestSuite() {
    delete sb_;
    sb_ = nullptr;
  }
  static testsupport::RunResult Driver(const std::vector<std::string>& args) {
    sandbox::RunOptions o;
    o.env["ZK_URI"] = sandbox::kZkUri;
    return sb_->Run(LAYERS_DRIVER, args, o);
  }
  static struct timespec MTime(const std::string& fixed) {
    struct stat st {};
    stat(sb_->HostPath(fixed).c_str(), &st);
    return st.st_mtim;
  }
  static Sandbox* sb_;
};
Sandbox* Layers::sb_ = nullptr;

const std::string kKexoKeyNode = "/dransel/kexo/config/kexokey";
const std::string kKeyFile = std::string(sandbox::kCredsDir) + "/.encKEXOKey";

TEST_F(Layers, NewServerPairRewrapsTheKeyOnceBeforeTheCertificate) {
  Sandbox& sb = *sb_;
  const std::string sealed = platform::HexEncode(sb.Seal("probe"));
  const auto leaf = sb.IssueLeaf("kexoserver2", {"DNS:localhost", "IP:127.0.0.1"});
  const int32_t version = sb.NodeVersion(kKexoKeyNode).value_or(-1);
  ASSERT_GE(version, 0);
  const int cert_mode = sb.Mode(sandbox::kServerCert);

  auto r = Driver({"copycerts", sandbox::kRootCA, leaf.cert, leaf.key});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "pass 1: ok\npass 2: ok\n");
  EXPECT_EQ(sb.ReadFile(sandbox::kServerCert), *platform::ReadFile(leaf.cert));
  EXPECT_EQ(sb.ReadFile(sandbox::kServerKey), *platform::ReadFile(leaf.key));
  EXPECT_EQ(sb.Mode(sandbox::kServerCert), cert_mode);
  EXPECT_EQ(sb.Mode(sandbox::kServerKey), 0600);

  // The key was wrapped and stored once, its file written before
  // servercert.pem, and it still opens what the old wrapping sealed.
  EXPECT_EQ(sb.NodeVersion(kKexoKeyNode), version + 1);
  auto key_time = MTime(kKeyFile), cert_time = MTime(sandbox::kServerCert);
  EXPECT_LE(std::make_pair(key_time.tv_sec, key_time.tv_nsec), std::make_pair(cert_time.tv_sec, cert_time.tv_nsec));
  r = Driver({"unseal", sealed});
  EXPECT_EQ(r.out, "probe\n") << r.err;

  // A configuration exists; without the RSA private key it does not.
  EXPECT_EQ(Driver({"checkreconfigure"}).out, "true\n");
  const std::string priv = std::string(sandbox::kCertsDir) + "/eprivatekey.pem";
  fs::rename(sb.HostPath(priv), sb.HostPath(priv) + ".away");
  EXPECT_EQ(Driver({"checkreconfigure"}).out, "false\n");
  fs::rename(sb.HostPath(priv) + ".away", sb.HostPath(priv));
}

TEST_F(Layers, FullFileSystemLeavesTheOldFiles) {
  // The certificate directory on a small file system filled to the brim:
  // the CA certificate (identical content from elsewhere) cannot be
  // rewritten.
  Sandbox& sb = *sb_;
  const std::string scratch = sb.ScratchDir();
  const std::string ca_copy = scratch + "/ca.pem", out = scratch + "/after";
  ASSERT_EQ(platform::WriteFileAtomic(ca_copy, sb.ReadFile(sandbox::kRootCA), 0644), nullptr);
  fs::create_directories(out);
  const std::string before_cert = sb.ReadFile(sandbox::kServerCert);
  const std::string script =
      "set -e\n"
      "cp -a /etc/opt/tolvar/kexo/certs/. " + scratch + "/seed/\n"
      "mount -t tmpfs -o size=64k,mode=0755 kexotest /etc/opt/tolvar/kexo/certs\n"
      "cp -a " + scratch + "/seed/. /etc/opt/tolvar/kexo/certs/\n"
      "dd if=/dev/zero of=/etc/opt/tolvar/kexo/certs/fill bs=4k 2>/dev/null || true\n"
      "set +e\n"
      LAYERS_DRIVER " copycerts " + ca_copy + " /etc/opt/tolvar/kexo/certs/servercert.pem " +
      "/etc/opt/tolvar/kexo/certs/serverkey.pem\n"
      "status=$?\n"
      "rm -f /etc/opt/tolvar/kexo/certs/fill\n"
      "cp -a /etc/opt/tolvar/kexo/certs/. " + out + "/\n"
      "exit $status\n";
  fs::create_directories(scratch + "/seed");
  sandbox::RunOptions o;
  o.env["ZK_URI"] = sandbox::kZkUri;
  auto r = sb.Run("/bin/sh", {"-c", script}, o);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("No space left on device"));
  EXPECT_EQ(*platform::ReadFile(out + "/rootCAs/SSCert.pem"), sb.ReadFile(sandbox::kRootCA));
  EXPECT_EQ(*platform::ReadFile(out + "/servercert.pem"), before_cert);
  // Nothing half-written is left beside the files.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(out)) names.push_back(fs::relative(e.path(), out).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"eprivatekey.pem", "epublickey.pem", "rootCAs", "rootCAs/SSCert.pem",
                                             "servercert.pem", "serverkey.pem"}));
}

TEST_F(Layers, ZkUriLineOfTheConfigFile) {
  Sandbox& sb = *sb_;
  const std::string before = sb.ReadFile(sandbox::kConfigFile);
  const int mode = sb.Mode(sandbox::kConfigFile);
  const size_t at = before.find("ZK_URI=");
  ASSERT_NE(at, std::string::npos);
  std::string want = before;
  want.replace(at, before.find('\n', at) - at, "ZK_URI = localhost:2282");
  for (int run = 0; run < 2; run++) {
    auto r = Driver({"updatezkuri", "localhost:2282"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sb.ReadFile(sandbox::kConfigFile), want);
    EXPECT_EQ(sb.Mode(sandbox::kConfigFile), mode);
  }
  // The store still finds its password in the rewritten file.
  EXPECT_EQ(Driver({"checkreconfigure"}).out, "true\n");
}

TEST_F(Layers, AuthTablesWithTheInstallationsSettings) {
  // The database settings of the store, the password sealed there, TLS
  // with the client certificate: the tables beside the journal's.
  auto r = Driver({"authdb", "CN=Root,OU=Admins,O=Org"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, R"({"admin":"root","admindn":"cn=root,ou=admins,o=org","role":"rootadmin","objecttype":"user"})"
                   "\n");
  std::string tables = sb_->Sql("SHOW TABLES");
  for (const char* t : {"authjwt\n", "authconfig\n", "authroles\n", "policy_agents\n"}) {
    EXPECT_THAT(tables, HasSubstr(t));
  }
  r = Driver({"authdb", "cn=ROOT,o=elsewhere"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("ErrDuplicateRole"));
  r = Driver({"authdb", "root,o=org"});
  EXPECT_THAT(r.out, HasSubstr("ErrInvalidInput"));
}

}  // namespace
