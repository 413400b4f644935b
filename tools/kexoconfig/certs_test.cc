// Certificate installation and the ZK_URI line in a temporary directory,
// with the key store's operations recorded.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/files.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "testsupport/signalend/signalend.h"
#include "testsupport/testsupport.h"
#include "tools/kexoconfig/certs.h"

namespace kexoconfig {
namespace {

using ::testing::ElementsAre;

const bool kLogSetUp = [] {
  kxlog::KxlogInit({stderr, "error", "kexoconfig_certs_test"});
  return true;
}();

int Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}
ino_t Inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}
std::string Read(const std::string& path) { return platform::ReadFile(path).value_or("(unreadable)"); }
void Write(const std::string& path, const std::string& data, mode_t mode) {
  ASSERT_EQ(platform::WriteFileAtomic(path, data, mode), nullptr) << path;
}

class Certs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.File("certs");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/rootCAs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp.File("src").c_str(), 0755), 0);
  }
  // The operations, recorded; load_failures makes that many loads fail.
  KeyOps Ops() {
    KeyOps ops;
    ops.init_keys = [this]() -> platform::Error {
      events.push_back("keys");
      if (load_failures > 0) {
        load_failures--;
        return platform::NewError("no key pair");
      }
      return nullptr;
    };
    ops.init_kexo_keys = [this]() -> platform::Error {
      events.push_back("kexo");
      return nullptr;
    };
    ops.rewrap = [this]() -> platform::Error {
      events.push_back("rewrap, installed cert: " + Read(dir + "/servercert.pem"));
      return rewrap_err;
    };
    ops.has_wrapped_key = [this] { return wrapped; };
    return ops;
  }
  std::string Src(const std::string& name, const std::string& data) {
    Write(tmp.File("src/" + name), data, 0644);
    return tmp.File("src/" + name);
  }
  void Installed(const std::string& ca, const std::string& cert, const std::string& key) {
    Write(dir + "/rootCAs/SSCert.pem", ca, 0644);
    Write(dir + "/servercert.pem", cert, 0640);
    Write(dir + "/serverkey.pem", key, 0644);
  }
  std::vector<std::string> Contents() {
    return {Read(dir + "/rootCAs/SSCert.pem"), Read(dir + "/servercert.pem"), Read(dir + "/serverkey.pem")};
  }

  testsupport::TempDir tmp;
  std::string dir;
  std::vector<std::string> events;
  int load_failures = 0;
  bool wrapped = true;
  platform::Error rewrap_err;
};

TEST_F(Certs, FilesThatDoNotCountAsChanged) {
  // All sources are the installed files: nothing is copied, the key still
  // gets 0600.
  Installed("ca", "cert", "key");
  Certificates same({dir + "/rootCAs/SSCert.pem", dir + "/servercert.pem", dir + "/serverkey.pem"}, Ops(), dir);
  ino_t cert_inode = Inode(dir + "/servercert.pem");
  ASSERT_EQ(same.copyCerts(), nullptr);
  EXPECT_EQ(Contents(), (std::vector<std::string>{"ca", "cert", "key"}));
  EXPECT_EQ(Inode(dir + "/servercert.pem"), cert_inode);
  EXPECT_EQ(Mode(dir + "/serverkey.pem"), 0600);

  // An identical source and an empty installed file are rewritten at once,
  // without any key handling; a replaced file keeps its mode.
  Write(dir + "/serverkey.pem", "", 0640);
  Certificates certs({"", Src("cert", "cert"), Src("key", "new key")}, Ops(), dir);
  ASSERT_EQ(certs.copyCerts(), nullptr);
  EXPECT_NE(Inode(dir + "/servercert.pem"), cert_inode);
  EXPECT_EQ(Mode(dir + "/servercert.pem"), 0640);
  EXPECT_EQ(Contents(), (std::vector<std::string>{"ca", "cert", "new key"}));
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(certs.phase());
}

TEST_F(Certs, FirstConfigurationInstallsAtOnceWithTheirModes) {
  wrapped = false;
  Write(dir + "/rootCAs/SSCert.pem", "old ca", 0644);
  Certificates certs({Src("ca", "ca"), Src("cert", "cert"), Src("key", "key")}, Ops(), dir);
  ASSERT_EQ(certs.copyCerts(), nullptr);
  EXPECT_EQ(Contents(), (std::vector<std::string>{"ca", "cert", "key"}));
  EXPECT_EQ(Mode(dir + "/rootCAs/SSCert.pem"), 0644);
  EXPECT_EQ(Mode(dir + "/servercert.pem"), 0000);
  EXPECT_EQ(Mode(dir + "/serverkey.pem"), 0600);
  // The second pass rewrites them unchanged.
  ASSERT_EQ(certs.copyCerts(), nullptr);
  EXPECT_EQ(Contents(), (std::vector<std::string>{"ca", "cert", "key"}));
  EXPECT_TRUE(events.empty());
}

