/*
 * Opens LDAPS connections through OpenLDAP's client library and runs binds and modify requests on
 * them. DialTLS checks the address, creates the handle, sets its options, builds a TLS context
 * from them and only then connects; that order matters, since the context takes up the options set
 * before it. The handle belongs to a Conn, whose mutex covers each request and the close, and a
 * null handle marks a closed connection. Failures come back as LdapError values with the library's
 * result code and, where there is one, its diagnostic text.
 */
#include "platform/ldap/ldap.h"

#include <ldap.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/fmt.h"
#include "platform/base/hostport.h"

namespace platform::ldap {

namespace {

platform::Error NewLdapError(int code, std::string diagnostic) {
  return std::make_shared<LdapError>(code, std::move(diagnostic));
}

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  // The remainder in milliseconds becomes microseconds: 1500 ms gives 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1000 * 1000);
  return tv;
}

// The diagnostic text the library keeps for the handle's last failure.
std::string Diagnostic(LDAP* ld) {
  char* msg = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &msg) != LDAP_OPT_SUCCESS || !msg) return "";
  // The library allocated msg, so it is copied and then released with ldap_memfree.
  std::string out = msg;
  ldap_memfree(msg);
  return out;
}

// A file holding the trusted CAs for as long as the TLS context is made
// from it; removed on destruction.
class CaFile {
 public:
  explicit CaFile(const std::string& pem) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kexo-ldapca-XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a writable buffer ending in a NUL.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());  // mode 0600, a name of its own
    if (fd < 0) {
      err_ = platform::Errorf("ldap: creating the CA file: %s", std::strerror(errno));
      return;
    }
    // Set as soon as the file exists, so the destructor removes it even when writing fails. After
    // a failed mkstemp the path stays empty and nothing is unlinked.
    path_ = buf.data();
    size_t done = 0;
    while (done < pem.size()) {
      // write may take only part of the data, so the loop goes on from done; an interrupted call
      // is simply repeated.
      ssize_t n = write(fd, pem.data() + done, pem.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err_ = platform::Errorf("ldap: writing the CA file: %s", std::strerror(errno));
        break;
      }
      done += static_cast<size_t>(n);
    }
    close(fd);
  }
  ~CaFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  const platform::Error& err() const { return err_; }

 private:
  std::string path_;
  platform::Error err_;
};

}  // namespace

LdapError::LdapError(int code, std::string diagnostic) : code_(code), diagnostic_(std::move(diagnostic)) {}

std::string LdapError::Error() const {
  std::string text = platform::Sprintf("LDAP Result Code %d %q", code_, ldap_err2string(code_));
  if (!diagnostic_.empty()) text += ": " + diagnostic_;
  return text;
}

platform::Result<std::shared_ptr<Conn>> Conn::DialTLS(const std::string& hostport, const DialOptions& options) {
  // The library takes a blank-separated list of URIs: anything but one
  // host:port could add a server (even a plain-text one) that the bind
  // password would be sent to.
  if (auto hp = platform::ParseHostPort(hostport); !hp.ok()) return hp.err();
  LDAP* ld = nullptr;
  const std::string uri = "ldaps://" + hostport;
  int rc = ldap_initialize(&ld, uri.c_str());
  if (rc != LDAP_SUCCESS || !ld) {
    // Covers success without a handle as well, so the error never carries the success code.
    return NewLdapError(rc == LDAP_SUCCESS ? LDAP_PARAM_ERROR : rc, "invalid address " + hostport);
  }
  // From here conn owns ld, and each early return below frees the handle through the destructor.
  std::shared_ptr<Conn> conn(new Conn(ld));
  auto set = [&](int option, const void* value) -> platform::Error {
    if (ldap_set_option(ld, option, value) == LDAP_OPT_SUCCESS) return nullptr;
    return NewLdapError(LDAP_PARAM_ERROR, platform::Sprintf("setting option 0x%x", option));
  };
  const int version = LDAP_VERSION3;
  const int demand = LDAP_OPT_X_TLS_DEMAND;
  const timeval connect_tv = ToTimeval(options.connect_timeout);
  const timeval request_tv = ToTimeval(options.request_timeout);
  if (auto err = set(LDAP_OPT_PROTOCOL_VERSION, &version)) return err;
  // With referrals off, the library does not follow a server's pointer to another server.
  if (auto err = set(LDAP_OPT_REFERRALS, LDAP_OPT_OFF)) return err;
  if (auto err = set(LDAP_OPT_RESTART, LDAP_OPT_ON)) return err;
  if (auto err = set(LDAP_OPT_NETWORK_TIMEOUT, &connect_tv)) return err;
  if (auto err = set(LDAP_OPT_TIMEOUT, &request_tv)) return err;
  if (auto err = set(LDAP_OPT_X_TLS_REQUIRE_CERT, &demand)) return err;
  if (options.min_version) {
    const int v = options.min_version;  // the wire numbers are the library's
    if (auto err = set(LDAP_OPT_X_TLS_PROTOCOL_MIN, &v)) return err;
  }
  if (options.max_version) {
    const int v = options.max_version;
    if (auto err = set(LDAP_OPT_X_TLS_PROTOCOL_MAX, &v)) return err;
  }
  // Declared at function level so that the file outlasts the if block and still exists when the
  // context is made.
  std::optional<CaFile> ca;
  if (options.ca_pem) {
    ca.emplace(*options.ca_pem);
    if (ca->err()) return ca->err();
    if (auto err = set(LDAP_OPT_X_TLS_CACERTFILE, ca->path().c_str())) return err;
  }
  // The settings above apply to this handle alone, through a context of
  // its own (made now, while the CA file exists).
  const int client = 0;
  if (ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client) != LDAP_OPT_SUCCESS) {
    return NewLdapError(LDAP_CONNECT_ERROR, "cannot set up TLS with the trusted CAs: " + Diagnostic(ld));
  }
  // Connects now and not at the first request, so a refused connection or failed handshake is
  // reported by DialTLS.
  rc = ldap_connect(ld);
  if (rc != LDAP_SUCCESS) return NewLdapError(rc, Diagnostic(ld));
  return conn;
}

