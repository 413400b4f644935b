// Start-up, the command table and the dispatch to the handlers.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>

#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/pause.h"
#include "platform/flags/flags.h"
#include "platform/process/process.h"
#include "shared/kxlog/kxlog.h"
#include "tools/kexomigrate/kexomigrate.h"

namespace kexomigrate {

namespace flags = platform::flags;

namespace {

std::mutex g_mu;
Paths g_paths;
std::ostream* g_out = nullptr;
// Whole messages: the node tasks of --moveswarmtok3s print at the same time.
std::mutex g_write_mu;
platform::PauseSeam g_pause;

// How the outcome of a handler becomes the exit status.
enum class Handler { Standalone, Scale, Verify, Update, Generate, Count, OpenSearch };

struct Command {
  const char* arg;
  const char* set;  // the option set's name, shown in its usage
  std::vector<const char*> options;
  std::vector<const char*> required;  // checked in this order
  Handler handler;
};

const std::vector<Command>& Commands() {
  static const std::vector<Command> table = {
      {"--standalone", "standalone", {"zk_uri", "prefix_path"}, {"zk_uri", "prefix_path"}, Handler::Standalone},
      {"--scale", "scale", {"zk_uri", "kexo_server"}, {"zk_uri", "kexo_server"}, Handler::Scale},
      {"--verify", "verify", {"zk_uri", "key_pair"}, {"zk_uri", "key_pair"}, Handler::Verify},
      {"--update", "update", {"zk_uri", "prefix_path"}, {"zk_uri", "prefix_path"}, Handler::Update},
      {"--generate", "generate", {}, {}, Handler::Generate},
      {"--count", "count", {"zk_uri", "elastic", "index"}, {"zk_uri", "elastic"}, Handler::Count},
      {"--opensearch", "opensearch", {"zk_uri"}, {"zk_uri"}, Handler::OpenSearch},
  };
  return table;
}

const std::map<std::string, std::string>& HelpTexts() {
  static const std::map<std::string, std::string> help = {
      {"zk_uri", "Specify the ZooKeeper URI. {Required}"},
      {"prefix_path", "Specify the Configuration path. {Required}"},
      {"kexo_server", "Specify the KEXO Server address. {Required}"},
      {"key_pair", "Specify the Key pair type. (cert | rsa) {Required}"},
      {"elastic", "Elastic or OpenSearch. {Required}"},
      {"index", "Specify the Index for which document count is needed. {Required}"},
  };
  return help;
}

// The commands whose handlers use the configuration store and begin by
// pointing it at -zk_uri.
bool UsesStore(Handler h) {
  return h == Handler::Standalone || h == Handler::Verify || h == Handler::Update || h == Handler::OpenSearch;
}

// The commands that take no options run at once and ignore what follows
// them, except a request for help: that prints their usage instead, and
// nothing is run. 0 when help was asked for, nullopt otherwise.
std::optional<int> HelpWithoutOptions(const std::vector<std::string>& args, std::ostream& err) {
  if (args.size() < 3) return std::nullopt;
  const char* usage = nullptr;
  if (args[1] == "--javaversion") {
    usage = "Usage of kexomigrate --javaversion: takes no options; exit status 0 when the installed Java is new "
            "enough, else 1";
  } else if (args[1] == "--moveswarmtok3s") {
    usage = "Usage of kexomigrate --moveswarmtok3s: takes no options; moves this cluster from Docker Swarm to k3s";
  } else {
    return std::nullopt;
  }
  for (size_t i = 2; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "-h" || a == "-help" || a == "--h" || a == "--help") {
      err << usage << "\n" << std::flush;
      return 0;
    }
  }
  return std::nullopt;
}

bool SignalsBlocked() {
  sigset_t cur;
  pthread_sigmask(SIG_BLOCK, nullptr, &cur);
  return sigismember(&cur, SIGINT) == 1 && sigismember(&cur, SIGTERM) == 1;
}

}  // namespace

Paths paths() {
  std::lock_guard lk(g_mu);
  return g_paths;
}

std::ostream& Out() {
  std::lock_guard lk(g_mu);
  return g_out ? *g_out : std::cout;
}

void Message(const std::string& text) {
  std::ostream& out = Out();
  std::lock_guard lk(g_write_mu);
  out << text << std::flush;
}