TEST_F(Certs, ChangedCertificateAndKeyWaitForOneRewrap) {
  Installed("ca", "old cert", "old key");
  Certificates certs({dir + "/rootCAs/SSCert.pem", Src("cert", "new cert"), Src("key", "new key")}, Ops(), dir);

  // First pass: the keys are loaded while the old files are in place; both
  // files wait.
  ASSERT_EQ(certs.copyCerts(), nullptr);
  EXPECT_THAT(events, ElementsAre("keys", "kexo"));
  EXPECT_EQ(Contents(), (std::vector<std::string>{"ca", "old cert", "old key"}));
  EXPECT_EQ(Mode(dir + "/serverkey.pem"), 0600);
  EXPECT_TRUE(certs.phase());

  // Second pass: one re-wrap, before servercert.pem is written.
  events.clear();
  ASSERT_EQ(certs.copyCerts(), nullptr);
  EXPECT_THAT(events, ElementsAre("keys", "kexo", "rewrap, installed cert: old cert"));
  EXPECT_EQ(Contents(), (std::vector<std::string>{"ca", "new cert", "new key"}));
  EXPECT_EQ(Mode(dir + "/servercert.pem"), 0640);
  EXPECT_EQ(Mode(dir + "/serverkey.pem"), 0600);
  EXPECT_FALSE(certs.phase());

  // A re-wrap that fails leaves the changed files uninstalled.
  Certificates again({"", Src("cert2", "cert 2"), Src("key2", "key 2")}, Ops(), dir);
  ASSERT_EQ(again.copyCerts(), nullptr);
  rewrap_err = platform::NewError("store unavailable");
  EXPECT_EQ(again.copyCerts(), rewrap_err);
  EXPECT_EQ(Contents(), (std::vector<std::string>{"ca", "new cert", "new key"}));
}

TEST_F(Certs, KeysThatDoNotLoadAtFirst) {
  // One failed load: the next one works and the file is installed at once;
  // the phase ends with the pass, so the second pass finds nothing to do.
  Installed("ca", "old cert", "old key");
  Certificates once({"", Src("cert", "new cert"), Src("key", "new key")}, Ops(), dir);
  load_failures = 1;
  ASSERT_EQ(once.copyCerts(), nullptr);
  EXPECT_THAT(events, ElementsAre("keys", "keys", "kexo"));
  EXPECT_EQ(Contents(), (std::vector<std::string>{"ca", "new cert", "new key"}));
  EXPECT_FALSE(once.phase());

  // Two failed loads: a third load and a re-wrap, the file held back; a
  // third failure is the pass's error.
  Certificates twice({"", Src("cert2", "cert 2"), ""}, Ops(), dir);
  events.clear();
  load_failures = 2;
  ASSERT_EQ(twice.copyCerts(), nullptr);
  EXPECT_THAT(events, ElementsAre("keys", "keys", "keys", "kexo", "rewrap, installed cert: new cert"));
  EXPECT_EQ(Read(dir + "/servercert.pem"), "new cert");
  Certificates thrice({"", Src("cert3", "cert 3"), ""}, Ops(), dir);
  load_failures = 3;
  EXPECT_NE(thrice.copyCerts(), nullptr);
}

TEST_F(Certs, FailuresEndThePass) {
  Installed("ca", "old cert", "old key");
  wrapped = false;
  // A missing rootCAs directory: the CA cannot be written, nothing after
  // it is installed.
  ASSERT_EQ(rename((dir + "/rootCAs").c_str(), (dir + "/moved").c_str()), 0);
  Certificates certs({Src("ca", "ca"), Src("cert", "cert"), Src("key", "key")}, Ops(), dir);
  EXPECT_NE(certs.copyCerts(), nullptr);
  EXPECT_EQ(Read(dir + "/servercert.pem"), "old cert");
  EXPECT_EQ(Read(dir + "/serverkey.pem"), "old key");
  // An unreadable source.
  ASSERT_EQ(rename((dir + "/moved").c_str(), (dir + "/rootCAs").c_str()), 0);
  Certificates missing({"", tmp.File("src/none.pem"), Src("key", "key")}, Ops(), dir);
  EXPECT_NE(missing.copyCerts(), nullptr);
  EXPECT_EQ(Read(dir + "/serverkey.pem"), "old key");
  // The CA that comes before an unreadable certificate source is installed;
  // the certificate and the key are not.
  Certificates after_ca({Src("ca", "new ca"), tmp.File("src/none.pem"), Src("key", "key")}, Ops(), dir);
  EXPECT_NE(after_ca.copyCerts(), nullptr);
  EXPECT_EQ(Contents(), (std::vector<std::string>{"new ca", "old cert", "old key"}));
  // No file is left behind beside the installed ones.
  std::string listing = testsupport::Run({"ls", "-A", dir, dir + "/rootCAs"}).out;
  EXPECT_EQ(listing, dir + ":\nrootCAs\nservercert.pem\nserverkey.pem\n\n" + dir + "/rootCAs:\nSSCert.pem\n");
}