Conn::~Conn() { Close(); }

// Waits for a running request because it takes the same mutex. A second call finds ld_ null and
// does nothing, so the destructor may follow an explicit Close.
void Conn::Close() {
  std::lock_guard lk(mu_);
  if (ld_) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  ld_ = nullptr;
}

// Call with mu_ held and ld_ open: the diagnostic belongs to the handle's last operation, and
// another request in between would replace it.
platform::Error Conn::Fail(int code) { return std::make_shared<LdapError>(code, Diagnostic(ld_)); }

platform::Error Conn::SimpleBind(const std::string& dn, const std::string& password) {
  if (password.empty()) {
    return std::make_shared<LdapError>(LDAP_INAPPROPRIATE_AUTH, "an empty password is not sent");
  }
  std::lock_guard lk(mu_);
  if (!ld_) return std::make_shared<LdapError>(LDAP_SERVER_DOWN, "connection closed");
  berval cred;
  // berval has no const pointer, hence the cast; the length is given separately, so the password
  // is not cut at a NUL byte.
  cred.bv_val = const_cast<char*>(password.data());
  cred.bv_len = password.size();
  int rc = ldap_sasl_bind_s(ld_, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  return rc == LDAP_SUCCESS ? nullptr : Fail(rc);
}

platform::Error Conn::Modify(const std::string& dn, ModOp op, const std::string& attribute,
                             const std::vector<std::string>& values) {
  std::vector<berval> vals;
  std::vector<berval*> ptrs;
  if (op != ModOp::kDelete) {
    vals.reserve(values.size());
    for (const auto& v : values) vals.push_back(berval{static_cast<ber_len_t>(v.size()), const_cast<char*>(v.data())});
    // Pointers are taken only once vals is complete, since growth could move its elements. The
    // values themselves are not copied and must stay alive until the request returns.
    for (auto& v : vals) ptrs.push_back(&v);
  }
  ptrs.push_back(nullptr);
  LDAPMod mod{};
  mod.mod_op = LDAP_MOD_BVALUES |
               (op == ModOp::kAdd ? LDAP_MOD_ADD : op == ModOp::kReplace ? LDAP_MOD_REPLACE : LDAP_MOD_DELETE);
  mod.mod_type = const_cast<char*>(attribute.c_str());
  // A null list asks for the whole attribute to be deleted; otherwise the null pointer pushed
  // above ends the array.
  mod.mod_bvalues = op == ModOp::kDelete ? nullptr : ptrs.data();
  LDAPMod* mods[] = {&mod, nullptr};
  // Locked only once the request is built, so the mutex is held just for the handle check, the
  // exchange and the reading of its diagnostic.
  std::lock_guard lk(mu_);
  if (!ld_) return std::make_shared<LdapError>(LDAP_SERVER_DOWN, "connection closed");
  int rc = ldap_modify_ext_s(ld_, dn.c_str(), mods, nullptr, nullptr);
  return rc == LDAP_SUCCESS ? nullptr : Fail(rc);
}

}  // namespace platform::ldap
