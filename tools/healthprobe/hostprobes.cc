// The host set-up as the host commands report it: systemd units, the docker
// network and its forwarding rule, firewalld's ports and masquerading, and
// how long a unit's main process has been running.
#include <cctype>
#include <cstdlib>

#include "platform/base/fmt.h"
#include "platform/base/text.h"
#include "tools/healthprobe/healthprobe.h"

namespace healthprobe {

namespace {

// These probes run host commands and read their text output, partly by exact word and partly by
// substring. Each goes through RunCommand under the toolkit's command limit, except UnitRestart,
// which has a limit of its own. A complaint from a command is printed on the console, and for
// several probes only when the toolkit runs as Health. Probes that return a Check or Subnet carry
// the reading and the failure of the run separately, so a caller can tell a negative answer from a
// command that failed. The subnet read by NetworkSubnet is the kind of value Forwarding looks for,
// and the zone from GetDefaultZone suits OpenPorts and Masquerade.
constexpr const char* kWhite = " \t\r\n\v\f";

std::string Trim(std::string_view s) { return std::string(platform::TrimChars(s, kWhite)); }
std::string TrimLineEnds(std::string_view s) { return std::string(platform::TrimChars(s, "\r\n")); }

// What a command said about its failure: its standard error, or when it
// never ran to its end, why.
std::string ErrorOutput(const platform::process::RunResult& r) {
  // Standard error wins even when the run also carries an error. A command that ran to its end
  // with a non-zero status and wrote nothing there yields "", so a message built from it ends
  // after its colon.
  if (!r.err.empty()) return r.err;
  if ((!r.started || r.timed_out) && r.error) return r.error->Error();
  return "";
}

// Text on standard error counts as a complaint even when the exit status is zero.
bool Complained(const platform::process::RunResult& r) { return r.Failed() || !r.err.empty(); }

}  // namespace

platform::process::RunResult Toolkit::RunCommand(const std::vector<std::string>& argv) const {
  return deps_.run(argv, deps_.command_limit);
}

// A null format keeps the report silent; otherwise the format needs one verb for the error text.
void Toolkit::ReportFailedRun(const platform::process::RunResult& r, const char* format) const {
  if (format && Complained(r)) console().Out(platform::Sprintf(format, ErrorOutput(r)));
}

// The answer comes from the printed word, not from the exit status, which only decides whether a
// message appears.
bool Toolkit::UnitActive(const std::string& unit) const {
  auto r = RunCommand({"systemctl", "is-active", unit});
  if (program_ == Program::Health && unit == "docker") {
    ReportFailedRun(r, "Error occured while Docker Daemon Status : %v");
  }
  // The whole word must match, so "activating" is not taken for active; trimming removes the line
  // end first.
  return Trim(r.out) == "active";
}

bool Toolkit::FirewallActive() const {
  auto r = RunCommand({"systemctl", "is-active", "firewalld.service"});
  const std::string state = Trim(r.out);
  if (program_ == Program::Health) {
    // An inactive unit makes systemctl fail; that is an answer, not an error.
    if (Complained(r) && state != "inactive") {
      // Health prints the state word here, where the other program prints the command's error
      // output.
      console().Out(platform::Sprintf("Error occured while firewall Status : %v", state));
    }
  } else {
    ReportFailedRun(r, "Error occured while firewall Status : %v");
  }
  return state == "active";
}

// Success is silent and nothing is returned, so a failure shows only on the console. The message
// carries short_name, while systemctl gets the full unit name.
void Toolkit::UnitRestart(const std::string& unit, const std::string& short_name) const {
  auto r = deps_.run({"systemctl", "restart", unit}, deps_.restart_limit);
  if (Complained(r)) {
    console().Out(platform::Sprintf("Error occured while Restarting service %s : %s\n", short_name, ErrorOutput(r)));
  }
}

// Gives the moment the main process started, not a duration: the clock's reading less the elapsed
// seconds. With the clock at 1700000000 and 100 seconds elapsed the result is 1699999900. 0 means
// the start could not be found.
int64_t Toolkit::GetUpTime(const std::string& unit) const {
  auto show = RunCommand({"systemctl", "show", unit, "--property", "MainPID"});
  if (show.Failed()) return 0;
  // TrimChars takes a set of characters, not a prefix. No digit is in the set, so "MainPID=1234"
  // leaves "1234" whole.
  const std::string pid(platform::TrimChars(Trim(show.out), "MainPID="));
  auto ps = RunCommand({"ps", "-p", pid, "-o", "etimes"});
  // A unit without a main process reports PID 0; ps finds no such process, fails, and the result
  // is 0.
  if (ps.Failed()) return 0;
  std::vector<std::string> fields;
  size_t i = 0;
  const std::string& out = ps.out;
  // Splits on white space, so "ELAPSED\n    100\n" gives the fields "ELAPSED" and "100" whatever
  // the padding.
  while (i < out.size()) {
    while (i < out.size() && std::string_view(kWhite).find(out[i]) != std::string_view::npos) i++;
    size_t start = i;
    while (i < out.size() && std::string_view(kWhite).find(out[i]) == std::string_view::npos) i++;
    // White space at the end of the output leaves an empty run, which must not become a field.
    if (i > start) fields.push_back(out.substr(start, i - start));
  }
  // The first field is the heading; without a second one ps listed no process.
  if (fields.size() < 2) return 0;
  int64_t elapsed = 0;
  const std::string& f = fields[1];
  char* end = nullptr;
  long long v = std::strtoll(f.c_str(), &end, 10);
  // The number must fill the whole field. For "1:02" strtoll stops at the colon, elapsed stays 0
  // and the caller gets the current time.
  if (!f.empty() && end && *end == '\0' && (std::isdigit(static_cast<unsigned char>(f[0])) || f[0] == '-' || f[0] == '+')) {
    elapsed = v;
  }
  return deps_.now() - elapsed;
}

Toolkit::Check Toolkit::NetworkPresent() const {
  // The quotes belong to the template, so docker prints each name in quotes.
  auto r = RunCommand({"docker", "network", "ls", "--format", "\"{{.Name}}\""});
  if (program_ == Program::Health) ReportFailedRun(r, "Error occured while Docker Network list : %v");
  return {r.out.find("kexonet") != std::string::npos, r.Failed()};
}

Toolkit::Subnet Toolkit::NetworkSubnet() const {
  auto r = RunCommand({"docker", "network", "inspect", "-f", "\"{{(index (.IPAM.Config) 0).Subnet}}\"", "kexonet"});
  if (program_ == Program::Health) ReportFailedRun(r, "Error occured while Docker Network : %v");
  // White space must go first: the line end stands outside the closing quote and would shield it
  // from the second trim.
  return {std::string(platform::TrimChars(Trim(r.out), "\"")), r.Failed()};
}

// The -n option keeps addresses numeric, so they can be compared with the subnet's text. The test
// for an empty subnet is needed because find reports a match at position 0 for an empty string.
Toolkit::Check Toolkit::Forwarding(const std::string& subnet) const {
  auto r = RunCommand({"iptables", "-L", "FORWARD", "-n"});
  if (program_ == Program::Health) ReportFailedRun(r, "Error occured while getting FORWARD Chain in iptables : %v");
  // Without kexonet's subnet there is no rule to look for: the forwarding
  // cannot be confirmed, whatever the chain holds.
  return {!subnet.empty() && r.out.find(subnet) != std::string::npos, r.Failed()};
}

platform::Result<std::string> Toolkit::GetDefaultZone() const {
  auto r = RunCommand({"/usr/bin/firewall-cmd", "--get-default-zone"});
  ReportFailedRun(r, "Error occured while getting default firewall zone : %v");
  // The run's own error is handed on, while the printed message prefers standard error.
  if (r.Failed()) return r.error;
  return TrimLineEnds(r.out);
}

Toolkit::Check Toolkit::OpenPorts(const std::string& zone, const std::vector<std::string>& ports) const {
  auto r = RunCommand({"/usr/bin/firewall-cmd", "--zone=" + zone, "--list-ports"});
  ReportFailedRun(r, "Error occured while fetching list of open ports in firewall : %v");
  // Starts true, so an empty list of ports passes; run_failed still tells whether the command
  // worked.
  bool all = true;
  for (const auto& p : ports) all = all && r.out.find(p + "/tcp") != std::string::npos;
  return {all, r.Failed()};
}

// firewall-cmd answers "no" with exit status 1, so a plain "no" comes back with run_failed set and
// also prints the message, with nothing after its colon.
Toolkit::Check Toolkit::Masquerade(const std::string& zone) const {
  auto r = RunCommand({"/usr/bin/firewall-cmd", "--zone=" + zone, "--query-masquerade"});
  ReportFailedRun(r, "Error occured fetching masqurade information1 : %v");
  // The output keeps its own line end and Outln adds another, so a blank line follows the answer.
  if (program_ == Program::Dashboard) console().Outln("Mosqurade option -  " + r.out);
  return {TrimLineEnds(r.out) == "yes", r.Failed()};
}

}  // namespace healthprobe
