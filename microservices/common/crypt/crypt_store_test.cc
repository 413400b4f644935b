// The KEXO key, stored credentials and database settings against a real
// ZooKeeper (one of this program's own: the node paths are fixed, so it is
// shared with no other test program).
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "microservices/common/crypt/crypt.h"
#include "platform/base/files.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "shared/kxzk/kxzk.h"
#include "testsupport/testsupport.h"

#ifndef KEXO_CRYPT_HELPER
#error "KEXO_CRYPT_HELPER must name the crypt_store_helper program"
#endif

namespace {

using testsupport::TempDir;

constexpr const char* kZkPassword = "crypt-Test7";

std::string Slurp(const std::string& path) {
  auto data = platform::ReadFile(path);
  return data.ok() ? *data : std::string("<unreadable>");
}

void Put(const std::string& path, const std::string& data) {
  ASSERT_FALSE(platform::WriteFileAtomic(path, data, 0600));
}

void CopyTlsFiles(const std::string& certs_dir) {
  const auto& pki = testsupport::SharedPki();
  std::filesystem::create_directories(certs_dir + "/rootCAs");
  Put(certs_dir + "/rootCAs/SSCert.pem", Slurp(pki.ca_cert));
  Put(certs_dir + "/servercert.pem", Slurp(pki.client_cert));
  Put(certs_dir + "/serverkey.pem", Slurp(pki.client_key));
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string RandomBytes(size_t n) {
  std::string k(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), static_cast<int>(n));
  return k;
}

std::string ErrText(const platform::Error& e) { return platform::ErrorText(e); }

std::string Param(const std::string& key) {
  auto v = kxzk::GetConfigParam(key);
  return v.ok() ? *v : "<error: " + ErrText(v.err()) + ">";
}

void SetParam(const std::string& key, const std::string& value) {
  ASSERT_FALSE(kxzk::SetConfigParam(key, value)) << key;
}

class Store : public ::testing::Test {
 protected:
  // Everything here runs on the main thread before the store starts its
  // threads.
  static void SetUpTestSuite() {
    kxlog::KxlogInit({nullptr, "error", "crypt-store-test"});
    dir_ = new TempDir();
    zk_ = new testsupport::ZooKeeper();
    zk_->Start();
    uri_ = "127.0.0.1:" + std::to_string(zk_->secure_port());
    CopyTlsFiles(dir_->File("work/certs"));
    std::filesystem::create_directories(dir_->File("install"));
    Put(dir_->File("install/config"), std::string("ZK_PASSWORD=") + kZkPassword + "\n");
    setenv("ZK_URI", uri_.c_str(), 1);
    unsetenv("ZK_PASSWORD");
    kxzk::testing::SetTLSDirs(dir_->File("work"), dir_->File("install"));
    kxzk::testing::SetConfigFilePath(dir_->File("install/config"));
    kxzk::testing::SetRetryPause(std::chrono::milliseconds(1));
    for (const char* d : {"pair_a", "pair_b"}) {
      std::filesystem::create_directories(dir_->File(d));
      ASSERT_FALSE(crypt::GenerateAndWriteKeyPair(dir_->File(d)));
    }
  }
  static void TearDownTestSuite() {
    kxzk::testing::ResetSession();
    delete zk_;
    delete dir_;
  }

  void SetUp() override {
    crypt::testing::ResetState();
    crypt::SetEnvLookup([this](const std::string& name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    });
    crypt::SetKEXOKeysPath(creds_.path());
    ASSERT_FALSE(crypt::InitKeys(PairA()));
    for (const char* p : {"kexokey", "db_cred", "dburi", "dbuser"}) SetParam(p, "");
  }
  void TearDown() override {
    crypt::SetEnvLookup(nullptr);
    crypt::testing::ResetState();
  }

  static std::string PairA() { return dir_->File("pair_a"); }
  static std::string PairB() { return dir_->File("pair_b"); }
  std::string KeyFile() const { return creds_.File(".encKEXOKey"); }
  std::string CredsFile() const { return creds_.File(".encKEXOCreds"); }

