/*
 * Adds infrastructure hosts to the list of a KEXO server, or replaces one, and carries the new
 * list to the configuration store, the config file and the status record. Main() parses the flags,
 * checks the hosts given, reads the current list from the ZK_URI lines of the config file and
 * passes the complete new list to UpdateZK(). That derives one address list per service from the
 * same hosts and writes the store first, then the two files. The first error stops the run and
 * travels back to Main(), which prints it and returns 1.
 */
#include "tools/infrarebind/infrarebind.h"

#include <algorithm>
#include <cstdlib>

#include "microservices/deploy/gateway-control-plane/scalefeed/internal/hostlookup/hostlookup.h"
#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/termhold.h"
#include "platform/base/text.h"
#include "platform/flags/flags.h"
#include "platform/json/json.h"
#include "shared/kxzk/kxzk.h"

namespace infrarebind {

namespace json = platform::json;

namespace {

// Writes the parts with one blank between them and a newline at the end: "a", "b" gives "a b". The
// fold runs left to right, and first turns false after the first part.
template <class... A>
void Println(std::ostream& out, const A&... parts) {
  bool first = true;
  ((out << (first ? "" : " ") << parts, first = false), ...);
  out << "\n";
}

std::string ErrText(const platform::Error& e) { return platform::ErrorText(e); }

// Looks for the text anywhere in the line, not only as the whole key.
bool IsZkUriLine(std::string_view line) { return line.find("ZK_URI") != std::string_view::npos; }

// Removes ZK_URI from the environment when the update ends, however it ends.
struct UnsetZkUri {
  ~UnsetZkUri() { unsetenv("ZK_URI"); }
};

platform::Error WriteWhole(const std::string& path, std::string_view data) {
  return platform::ReplaceFile(path, data, 0644);
}

// A host given on the command line: one name or address, nothing that
// could split a list or a config line.
platform::Error CheckHost(const std::string& host) {
  return hostlookup::ValidateHostForLookup(host);
}

// The hosts given with -infra, without blanks at their ends; empty ones are
// dropped.
std::vector<std::string> NonEmpty(const std::vector<std::string>& values) {
  // Order and repeats are kept: " a ", "", "b" gives a, b.
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string host(platform::TrimBlanks(v));
    if (!host.empty()) out.push_back(std::move(host));
  }
  return out;
}

platform::Result<std::vector<std::string>> CurrentInfraNodes(const Settings& s, std::ostream& out) {
  auto text = platform::ReadFile(s.config_file);
  if (!text.ok()) {
    // Printed here and also returned, so the caller's own failure line follows with the same
    // cause.
    Println(out, "Error reading config file", ErrText(text.err()));
    return text.err();
  }
  return InfraNodesFromConfig(*text);
}

// Reads the file afresh, so the new list goes into its present text and not into the copy
// CurrentInfraNodes() read earlier. A read error is printed here; a write error is only returned,
// with the path added.
platform::Error ChangeConfigFile(const Settings& s, const std::string& zk_list, std::ostream& out) {
  auto text = platform::ReadFile(s.config_file);
  if (!text.ok()) {
    Println(out, "Error reading config file", ErrText(text.err()));
    return text.err();
  }
  auto changed = kxzk::ReplaceZkUriLines(*text, zk_list);
  if (!changed.ok()) return changed.err();  // the hosts were checked: not reached
  if (auto e = WriteWhole(s.config_file, *changed)) {
    return platform::Errorf("Error writing config file %s: %v", s.config_file, e);
  }
  return nullptr;
}

// The record is written only once the old one has parsed, so text that is not a JSON object is
// left as it was. Nothing is printed here; the error goes up to Main().
platform::Error UpdateConfigStatus(const Settings& s, const std::string& zk_list,
                                   const std::string& os_list, const std::string& kafka_list) {
  auto text = platform::ReadFile(s.status_file);
  if (!text.ok()) return text.err();
  auto record = UpdatedStatusRecord(*text, zk_list, os_list, kafka_list);
  if (!record.ok()) return record.err();
  return WriteWhole(s.status_file, *record);
}

}  // namespace

