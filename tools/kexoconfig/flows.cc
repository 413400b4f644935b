// The command line, the five checks and obtainALL.
#include "tools/kexoconfig/flows.h"

#include <sys/stat.h>

#include "microservices/auth/api/arest/arest.h"
#include "platform/base/files.h"
#include "platform/flags/flags.h"
#include "shared/kxlog/kxlog.h"
#include "shared/kxzk/kxzk.h"
#include "tools/kexoconfig/validators.h"

namespace kexoconfig {

// certs_ is built from s_ because settings has been moved from by then, which requires s_ to be
// declared before certs_. A ConfigLog cannot be copied, so log must outlive the Run.
Run::Run(RunSettings settings, ConfigLog& log, KeyStoreEnv& env, mode_t umask)
    : s_(std::move(settings)),
      log_(log),
      env_(env),
      umask_(umask),
      certs_({s_.ca_certificate_path, s_.server_certificate_path, s_.server_key_path}) {}

// ---- the checks -------------------------------------------------------------

namespace {

// Splits a failure in two: the cause goes to the log and a fixed sentence goes back to the caller.
// For ZooKeeper the log gets "Error validating ZK:" with the cause, then mainCode adds "Config
// operation failed: Failed validating ZK URI".
platform::Error Outcome(ConfigLog& log, const platform::Error& err, const char* ok_line, const char* fail_line,
                        const char* action_error) {
  if (!err) {
    log.Println(ok_line);
    return nullptr;
  }
  log.Println(fail_line, err);
  return platform::NewError(action_error);
}

}  // namespace

platform::Error Run::ValidateDB() {
  return Outcome(log_, validateDBCred(s_), "Successfully validated DB URI and credentials", "Error validating DB:",
                 "Failed validating DB URI and credentials");
}

platform::Error Run::ValidateOS() {
  return Outcome(log_, validateESURI(s_, log_), "Successfully validated ES URI", "Error validating ES:",
                 "Failed validating ES URI");
}

platform::Error Run::ValidateZK() {
  return Outcome(log_, validateZKURI(s_), "Successfully validated ZK URI", "Error validating ZK:",
                 "Failed validating ZK URI");
}

platform::Error Run::ValidateKAFKA() {
  return Outcome(log_, validateKafkaURI(s_), "Successfully validated Kafka URI", "Error validating Kafka:",
                 "Failed validating Kafka URI");
}

// Does not use Outcome: details go to kxlog, and the original error is returned, so mainCode's
// closing line shows the cause itself. On success the open connection is kept in ldap_.
platform::Error Run::ValidateLDAP() {
  auto conn = validateLDAPCred(s_, s_.ldap_host);
  if (!conn.ok()) {
    kxlog::LogFields{"AUTH", "VALIDATE", conn.err()}.Error("Failed to validate ldap creds");
    return conn.err();
  }
  ldap_ = *conn;
  kxlog::LogFields{"AUTH", "VALIDATE", nullptr}.Info("Successfully validated ldap creds");
  return nullptr;
}

// mainCode runs this before either directory option, and an error here keeps the action from
// starting. update_all changes only the wording of the message.
platform::Error Run::LoadDirectoryCA(bool update_all) {
  platform::Error err = arest::SetCAcertTLS(s_.ca_certificate_path);
  if (!err) return nullptr;
  if (update_all) {
    kxlog::LogFields{"AUTH", "LDAP", err}.Error("Failed to update ldap configuration");
  } else {
    kxlog::LogFields{"AUTH", "VALIDATE", err}.Error("Failed to validate ldap creds");
  }
  return err;
}

// ---- obtainALL ---------------------------------------------------------------

platform::Error Run::obtainALL() {
  const platform::Error failed = platform::NewError("Failed obtaining the config parameters");
  // The file is written whole; an existing one keeps its mode and owner.
  const mode_t mode = 0666 & ~umask_;
  // Emptying the file first finds out early whether it can be written, and leaves no old values
  // behind when there is no configuration. With a umask of 022 a new file gets mode 0644.
  if (auto err = platform::ReplaceFile(kConfigOutFile, "", mode)) {
    log_.Println("Error opening config output file:", err);
    return failed;
  }
  // No configuration counts as success and leaves the output file empty.
  if (!checkIfReconfigure()) {
    log_.Println("No configuration found");
    return nullptr;
  }

  std::string out;
  // A failed read is logged and its line left out, but the remaining parameters are still read.
  // The flag makes the run fail at the end.
  bool read_failed = false;
  auto line = [&](const char* name, const std::string& value) { out += std::string(name) + " = " + value + "\n"; };
  struct Always {
    const char* name;
    const char* param;
    const char* fail_line;
  };
  // These are written even when the value is empty, giving a line such as "DB_USER = ". The names
  // in kWhenSet below are left out in that case.
  static const Always kAlways[] = {
      {"DB_USER", "dbuser", "Error obtaining DB User:"},
      {"DB_URI", "dburi", "Error obtaining DB URI:"},
      {"ES_URI", "esuri", "Error obtaining ES URI:"},
      {"ES_SECURE_MODE", "essecuremode", "Error obtaining ES secure mode:"},
      {"KAFKA_URI", "kafkauri", "Error obtaining Kafka URI:"},
      {"KAFKA_SECURE_MODE", "kafkasecuremode", "Error obtaining Kafka secure mode:"},
      {"CLUSTER_ENABLED", "clusterenabled", "Error obtaining Gateway HA mode:"},
  };
  for (const Always& a : kAlways) {
    auto v = kxzk::GetConfigParam(a.param);
    if (!v.ok()) {
      log_.Println(a.fail_line, v.err());
      read_failed = true;
      continue;
    }
    line(a.name, *v);
  }
  auto agents = kxzk::GetDefaultAgtInfo();
  if (!agents.ok()) {
    log_.Println("Error obtaining Gateway server:", agents.err());
    // Only a read error counts as a failure. A missing or empty server list just yields no line,
    // and of several servers the first is written.
    read_failed = true;
  } else if (agents->value.GatewayServers && !agents->value.GatewayServers->empty()) {
    line("GATEWAY_SERVER", agents->value.GatewayServers->front());
  }
  static const std::pair<const char*, const char*> kWhenSet[] = {
      {"LDAP_ADMIN_DN", "ldapadmin"}, {"LDAP_HOST", "ldaphost"}, {"LDAP_SERVER_CONTEXT", "ldapserverctx"}};
  for (const auto& [name, param] : kWhenSet) {
    auto v = kxzk::GetConfigParam(param);
    if (!v.ok()) {
      log_.Printf("Error obtaining parameter %s: %v", param, v.err());
      read_failed = true;
      continue;
    }
    if (!v->empty()) line(name, *v);
  }

  if (auto err = platform::ReplaceFile(kConfigOutFile, out, mode)) {
    log_.Println("Error writing config output file:", err);
    return failed;
  }
  // Tested after the write, so a failed run still leaves the parameters that could be read in the
  // file.
  if (read_failed) return failed;
  log_.Println("Successfully obtained all the config parameters");
  return nullptr;
}

// ---- the command line -----------------------------------------------------------

Actions RunActions(Run& run) {
  // Each action refers to run and does not copy it, so run must outlive the returned Actions.
  Actions a;
  a.validateDB = [&run] { return run.ValidateDB(); };
  a.validateOS = [&run] { return run.ValidateOS(); };
  a.validateZK = [&run] { return run.ValidateZK(); };
  a.validateKAFKA = [&run] { return run.ValidateKAFKA(); };
  a.validateLDAP = [&run] { return run.ValidateLDAP(); };
  a.updateALL = [&run] { return run.updateALL(); };
  a.obtainALL = [&run] { return run.obtainALL(); };
  a.before_ldap = [&run](bool update_all) { return run.LoadDirectoryCA(update_all); };
  return a;
}

// Returns 0 for success or a help request, 1 for a failed action or a wrong number of options, and
// 2 for arguments that do not parse. While an action runs, *usage can print the option list.
int mainCode(const std::string& program, const std::vector<std::string>& args, const Actions& actions,
             ConfigLog& log, std::ostream& out, std::ostream& err, std::function<void()>* usage) {
  platform::flags::FlagSet fs(program, platform::flags::ErrorHandling::ContinueOnError);
  fs.SetOutput(&err);
  struct Option {
    const char* name;
    const char* help;
    const std::function<platform::Error()>* action;
    bool set = false;
  };
  // Registered in this order.
  Option options[] = {
      {"validateDB", "Validate DB URI and credentials", &actions.validateDB},
      {"validateOS", "Validate OS URI", &actions.validateOS},
      {"validateZK", "Validate ZK URI", &actions.validateZK},
      {"validateKAFKA", "Validate Kafka URI", &actions.validateKAFKA},
      {"validateLDAP", "validateLDAP cred", &actions.validateLDAP},
      {"updateALL", "Update all details", &actions.updateALL},
      {"obtainALL", "Obtain all details", &actions.obtainALL},
  };
  // The flag set keeps the address of each set member, so options must stay in place until parsing
  // is done.
  for (Option& o : options) fs.BoolVar(&o.set, o.name, false, o.help);
  if (usage) {
    *usage = [&fs] {
      fs.Output() << "Usage of " << fs.Name() << ":\n";
      fs.PrintDefaults();
    };
  }

  platform::Error result;
  if (auto perr = fs.Parse(args)) {
    // The function in *usage refers to the local fs, so it is cleared on both ways out, here and
    // after the action.
    if (usage) *usage = nullptr;
    return perr == platform::flags::ErrHelp ? 0 : 2;
  }
  int count = 0;
  // Two options give a count of 2 and none gives 0; both are refused before any action runs.
  for (const Option& o : options) count += o.set ? 1 : 0;
  if (count != 1) {
    out << "Please specify one valid option\n" << std::flush;
    fs.PrintDefaults();
    result = platform::NewError("Invalid set of options");
  } else {
    // These positions follow the order of the options array. Inserting an entry before them means
    // changing both numbers.
    const Option& validateLDAP = options[4];
    const Option& updateALL = options[5];
    // An empty before_ldap is allowed and simply skips this step. An error stays in result, which
    // stops the loop below from calling the action.
    if ((validateLDAP.set || updateALL.set) && actions.before_ldap) result = actions.before_ldap(updateALL.set);
    // Exactly one option is set here; it runs unless its CA could not be
    // loaded.
    for (const Option& o : options) {
      if (o.set && !result) result = (*o.action)();
    }
  }
  if (usage) *usage = nullptr;
  if (result) {
    log.Println("Config operation failed:", result);
    return 1;
  }
  log.Println("Config operation succeeded!");
  log.Close();
  return 0;
}

}  // namespace kexoconfig
