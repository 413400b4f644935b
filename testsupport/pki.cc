// The test PKI, made with the openssl command.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testsupport/internal.h"
#include "testsupport/testsupport.h"

namespace testsupport {

namespace {

// Builds a small certificate authority set by running the openssl command, so that tests have
// good, expired, wrongly named and foreign certificates at hand. MakePki creates the keys in
// parallel and then the certificates one after another, each through Issue, which turns a key into
// a request and has a CA directory sign it. IssueLeaf adds further leaves under the first CA, and
// SharedPki keeps one set for the whole process, either made fresh or read from a directory named
// in the environment. A CA certificate must exist before the leaves it signs, and a failed openssl
// command surfaces as an exception carrying its command line and stderr.
void OpenSsl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  // A machine's OPENSSL_CONF must not change what we make: every command
  // that reads a configuration is given ours.
  RunResult r = Run(argv, "", {{"OPENSSL_CONF", kUnsetEnv}});
  // A missing openssl lands here too: Run reports it as status 127 instead of throwing.
  if (r.status != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    throw std::runtime_error("pki: " + cmd + " failed (" + std::to_string(r.status) + "): " + r.err);
  }
}

// ASN.1 GeneralizedTime of now + offset seconds, as `openssl ca` takes it.
std::string CaTime(long offset) {
  // The offset may be negative: -86400 gives the same time yesterday. The result is in UTC, as the
  // closing Z says, for example 20300102030405Z.
  time_t t = time(nullptr) + offset;
  tm g{};
  gmtime_r(&t, &g);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &g);
  return buf;
}

// The configuration of one CA directory: the request defaults and the
// certificate profiles the leaves are issued with.
std::string CaConfig(const std::string& d) {
  // unique_subject = no lets one CA issue several certificates for /CN=localhost, which MakePki
  // does for the server and the expired one. copy_extensions = none means that extensions come
  // from the chosen profile alone, not from the request. The CN under [dn] gives way to the -subj
  // that Issue passes. The keyid lines in the leaf profiles need an issuer with a subject key
  // identifier, which ca_ext provides.
  return "[req]\n"
         "distinguished_name = dn\n"
         "prompt = no\n"
         "[dn]\n"
         "CN = unused\n"
         "[ca]\n"
         "default_ca = kexo\n"
         "[kexo]\n"
         "database = " + d + "/index.txt\n"
         "new_certs_dir = " + d + "/issued\n"
         "serial = " + d + "/serial\n"
         "default_md = sha256\n"
         "policy = any\n"
         "unique_subject = no\n"
         "copy_extensions = none\n"
         "email_in_dn = no\n"
         "[any]\n"
         "commonName = supplied\n"
         "[ca_ext]\n"
         "basicConstraints = critical,CA:TRUE\n"
         "keyUsage = critical,keyCertSign,cRLSign\n"
         "subjectKeyIdentifier = hash\n"
         "[server_ext]\n"
         "basicConstraints = critical,CA:FALSE\n"
         "keyUsage = critical,digitalSignature,keyEncipherment\n"
         "extendedKeyUsage = serverAuth,clientAuth\n"
         "subjectAltName = DNS:localhost,IP:127.0.0.1\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid\n"
         "[client_ext]\n"
         "basicConstraints = critical,CA:FALSE\n"
         "keyUsage = critical,digitalSignature,keyEncipherment\n"
         "extendedKeyUsage = clientAuth\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid\n"
         "[wrongname_ext]\n"
         "basicConstraints = critical,CA:FALSE\n"
         "keyUsage = critical,digitalSignature,keyEncipherment\n"
         "extendedKeyUsage = serverAuth,clientAuth\n"
         "subjectAltName = DNS:elsewhere.invalid\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid\n";
}

void MakeCaDir(const std::string& d) {
  // mkdir fails on a directory that already exists, so d must be new and its parent must be there.
  if (mkdir(d.c_str(), 0700) != 0 || mkdir((d + "/issued").c_str(), 0700) != 0) {
    throw std::runtime_error("pki: cannot make " + d);
  }
  WriteWholeFile(d + "/openssl.cnf", CaConfig(d));
  // openssl ca wants its database file to exist, even with nothing issued yet.
  WriteWholeFile(d + "/index.txt", "");
  WriteWholeFile(d + "/serial", "1000\n");
}

