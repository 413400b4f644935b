// Start-up and the main flow: a command's usage when asked for; the log,
// the reports directory, the ZooKeeper address, the cloud CA bundle, the
// KEXO key, the journal, the two HTTPS clients; then the run status, the
// command line and the command. Every way out of a run (the main flow, a
// signal, a fatal log line) goes through EndRun, which posts "Completed" at
// most once.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/flags/flags.h"
#include "platform/process/process.h"
#include "shared/kxlog/kxlog.h"
#include "tools/kexointegrity/common/httpclient.h"
#include "tools/kexointegrity/common/report.h"
#include "tools/kexointegrity/common/settings.h"
#include "tools/kexointegrity/kexointegrity.h"
#include "tools/kexointegrity/runstatus.h"

namespace kexointegrity {

namespace {

// The run status of this run, once "Started" is being posted.
std::atomic<RunStatus*> g_status{nullptr};

// Ends the process: posts "Completed" when the run started, flushes the
// output and the log, and exits with the status. The first caller decides
// the status; any other caller waits here until the process is gone.
[[noreturn]] void EndRun(int status) {
  static std::mutex end_mu;
  static thread_local bool ending = false;
  if (ending) {
    // A fatal line written while this thread was already ending.
    std::fflush(nullptr);
    ::_exit(status);
  }
  ending = true;
  end_mu.lock();  // never released: the process ends below
  if (RunStatus* s = g_status.load()) s->Finish();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

void EndRunHandler(int status) { EndRun(status); }

// AWS_CA_BUNDLE for the S3 client from the config file, set while this is
// the only thread.
void SetCloudCABundle() {
  BundleLookup b = VerifyS3Certificate();
  if (!b.err && b.found) ::setenv("AWS_CA_BUNDLE", b.path.c_str(), 1);
}

platform::Error PostRunStatus(std::string_view status) {
  platform::json::Json body = platform::json::Json::object();
  body["runningstatus"] = std::string(status);
  auto r = common::PostToPolicy(common::PolicyHost() + ":" + kPolicyPort, kRunInfoPath, body);
  return r.ok() ? nullptr : r.err();
}

// A start-up failure that ends the run: the reason and where the log lies
// on standard error (one line), then the fatal line in the log, which ends
// the process with status 1.
template <class... A>
[[noreturn]] void StartUpFailed(const std::string& reason, kxlog::detail::Format fatal, const A&... a) {
  std::string line = platform::Sprintf("%s; details in %s", reason, kLogFile);
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::replace(line.begin(), line.end(), '\r', ' ');
  kxlog::StderrLine(line);
  kxlog::Fatalf(fatal, a...);
}

// -h or -help after a command: its usage on standard error and status 0,
// before anything of the installation is needed or the run is reported.
void AnswerHelp(const std::vector<std::string>& args) {
  if (args.empty()) return;
  const CommandSpec* spec = FindCommand(args[0]);
  if (!spec) return;
  std::ostringstream usage;
  if (!HelpAsked(*spec, std::vector<std::string>(args.begin() + 1, args.end()), usage)) return;
  std::cerr << usage.str();
  std::cerr.flush();
  std::exit(0);
}

// The log, the reports directory, ZK_URI, the cloud CA bundle (for a run
// that names a command), the signal watcher, the KEXO key, the journal and
// the two HTTPS clients. A failure to set up the log, the key, the journal
// or a client ends the process with status 1.
void StartUp(bool with_command) {
  auto log = platform::OpenAppend(kLogFile, 0666);
  if (!log.ok()) {
    kxlog::StderrLine(platform::Sprintf("Error while initializing kxlog %s", log.err()));
    std::exit(1);
  }
  kxlog::KxlogInit({*log, "Error", "KEXO-INTEGRITY"});
  kxlog::SetExitHandler(&EndRunHandler);

  // A directory that cannot be made is logged; reports written later fail
  // and say so.
  if (::access(common::kReportsDir, F_OK) != 0 && errno == ENOENT) {
    if (auto err = common::MakeReportDir(common::kReportsDir)) {
      kxlog::Error("Error unable to create folder for kexointegrity reports", err);
    }
  }
  platform::Error status_failure;
  const std::string zk = ReadZkURI(kConfigStatusFile, &status_failure);
  ::setenv("ZK_URI", zk.c_str(), 1);
  // Environment variables are set while this is the only thread.
  if (with_command) SetCloudCABundle();
  // One task takes SIGINT and SIGTERM for the whole process and ends the
  // run with status 1.
  platform::process::StartSignalWatcher([](int) { EndRun(1); });

  if (auto err = crypt::InitKEXOKeys()) {
    std::string reason = platform::Sprintf("Failed to initialize the KEXO key: %v", err);
    if (zk.empty()) {
      reason += status_failure ? platform::Sprintf(" (no ZooKeeper address: %v)", status_failure)
                               : platform::Sprintf(" (no zkURI in %s)", kConfigStatusFile);
    }
    StartUpFailed(reason, "Failed to initialize the KEXO key");
  }
  if (auto err = jorvsql::Instance().Init()) {
    StartUpFailed(platform::Sprintf("Error initializing DB: %v", err), "Error initializing DB, exiting, err: %s",
                  err);
  }
  if (auto err = common::InitHttpClient()) {
    StartUpFailed(platform::Sprintf("Error initializing the agent client: %v", err),
                  "Error initializing http Client, exiting, err: %s", err);
  }
  if (auto err = common::InitHttpClientToPolicy()) {
    StartUpFailed(platform::Sprintf("Error initializing the policy service client: %v", err),
                  "Error initializing http Client to policy, exiting, err: %s", err);
  }
  kxlog::Debug("returning from init()");
}

// Posts "Started"; a run whose "Started" cannot be posted ends here.
void ReportStarted(RunStatus& status) {
  std::cout << platform::Sprintf("host name : %s\n", common::PolicyHost() + ":" + kPolicyPort);
  std::cout.flush();
  g_status.store(&status);
  if (auto err = status.Start()) {
    std::cout << platform::Sprintf("Unable to update the Integrity running status to policy, err : %v", err);
    EndRun(1);
  }
}

// The command's options; a refused or incomplete command line ends the
// run: status 2 for the parser's refusals, 1 for a missing option or the
// command's own check.
CommandOptions ParseOptions(const CommandSpec& spec, const std::vector<std::string>& args) {
  platform::flags::FlagSet fs(spec.name, platform::flags::ErrorHandling::ContinueOnError);
  CommandOptions opts;
  DefineOptions(spec, fs, opts);
  // A help request was answered before the start-up.
  if (fs.Parse(args)) EndRun(2);
  if (!MissingRequired(spec, fs).empty()) {
    fs.PrintDefaults();
    EndRun(1);
  }
  if (spec.check) {
    if (std::string refusal = spec.check(opts); !refusal.empty()) {
      std::cout << refusal;
      std::cout.flush();
      fs.PrintDefaults();
      EndRun(1);
    }
  }
  return opts;
}

// The process-wide settings the command reads, and its log level.
void ApplyOptions(const CommandSpec& spec, const CommandOptions& opts) {
  common::CommandSettings settings;
  switch (spec.settings) {
    case SettingsWritten::FileId:
      settings.CurrentFileID = opts.file_id;
      break;
    case SettingsWritten::CloudNames:
      settings.CloudAccountName = opts.account_name;
      settings.BucketName = opts.resource_name;
      break;
    case SettingsWritten::Deletion:
      settings.DeletionConcurrency = opts.concurrency;
      break;
    case SettingsWritten::None:
      break;
  }
  common::SetSettings(std::move(settings));
  kxlog::SetLogLevel(opts.log_level);
}

}  // namespace

void Main(int argc, char** argv) {
  // Before any other thread exists, so that every thread inherits the mask.
  platform::process::BlockTerminationSignals();
  const auto start = std::chrono::system_clock::now();
  common::SetRunStartTime(start);
  const std::vector<std::string> args(argv + 1, argv + argc);

  AnswerHelp(args);
  StartUp(!args.empty());
  if (args.empty()) EndRun(1);

  static RunStatus status(PostRunStatus);
  ReportStarted(status);

  const CommandSpec* spec = FindCommand(args[0]);
  if (!spec) EndRun(1);
  const CommandOptions opts = ParseOptions(*spec, std::vector<std::string>(args.begin() + 1, args.end()));
  ApplyOptions(*spec, opts);

  RunContext ctx{start, common::kReportsDir, [] { status.Finish(); }};
  EndRun(spec->run(opts, ctx));
}

}  // namespace kexointegrity