  // Forgets the loaded KEXO key (a new process), keeping paths and pair.
  void NewProcess() {
    crypt::testing::ResetState();
    crypt::SetKEXOKeysPath(creds_.path());
    ASSERT_FALSE(crypt::InitKeys(PairA()));
  }

  // The KEXO key wrapped under pair B, which pair A cannot open.
  static std::string WrappedUnderB() {
    auto pub = crypt::ReadPublicFromKeyFiles(PairB());
    EXPECT_TRUE(pub.ok());
    auto keep = crypt::LoadedPublicKey();
    crypt::SetPublicKey(*pub);
    auto wrapped = crypt::WrapKEXOKey(RandomBytes(32));
    crypt::SetPublicKey(keep);
    return wrapped.value_or("");
  }

  static TempDir* dir_;
  static testsupport::ZooKeeper* zk_;
  static std::string uri_;
  TempDir creds_;
  std::map<std::string, std::string> env_;
};
TempDir* Store::dir_ = nullptr;
testsupport::ZooKeeper* Store::zk_ = nullptr;
std::string Store::uri_;

TEST_F(Store, KeyCredentialAndPasswordAcrossProcesses) {
  // An installation root: TLS files and the key pair in the installation's
  // certificate directory, credentials under /etc/opt/tolvar/kexo/.creds.
  TempDir root;
  CopyTlsFiles(root.File("etc/opt/tolvar/kexo/certs"));
  std::filesystem::create_directories(root.File("etc/opt/tolvar/kexo/.creds"));
  const std::map<std::string, std::string> env = {
      {"ZK_URI", uri_}, {"ZK_PASSWORD", kZkPassword}, {"UUID", testsupport::kUnsetEnv},
      {"DB_URI", testsupport::kUnsetEnv}, {"DB_USER", testsupport::kUnsetEnv},
      {"DB_PASS", testsupport::kUnsetEnv}};
  const std::string creds_dir = "/etc/opt/tolvar/kexo/.creds/";
  auto run = [&](const std::vector<std::string>& args, const std::map<std::string, std::string>& e) {
    std::vector<std::string> argv{KEXO_CRYPT_HELPER};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::RunInPrivateRoots(root.path(), argv, "", e);
  };

  auto gen = run({"generate", creds_dir}, env);
  ASSERT_EQ(gen.status, 0) << gen.err << gen.out;
  auto store = run({"store-db", creds_dir, "127.0.0.1:3306", "kexoadmin", "pa=ss\nword"}, env);
  ASSERT_EQ(store.status, 0) << store.err << store.out;
  auto read = run({"read-db"}, env);
  ASSERT_EQ(read.status, 0) << read.err << read.out;
  EXPECT_EQ(read.out, "127.0.0.1:3306\nkexoadmin\npa=ss\nword\n");

  // What the processes left: the pair (0640), the wrapped key in the store
  // and the key file (0600), the sealed password in the store and the
  // credentials file (0600).
  const std::string etc = root.File("etc/opt/tolvar/kexo");
  EXPECT_EQ(ModeOf(etc + "/certs/eprivatekey.pem"), 0640u);
  EXPECT_EQ(ModeOf(etc + "/certs/epublickey.pem"), 0640u);
  const std::string wrapped = Param("kexokey");
  EXPECT_EQ(wrapped.size(), 256u);
  EXPECT_EQ(Slurp(etc + "/.creds/.encKEXOKey"), wrapped);
  EXPECT_EQ(ModeOf(etc + "/.creds/.encKEXOKey"), 0600u);
  const std::string sealed = Param("db_cred");
  EXPECT_EQ(sealed.size(), std::string("pa=ss\nword").size() + 28);
  EXPECT_EQ(Slurp(etc + "/.creds/.encKEXOCreds"), "DB_CRED=" + sealed + "\n");
  EXPECT_EQ(ModeOf(etc + "/.creds/.encKEXOCreds"), 0600u);

  // With the store out of reach, the settings come from the environment.
  auto offline = run({"read-db"}, {{"ZK_URI", "127.0.0.1:" + std::to_string(testsupport::FreePort())},
                                   {"ZK_PASSWORD", kZkPassword},
                                   {"DB_URI", "db.example:3306"},
                                   {"DB_USER", "envuser"},
                                   {"DB_PASS", "envpass"}});
  ASSERT_EQ(offline.status, 0) << offline.err;
  EXPECT_EQ(offline.out, "db.example:3306\nenvuser\nenvpass\n");
}

TEST_F(Store, GenerateStoresEveryCopyAndReloads) {
  ASSERT_FALSE(crypt::GenerateKEXOKey());
  const std::string wrapped = Param("kexokey");
  EXPECT_EQ(wrapped.size(), 256u);
  EXPECT_EQ(Slurp(KeyFile()), wrapped);
  EXPECT_EQ(ModeOf(KeyFile()), 0600u);
  EXPECT_TRUE(crypt::IsRSA());
  EXPECT_EQ(Param("rsa"), "");
  EXPECT_TRUE(crypt::HasKEXOEncKey());
  auto sealed = crypt::EncryptWithKEXOEncKeyStr("text");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), 4u + 28);

  NewProcess();
  ASSERT_FALSE(crypt::InitKEXOKeys());
  EXPECT_EQ(crypt::GenericCrypt().DecryptWithKEXOEncKeyStr(*sealed).value_or(""), "text");
  EXPECT_FALSE(crypt::testing::PlainMode());

  // Once loaded, the key is not looked for again.
  SetParam("kexokey", "");
  ASSERT_EQ(unlink(KeyFile().c_str()), 0);
  EXPECT_FALSE(crypt::InitKEXOKeys());
  EXPECT_EQ(crypt::GenericCrypt().DecryptWithKEXOEncKeyStr(*sealed).value_or(""), "text");

  // Rewrapping with no key loaded would store the wrap of an empty key over
  // the installation's one: it is refused and nothing is written.
  SetParam("kexokey", wrapped);
  NewProcess();
  EXPECT_TRUE(crypt::ReWrapKEXOKey());
  EXPECT_EQ(Param("kexokey"), wrapped);
}