void Line(const std::string& text) { Message(text + "\n"); }

void Pause(std::chrono::milliseconds d) { g_pause(d); }

void StartSignalWatcher() {
  // Only where main has blocked the signals for every thread.
  if (!SignalsBlocked()) return;
  platform::process::StartSignalWatcher(
      [](int sig) { kxlog::Errorf("Received signal %s, ending the run", strsignal(sig)); });
}

int Dispatch(const std::vector<std::string>& args, std::ostream& err) {
  if (args.size() < 2) return 1;
  if (auto help = HelpWithoutOptions(args, err)) return *help;
  const std::string& name = args[1];
  // The two checks take no options; anything else after them is ignored.
  if (name == "--javaversion") {
    StartSignalWatcher();
    return GetJavaVersion();
  }
  if (name == "--moveswarmtok3s") return MoveFromSwarmToK3s();

  const Command* cmd = nullptr;
  for (const auto& c : Commands()) {
    if (name == c.arg) cmd = &c;
  }
  if (!cmd) return 1;

  flags::FlagSet set(cmd->set, flags::ErrorHandling::ContinueOnError);
  set.SetOutput(&err);
  std::map<std::string, std::string*> values;
  for (const char* opt : cmd->options) values[opt] = set.String(opt, "", HelpTexts().at(opt));
  if (auto perr = set.Parse(std::vector<std::string>(args.begin() + 2, args.end()))) {
    return perr == flags::ErrHelp ? 0 : 2;
  }
  auto value = [&](const char* opt) { return *values.at(opt); };
  for (const char* opt : cmd->required) {
    if (values[opt]->empty()) {
      set.PrintDefaults();
      // A count without its host has failed too, where -elastic says which
      // file the caller reads.
      if (cmd->handler == Handler::Count && !value("elastic").empty()) {
        LeaveFailedCount(value("elastic"), value("index"));
      }
      return 1;
    }
  }

  if (UsesStore(cmd->handler)) setenv("ZK_URI", value("zk_uri").c_str(), 1);
  StartSignalWatcher();

  switch (cmd->handler) {
    case Handler::Standalone: {
      auto generated = migrateCoreServices(value("zk_uri"), value("prefix_path"));
      if (!generated.ok()) return 1;
      return *generated ? 2 : 0;
    }
    case Handler::Scale:
      return migrateScaleServices(value("zk_uri"), value("kexo_server")) ? 1 : 0;
    case Handler::Verify:
      return verifyCoreServices(value("zk_uri"), value("key_pair")) ? 1 : 0;
    case Handler::Update:
      return updateCoreServices(value("zk_uri"), value("prefix_path")) ? 1 : 0;
    case Handler::Generate:
      return generateRsaKey() ? 1 : 0;
    case Handler::Count:
      return GetDocumentCount(value("zk_uri"), value("elastic"), value("index")) ? 1 : 0;
    case Handler::OpenSearch:
      return updateOsInZk(value("zk_uri")) ? 1 : 0;
  }
  return 1;
}

int Main(const std::vector<std::string>& args) {
  // Help leaves no trace, not even in the log.
  if (auto help = HelpWithoutOptions(args, std::cerr)) return *help;
  const std::string log_path = paths().log_file;
  auto log = platform::OpenAppend(log_path, 0666);
  if (!log.ok()) {
    kxlog::StderrLine(platform::Sprintf("Error while initializing kxlog %s", log.err()));
    return 1;
  }
  if (auto err = kxlog::KxlogInit({*log, "Debug", "KEXO-CONFIGURATION"})) {
    kxlog::StderrLine(platform::Sprintf("Error while initializing kxlog %s", err));
    return 1;
  }
  int status = Dispatch(args, std::cerr);
  std::fflush(nullptr);
  return status;
}

namespace testing {
void SetPaths(const Paths& p) {
  std::lock_guard lk(g_mu);
  g_paths = p;
}
void SetOutput(std::ostream* out) {
  std::lock_guard lk(g_mu);
  g_out = out;
}
void SetPause(std::function<void(std::chrono::milliseconds)> pause) { g_pause.Set(std::move(pause)); }
}  // namespace testing

}  // namespace kexomigrate
