/*
 * Builds a throwaway directory server in a temporary directory: it writes schema and
 * configuration, loads the base entries with slapadd, then launches slapd and polls until both
 * ports listen. The methods that change or query the directory run the LDAP command-line tools
 * against the plain port, bound as the root DN. They depend on the placement and port that Start
 * records, so Start must come first. Failures are thrown as std::runtime_error with the tool's
 * output or the end of the server's log.
 */
#include "testsupport/slapd/slapd.h"

#include <sys/stat.h>

#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testsupport/internal.h"

namespace testsupport {

namespace {

// No entry in kBase has this DN: it exists through rootdn and rootpw in slapd.conf alone, and
// slapd does not apply its access rules to it.
constexpr const char* kRootDN = "cn=root,o=org";
constexpr const char* kRootPassword = "root-pw";

// The attribute the code under test writes, under the documentation arc
// of private enterprise numbers.
constexpr const char* kSchema =
    "attributetype ( 1.3.6.1.4.1.32473.1.1.1 NAME 'kexohost-info'\n"
    "  DESC 'Configuration servers given to the agents, as JSON'\n"
    "  EQUALITY caseExactMatch\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n"
    "objectclass ( 1.3.6.1.4.1.32473.1.2.1 NAME 'kexoHostContainer'\n"
    "  DESC 'An entry that may carry kexohost-info'\n"
    "  SUP top AUXILIARY\n"
    "  MAY kexohost-info )\n";

// The DNs and passwords repeat the public constants of Slapd, so change both together. The suffix
// entry stands first because slapadd wants a parent before its children.
constexpr const char* kBase =
    "dn: o=org\nobjectClass: organization\no: org\n\n"
    "dn: cn=admin,o=org\nobjectClass: person\ncn: admin\nsn: admin\nuserPassword: admin-pw\n\n"
    "dn: cn=reader,o=org\nobjectClass: person\ncn: reader\nsn: reader\nuserPassword: reader-pw\n";

// The LDAP tools read no configuration file of the machine or the user.
const std::map<std::string, std::string> kToolEnv = {{"LDAPNOINIT", "1"}};

// Decodes padded base64, where each 4 characters give 3 bytes: for "YQ==" n is 3, the two '='
// bring len down to 1, and the result is "a".
std::string Base64Decode(const std::string& in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) throw std::runtime_error("slapd: bad base64 in ldapsearch output");
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; i--) len--;
  out.resize(len);
  return out;
}

}  // namespace