// Issues cert for key with the given subject and profile of the CA in
// ca_dir; self-signed when ca_cert is empty. Validity from start to end
// (seconds from now).
void Issue(const std::string& ca_dir, const std::string& ca_cert, const std::string& ca_key,
           const std::string& key, const std::string& subject, const std::string& profile,
           long start, long end, const std::string& out) {
  std::string cnf = ca_dir + "/openssl.cnf";
  std::string csr = out + ".csr";
  // The request is signed with the leaf's own key, which is how the CA learns the public key. Only
  // subject and key are taken from it.
  OpenSsl({"req", "-new", "-config", cnf, "-key", key, "-subj", subject, "-out", csr});
  // -batch keeps openssl from asking for confirmation. -rand_serial is needed because every CA
  // directory starts from the same serial file: leaves made by IssueLeaf in separate directories
  // would otherwise carry equal serials under one issuer.
  std::vector<std::string> args = {"ca",         "-batch",      "-config",    cnf,
                                   "-keyfile",   ca_key,        "-in",        csr,
                                   "-out",       out,           "-extensions", profile,
                                   "-startdate", CaTime(start), "-enddate",   CaTime(end),
                                   "-notext",    "-rand_serial"};
  // Self-signing requires that key and ca_key are the same key, as the request must be signed by
  // the key that signs the certificate.
  if (ca_cert.empty()) {
    args.push_back("-selfsign");
  } else {
    args.push_back("-cert");
    args.push_back(ca_cert);
  }
  OpenSsl(args);
  unlink(csr.c_str());
}

// 86400 seconds. The longest span used, 3650 days, is 315360000 seconds and fits a 32-bit long.
constexpr long kDay = 24 * 3600;

// Sets names only and touches no file. MakePki and ReadPki both use it, so a directory written by
// one has the layout the other looks for.
void FillPaths(Pki& p, const std::string& dir) {
  p.dir = dir;
  p.ca_cert = dir + "/ca.crt";
  p.ca_key = dir + "/ca.key";
  p.server_cert = dir + "/server.crt";
  p.server_key = dir + "/server.key";
  p.server_pem = dir + "/server.pem";
  p.client_cert = dir + "/client.crt";
  p.client_key = dir + "/client.key";
  p.other_ca_cert = dir + "/other-ca.crt";
  p.other_ca_key = dir + "/other-ca.key";
  p.other_server_cert = dir + "/other-server.crt";
  p.other_server_key = dir + "/other-server.key";
  p.expired_cert = dir + "/expired.crt";
  p.expired_key = dir + "/expired.key";
  p.wrongname_cert = dir + "/wrongname.crt";
  p.wrongname_key = dir + "/wrongname.key";
}

}  // namespace

