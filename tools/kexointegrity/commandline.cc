// The ten commands with their option sets.
#include <sys/stat.h>

#include <cerrno>

#include "tools/kexointegrity/kexointegrity.h"

namespace kexointegrity {

namespace {

// Holds the table of commands and turns an entry of it into a parsed command line. FindCommand
// picks the entry by its argument, DefineOptions binds the entry's options to a CommandOptions
// object, and MissingRequired is asked once the arguments are parsed. HelpAsked does a parse of
// its own, apart from the real one. A new command is a new row in MakeCommands; the functions
// below the table work from the row alone.
constexpr const char* kFileIdHelp = "Specify the file-id";
constexpr const char* kLogLevelHelp = "Set the log level for this run";
constexpr const char* kWorkersHelp = "Set the number of worker threads. Default is 25 worker routines.";

// The option names a member of CommandOptions, not a variable, so one shared table can serve any
// number of values objects.
OptionSpec FileId() { return {.name = "file-id", .text = &CommandOptions::file_id, .help = kFileIdHelp}; }
OptionSpec LogLevel(const char* help = kLogLevelHelp) {
  return {.name = "log-level", .text = &CommandOptions::log_level, .text_default = "error", .help = help};
}
// Sets no text member: the workers flag makes DefineOptions bind the number to concurrency
// instead.
OptionSpec Workers(int64_t def, const char* help) {
  return {.name = "concurrency", .workers = true, .workers_default = def, .help = help};
}

// The folder of the orphan reports to delete must exist; any other outcome
// of the test (a plain file included) goes on to the deletion, which fails
// on a folder it cannot read.
std::string FolderPathExists(const CommandOptions& o) {
  struct stat st;
  // Just ENOENT is refused. A path that leads through a plain file fails with ENOTDIR and is let
  // through.
  if (::stat(o.folder_path.c_str(), &st) != 0 && errno == ENOENT) {
    return "filepath argument value is not a valid directory\n";
  }
  return "";
}

// Each row gives the name, the options, the names that must be filled in, the settings written and
// the function to run; the deletion adds a check of its own. A required name must be spelled like
// its option, because it is looked up by name.
std::vector<CommandSpec> MakeCommands() {
  return {
      {"delete-orphan-objects",
       {{.name = "folder-path",
         .text = &CommandOptions::folder_path,
         .help = "Specify the path to the folder containing files having information about orphan cloud objects. "
                 "{Required}. \n The folder should be of the format "},
        LogLevel("Set the log level for this run<Default is ERROR>"),
        Workers(5, "Set the number of worker threads to delete orphan objects from cloud. Default is 5 worker "
                   "routines.")},
       {"folder-path"},
       SettingsWritten::Deletion,
       RunDeleteOrphanObjects,
       FolderPathExists},
      {"list-siblings", {FileId(), LogLevel()}, {"file-id"}, SettingsWritten::FileId, RunListSiblings},
      {"find-orphan-objects-in-cloud",
       {{.name = "account-name",
         .text = &CommandOptions::account_name,
         .help = "Specify the account name which kexo is configured"},
        {.name = "resource-name",
         .text = &CommandOptions::resource_name,
         .help = "Specify the bucket or conainer name"},
        Workers(25, kWorkersHelp), LogLevel()},
       {"account-name", "resource-name"},
       SettingsWritten::CloudNames,
       RunFindOrphanObjectsInCloud},
      {"find-orphan-objects-in-db", {FileId(), LogLevel()}, {"file-id"}, SettingsWritten::FileId,
       RunFindOrphanObjectsInDb},
      {"get-path", {FileId(), LogLevel()}, {"file-id"}, SettingsWritten::FileId, RunGetPath},
      {"get-parent", {FileId(), LogLevel()}, {"file-id"}, SettingsWritten::FileId, RunGetParent},
      {"compare-size", {FileId(), LogLevel()}, {"file-id"}, SettingsWritten::FileId, RunCompareSize},
      {"validate-entries-in-db",
       {FileId(), LogLevel(),
        Workers(25, "Set the number of worker threads to validate file id in database. Default is 25 worker "
                    "routines.")},
       {"file-id"},
       SettingsWritten::None,
       RunValidateEntriesInDb},
      {"validate-entries-in-volume",
       {FileId(),
        Workers(25, "Set the number of worker threads to validate file id on volume. Default is 25 worker "
                    "routines."),
        LogLevel()},
       {"file-id"},
       SettingsWritten::None,
       RunValidateEntriesInVolume},
      {"find-orphan-objects-in-db-for-volume",
       {{.name = "host-name",
         .text = &CommandOptions::host_name,
         .help = "Specify the host name of the agent's server whose volume is examined"},
        {.name = "volume-name", .text = &CommandOptions::volume_name, .help = "Specify the volume name"},
        Workers(25, kWorkersHelp), LogLevel()},
       {"host-name", "volume-name"},
       SettingsWritten::None,
       RunFindOrphanObjectsInDbForVolume},
  };
}

}  // namespace

const std::vector<CommandSpec>& Commands() {
  // Built on the first call and unchanged after that, so the pointers FindCommand returns stay
  // valid while the program runs.
  static const std::vector<CommandSpec> commands = MakeCommands();
  return commands;
}

const CommandSpec* FindCommand(const std::string& arg) {
  for (const auto& c : Commands()) {
    // The whole argument must match: "--get-path" finds its row, "-get-path" and "--get-path=x"
    // give nullptr.
    if (arg == "--" + c.name) return &c;
  }
  return nullptr;
}

// The flags write through pointers into values, so values must outlive the last use of fs.
void DefineOptions(const CommandSpec& spec, platform::flags::FlagSet& fs, CommandOptions& values) {
  for (const auto& o : spec.options) {
    if (o.workers) {
      // The 1 is the lowest number of workers accepted.
      fs.IntVarAtLeast(&values.concurrency, o.name, o.workers_default, 1, o.help);
    } else {
      fs.StringVar(&(values.*o.text), o.name, o.text_default, o.help);
    }
  }
}

// Call it after parsing. It returns the first name with no value; an option given with an empty
// value counts as missing, and so does a name that was never defined.
std::string MissingRequired(const CommandSpec& spec, platform::flags::FlagSet& fs) {
  for (const auto& name : spec.required) {
    const platform::flags::Flag* f = fs.Lookup(name);
    if (!f || f->value->String().empty()) return name;
  }
  return "";
}

// Parses into a flag set and values of its own, so the caller's options stay untouched.
// ContinueOnError makes Parse return instead of ending the program; a parse error other than the
// request for help gives false.
bool HelpAsked(const CommandSpec& spec, const std::vector<std::string>& args, std::ostream& out) {
  platform::flags::FlagSet fs(spec.name, platform::flags::ErrorHandling::ContinueOnError);
  fs.SetOutput(&out);
  CommandOptions values;
  DefineOptions(spec, fs, values);
  return fs.Parse(args) == platform::flags::ErrHelp;
}

}  // namespace kexointegrity