TEST_F(Store, CredentialsWaitForALoadUnderWay) {
  ASSERT_FALSE(crypt::GenerateKEXOKey());
  auto sealed = crypt::EncryptWithKEXOEncKeyStr("text");
  ASSERT_TRUE(sealed.ok());
  NewProcess();

  // The load stops in its look-up of UUID until released.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  crypt::SetEnvLookup([&](const std::string& name) {
    if (name == "UUID" && first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return std::string();
  });
  std::thread loader([] { EXPECT_FALSE(crypt::InitKEXOKeys()); });
  entered.get_future().wait();

  // Texts handled while the load runs are handled with the loaded key: not
  // handed back sealed, not sealed in the clear.
  platform::Result<std::string> opened = std::string("<not run>");
  platform::Result<std::string> resealed = std::string("<not run>");
  std::thread opener([&] { opened = crypt::GenericCrypt().DecryptWithKEXOEncKeyStr(*sealed); });
  std::thread sealer([&] { resealed = crypt::EncryptWithKEXOEncKeyStr("other"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  loader.join();
  opener.join();
  sealer.join();
  EXPECT_EQ(opened.value_or("<failed>"), "text");
  ASSERT_TRUE(resealed.ok());
  EXPECT_EQ(resealed->size(), 5u + 28);
  EXPECT_EQ(crypt::GenericCrypt().DecryptWithKEXOEncKeyStr(*resealed).value_or(""), "other");
}

TEST_F(Store, WhereInitKEXOKeysFindsTheKey) {
  ASSERT_FALSE(crypt::GenerateKEXOKey());
  const std::string wrapped = Param("kexokey");
  auto probe = crypt::EncryptWithKEXOEncKeyStr("probe");
  ASSERT_TRUE(probe.ok());
  auto opens_probe = [&] {
    return crypt::GenericCrypt().DecryptWithKEXOEncKeyStr(*probe).value_or("") == "probe";
  };

  // A data-scale server reads its own node only: a missing node fails even
  // though kexokey and the key file hold the key.
  const std::string uuid = testsupport::UniqueName("srv", '-');
  env_["UUID"] = uuid;
  NewProcess();
  auto err = crypt::InitKEXOKeys();
  EXPECT_EQ(ErrText(err),
            "ErrInternalError: Failed to get the kexoKey, Failed to get kexoKey from zookeeper.");
  EXPECT_TRUE(crypt::testing::PlainMode());
  EXPECT_FALSE(crypt::HasKEXOKey());

  ASSERT_FALSE(kxzk::kxzkDatascaleInitCheck());
  const std::string node = std::string(kxzk::kServerKeyNode) + "/" + uuid;
  ASSERT_FALSE(kxzk::initzNode(node, wrapped));
  NewProcess();
  EXPECT_FALSE(crypt::InitKEXOKeys());
  EXPECT_TRUE(opens_probe());

  // An empty node sends it to the key file.
  const std::string uuid2 = testsupport::UniqueName("srv", '-');
  env_["UUID"] = uuid2;
  ASSERT_FALSE(kxzk::initzNode(std::string(kxzk::kServerKeyNode) + "/" + uuid2, ""));
  NewProcess();
  EXPECT_FALSE(crypt::InitKEXOKeys());
  EXPECT_TRUE(opens_probe());

  // Without UUID: an empty kexokey sends it to the key file as well.
  env_.erase("UUID");
  SetParam("kexokey", "");
  NewProcess();
  EXPECT_FALSE(crypt::InitKEXOKeys());
  EXPECT_TRUE(opens_probe());

  // Nothing stored anywhere: plain mode stays on and texts pass through.
  ASSERT_EQ(unlink(KeyFile().c_str()), 0);
  NewProcess();
  err = crypt::InitKEXOKeys();
  EXPECT_EQ(ErrText(err), "ErrInternalError: Failed to get the kexoKey, ErrConfigNotFound: Failed to "
                          "get kexoKey from Zookeeper/file");
  EXPECT_TRUE(crypt::testing::PlainMode());
  EXPECT_EQ(crypt::EncryptWithKEXOEncKeyStr("clear").value_or(""), "clear");
  EXPECT_EQ(crypt::GenericCrypt().DecryptWithKEXOEncKeyStr("clear").value_or(""), "clear");

  // A key that does not unwrap: plain mode goes off and texts are refused.
  SetParam("kexokey", WrappedUnderB());
  NewProcess();
  err = crypt::InitKEXOKeys();
  EXPECT_EQ(ErrText(err).rfind("ErrInternalError: Failed to get the kexoKey, ErrInternalError: Failed "
                               "to decrypt kexoKey",
                               0),
            0u)
      << ErrText(err);
  EXPECT_FALSE(crypt::testing::PlainMode());
  EXPECT_EQ(ErrText(crypt::EncryptWithKEXOEncKeyStr("x").err()),
            "ErrInternalError: Failed to encrypt the cred, nocred");
  EXPECT_EQ(ErrText(crypt::GenericCrypt().DecryptWithKEXOEncKeyStr("x").err()),
            "ErrInternalError: Failed to decrypt the cred, nocred");
}

TEST_F(Store, FirstDecryptionLoadsTheKeyAndOpensTheText) {
  ASSERT_FALSE(crypt::GenerateKEXOKey());
  ASSERT_FALSE(crypt::SetCredInConf("DB_CRED", "s3cret"));
  EXPECT_NE(Param("db_cred"), "s3cret");

  // A fresh process that never loaded the key gets the clear password from
  // its first read.
  NewProcess();
  EXPECT_FALSE(crypt::testing::InitCalled());
  EXPECT_EQ(crypt::GetEncryptedFromZK("DB_CRED").value_or("<failed>"), "s3cret");
  EXPECT_TRUE(crypt::HasKEXOKey());

  // When that first load finds a key that does not unwrap, the sealed bytes
  // are not handed back as if they were clear.
  SetParam("kexokey", WrappedUnderB());
  NewProcess();
  EXPECT_EQ(ErrText(crypt::GetEncryptedFromZK("DB_CRED").err()),
            "ErrInternalError: Failed to decrypt the cred, nocred");
}

TEST_F(Store, SetCredInConfKeepsOtherRecords) {
  ASSERT_FALSE(crypt::GenerateKEXOKey());
  Put(CredsFile(), "DB_CRED=old\nOTHER=some value\n");
  ASSERT_FALSE(crypt::SetCredInConf("DB_CRED", "new"));
  const std::string sealed = Param("db_cred");
  EXPECT_EQ(Slurp(CredsFile()), "DB_CRED=" + sealed + "\nOTHER=some value\n");
  EXPECT_EQ(crypt::GenericCrypt().DecryptWithKEXOEncKeyStr(sealed).value_or(""), "new");

  ASSERT_EQ(unlink(CredsFile().c_str()), 0);
  ASSERT_FALSE(crypt::SetCredInConf("DB_CRED", "again"));
  EXPECT_EQ(Slurp(CredsFile()), "DB_CRED=" + Param("db_cred") + "\n");
  EXPECT_EQ(ModeOf(CredsFile()), 0600u);

  // Another parameter is written to the store but refused for the file.
  const std::string before = Slurp(CredsFile());
  EXPECT_EQ(ErrText(crypt::SetCredInConf("dbuser", "x")), "ErrInternalError: Invalid config param dbuser");
  EXPECT_EQ(crypt::GenericCrypt().DecryptWithKEXOEncKeyStr(Param("dbuser")).value_or(""), "x");
  EXPECT_EQ(Slurp(CredsFile()), before);
  // A name the store does not know never reaches the file.
  EXPECT_TRUE(crypt::SetCredInConf("KAFKA_CERT_CRED", "k"));
  EXPECT_EQ(Slurp(CredsFile()), before);
}

TEST_F(Store, UpdateKEXOKeyBringsCopiesInStep) {
  // Both empty: nothing to do.
  EXPECT_FALSE(crypt::UpdateKEXOKey());
  EXPECT_EQ(Param("kexokey"), "");

  // Only the file holds a key: the store gets it.
  Put(KeyFile(), "file-bytes");
  EXPECT_FALSE(crypt::UpdateKEXOKey());
  EXPECT_EQ(Param("kexokey"), "file-bytes");

  // Both hold different keys: the store's wins.
  SetParam("kexokey", "store-bytes");
  EXPECT_FALSE(crypt::UpdateKEXOKey());
  EXPECT_EQ(Slurp(KeyFile()), "store-bytes");
  EXPECT_EQ(ModeOf(KeyFile()), 0600u);
  EXPECT_TRUE(crypt::HasKEXOEncKey());
}

TEST_F(Store, KeyFileWriteFailuresAreLogged) {
  // The key file cannot be written (its directory is missing): the store's
  // copy is enough for the operations to succeed, and the failure is logged.
  TempDir logs;
  std::FILE* log = std::fopen(logs.File("log").c_str(), "a");
  ASSERT_NE(log, nullptr);
  kxlog::testing::Reset();
  kxlog::KxlogInit({log, "error", "crypt-store-test"});
  crypt::SetKEXOKeysPath(creds_.File("missing"));
  EXPECT_FALSE(crypt::GenerateKEXOKey());
  EXPECT_EQ(Param("kexokey").size(), 256u);
  EXPECT_FALSE(crypt::UpdateKEXOKey());
  kxlog::testing::Reset();
  kxlog::KxlogInit({nullptr, "error", "crypt-store-test"});
  std::fclose(log);

  const std::string text = Slurp(logs.File("log"));
  const std::string line = "Failed to write the KEXO key file " + creds_.File("missing") + "/.encKEXOKey";
  size_t first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(line, first + 1), std::string::npos) << text;  // once for each operation
  EXPECT_NE(text.find("level=error"), std::string::npos) << text;
}

TEST_F(Store, DatabaseSettings) {
  SetParam("dburi", "zk-host:3306");
  SetParam("dbuser", "zkuser");
  ASSERT_FALSE(crypt::GenerateKEXOKey());
  ASSERT_FALSE(crypt::SetCredInConf("DB_CRED", "zkpass"));
  env_ = {{"DB_URI", "env-host:3306"}, {"DB_USER", "envuser"}, {"DB_PASS", "envpass"}};

  auto creds = crypt::GetDBCreds();  // the store first
  ASSERT_TRUE(creds.ok()) << ErrText(creds.err());
  EXPECT_EQ(creds->uri + " " + creds->user + " " + creds->password, "zk-host:3306 zkuser zkpass");

  crypt::SetInKEXOConfig();  // the environment first, the store for what it lacks
  creds = crypt::GetDBCreds();
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->uri + " " + creds->user + " " + creds->password, "env-host:3306 envuser envpass");
  env_.erase("DB_URI");
  env_.erase("DB_PASS");
  creds = crypt::GetDBCreds();
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->uri + " " + creds->user + " " + creds->password, "zk-host:3306 envuser zkpass");

  // A password that does not open: the failure comes with what was read.
  crypt::SetEnvFirst(false);
  SetParam("db_cred", "not sealed at all, longer than a seal");
  creds = crypt::GetDBCreds();
  EXPECT_EQ(ErrText(creds.err()), "ErrInitDBFailed: Failed to get DB details");
  EXPECT_EQ(creds->uri, "zk-host:3306");
  EXPECT_EQ(creds->password, "");

  // TLS settings: paths of the older layout are rewritten and stored back.
  SetParam("dbsecure", "no");
  for (const char* p : {"dbclientca", "dbclientcert", "dbclientkey"}) SetParam(p, "");
  auto secure = crypt::GetDBSecureInfo();
  ASSERT_TRUE(secure.ok());
  EXPECT_EQ(secure->secure + "|" + secure->ca + "|" + secure->cert + "|" + secure->key, "no|||");
  SetParam("dbclientca", "/etc/opt/tolvar/kexo_prefixes/letc_kexo/certs/ca.pem");
  secure = crypt::GetDBSecureInfo();
  ASSERT_TRUE(secure.ok());
  EXPECT_EQ(secure->ca, "/etc/opt/tolvar/kexo/certs/ca.pem");
  EXPECT_EQ(Param("dbclientca"), "/etc/opt/tolvar/kexo/certs/ca.pem");

  SetParam("dbconnparam", "Encrypt=yes;");
  EXPECT_EQ(crypt::GetDBConnParam().value_or(""), "Encrypt=yes;");
}

TEST_F(Store, KeyReplacedWhileWorkersSealAndOpen) {
  ASSERT_FALSE(crypt::GenerateKEXOKey());
  std::atomic<bool> stop{false};
  std::atomic<int> round_trips{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      crypt::GenericCrypt gc;
      while (!stop.load()) {
        auto sealed = crypt::EncryptWithKEXOEncKeyStr("worker secret");
        if (!sealed.ok()) continue;
        // The key may change between the two calls; then the open fails
        // cleanly, and otherwise it gives the text back.
        auto clear = gc.DecryptWithKEXOEncKeyStr(*sealed);
        if (clear.ok()) {
          EXPECT_EQ(*clear, "worker secret");
          round_trips.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(crypt::GenerateKEXOKey());
    EXPECT_FALSE(crypt::InitKeys(PairA()));
  }
  stop.store(true);
  for (auto& t : workers) t.join();
  EXPECT_GT(round_trips.load(), 0);
}

}  // namespace
