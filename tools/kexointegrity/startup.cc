// Start-up and the main flow: the log, the reports directory, the
// ZooKeeper address, the cloud CA bundle, the KEXO key, the journal, the
// two HTTPS clients; then the run status, the command line and the
// command. Every way out of a run (the main flow, a signal, a fatal log
// line) goes through EndRun, which posts "Completed" at most once.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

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

}  // namespace

void Main(int argc, char** argv) {
  // Before any other thread exists, so that every thread inherits the mask.
  platform::process::BlockTerminationSignals();
  const auto start = std::chrono::system_clock::now();
  common::SetRunStartTime(start);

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
  ::setenv("ZK_URI", ReadZkURI().c_str(), 1);
  // Environment variables are set while this is the only thread: the
  // bundle for a run that names a command, before any task starts.
  if (argc > 1) SetCloudCABundle();
  // One task takes SIGINT and SIGTERM for the whole process and ends the
  // run with status 1.
  platform::process::StartSignalWatcher([](int) { EndRun(1); });

  if (crypt::InitKEXOKeys()) kxlog::Fatalf("Failed to initialize the KEXO key");
  if (auto err = jorvsql::Instance().Init()) kxlog::Fatalf("Error initializing DB, exiting, err: %s", err);
  if (auto err = common::InitHttpClient()) kxlog::Fatalf("Error initializing http Client, exiting, err: %s", err);
  if (auto err = common::InitHttpClientToPolicy()) {
    kxlog::Fatalf("Error initializing http Client to policy, exiting, err: %s", err);
  }
  kxlog::Debug("returning from init()");

  if (argc < 2) EndRun(1);

  static RunStatus status(PostRunStatus);
  std::cout << platform::Sprintf("host name : %s\n", common::PolicyHost() + ":" + kPolicyPort);
  std::cout.flush();
  g_status.store(&status);
  if (auto err = status.Start()) {
    std::cout << platform::Sprintf("Unable to update the Integrity running status to policy, err : %v", err);
    EndRun(1);
  }

  const CommandSpec* spec = FindCommand(argv[1]);
  if (!spec) EndRun(1);

  platform::flags::FlagSet fs(spec->name, platform::flags::ErrorHandling::ContinueOnError);
  CommandOptions opts;
  DefineOptions(*spec, fs, opts);
  if (auto err = fs.Parse(std::vector<std::string>(argv + 2, argv + argc))) {
    EndRun(err == platform::flags::ErrHelp ? 0 : 2);
  }
  if (!MissingRequired(*spec, fs).empty()) {
    fs.PrintDefaults();
    EndRun(1);
  }
  if (spec->name == "delete-orphan-objects") {
    struct stat st;
    if (::stat(opts.folder_path.c_str(), &st) != 0 && errno == ENOENT) {
      std::cout << "filepath argument value is not a valid directory\n";
      std::cout.flush();
      fs.PrintDefaults();
      EndRun(1);
    }
  }

  common::CommandSettings settings;
  switch (spec->settings) {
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

  RunContext ctx{start, common::kReportsDir, [] { status.Finish(); }};
  EndRun(spec->run(opts, ctx));
}

}  // namespace kexointegrity