void Slapd::Start(const ServerPlacement& where) {
  where_ = where;
  const Pki& pki = SharedPki();
  dir_ = std::make_unique<TempDir>();
  const std::string data = dir_->File("data");
  if (mkdir(data.c_str(), 0700) != 0) throw std::runtime_error("slapd: cannot make " + data);
  WriteWholeFile(dir_->File("kexo.schema"), kSchema);
  const std::string conf = dir_->File("slapd.conf");
  // The first "access to" clause that matches decides, so the one for userPassword must precede
  // "access to *"; behind it, it would never apply and every bound user could read the passwords.
  // "by anonymous auth" lets a bind check a password without making it readable.
  WriteWholeFile(conf,
                 "include /etc/ldap/schema/core.schema\n"
                 "include /etc/ldap/schema/cosine.schema\n"
                 "include /etc/ldap/schema/inetorgperson.schema\n"
                 "include " + dir_->File("kexo.schema") + "\n"
                 "pidfile " + dir_->File("slapd.pid") + "\n"
                 "argsfile " + dir_->File("slapd.args") + "\n"
                 "modulepath /usr/lib/ldap\n"
                 "moduleload back_mdb\n"
                 "TLSCACertificateFile " + pki.ca_cert + "\n"
                 "TLSCertificateFile " + pki.server_cert + "\n"
                 "TLSCertificateKeyFile " + pki.server_key + "\n"
                 "database mdb\n"
                 "suffix \"o=org\"\n"
                 "rootdn \"" + kRootDN + "\"\n"
                 "rootpw " + kRootPassword + "\n"
                 "directory " + data + "\n"
                 "access to attrs=userPassword\n"
                 "  by self write\n"
                 "  by anonymous auth\n"
                 "  by * none\n"
                 "access to *\n"
                 "  by dn.exact=\"cn=admin,o=org\" write\n"
                 "  by users read\n"
                 "  by * none\n");
  WriteWholeFile(dir_->File("base.ldif"), kBase);
  // slapadd writes the database files itself, so it has to finish before slapd opens them.
  RunResult add = Run({"/usr/sbin/slapadd", "-f", conf, "-l", dir_->File("base.ldif")});
  if (add.status != 0) throw std::runtime_error("slapadd failed: " + add.out + add.err);
  std::string log = dir_->File("slapd.log");
  // A free port can be lost to another process between the pick and slapd's bind, hence up to
  // three launches, each with its ports picked again.
  for (int attempt = 0; attempt < 3; attempt++) {
    ldap_port_ = PickPort(where.port);
    ldaps_port_ = PickPort(where.secure_port);
    // Two separate picks may return the same number, which slapd could not bind twice. An LDAPS
    // port fixed by the caller is left alone.
    if (ldaps_port_ == ldap_port_ && !where.secure_port) ldaps_port_ = FreePort();
    // Any -d option, even with level 0, keeps slapd in the foreground; otherwise it would detach
    // and proc_ would watch a process that had already exited.
    proc_ = std::make_unique<Process>(
        Placed(where, {"/usr/sbin/slapd", "-d", "0", "-f", conf, "-h",
                       "ldap://127.0.0.1:" + std::to_string(ldap_port_) + "/ ldaps://127.0.0.1:" +
                           std::to_string(ldaps_port_) + "/"}),
        std::map<std::string, std::string>{}, log);
    auto up = [&] { return Listening(where, ldap_port_) && Listening(where, ldaps_port_); };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // An early exit of slapd ends the wait at once instead of using up the 30 seconds.
    while (proc_->Running() && std::chrono::steady_clock::now() < deadline && !up()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (up()) return;
    proc_.reset();
  }
  throw std::runtime_error("slapd did not start: " + TailOfFile(log));
}

// dir_ and the port numbers stay as they are; a second call finds proc_ null and does nothing.
void Slapd::Stop() {
  if (proc_) proc_->Stop(0);
  proc_.reset();
}

// Members are destroyed in reverse order of declaration, so proc_ goes before dir_, which holds
// the server's database and log.
Slapd::~Slapd() = default;

RunResult Slapd::Tool(const std::vector<std::string>& argv, const std::string& input) const {
  return Run(Placed(where_, argv), input, kToolEnv);
}

void Slapd::Modify(const std::string& ldif) const {
  RunResult r = Tool({"ldapmodify", "-x", "-H", "ldap://127.0.0.1:" + std::to_string(ldap_port_), "-D", kRootDN,
                      "-w", kRootPassword},
                     ldif);
  if (r.status != 0) throw std::runtime_error("ldapmodify failed: " + r.out + r.err);
}

void Slapd::Add(const std::string& ldif) const {
  // With -a, a record that has no changetype is taken as an entry to add.
  RunResult r = Tool({"ldapmodify", "-a", "-x", "-H", "ldap://127.0.0.1:" + std::to_string(ldap_port_), "-D",
                      kRootDN, "-w", kRootPassword},
                     ldif);
  if (r.status != 0) throw std::runtime_error("ldapadd failed: " + r.out + r.err);
}

std::string Slapd::AddContext(const std::string& name) const {
  std::string dn = "ou=" + name + ",o=org";
  Add("dn: " + dn + "\nobjectClass: organizationalUnit\nobjectClass: kexoHostContainer\nou: " + name + "\n");
  return dn;
}

std::optional<std::vector<std::string>> Slapd::Values(const std::string& dn, const std::string& attribute) const {
  // The options shape the output for the loop below: -LLL drops comments and the version line, and
  // ldif-wrap=no keeps a long value on one line. "-s base" limits the search to dn itself.
  RunResult r = Tool({"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H",
                      "ldap://127.0.0.1:" + std::to_string(ldap_port_), "-D", kRootDN, "-w", kRootPassword, "-s",
                      "base", "-b", dn, attribute},
                     "");
  if (r.status == 32) return std::nullopt;  // no such object
  if (r.status != 0) throw std::runtime_error("ldapsearch failed: " + r.out + r.err);
  // Stays empty when the entry exists but lacks the attribute, which callers can tell from
  // nullopt.
  std::vector<std::string> values;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t end = r.out.find('\n', pos);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(pos, end - pos);
    pos = end + 1;
    // LDIF puts "::" before a base64 value and ":" before a plain one. The comparison is
    // case-sensitive, so attribute must be spelt as ldapsearch prints it.
    if (line.rfind(attribute + ":: ", 0) == 0) {
      values.push_back(Base64Decode(line.substr(attribute.size() + 3)));
    } else if (line.rfind(attribute + ": ", 0) == 0) {
      values.push_back(line.substr(attribute.size() + 2));
    }
  }
  return values;
}

Slapd& SharedSlapd() {
  static std::mutex mu;
  static std::unique_ptr<Slapd> s;
  std::lock_guard lk(mu);
  // s is set only once Start has returned: if Start throws, the next caller tries again with a new
  // object. Holding the lock meanwhile makes other first callers wait for a running server.
  if (!s) {
    auto started = std::make_unique<Slapd>();
    started->Start();
    s = std::move(started);
  }
  return *s;
}

}  // namespace testsupport
