/*
 * Carries out one removal per run. Main opens the log, picks a flag set by the first argument,
 * parses the rest, puts the store's address in ZK_URI, loads the key and then calls one method of
 * Run. That method checks its required options, asks the operator and removes the entry only on
 * "y"; the dashboard and policy actions look the server up before they ask. The installation's
 * databases, store, keys, environment and clock are reached through Services, which lets tests
 * replace them. Status 0 also covers a declined question, an unreadable answer and -help; 2 means
 * a bad option, 1 any other failure.
 */
#include "tools/kexomanager/manager.h"

#include <cstdlib>
#include <istream>
#include <memory>
#include <ostream>

#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/timefmt.h"
#include "platform/flags/flags.h"
#include "platform/json/json.h"
#include "platform/sql/errors.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"

namespace kexomanager {

namespace flags = platform::flags;
namespace json = platform::json;

// The name is exact to the second in local time: 22:13:20 on 14 November 2023 with log_dir "/d"
// gives "/d/kexomanager_20231114_221320.log". Runs that start in the same second get the same file
// and append to it.
std::string LogFilePath(const std::string& log_dir, std::chrono::system_clock::time_point start) {
  return log_dir + "/kexomanager_" + platform::FormatLocalTime(start, "%Y%m%d_%H%M%S") + ".log";
}

namespace {

constexpr const char* kServerNameHelp = "Specify the server name which needs to be deleted from ZARO health";

// The option sets of the three actions.
struct Options {
  // These names have no leading dashes and appear in the parser's "Usage of ..." heading; Main
  // matches the dashed forms itself.
  flags::FlagSet dashboard{"deregister-dashboard-agent"};
  flags::FlagSet policy{"deregister-policy-agent"};
  flags::FlagSet datascale{"deregister-datascale-server"};
  // The flag sets keep pointers to these four strings and Parse writes through them, so an Options
  // object must stay where it was built: a copy's flags would still fill the original.
  std::string dashboard_server;
  std::string policy_server;
  std::string data_server;
  std::string gateway_server;

  explicit Options(std::ostream& err) {
    dashboard.StringVar(&dashboard_server, "server-name", "", kServerNameHelp);
    policy.StringVar(&policy_server, "server-name", "", kServerNameHelp);
    datascale.StringVar(&data_server, "data-server", "",
                        "Specify the data scale server name which needs to be deleted from datascale");
    datascale.StringVar(&gateway_server, "gateway-server", "",
                        "Specify the gateway for scale from where the server needs to be deleted");
    // Parser errors and option defaults go to the error stream, apart from the question and the
    // results.
    for (flags::FlagSet* set : {&dashboard, &policy, &datascale}) set->SetOutput(&err);
  }
};

// The run of one action, with its streams and services.
class Run {
 public:
  Run(const Services& services, std::istream& in, std::ostream& out)
      : services_(services), in_(in), out_(out) {}

  int Dashboard(flags::FlagSet& set, const std::string& name);
  int Policy(flags::FlagSet& set, const std::string& name);
  int Datascale(flags::FlagSet& set, const std::string& data_server, const std::string& gateway);

 private:
  // Asks the question; true when the answer is "y". On a read failure the
  // failure is reported in the action's words.
  bool Confirm(const std::string& question, const std::function<void(const platform::Error&)>& on_read_error);
  // Flushes each time, so that the question is visible before the program waits for input and a
  // message is out before a fatal log call ends the process.
  template <class... A>
  void Print(std::string_view format, const A&... a) {
    out_ << platform::Sprintf(format, a...);
    out_.flush();
  }