// Takes the hosts from the last ZK_URI line that has an equals sign; each such line overwrites the
// value of the one before, even with an empty one. With kZooKeeperPort written as P, "ZK_URI=a:P,
// b:P" becomes "a:P, b:P", then "a, b", then the hosts a and b. No such line gives an empty list,
// not an error.
std::vector<std::string> InfraNodesFromConfig(std::string_view config_text) {
  std::string value;
  for (const auto& line : platform::SplitAll(config_text, '\n')) {
    if (!IsZkUriLine(line)) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;  // not a setting: nothing to take
    size_t end = line.find('=', eq + 1);
    // The value ends at a second equals sign if there is one: "ZK_URI=a,b=x" gives "a,b". The trim
    // also takes off the carriage return of a CRLF file.
    value = std::string(platform::TrimChars(
        std::string_view(line).substr(eq + 1, end == std::string::npos ? std::string::npos
                                                                       : end - eq - 1),
        " \t\r\n\v\f"));
  }
  const std::string port = ":" + std::to_string(kZooKeeperPort);
  // Ports come off so that the hosts can be compared with -old and given other ports by
  // AddressList(). Each pass shortens value, so the loop ends.
  for (size_t pos; (pos = value.find(port)) != std::string::npos;) value.erase(pos, port.size());
  std::vector<std::string> hosts;
  for (const auto& entry : platform::SplitAll(value, ',')) {
    std::string host(platform::TrimBlanks(entry));
    // Drops what a trailing comma or an empty value leaves behind, so an empty value gives no
    // hosts and not one empty host.
    if (!host.empty()) hosts.push_back(host);
  }
  return hosts;
}

std::string AddressList(const std::vector<std::string>& hosts, int port) {
  std::string out;
  // An empty out means no comma yet: hosts a and b with port 9092 give "a:9092,b:9092", and no
  // hosts give an empty string.
  for (const auto& h : hosts) out += platform::Sprintf("%s%s:%d", out.empty() ? "" : ",", h, port);
  return out;
}

platform::Result<std::string> UpdatedStatusRecord(std::string_view status_text,
                                                  const std::string& zk_list,
                                                  const std::string& os_list,
                                                  const std::string& kafka_list) {
  auto parsed = json::ParseObject(status_text);
  if (!parsed.ok()) return parsed.err();
  // Read untyped: keys sorted at every level, every number a double.
  nlohmann::json record = json::Generic(*parsed);
  // Erasing a key that is absent does nothing, and the assignments below add a key or overwrite
  // it, so records with or without these keys end up with the same four changes.
  record.erase("esURI");
  record["zkURI"] = zk_list;
  record["osURI"] = os_list;
  record["kafkaURI"] = kafka_list;
  return json::Marshal(record);
}

// hosts is the complete new list, not just the additions, as it replaces the old list everywhere.
platform::Error UpdateZK(const std::vector<std::string>& hosts, const Settings& s,
                         std::ostream& out) {
  // Declared before setenv so that every return below passes through its destructor. A ZK_URI set
  // before the call is removed, not restored.
  UnsetZkUri unset_at_end;
  const std::string zk_list = AddressList(hosts, kZooKeeperPort);
  // Comes before init(), so the store client starts with the new list in its environment. The 1
  // overwrites a value already there.
  setenv("ZK_URI", zk_list.c_str(), 1);
  // A hook left empty in Settings falls back to the kxzk function.
  auto init = s.store_init ? s.store_init : kxzk::InitKXZK;
  auto set = s.store_set ? s.store_set : kxzk::SetConfigParam;
  if (auto e = init()) {
    Println(out, "Error initialising zk client", ErrText(e));
    return e;
  }
  const std::string os_list = AddressList(hosts, kSearchPort);
  const std::string kafka_list = AddressList(hosts, kKafkaPort);
  // The store comes before the files, so a failure here or below leaves both files untouched. If
  // kafkauri fails, osuri already holds the new list.
  if (auto e = set("osuri", os_list)) {
    Println(out, "Error while setting esURI in zk", ErrText(e));
    return e;
  }
  if (auto e = set("kafkauri", kafka_list)) {
    Println(out, "Error while setting kafkaURI in zk", ErrText(e));
    return e;
  }
  // The config file and the status record name the same nodes: one
  // termination hold across both, so that SIGINT or SIGTERM leaves both
  // old or both new. Each write takes a hold of its own inside this one,
  // granted even when the process is already ending; when it was ending
  // before this point, the hold and the first write are refused.
  platform::TerminationHold hold;
  // The record is tried only after the config file has been written; hold lasts until both are
  // done.
  if (auto e = ChangeConfigFile(s, zk_list, out)) return e;
  return UpdateConfigStatus(s, zk_list, os_list, kafka_list);
}

