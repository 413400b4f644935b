// An OpenLDAP slapd for tests, on free loopback ports: plain LDAP for the
// test's own set-up and checks (through the LDAP command-line tools, an
// independent client), LDAPS with the shared PKI's server leaf for the code
// under test. Dial it by 127.0.0.1 (the leaf names that address; the client
// library would replace "localhost" by the machine's name).
//
// The directory under the suffix o=org holds:
//   cn=admin,o=org   password "admin-pw": may write every entry
//   cn=reader,o=org  password "reader-pw": may read, never write
// and the schema adds the attribute kexohost-info (a directory string,
// several values allowed) with the auxiliary class kexoHostContainer that
// permits it. AddContext makes an entry that may carry it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace testsupport {

class Slapd {
 public:
  static constexpr const char* kSuffix = "o=org";
  static constexpr const char* kAdminDN = "cn=admin,o=org";
  static constexpr const char* kAdminPassword = "admin-pw";
  static constexpr const char* kReaderDN = "cn=reader,o=org";
  static constexpr const char* kReaderPassword = "reader-pw";

  // Starts slapd (throws std::runtime_error when it cannot), by default on
  // this process's loopback on free ports; where.port and where.secure_port
  // fix the plain and the LDAPS port. The LDAP tools of the methods below
  // run where the server runs.
  void Start(const ServerPlacement& where = {});
  // Stops it (SIGKILL); connections to it are cut.
  void Stop();
  ~Slapd();

  int port() const { return ldaps_port_; }
  int plain_port() const { return ldap_port_; }
  // "127.0.0.1:<LDAPS port>"
  std::string hostport() const { return "127.0.0.1:" + std::to_string(ldaps_port_); }

  // Runs LDIF change records (or plain entries, added) as the directory's
  // root; throws on failure.
  void Modify(const std::string& ldif) const;
  void Add(const std::string& ldif) const;
  // Adds an organizational unit "ou=<name>,o=org" that may carry
  // kexohost-info, and returns its DN.
  std::string AddContext(const std::string& name) const;
  // The values of one attribute of an entry; nullopt when the entry does
  // not exist.
  std::optional<std::vector<std::string>> Values(const std::string& dn, const std::string& attribute) const;

 private:
  RunResult Tool(const std::vector<std::string>& argv, const std::string& input) const;

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Process> proc_;
  ServerPlacement where_;
  int ldap_port_ = 0;
  int ldaps_port_ = 0;
};

// One slapd per test process, started on first use.
Slapd& SharedSlapd();

}  // namespace testsupport