// dir must exist already. The certificates are issued in sequence because those of one CA share
// its index file.
Pki MakePki(const std::string& dir) {
  Pki p;
  FillPaths(p, dir);
  // RSA key generation is the slow part: all keys at once.
  std::vector<std::string> keys = {p.ca_key,           p.server_key,  p.client_key,
                                   p.other_ca_key,     p.other_server_key,
                                   p.expired_key,      p.wrongname_key};
  // One slot per key, sized before the threads start, so each thread writes only its own string
  // and no lock is needed.
  std::vector<std::string> errors(keys.size());
  std::vector<std::thread> workers;
  for (size_t i = 0; i < keys.size(); ++i) {
    workers.emplace_back([&, i] {
      // An exception that left the thread function would end the whole process, so its text is
      // carried back to the caller's thread.
      try {
        OpenSsl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                 keys[i]});
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  // Join before looking at errors: the threads hold references to keys and errors. Of several
  // failures, the first in key order is reported.
  for (auto& t : workers) t.join();
  for (const auto& e : errors) {
    if (!e.empty()) throw std::runtime_error(e);
  }

  std::string ca_dir = dir + "/ca", other_dir = dir + "/other-ca";
  MakeCaDir(ca_dir);
  MakeCaDir(other_dir);
  // Start dates a day back, so that a clock a little behind still accepts.
  Issue(ca_dir, "", p.ca_key, p.ca_key, "/CN=Kexo Test CA", "ca_ext", -kDay, 3650 * kDay,
        p.ca_cert);
  Issue(other_dir, "", p.other_ca_key, p.other_ca_key, "/CN=Kexo Other Test CA", "ca_ext", -kDay,
        3650 * kDay, p.other_ca_cert);
  Issue(ca_dir, p.ca_cert, p.ca_key, p.server_key, "/CN=localhost", "server_ext", -kDay,
        825 * kDay, p.server_cert);
  Issue(ca_dir, p.ca_cert, p.ca_key, p.client_key, "/CN=kexoclient", "client_ext", -kDay,
        825 * kDay, p.client_cert);
  // Same subject and profile as the server certificate but signed by the other CA, so a client
  // that trusts only ca.crt must refuse it.
  Issue(other_dir, p.other_ca_cert, p.other_ca_key, p.other_server_key, "/CN=localhost",
        "server_ext", -kDay, 825 * kDay, p.other_server_cert);
  // Valid from 30 days ago until 2 days ago. The two days of margin keep it expired even for a
  // clock that is a day slow.
  Issue(ca_dir, p.ca_cert, p.ca_key, p.expired_key, "/CN=localhost", "server_ext", -30 * kDay,
        -2 * kDay, p.expired_cert);
  Issue(ca_dir, p.ca_cert, p.ca_key, p.wrongname_key, "/CN=elsewhere.invalid", "wrongname_ext",
        -kDay, 825 * kDay, p.wrongname_cert);
  // Key first, then certificate, in one file. It holds a private key, hence mode 0600.
  WriteWholeFile(p.server_pem, ReadWholeFile(p.server_key) + ReadWholeFile(p.server_cert), 0600);
  return p;
}

// Uses only the CA certificate and key of pki. Two calls running at once need different names
// within a dir, since MakeCaDir throws when the directory is already there.
Leaf IssueLeaf(const Pki& pki, const std::string& dir, const std::string& name,
               const std::string& cn, const std::vector<std::string>& alt_names) {
  Leaf leaf{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  // A CA directory of this leaf's own (its index and serial), so that
  // leaves of one CA can be issued at the same time from anywhere.
  std::string ca_dir = dir + "/" + name + ".ca";
  MakeCaDir(ca_dir);
  std::string alt;
  for (const auto& a : alt_names) alt += (alt.empty() ? "" : ",") + a;
  // Replaces the configuration that MakeCaDir wrote. CaConfig ends with a newline, so the extra
  // section can simply follow it.
  WriteWholeFile(ca_dir + "/openssl.cnf",
                 CaConfig(ca_dir) +
                     "[leaf_ext]\n"
                     "basicConstraints = critical,CA:FALSE\n"
                     "keyUsage = critical,digitalSignature,keyEncipherment\n"
                     "extendedKeyUsage = serverAuth,clientAuth\n" +
                     (alt.empty() ? "" : "subjectAltName = " + alt + "\n") +
                     "subjectKeyIdentifier = hash\n"
                     "authorityKeyIdentifier = keyid\n");
  OpenSsl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", leaf.key});
  Issue(ca_dir, pki.ca_cert, pki.ca_key, leaf.key, "/CN=" + cn, "leaf_ext", -kDay, 825 * kDay,
        leaf.cert);
  // The result is ignored: the leaf is complete by now, and leftovers here are no reason to fail a
  // test.
  Run({"rm", "-rf", ca_dir});
  return leaf;
}

// Creates nothing, and throws at the first listed file that can't be read, so a wrong directory
// shows up here and not later in some TLS handshake.
Pki ReadPki(const std::string& dir) {
  Pki p;
  FillPaths(p, dir);
  for (const auto& f : {p.ca_cert, p.server_cert, p.server_key, p.server_pem, p.client_cert,
                        p.client_key, p.other_ca_cert, p.other_server_cert, p.expired_cert,
                        p.wrongname_cert}) {
    if (access(f.c_str(), R_OK) != 0) throw std::runtime_error("pki: missing " + f);
  }
  return p;
}

// The static is initialised once even when several threads call at the same time. If making the
// set throws, the next call tries again.
const Pki& SharedPki() {
  struct Holder {
    // Stays null when the set comes from KEXO_TEST_PKI_DIR, so a directory supplied from outside
    // is not removed at exit.
    std::unique_ptr<TempDir> dir;
    Pki pki;
  };
  // Destroyed at exit (after the shared servers, which are made later).
  static const std::unique_ptr<Holder> holder = [] {
    auto h = std::make_unique<Holder>();
    const char* env = std::getenv("KEXO_TEST_PKI_DIR");
    // A variable set to the empty string counts as not set.
    if (env && *env) {
      h->pki = ReadPki(env);
    } else {
      h->dir = std::make_unique<TempDir>();
      h->pki = MakePki(h->dir->path());
    }
    return h;
  }();
  return holder->pki;
}

}  // namespace testsupport
