// kexointegrity: one integrity command per run against the journal
// database, the cloud buckets and the agents' volumes, with its run status
// reported to the policy service.
//
//   kexointegrity --<command> [options]
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/flags/flags.h"

namespace kexointegrity {

// Fixed paths and addresses of an installation.
inline constexpr const char* kLogFile = "/var/opt/tolvar/log/kexo/kexointegrity.log";
inline constexpr const char* kConfigStatusFile = "/etc/opt/tolvar/kexo/configurationStatus.json";
inline constexpr const char* kConfigFile = "/etc/opt/tolvar/kexo/config";
inline constexpr const char* kRootCAsDir = "/etc/opt/tolvar/kexo/certs/rootCAs/";
inline constexpr const char* kPolicyPort = "8343";
inline constexpr const char* kRunInfoPath = "/api/v1/policy/integrity/update_run_info";

// The whole program: start-up, then the command of the arguments.
[[noreturn]] void Main(int argc, char** argv);

// zkURI of configurationStatus.json; empty (with the failure logged) when
// the file cannot be read or decoded, the reason then in *failure.
std::string ReadZkURI(const std::string& path = kConfigStatusFile, platform::Error* failure = nullptr);

// The cloud CA bundle named by the config file's CLOUD_CA_BUNDLE_NAME line:
// found is set when the file was read to its end without refusing a line;
// path is then the bundle under ca_dir, or empty when no line names one.
struct BundleLookup {
  platform::Error err;
  bool found = false;
  std::string path;
};
BundleLookup VerifyS3Certificate(const std::string& config_file = kConfigFile,
                                 const std::string& ca_dir = kRootCAsDir);

// ---- commands ---------------------------------------------------------------

// The values of a command's options (each command uses some of them).
struct CommandOptions {
  std::string folder_path;
  std::string file_id;
  std::string account_name;
  std::string resource_name;
  std::string host_name;
  std::string volume_name;
  std::string log_level;
  int64_t concurrency = 0;
};

// What a command is given besides its options.
struct RunContext {
  std::chrono::system_clock::time_point start_time;
  std::string reports_dir;
  // Posts "Completed" (once per run); the run's end calls it in any case.
  std::function<void()> finish;
};

// A command's flow: prints its findings and returns the exit status.
using CommandRunner = int (*)(const CommandOptions&, RunContext&);

struct OptionSpec {
  const char* name;
  std::string CommandOptions::*text = nullptr;  // a text option, or
  bool workers = false;                         // the worker count (an integer, at least 1)
  const char* text_default = "";
  int64_t workers_default = 0;
  const char* help = "";
};

// A command's own check of its options, after the required ones are
// present: the refusal to print on standard output, or "" to go on.
using CommandCheck = std::string (*)(const CommandOptions&);

// Which process-wide command settings the main flow writes before the
// command starts.
enum class SettingsWritten { None, FileId, CloudNames, Deletion };

struct CommandSpec {
  std::string name;  // without the leading dashes; names its option set
  std::vector<OptionSpec> options;
  std::vector<std::string> required;
  SettingsWritten settings = SettingsWritten::None;
  CommandRunner run = nullptr;
  CommandCheck check = nullptr;
};

// The ten commands.
const std::vector<CommandSpec>& Commands();
// The command written "--<name>" exactly, or nullptr.
const CommandSpec* FindCommand(const std::string& arg);
// Registers a command's options into its option set.
void DefineOptions(const CommandSpec& spec, platform::flags::FlagSet& fs, CommandOptions& values);
// The first required option left empty, or "".
std::string MissingRequired(const CommandSpec& spec, platform::flags::FlagSet& fs);
// Whether args (after the command) ask for the command's usage with -h or
// -help before any refused option; the usage is then written to out.
bool HelpAsked(const CommandSpec& spec, const std::vector<std::string>& args, std::ostream& out);

// The command flows.
int RunDeleteOrphanObjects(const CommandOptions& o, RunContext& ctx);
int RunFindOrphanObjectsInCloud(const CommandOptions& o, RunContext& ctx);
int RunFindOrphanObjectsInDb(const CommandOptions& o, RunContext& ctx);
int RunFindOrphanObjectsInDbForVolume(const CommandOptions& o, RunContext& ctx);
int RunGetPath(const CommandOptions& o, RunContext& ctx);
int RunGetParent(const CommandOptions& o, RunContext& ctx);
int RunListSiblings(const CommandOptions& o, RunContext& ctx);
int RunCompareSize(const CommandOptions& o, RunContext& ctx);
int RunValidateEntriesInDb(const CommandOptions& o, RunContext& ctx);
int RunValidateEntriesInVolume(const CommandOptions& o, RunContext& ctx);

}  // namespace kexointegrity
