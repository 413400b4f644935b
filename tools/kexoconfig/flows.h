// kexoconfig's actions and the command line that picks one of them.
//
//   kexoconfig -validateDB | -validateOS | -validateZK | -validateKAFKA |
//              -validateLDAP | -updateALL | -obtainALL
//
// Exactly one option must be given. The settings come from the environment
// (settings.h); the results go to kexoconfig.log (configlog.h), the
// diagnostics through kxlog to standard output.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/ldap/ldap.h"
#include "tools/kexoconfig/certs.h"
#include "tools/kexoconfig/configlog.h"
#include "tools/kexoconfig/settings.h"

namespace kexoconfig {

inline constexpr const char* kConfigOutFile = "/var/opt/tolvar/log/kexo/kexoconfigop.out";
inline constexpr const char* kCredsDir = "/etc/opt/tolvar/kexo/.creds/";

// One run: its settings, its log, and what its steps hand on to each other.
class Run {
 public:
  // umask: the process's file-creation mask (for the output file).
  Run(RunSettings settings, ConfigLog& log, KeyStoreEnv& env, mode_t umask);

  // The five checks with their lines in kexoconfig.log.
  platform::Error ValidateDB();
  platform::Error ValidateOS();
  platform::Error ValidateZK();
  platform::Error ValidateKAFKA();
  platform::Error ValidateLDAP();

  // Stores the whole configuration (first configuration or
  // re-configuration).
  platform::Error updateALL();

  // Writes the stored configuration to kexoconfigop.out.
  platform::Error obtainALL();

  // Loads the CA file into the directory connections' trusted CAs, before
  // validateLDAP or updateALL. A CA that cannot be loaded fails the action,
  // with its failure line: a directory connection must never fall back to
  // other roots.
  platform::Error LoadDirectoryCA(bool update_all);

  // Prints the command line's usage (header and option defaults) on
  // standard error; set by the command line.
  std::function<void()> usage;

  const RunSettings& settings() const { return s_; }

 private:
  platform::Error Checks();
  platform::Error DatabasePassword(const platform::Error& keys_err);
  platform::Error StoreParameters();

  RunSettings s_;
  ConfigLog& log_;
  KeyStoreEnv& env_;
  mode_t umask_;
  Certificates certs_;
  std::shared_ptr<platform::ldap::Conn> ldap_;  // bound by the LDAP check
  bool first_config_ = false;
  bool save_password_ = false;
};

// What the command line runs, by option.
struct Actions {
  std::function<platform::Error()> validateDB, validateOS, validateZK, validateKAFKA, validateLDAP, updateALL,
      obtainALL;
  // Before validateLDAP and updateALL (update_all tells which): loads the
  // CA file into the directory connections' trusted CAs. An error ends the
  // run without the action.
  std::function<platform::Error(bool update_all)> before_ldap;
};

// Parses args (everything after the program name), runs the one option
// given and writes the outcome to log. Returns the exit status: 0 when the
// action ran to its end, 1 when it failed (or not exactly one option was
// given), 2 when the command line was refused; -h and -help print the
// defaults and give 0. usage is set to the command line's usage printer.
int mainCode(const std::string& program, const std::vector<std::string>& args, const Actions& actions,
             ConfigLog& log, std::ostream& out, std::ostream& err, std::function<void()>* usage = nullptr);

// The actions of a run.
Actions RunActions(Run& run);

}  // namespace kexoconfig
