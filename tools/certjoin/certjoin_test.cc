// certjoin run as a program against certificate authorities made with the
// openssl command.
#include <gtest/gtest.h>
#include <sys/stat.h>


#include "platform/base/files.h"
#include "testsupport/testsupport.h"
#include "tools/certjoin/certjoin.h"

namespace {

using testsupport::RunResult;

// An unreadable file reads as an empty string, so a missing file shows up as a failed comparison
// in the caller.
std::string Read(const std::string& path) { return platform::ReadFile(path).value_or(""); }
// The return type is void because ASSERT_EQ returns from the function on failure. That ends Write
// alone; the caller carries on.
void Write(const std::string& path, const std::string& data) {
  ASSERT_EQ(platform::WriteFileAtomic(path, data, 0644), nullptr) << path;
}

// Validity periods: one that holds now, and one long past.
constexpr const char* kValidFrom = "20200101000000Z";
// The form is year, month, day, hour, minute and second, with Z for UTC, as openssl ca takes it
// for -startdate and -enddate.
constexpr const char* kValidUntil = "20991231235959Z";
constexpr const char* kExpiredFrom = "20200101000000Z";
constexpr const char* kExpiredUntil = "20200201000000Z";

// Roots with and without key identifiers, intermediates with and without an
// authority key identifier, and leaves for server use, client use only,
// expired, and from an unrelated root.
class Pki {
 public:
  // The extension sections decide how certjoin sorts a certificate. A self-signed one with
  // keyid:always carries its own identifier twice and so counts as a root, as does bare_ca_ext
  // with none at all. inter_noakid_ext has a subject identifier but no authority one; the two
  // differ, which makes it an intermediate. selfserved_ext sets no keyUsage, so that certificate
  // can also act as a server.
  explicit Pki(const std::string& dir) : dir_(dir) {
    Write(cnf(), R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
default_ca = test
[test]
database = )" + dir + R"(/index.txt
new_certs_dir = )" + dir + R"(
serial = )" + dir + R"(/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
[root_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[selfserved_ext]
basicConstraints = critical,CA:TRUE
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[bare_ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = none
authorityKeyIdentifier = none
[inter_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[inter_noakid_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = none
[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[client_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)");
    // openssl ca needs its database file to exist, even when it is still empty.
    Write(dir + "/index.txt", "");
    Write(dir + "/serial", "1000\n");
    // The order matters: an issuer's certificate and key must be on disk before anything is signed
    // with them, so roots come first, then intermediates, then leaves. An empty issuer means
    // self-signed.
    Issue("root", "", "/CN=Test Root", "root_ext");
    Issue("bareroot", "", "/CN=Test Bare Root", "bare_ca_ext");
    Issue("otherroot", "", "/CN=Other Root", "root_ext");
    Issue("selfserved", "", "/CN=selfserved.test", "selfserved_ext");
    Issue("inter", "root", "/CN=Test Intermediate", "inter_ext");
    Issue("inter_noakid", "bareroot", "/CN=Test Intermediate B", "inter_noakid_ext");
    Issue("leaf", "inter", "/CN=server.test", "server_ext");
    Issue("leaf_b", "inter_noakid", "/CN=server-b.test", "server_ext");
    Issue("client", "inter", "/CN=client.test", "client_ext");
    Issue("expired", "inter", "/CN=old.test", "server_ext", kExpiredFrom, kExpiredUntil);
    Issue("foreign", "otherroot", "/CN=foreign.test", "server_ext");
  }

  std::string cert(const std::string& name) const { return dir_ + "/" + name + ".crt"; }

 private:
  std::string cnf() const { return dir_ + "/openssl.cnf"; }

  // The program name goes in front, which makes args[1] the subcommand named in the exception.
  // OPENSSL_CONF is taken out of the environment so that a setting on the host cannot alter the
  // commands.
  void OpenSsl(std::vector<std::string> args) const {
    args.insert(args.begin(), "openssl");
    RunResult r = testsupport::Run(args, "", {{"OPENSSL_CONF", testsupport::kUnsetEnv}});
    if (r.status != 0) throw std::runtime_error("openssl " + args[1] + ": " + r.err);
  }

  // Makes a P-256 key, a signing request for it and then the certificate, as name.key, name.csr
  // and name.crt in dir_. Later calls find an issuer's files by those names.
  void Issue(const std::string& name, const std::string& issuer, const std::string& subject,
             const std::string& ext, const char* start = kValidFrom,
             const char* end = kValidUntil) const {
    std::string key = dir_ + "/" + name + ".key", csr = dir_ + "/" + name + ".csr";
    OpenSsl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key});
    OpenSsl({"req", "-new", "-config", cnf(), "-key", key, "-subj", subject, "-out", csr});
    // -batch suppresses the questions openssl ca would ask. -notext keeps the output to the PEM
    // block alone, which lets the tests compare whole files with blocks of the chain.
    std::vector<std::string> args = {"ca", "-batch", "-config", cnf(), "-in", csr, "-out",
                                      cert(name), "-extensions", ext, "-startdate",
                                      start, "-enddate", end, "-notext", "-rand_serial"};
    if (issuer.empty()) {
      args.insert(args.end(), {"-selfsign", "-keyfile", key});
    } else {
      args.insert(args.end(), {"-cert", cert(issuer), "-keyfile", dir_ + "/" + issuer + ".key"});
    }
    OpenSsl(args);
  }

  std::string dir_;
};

// The certificates are made once for the suite, since 11 of them at three openssl commands each
// come to 33 runs. Tests read them but write to tmp_, which belongs to the single test along with
// dirs_.
class CertjoinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_dir_ = new testsupport::TempDir();
    pki_ = new Pki(pki_dir_->path());
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pki_dir_;
  }

  // A directory of authorities holding copies of the named certificates.
  std::string AuthorityDir(const std::vector<std::string>& names) {
    // Counting up gives cas1, cas2 and so on, so one test can hold several directories side by
    // side.
    std::string d = tmp_.File("cas" + std::to_string(++dirs_));
    mkdir(d.c_str(), 0755);
    for (const auto& n : names) Write(d + "/" + n + ".pem", Read(pki_->cert(n)));
    return d;
  }

  // Runs the built program rather than calling Main, so the exit status and both output streams
  // are checked as a user would see them.
  RunResult Certjoin(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {CERTJOIN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Run(argv);
  }

  // The certificates of a PEM file, each as its PEM text.
  static std::vector<std::string> Blocks(const std::string& pem) {
    // Text outside the blocks is dropped, so a caller that cares about stray content has to
    // compare the whole file as well.
    std::vector<std::string> out;
    size_t pos = 0;
    const std::string end = "-----END CERTIFICATE-----\n";
    while ((pos = pem.find("-----BEGIN CERTIFICATE-----", pos)) != std::string::npos) {
      size_t e = pem.find(end, pos);
      // The length includes the end marker and its newline, 26 characters. With pos 0 and e 500,
      // the block is 526 characters long and the search resumes at 526.
      out.push_back(pem.substr(pos, e + end.size() - pos));
      pos = e + end.size();
    }
    return out;
  }

  static inline testsupport::TempDir* pki_dir_ = nullptr;
  static inline Pki* pki_ = nullptr;
  testsupport::TempDir tmp_;
  int dirs_ = 0;
};

TEST_F(CertjoinTest, WritesIntermediateThenRootWhichOpensslAccepts) {
  std::string dir = AuthorityDir({"root", "inter"});
  // Blocks and files that add nothing: a private key, a certificate block
  // with headers, text around a block, an unrelated root.
  Write(dir + "/key.pem", Read(pki_dir_->File("leaf.key")));
  std::string inter = Read(pki_->cert("inter"));
  std::string with_headers = inter;
  // The headers go right after the BEGIN line and end with a blank line, as PEM requires. The
  // certificate itself stays intact, so it is the headers that make certjoin skip the block.
  with_headers.insert(with_headers.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n");
  Write(dir + "/headers.pem", with_headers);
  Write(dir + "/notes.txt", "not a certificate\n");
  std::string chain = tmp_.File("chain.pem");
  // Old content and a mode of 0600 are put in place first, to show that the content is replaced
  // while the mode survives.
  Write(chain, "old content that must go\n");
  chmod(chain.c_str(), 0600);

  RunResult r = Certjoin({"-dir", dir, "-chain", chain, "-leaf", pki_->cert("leaf")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  auto blocks = Blocks(Read(chain));
  ASSERT_EQ(blocks.size(), 2u) << Read(chain);
  // The issuer of the leaf comes first and the root last; the leaf itself is left out.
  EXPECT_EQ(blocks[0], inter);
  EXPECT_EQ(blocks[1], Read(pki_->cert("root")));
  // Blocks ignores text between certificates, so this comparison is what proves there is none.
  EXPECT_EQ(Read(chain), blocks[0] + blocks[1]);
  struct stat st;
  ASSERT_EQ(stat(chain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the replaced file keeps its mode

  // The root is the sole trust anchor, with the system's certificate directory and store switched
  // off. The chain file is passed as untrusted, so the leaf verifies only if the intermediate can
  // be found there.
  RunResult v = testsupport::Run({"openssl", "verify", "-no-CApath", "-no-CAstore", "-CAfile",
                                  pki_->cert("root"), "-untrusted", chain, "-purpose", "sslserver",
                                  pki_->cert("leaf")});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

// Both absent-identifier cases meet here: bareroot has neither identifier and must become a trust
// anchor, while inter_noakid has just a subject identifier and must not.
TEST_F(CertjoinTest, RootWithoutKeyIdsAndIntermediateWithoutAuthorityId) {
  std::string dir = AuthorityDir({"bareroot", "inter_noakid"});
  std::string chain = tmp_.File("chain-b.pem");
  // A new chain file gets 0666 less the file-creation mask.
  const mode_t mask = umask(027);
  RunResult r = Certjoin({"-dir", dir, "-chain", chain, "-leaf", pki_->cert("leaf_b")});
  // The child has inherited the mask by now. It is restored before the first assertion so that a
  // failure cannot leave 027 in force for later tests. The mode expected below follows from 0666
  // less 027, which is 0640.
  umask(mask);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Read(chain), Read(pki_->cert("inter_noakid")) + Read(pki_->cert("bareroot")));
  struct stat st;
  ASSERT_EQ(stat(chain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The leaf is read once from the directory and once from its own file. It verifies as its own
// trust anchor, is then recognised by its encoding and left out, and the run still succeeds with a
// file of zero bytes.
TEST_F(CertjoinTest, LeafThatIsARootOfTheDirectoryGivesAnEmptyChain) {
  // A root without key usage limits, so that it may serve TLS itself.
  std::string dir = AuthorityDir({"root", "inter", "selfserved"});
  std::string chain = tmp_.File("self.pem");
  RunResult r = Certjoin({"-dir", dir, "-chain", chain, "-leaf", pki_->cert("selfserved")});
  ASSERT_EQ(r.status, 0) << r.out;
  struct stat st;
  ASSERT_EQ(stat(chain.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

// Each leaf fails for its own reason: its dates, its extended key usage, its key usage, or an
// issuer that was not copied into the directory.
TEST_F(CertjoinTest, LeavesThatDoNotVerifyWriteNoFile) {
  std::string dir = AuthorityDir({"root", "inter"});
  const struct {
    const char* leaf;
    const char* reason;
  } cases[] = {
      {"expired", "certificate has expired"},
      {"client", "unsuitable certificate purpose"},
      // A root limited to signing certificates cannot serve TLS.
      {"root", "unsuitable certificate purpose"},
      {"foreign", "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    std::string chain = tmp_.File(std::string(c.leaf) + "-chain.pem");
    RunResult r = Certjoin({"-dir", dir, "-chain", chain, "-leaf", pki_->cert(c.leaf)});
    EXPECT_EQ(r.status, 1) << c.leaf;
    EXPECT_EQ(r.out, std::string("Chain creation failed: ") + c.reason + "\n") << c.leaf;
    // Join returns on a failed verification before it reaches CreateChainedCert, so the path must
    // still be free. A separate path per leaf keeps the cases apart.
    EXPECT_NE(access(chain.c_str(), F_OK), 0) << c.leaf;
  }
}

// The cases follow the order in which Join works: the directory, the files in it, the leaf, then
// the output. Those that stop before the output can leave out -chain. The last one has valid input
// throughout, so it gets as far as writing and fails on the missing parent directory.
TEST_F(CertjoinTest, InputAndOutputFailures) {
  std::string dir = AuthorityDir({"root", "inter"});
  std::string with_sub = AuthorityDir({"root"});
  mkdir((with_sub + "/sub").c_str(), 0755);
  std::string no_cert = tmp_.File("nocert.pem");
  Write(no_cert, "nothing here\n");
  std::string leaf = pki_->cert("leaf");
  std::string missing = tmp_.File("missing");
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, "Unable to open directory : open : No such file or directory"},
      {{"-dir", missing, "-leaf", leaf},
       "Unable to open directory " + missing + ": open " + missing + ": No such file or directory"},
      // A regular file opens; listing its entries fails.
      {{"-dir", leaf, "-leaf", leaf}, "Unable to read dir " + leaf + ": readdir " + leaf + ": Not a directory"},
      {{"-dir", leaf + "/sub", "-leaf", leaf},
       "Unable to open directory " + leaf + "/sub: open " + leaf + "/sub: Not a directory"},
      {{"-dir", with_sub, "-leaf", leaf},
       "Unable to read cert sub: Unable to read cert " + with_sub + "/sub: read " + with_sub +
           "/sub: Is a directory"},
      {{"-dir", dir, "-leaf", missing},
       "Unable to read leaf cert " + missing + ": open " + missing + ": No such file or directory"},
      {{"-dir", dir, "-leaf", no_cert}, "Unable to read leaf cert " + no_cert + ": <nil>"},
      {{"-dir", dir, "-leaf", leaf, "-chain", missing + "/chain.pem"},
       "Unable to create file " + missing + "/chain.pem: open " + missing +
           "/chain.pem: No such file or directory"},
  };
  for (const auto& c : cases) {
    RunResult r = Certjoin(c.args);
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_EQ(r.out, c.line + "\n");
  }
}

// Usage text goes to the error stream in both cases; the status is what separates a mistake, 2,
// from a request for help, 0.
TEST_F(CertjoinTest, OptionErrorsAndHelp) {
  RunResult bad = Certjoin({"-bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("-leaf string"), std::string::npos) << bad.err;
  RunResult help = Certjoin({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("path to the leaf certificate"), std::string::npos);
}

}  // namespace
