// kexomigrate: one installation, upgrade or migration step per run, named
// by the first argument (--<command>) and followed by that command's
// options (-name value). Results are lines on standard output; the outcome
// is the exit status.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace kexomigrate {

// ---- the program ----------------------------------------------------------------

// The whole run: opens the log, starts the logger, selects and runs the
// command. Returns the exit status.
int Main(const std::vector<std::string>& args);

// Selection of the command, its options and its handler, after the logger
// runs (args[0] is the program name). Option errors and usages go to err.
int Dispatch(const std::vector<std::string>& args, std::ostream& err);

// Installation paths used by the commands.
struct Paths {
  std::string log_file = "/var/opt/tolvar/log/kexo/kexomigration.log";
  // The key directory of the RSA pair (eprivatekey.pem, epublickey.pem).
  std::string key_dir = "/etc/opt/tolvar/kexo/certs/";
  // The earlier server certificate and its key.
  std::string backup_cert = "/etc/opt/tolvar/kexo/backup/certs/servercert.pem";
  std::string backup_key = "/etc/opt/tolvar/kexo/backup/certs/serverkey.pem";
  // Where --standalone keeps the credentials files.
  std::string creds_dir = "/etc/opt/tolvar/kexo/";
  // The installation's settings file (ZK_URI line).
  std::string config_file = "/etc/opt/tolvar/kexo/config";
  std::string config_status = "/etc/opt/tolvar/kexo/configurationStatus.json";
  // The scale configuration script run by --scale.
  std::string scale_script = "/opt/tolvar/kexo/bin/scale_config.sh";
  // Where --count leaves its count file.
  std::string count_dir = "/tmp/";

  std::string PrivateKeyFile() const { return key_dir + "eprivatekey.pem"; }
  std::string PublicKeyFile() const { return key_dir + "epublickey.pem"; }
};
Paths paths();

// Standard output of the commands.
std::ostream& Out();
// A message as one line on standard output.
void Line(const std::string& text);
// A message on standard output as it stands (no line end added).
void Message(const std::string& text);

// Starts the task that takes SIGINT and SIGTERM (blocked in main). Dispatch
// starts it before a handler runs, after it has set ZK_URI for the
// commands that take -zk_uri; --moveswarmtok3s starts it itself once it has
// set ZK_URI, before its node tasks. Starting it again does nothing.
void StartSignalWatcher();

// ---- handlers (the command table) ----------------------------------------------------
//
// Every handler runs on the main thread. For the commands that take
// -zk_uri and use the configuration store (--standalone, --verify,
// --update, --opensearch), ZK_URI is already set to the option's value
// when the handler starts.

// --generate: the RSA key pair, when the private key file is missing.
platform::Error generateRsaKey();

// --standalone: moves the KEXO key, wrapped with the earlier server
// certificate's key, over to the RSA pair. true: the rsa marker exists
// while the private key file is missing (nothing done; exit status 2).
platform::Result<bool> migrateCoreServices(const std::string& zk_uri, const std::string& prefix_path);

// --verify: the stored KEXO key unwraps with the RSA pair (key_pair "rsa",
// blanks around it allowed) or the earlier certificate's key (any other).
platform::Error verifyCoreServices(const std::string& zk_uri, const std::string& key_pair);

// --update: post-upgrade update of the store, Kafka and the search indices.
platform::Error updateCoreServices(const std::string& zk_uri, const std::string& prefix_path);

// --opensearch: copies esuri/essecuremode to osuri/ossecuremode.
platform::Error updateOsInZk(const std::string& zk_uri);

// --scale: registers a scale node with the KEXO server.
platform::Error migrateScaleServices(const std::string& zk_uri, const std::string& kexo_server);

// --count: the document count of an index into the count file.
platform::Error GetDocumentCount(const std::string& zk_uri, const std::string& elastic, const std::string& index);
// --count refused before its request: "-1" in the count file that elastic
// and index name, written as a count is; nothing when the index would take
// the name out of the count directory or the name cannot be written
// safely (logged).
void LeaveFailedCount(const std::string& elastic, const std::string& index);

// --javaversion: 0 when the installed Java is new enough, else 1.
int GetJavaVersion();

// --moveswarmtok3s: moves the cluster from Docker Swarm to k3s; 0 or 1.
int MoveFromSwarmToK3s();

namespace testing {
// Paths of the installation replaced (unit tests).
void SetPaths(const Paths& p);
// Standard output of the commands replaced (nullptr: std::cout).
void SetOutput(std::ostream* out);
// The pauses between tries (sleeping by default; nullptr: back to that).
void SetPause(std::function<void(std::chrono::milliseconds)> pause);
}  // namespace testing

}  // namespace kexomigrate
