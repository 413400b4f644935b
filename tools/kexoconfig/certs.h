// Installing the three certificate files that the tools use for mutual TLS,
// the ZK_URI line of the installation's config file, the credentials
// directory, and whether a configuration already exists.
//
// A certificate that replaces another while a wrapped KEXO key exists is
// installed in two passes around the rest of the configuration: the first
// pass loads the RSA pair and the KEXO key while the old files are still in
// place and holds the changed file back; the second re-wraps and stores the
// KEXO key once and then installs it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace kexoconfig {

inline constexpr const char* kCertsDir = "/etc/opt/tolvar/kexo/certs";
inline constexpr const char* kConfigFile = "/etc/opt/tolvar/kexo/config";

// The key store's operations that certificate installation relies on.
struct KeyOps {
  std::function<platform::Error()> init_keys;       // load the RSA pair of the certificate directory
  std::function<platform::Error()> init_kexo_keys;  // load (unwrap) the KEXO key, once
  std::function<platform::Error()> rewrap;          // wrap the loaded KEXO key anew and store it
  std::function<bool()> has_wrapped_key;            // a wrapped KEXO key is stored
};

// The key store's own, for the certificate directory certs_dir.
KeyOps InstallationKeyOps(const std::string& certs_dir = kCertsDir);

// Where each of the three files comes from (empty: not installed).
struct CertSources {
  std::string ca;    // installed as <certs>/rootCAs/SSCert.pem
  std::string cert;  // installed as <certs>/servercert.pem
  std::string key;   // installed as <certs>/serverkey.pem
};

// The installation of one run. The certificate phase lasts between the
// pass that held a changed file back and the pass that installed it.
class Certificates {
 public:
  explicit Certificates(CertSources sources, KeyOps ops = InstallationKeyOps(),
                        std::string certs_dir = kCertsDir);

  // One pass over the three files, in the order CA, certificate, key, then
  // serverkey.pem set to 0600; the first failure ends the pass and is
  // returned. All three are read and judged (the KEXO key loaded or
  // re-wrapped where a changed file needs it) before the first is written;
  // the files judged before a failure are then written as they would have
  // been one by one (the CA before an unreadable certificate source, say),
  // and the failure is returned. The contents are copied
  // byte for byte. Each file is written whole (a temporary file in its
  // directory, then renamed over it), so a failure leaves the old file as
  // it was; a file replaced keeps its mode and owner, a new certificate gets
  // mode 0000, serverkey.pem 0600. The writes and the key's mode are done
  // under one termination hold (platform/base/termhold.h): SIGINT or
  // SIGTERM leaves the files of the pass all old or all new, never a
  // certificate beside a key it does not match.
  platform::Error copyCerts();

  bool phase() const { return phase_; }
  std::string InstalledCA() const { return dir_ + "/rootCAs/SSCert.pem"; }
  std::string InstalledCert() const { return dir_ + "/servercert.pem"; }
  std::string InstalledKey() const { return dir_ + "/serverkey.pem"; }

 private:
  // A file to write at the end of the pass: data as the whole of path,
  // with new_mode when it is created; replace keeps an existing file's mode
  // and owner.
  struct Write {
    std::string path;
    std::string data;
    mode_t new_mode;
    bool replace;
  };
  // Reads and judges one file; what is to be written goes to writes.
  platform::Error Install(const std::string& source, const std::string& installed,
                          std::vector<Write>& writes);

  CertSources sources_;
  KeyOps ops_;
  std::string dir_;
  bool phase_ = false;        // the certificate phase indicator
  bool key_handled_ = false;  // this pass loaded or re-wrapped the KEXO key
};

// Rewrites every line of the config file that contains ZK_URI as
// "ZK_URI = " followed by zk_uri; the other lines, the final line break
// and the file's mode stay as they were. A file that cannot be read is an
// error (it is never created); a value holding a line break is refused
// (ErrInvalidInput).
platform::Error updatezkuri(const std::string& zk_uri, const std::string& config_file = kConfigFile);

// Makes the directory of the key file and the credentials file (mode 0700,
// owned by root) when it is missing; an existing one is left as it is. The
// key store writes into it without making it, and a failed key-file write
// is only logged there, so this comes before the first key or credential
// write of a run.
platform::Error EnsureCredsDir(const std::string& dir);

// Whether a configuration exists: the RSA pair loads, a wrapped KEXO key is
// stored and it unwraps. Leaves what it loaded loaded.
bool checkIfReconfigure(const KeyOps& ops = InstallationKeyOps());

}  // namespace kexoconfig