  // Held by reference: the services and both streams must outlive the Run.
  const Services& services_;
  std::istream& in_;
  std::ostream& out_;
};

// One whitespace-separated word of the input; blank lines are skipped.
platform::Result<std::string> ReadWord(std::istream& in) {
  std::string word;
  // A last word without a newline still counts: "y" followed by end of input is read as "y". Input
  // of blank lines only yields no word and ends in the EOF error below.
  if (in >> word) return word;
  if (in.eof()) return platform::NewError("EOF");
  return platform::NewError("read error on standard input");
}

// Returns false both for another answer and for a failed read. Callers cannot tell the two apart
// and return 0 for either.
bool Run::Confirm(const std::string& question,
                  const std::function<void(const platform::Error&)>& on_read_error) {
  Print("%s", question);
  auto word = ReadWord(in_);
  if (!word.ok()) {
    on_read_error(word.err());
    return false;
  }
  // Exact match on the whole word: "Y" and "yes" both decline.
  return *word == "y";
}

int Run::Dashboard(flags::FlagSet& set, const std::string& name) {
  if (name.empty()) {
    set.PrintDefaults();
    return 1;
  }
  // Comes before the lookup because it creates the database and its tables on a first run.
  if (auto err = services_.dashboard_init()) {
    Print("Failed to initailze database, error: %v\n", err);
    kxlog::Errorf("Failed to initailze database, error: %v", err);
    return 1;
  }
  if (auto err = services_.dashboard_lookup(name)) {
    Print("Failed to find agent in database %+v, error: %v\n", name, err);
    kxlog::Errorf("Failed to find agent in database %+v, error: %v", name, err);
    // Only this error proves that the server is not listed; after any other lookup failure that
    // remains unknown, so the extra line is left out.
    if (err == platform::sql::ErrNoRows) {
      Print("Agent '%s' was not removed: it is not in the dashboard agent list.\n", name);
    }
    return 1;
  }
  bool yes = Confirm("Do you want to remove the server from ZARO Health? (y/n): ", [&](const platform::Error& err) {
    Print("Failed to read input, error:  %v\n", err);
    kxlog::Errorf("Failed to read input, error: %v", err);
  });
  if (!yes) return 0;
  // Three outcomes: an error, a count of zero, which is reported as a failure too, or the number
  // of rows removed.
  auto removed = services_.dashboard_deregister(name);
  if (!removed.ok()) {
    Print("Failed to remove agent %+v from dashboard agent list, error: %v\n", name, removed.err());
    kxlog::Errorf("Failed to remove agent %+v from dashboard agent list, error: %v", name, removed.err());
    return 1;
  }
  if (*removed == 0) {
    // Cluster entries (and rows gone since the lookup) are left alone.
    Print("Agent '%s' was not removed: the dashboard agent list holds no plain server entry of that name.\n",
          name);
    kxlog::Errorf("Agent %s was not removed from the dashboard agent list: no plain server row", name);
    return 1;
  }
  Print("Successfully removed agent '%+v' from the dashboard agent list.\n", name);
  kxlog::Debugf("Successfully removed agent '%+v' from the dashboard agent list.", name);
  return 0;
}

int Run::Policy(flags::FlagSet& set, const std::string& name) {
  if (name.empty()) {
    set.PrintDefaults();
    return 1;
  }
  if (auto err = services_.journal_init()) {
    Print("Failed to initialize database, err: %s\n", err);
    // Ends the process with status 1, so the lookup below is never reached without a journal.
    kxlog::Fatalf("Failed to initialize database, err: %s", err);
  }
  auto agent = services_.find_agent(name);
  if (!agent.ok()) {
    Print("Failed to find agent in database %+v, error: %v\n", name, agent.err());
    kxlog::Errorf("Failed to find agent in database %+v, error: %v", name, agent.err());
    // Compares the error's code, since its text varies with the name that was asked for.
    if (jorverr::HasCode(agent.err(), jorverr::ErrUnknownAgent)) {
      Print("Agent '%s' was not removed: it is not in the policy agent list.\n", name);
    }
    return 1;
  }
  bool yes =
      Confirm("Do you want to remove the server from Policy Agent list? (y/n): ", [&](const platform::Error& err) {
        Print("Failed to read input, error:  %v\n", err);
        kxlog::Errorf("Failed to read input, error: %v", err);
      });
  if (!yes) return 0;
  // Deletes by the id from the lookup; the typed name serves only for the messages.
  if (auto err = services_.delete_agent(agent->AgentID)) {
    Print("Failed to delete entry for agent: \"%s\", error: %v\n", name, err);
    kxlog::Errorf("Failed to delete entry for agent: %s, error : %v", name, err);
    return 1;
  }
  Print("Successfully removed agent '%+v' from the policy agent list.\n", name);
  kxlog::Debugf("Successfully removed agent '%+v' from the policy agent list.", name);
  return 0;
}

int Run::Datascale(flags::FlagSet& set, const std::string& data_server, const std::string& gateway) {
  // Both options are required; with either one missing the defaults are printed and nothing is
  // asked.
  if (data_server.empty() || gateway.empty()) {
    set.PrintDefaults();
    return 1;
  }
  bool yes = Confirm("Do you want to remove the DataScale server? (y/n): ", [&](const platform::Error& err) {
    Print("Error reading input: %v\n", err);
    kxlog::Errorf("Error reading input: %v", err);
  });
  if (!yes) return 0;
  kxzk::DataserverInfo server;
  // The port is added whatever was typed: "ds1" becomes "ds1:8347", but "ds1:8347" becomes
  // "ds1:8347:8347" and matches no entry. The option therefore takes a bare host name, and so does
  // the gateway's.
  server.ServerUri = data_server + ":8347";
  if (auto cause = services_.remove_datascale(gateway + ":8346", server)) {
    auto err = jorverr::New(jorverr::ErrConfigReadFailed, "Fail to remove server from datascale", cause);
    Print("%v\n", err);
    kxlog::Error(err);
    return 1;
  }
  Print("Successfully deregistered data scale server \"%s\".\n", data_server);
  Print("Please restart the \"zaro-kexo-gatewayforscale.service\" on the gateway server.\n");
  return 0;
}

// zkURI of the configuration status record (key in any letter case).
platform::Result<std::string> ReadZkURI(const std::string& path) {
  std::string content;
  auto data = platform::ReadFile(path);
  if (!data.ok()) {
    // The open failure goes only to the log. The content stays empty, so the caller gets the
    // parser's "unexpected end of JSON input", the same as for an empty file.
    kxlog::Error("Error while opening config.json %s", data.err());
  } else {
    kxlog::Debug("Opened config.json");
    content = *data;
  }
  kxlog::Debug("Reading from config.json");
  auto doc = json::Parse(content);
  if (!doc.ok()) return doc.err();
  // A JSON null is accepted and gives an empty address; an array such as [1] or a bare value is
  // refused.
  if (!doc->is_object() && !doc->is_null()) {
    return platform::NewError("json: cannot unmarshal " + json::TypeWord(*doc) +
                              " into value of type ConfigurationStatus");
  }
  std::string zk;
  if (doc->is_object()) {
    if (auto err = json::GetString(*doc, "zkURI", zk)) return err;
  }
  return zk;
}

}  // namespace

int Main(const std::vector<std::string>& args, const Paths& paths, const Services& services,
         std::istream& in, std::ostream& out, std::ostream& err) {
  Options opts(err);

  // Opened before the arguments are looked at, so a run that only prints the usage leaves a log as
  // well.
  const std::string log_path = LogFilePath(paths.log_dir, services.now());
  auto log = platform::OpenAppend(log_path, 0666);
  if (!log.ok()) {
    // There is no log to write to yet, so the time stamp is added by hand and the line goes to the
    // error stream.
    err << platform::FormatLocalTime(services.now(), "%Y/%m/%d %H:%M:%S") << " Error while initializing kxlog "
        << platform::ErrorText(log.err()) << "\n";
    return 1;
  }
  kxlog::KxlogInit({*log, "Debug", "KEXO-MANAGER"});

  if (args.empty()) {
    out << kUsage << "\n";
    return 1;
  }
  flags::FlagSet* set = nullptr;
  if (args[0] == "--deregister-dashboard-agent") {
    set = &opts.dashboard;
  } else if (args[0] == "--deregister-policy-agent") {
    set = &opts.policy;
  } else if (args[0] == "--deregister-datascale-server") {
    set = &opts.datascale;
  } else {
    out << kUsage << "\n";
    return 1;
  }
  // Parsing comes before the status record and the key, so -help and a mistyped option work
  // without either.
  if (auto perr = set->Parse(std::vector<std::string>(args.begin() + 1, args.end()))) {
    return perr == flags::ErrHelp ? 0 : 2;
  }

  auto zk = ReadZkURI(paths.status);
  if (!zk.ok()) {
    // Without the status record the store cannot be reached: nothing was done.
    out << platform::Sprintf("Failed to unmarshal config.json file, error: %v\n", zk.err());
    kxlog::Error("Failed to unmarshal config.json file, error: %v", zk.err());
    return 1;
  }
  services.setenv("ZK_URI", *zk);

  // The key is loaded only after ZK_URI is set. On failure the output is flushed first, because
  // Fatalf does not return.
  if (services.init_keys()) {
    out << "Failed to initialize the KEXO key.\n";
    out.flush();
    kxlog::Fatalf("Failed to initialize the KEXO key.");
  }

  Run run(services, in, out);
  // `set` still points at the chosen flag set, so its address selects the action. Missing required
  // options are noticed only in there, after the key has been loaded.
  if (set == &opts.dashboard) return run.Dashboard(*set, opts.dashboard_server);
  if (set == &opts.policy) return run.Policy(*set, opts.policy_server);
  return run.Datascale(*set, opts.data_server, opts.gateway_server);
}

}  // namespace kexomanager