// Returns 0 on success, for help and when neither action is chosen, 1 when hosts are missing or
// the update fails, and 2 for flags that do not parse.
int Main(const std::vector<std::string>& argv, const Settings& settings, std::ostream& out,
         std::ostream& err) {
  std::string prog = argv.empty() ? "infrarebind" : argv[0];
  // Keeps what follows the last slash: "/opt/bin/infrarebind" gives "infrarebind", and a name
  // without a slash stays whole.
  std::string base = prog.substr(prog.rfind('/') == std::string::npos ? 0 : prog.rfind('/') + 1);
  platform::flags::FlagSet fs(prog);
  fs.SetOutput(&err);
  bool add = false, replace = false;
  std::string old_host, new_host;
  std::vector<std::string> infra;
  fs.BoolVar(&add, "add", false, "Adds new nodes to the existing infrastructure server.");
  fs.BoolVar(&replace, "replace", false, "Replaces the old ip/dns with the specified one.");
  fs.StringVar(&old_host, "old", "", "Enter the dns which you want to replace");
  fs.StringVar(&new_host, "new", "", "Enter the new dns which you want to replace");
  // Runs once per -infra, so repeated flags collect in order. It accepts any value; blanks and bad
  // hosts are dealt with after parsing.
  fs.Func("infra", "Enter the new server which need to be added as part of infra",
          [&](std::string_view v) {
            infra.emplace_back(v);
            return platform::Error();
          });
  auto usage = [&] {
    out << "Adds new nodes to the existing infrastructure server. This utility must be run on "
           "the KEXO server.\n"
        << "Usage of " << base << ":\n"
        << "    " << base
        << " -add -infra <FQDN of new infra node> -infra <FQDN of new infra node> ...\n"
        << "    " << base << " -replace -new <FQDN of new infra node> -old <FQDN of old infra node>\n";
    // The text above goes to out and the flag list to err, so flushing keeps them in order when
    // both reach one terminal.
    out.flush();
    fs.PrintDefaults();
  };
  fs.Usage = usage;
  // Skips the program name, but steps nowhere when argv is empty, where begin + 1 would be past
  // the end.
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  if (auto e = fs.Parse(args)) return e == platform::flags::ErrHelp ? 0 : 2;

  // With both -add and -replace given, only the add runs, since this branch returns on every path.
  if (add) {
    std::vector<std::string> hosts = NonEmpty(infra);
    if (hosts.empty()) {
      usage();
      return 1;
    }
    auto fail = [&](const platform::Error& e) {
      Println(out, "Failed to add new infra nodes", ErrText(e));
      return 1;
    };
    // All hosts are checked before anything is read or written, so one bad host among several
    // changes nothing.
    for (const auto& h : hosts) {
      if (auto e = CheckHost(h)) return fail(e);
    }
    auto current = CurrentInfraNodes(settings, out);
    if (!current.ok()) return fail(current.err());
    std::vector<std::string> list = std::move(*current);
    list.insert(list.end(), hosts.begin(), hosts.end());
    if (auto e = UpdateZK(list, settings, out)) return fail(e);
    Println(out, "Infra nodes added successfully");
    return 0;
  }
  if (replace) {
    old_host = std::string(platform::TrimBlanks(old_host));
    new_host = std::string(platform::TrimBlanks(new_host));
    // Tested after trimming, so a value of blanks only counts as missing.
    if (old_host.empty() || new_host.empty()) {
      usage();
      return 1;
    }
    auto fail = [&](const platform::Error& e) {
      Println(out, ErrText(e));
      return 1;
    };
    // Only the new host is checked, as the old one is just compared and not written anywhere.
    if (auto e = CheckHost(new_host)) return fail(e);
    auto current = CurrentInfraNodes(settings, out);
    if (!current.ok()) return fail(current.err());
    std::vector<std::string> list = std::move(*current);
    // Needs an exact match without the ZooKeeper port, and takes the first one. The new host keeps
    // the old one's place: a, b, c with b replaced by d gives a, d, c.
    auto it = std::find(list.begin(), list.end(), old_host);
    if (it == list.end()) return fail(platform::NewError("Old infra node not found in config file"));
    *it = new_host;
    if (auto e = UpdateZK(list, settings, out)) return fail(e);
    return 0;
  }
  usage();
  return 0;
}

}  // namespace infrarebind