// A SIGTERM that comes once servercert.pem is in place (delivered from the
// write hook) ends the process only after the pass: the certificate and its
// key are both new, and the key has its mode. With the watcher and with the
// default action.
TEST_F(Certs, SignalAfterTheCertificateLeavesItWithItsKey) {
  wrapped = false;
  for (bool watcher : {true, false}) {
    const std::string name = watcher ? "watcher: " : "default action: ";
    Installed("old ca", "old cert", "old key");
    Certificates certs({Src("ca", "ca"), Src("cert", "cert"), Src("key", "key")}, Ops(), dir);
    auto ended = testsupport::signalend::RunInChild(watcher, [&](const testsupport::signalend::Say& say) {
      platform::testing::SetAfterWriteHook([&](const std::string& path) {
        if (path != dir + "/servercert.pem") return;
        say("certificate in place\n");
        testsupport::signalend::SignalAndWaitForTheEnd(SIGTERM);
      });
      // The process ends as the pass lets its hold go.
      (void)certs.copyCerts();
    });
    EXPECT_EQ(ended.said, "certificate in place\n") << name;
    EXPECT_TRUE(ended.ByTerm()) << name << "wait status " << ended.wstatus;
    EXPECT_EQ(Contents(), (std::vector<std::string>{"ca", "cert", "key"})) << name;
    EXPECT_EQ(Mode(dir + "/serverkey.pem"), 0600) << name;
    std::string listing = testsupport::Run({"ls", "-A", dir}).out;
    EXPECT_EQ(listing, "rootCAs\nservercert.pem\nserverkey.pem\n") << name;
  }
}

TEST(ZkUriLine, RewrittenByteForByte) {
  struct Case {
    std::string before;
    std::string value;
    std::string after;
  };
  const Case cases[] = {
      {"A=1\nZK_URI=zk1:2282\nB=2\n", "zk2:2282,zk3:2282", "A=1\nZK_URI = zk2:2282,zk3:2282\nB=2\n"},
      {"ZK_URI = zk2:2282\n", "zk2:2282", "ZK_URI = zk2:2282\n"},          // the same value: the same bytes
      {"A=1\nZK_URI=zk1", "zk2", "A=1\nZK_URI = zk2"},                     // no final line break: none added
      {"# ZK_URI is set by kexoconfig\nZK_URI=zk1\n", "zk2", "ZK_URI = zk2\nZK_URI = zk2\n"},
      {"A=1\nB=2\n", "zk2", "A=1\nB=2\n"},                                 // no line: none added
      {"ZK_URI=zk1\n\n", "", "ZK_URI = \n\n"},                             // an empty value keeps the blank
      {"", "zk2", ""},
  };
  testsupport::TempDir tmp;
  const std::string path = tmp.File("config");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    Write(path, c.before, 0640);
    ASSERT_EQ(updatezkuri(c.value, path), nullptr);
    EXPECT_EQ(Read(path), c.after);
    EXPECT_EQ(Mode(path), 0640);
  }

  // A value with a line break would add a line of its own: refused, the
  // file left as it is.
  Write(path, "ZK_URI=zk1\n", 0600);
  auto err = updatezkuri("zk2\nZK_PASSWORD=x", path);
  EXPECT_TRUE(jorverr::HasCode(err, jorverr::ErrInvalidInput));
  EXPECT_EQ(Read(path), "ZK_URI=zk1\n");
  // A missing file is an error and is not created.
  EXPECT_NE(updatezkuri("zk2", tmp.File("none")), nullptr);
  EXPECT_FALSE(platform::FileExists(tmp.File("none")));
}

TEST(Reconfigure, NeedsThePairAWrappedKeyAndItsUnwrapping) {
  struct Case {
    bool pair, wrapped, unwraps, want;
  };
  for (const auto& c : {Case{true, true, true, true}, Case{false, true, true, false}, Case{true, false, true, false},
                        Case{true, true, false, false}}) {
    KeyOps ops;
    ops.init_keys = [&] { return c.pair ? nullptr : platform::NewError("no pair"); };
    ops.has_wrapped_key = [&] { return c.wrapped; };
    ops.init_kexo_keys = [&] { return c.unwraps ? nullptr : platform::NewError("no key"); };
    EXPECT_EQ(checkIfReconfigure(ops), c.want);
  }
}

}  // namespace
}  // namespace kexoconfig
