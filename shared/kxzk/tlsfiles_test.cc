// Which certificate files of the working directory are trusted, and what
// ChooseTLSFiles takes instead of one that is not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/base/files.h"
#include "shared/kxzk/kxzk.h"
#include "testsupport/testsupport.h"

namespace {

constexpr const char* kCA = "certs/rootCAs/SSCert.pem";
constexpr uid_t kOtherUser = 65534;

void Write(const std::string& path, const std::string& data = "pem") {
  ASSERT_EQ(platform::WriteFileAtomic(path, data, 0644), nullptr) << path;
}

// A working directory holding certs/rootCAs/SSCert.pem, every part owned by
// the running user and open to nobody else; "real/" beside it for link
// targets.
struct Work {
  testsupport::TempDir dir;
  Work() {
    for (const char* d : {"certs", "certs/rootCAs", "real"}) mkdir(dir.File(d).c_str(), 0755);
    Write(dir.File(kCA));
    Write(dir.File("real/ca.pem"));
  }
  std::string At(const std::string& rel) const { return dir.File(rel); }
  void Link(const std::string& target) const {
    unlink(At(kCA).c_str());
    ASSERT_EQ(symlink(target.c_str(), At(kCA).c_str()), 0);
  }
};

std::string Why(const Work& w) {
  platform::Error err = kxzk::CheckTrustedFile(w.dir.path(), kCA);
  return err ? err->Error() : "";
}

TEST(TrustedFile, OwnerAndWriteBitsOfTheFileAndEveryDirectoryOnTheWay) {
  testsupport::TempDir outside;
  mkdir(outside.File("open").c_str(), 0777);
  chmod(outside.File("open").c_str(), 0777);
  Write(outside.File("open/ca.pem"));
  const struct Case {
    const char* name;
    std::function<void(const Work&)> change;
    const char* why;  // a part of the reason; "" for trusted
  } cases[] = {
      {"all private", [](const Work&) {}, ""},
      {"file of another user", [](const Work& w) { ASSERT_EQ(chown(w.At(kCA).c_str(), kOtherUser, 0), 0); },
       "SSCert.pem\" is owned by another user (uid 65534)"},
      {"file writable by group", [](const Work& w) { chmod(w.At(kCA).c_str(), 0664); },
       "SSCert.pem\" is writable by group or others"},
      {"file writable by others", [](const Work& w) { chmod(w.At(kCA).c_str(), 0646); },
       "SSCert.pem\" is writable by group or others"},
      {"directory on the way writable by others", [](const Work& w) { chmod(w.At("certs").c_str(), 0777); },
       "certs\" is writable by group or others"},
      {"directory on the way of another user",
       [](const Work& w) { ASSERT_EQ(chown(w.At("certs/rootCAs").c_str(), kOtherUser, 0), 0); },
       "rootCAs\" is owned by another user"},
      {"working directory open to all, as /tmp", [](const Work& w) { chmod(w.dir.path().c_str(), 01777); },
       "is writable by group or others"},
      {"file is a directory", [](const Work& w) {
         unlink(w.At(kCA).c_str());
         mkdir(w.At(kCA).c_str(), 0755);
       }, "is not a regular file"},
      // Links are judged by what they lead to, walked by the same rule.
      {"relative link to a private file", [](const Work& w) { w.Link("../../real/ca.pem"); }, ""},
      {"absolute link to a file of the system", [](const Work& w) { w.Link("/etc/passwd"); }, ""},
      {"link to a file of another user", [](const Work& w) {
         ASSERT_EQ(chown(w.At("real/ca.pem").c_str(), kOtherUser, 0), 0);
         w.Link("../../real/ca.pem");
       }, "ca.pem\" is owned by another user"},
      {"link through a directory open to others", [&](const Work& w) { w.Link(outside.File("open/ca.pem")); },
       "\" is writable by group or others"},
      {"link lying in a directory open to others", [](const Work& w) {
         w.Link("/etc/passwd");
         chmod(w.At("certs/rootCAs").c_str(), 0757);
       }, "rootCAs\" is writable by group or others"},
      {"directory reached through a link", [](const Work& w) {
         mkdir(w.At("real/rootCAs").c_str(), 0755);
         Write(w.At("real/rootCAs/SSCert.pem"));
         testsupport::Run({"rm", "-r", w.At("certs/rootCAs")});
         ASSERT_EQ(symlink("../real/rootCAs", w.At("certs/rootCAs").c_str()), 0);
       }, ""},
      {"link loop", [](const Work& w) { w.Link("SSCert.pem"); }, "too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Work w;
    c.change(w);
    const std::string why = Why(w);
    if (*c.why == '\0') {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
}

// An untrusted file of the working directory is passed over, with a debug
// note, for the installation's file; one that is trusted is taken.
TEST(TrustedFile, ChooseTLSFilesPassesOverAnUntrustedFile) {
  Work w;
  testsupport::TempDir install;
  for (const char* d : {"certs", "certs/rootCAs"}) mkdir(install.File(d).c_str(), 0755);
  Write(install.File(kCA));
  Write(install.File("certs/servercert.pem"));
  std::vector<std::string> notes;
  kxzk::SetDebugLog([&notes](const std::string& note) { notes.push_back(note); });
  kxzk::testing::SetTLSDirs(w.dir.path(), install.path());

  kxzk::TLSFiles f = kxzk::ChooseTLSFiles();
  EXPECT_EQ(f.ca_file, w.At(kCA));
  EXPECT_EQ(f.cert_file, install.File("certs/servercert.pem"));
  EXPECT_EQ(f.key_file, install.File("certs/serverkey.pem"));  // in neither place
  EXPECT_TRUE(notes.empty());

  chmod(w.At("certs").c_str(), 0777);
  Write(w.At("certs/serverkey.pem"));
  f = kxzk::ChooseTLSFiles();
  EXPECT_EQ(f.ca_file, install.File(kCA));
  // Not in the installation either: the untrusted file is still not taken.
  EXPECT_EQ(f.key_file, install.File("certs/serverkey.pem"));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "Passed over certs/rootCAs/SSCert.pem under the working directory: directory \"" +
                          w.At("certs") + "\" is writable by group or others");

  // Notes made while no sink is set wait for the next one.
  kxzk::SetDebugLog(nullptr);
  kxzk::ChooseTLSFiles();
  std::vector<std::string> later;
  kxzk::SetDebugLog([&later](const std::string& note) { later.push_back(note); });
  EXPECT_EQ(later.size(), 2u);
  kxzk::SetDebugLog(nullptr);
  kxzk::testing::SetTLSDirs("", "");
}

// A link at the CA's name that leads nowhere yet, into a directory another
// user owns, with no CA in the installation: that user may fill the link in
// at any time after the choice. The link is passed over for the
// installation's name, and nothing the user puts there later is read.
TEST(TrustedFile, DanglingLinkIntoAnotherUsersDirectoryIsNeverRead) {
  Work w;
  testsupport::TempDir install;
  const std::string theirs = w.At("theirs");
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
  w.Link("../../theirs/SSCert.pem");
  std::vector<std::string> notes;
  kxzk::SetDebugLog([&notes](const std::string& note) { notes.push_back(note); });
  kxzk::testing::SetTLSDirs(w.dir.path(), install.path());

  const kxzk::TLSFiles f = kxzk::ChooseTLSFiles();
  EXPECT_EQ(f.ca_file, install.File(kCA));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].rfind("Passed over certs/rootCAs/SSCert.pem under the working directory: ", 0), 0u) << notes[0];
  EXPECT_NE(notes[0].find("theirs\" is owned by another user (uid 65534)"), std::string::npos) << notes[0];

  // Now the other user fills the link in.
  Write(theirs + "/SSCert.pem", "planted");
  ASSERT_EQ(chown((theirs + "/SSCert.pem").c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(platform::ReadFile(w.At(kCA)).value_or(""), "planted");
  auto read = platform::ReadFile(f.ca_file);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.err()->Error().find(install.File(kCA)), std::string::npos) << read.err()->Error();

  // The store's reader chooses again and fails on the installation's
  // missing file, as it does when nothing was ever planted.
  auto tls = kxzk::initTLS();
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.err()->Error(), "open " + install.File(kCA) + ": No such file or directory");
  EXPECT_EQ(notes.size(), 2u);
  kxzk::SetDebugLog(nullptr);
  kxzk::testing::SetTLSDirs("", "");
}

}  // namespace
