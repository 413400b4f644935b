// The host probes over scripted commands: what each reads from the
// command's output and what it prints when the command complains.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "tools/healthprobe/testing/fakes.h"

namespace healthprobe {
namespace {

using testing::FakeWorld;
using testing::Script;

// The tests run the probes of a Toolkit and compare both the value returned and the exact console
// text. The first is a table: each case scripts the command lines it needs in a FakeWorld, builds
// a Toolkit for one program and calls one probe. Small lambdas turn the differing result types
// into strings, so one loop can check all the cases. The second test swaps in the real command
// runner and a stalling script to check the time limit, which means changing PATH for the process
// and putting it back.
std::string B(bool b) { return b ? "true" : "false"; }
// Keeps the two flags apart in the text: "false" is a negative answer from a command that worked,
// "false failed" one whose run failed.
std::string C(Toolkit::Check c) { return B(c.pass) + (c.run_failed ? " failed" : ""); }

// These keys must match the probe's arguments joined by single spaces. A change to a probe's
// argument list needs the same change here, or the script is not found.
constexpr const char* kIsActiveDocker = "systemctl is-active docker";
constexpr const char* kIsActiveFluent = "systemctl is-active zaro-kexo-fluentbit.service";
constexpr const char* kIsActiveFirewall = "systemctl is-active firewalld.service";
constexpr const char* kShowAuth = "systemctl show zaro-kexo-auth --property MainPID";
// A raw literal, because the quotes are part of the argument the probe passes.
constexpr const char* kNetLs = R"(docker network ls --format "{{.Name}}")";
constexpr const char* kNetInspect = R"(docker network inspect -f "{{(index (.IPAM.Config) 0).Subnet}}" kexonet)";
constexpr const char* kForward = "iptables -L FORWARD -n";
constexpr const char* kZone = "/usr/bin/firewall-cmd --get-default-zone";
constexpr const char* kPorts = "/usr/bin/firewall-cmd --zone=public --list-ports";
constexpr const char* kMasq = "/usr/bin/firewall-cmd --zone=public --query-masquerade";

TEST(HostProbes, ReadingsAndMessages) {
  struct Case {
    const char* name;
    Program program;
    // Each pair is a full command line and its script: standard output, standard error and exit
    // status, the last two left out for a clean run. A command without a script behaves like a
    // missing executable, as the "systemctl missing" case expects.
    std::vector<std::pair<std::string, Script>> scripts;
    std::function<std::string(const Toolkit&)> probe;
    // The probe's result as text, built by the lambdas below.
    std::string reading;
    // The complete console output; "" asserts that the probe stayed silent.
    std::string printed;
  };
  // The inner lambda keeps only the pointer, so the unit name must outlive the table; the string
  // literals passed in do.
  auto unit = [](const char* u) { return [u](const Toolkit& t) { return B(t.UnitActive(u)); }; };
  auto firewall = [](const Toolkit& t) { return B(t.FirewallActive()); };
  auto uptime = [](const Toolkit& t) { return std::to_string(t.GetUpTime("zaro-kexo-auth")); };
  auto present = [](const Toolkit& t) { return C(t.NetworkPresent()); };
  auto subnet = [](const Toolkit& t) {
    auto s = t.NetworkSubnet();
    // A reading of " failed" therefore means an empty subnet from a failed run.
    return s.subnet + (s.run_failed ? " failed" : "");
  };
  auto forward = [](const char* subnet) { return [subnet](const Toolkit& t) { return C(t.Forwarding(subnet)); }; };
  auto zone = [](const Toolkit& t) {
    auto z = t.GetDefaultZone();
    return z.ok() ? "zone " + *z : "error " + z.err()->Error();
  };
  auto ports = [](const std::vector<std::string>& p) {
    // Captures a copy of the list, since the probe runs later, in the loop, when the vector passed
    // in may be gone.
    return [p](const Toolkit& t) { return C(t.OpenPorts("public", p)); };
  };
  auto masq = [](const Toolkit& t) { return C(t.Masquerade("public")); };
  auto restart = [](const Toolkit& t) {
    t.UnitRestart("zaro-kexo-auth", "auth");
    // UnitRestart returns nothing, so a fixed mark fills the reading and the printed text carries
    // the check.
    return std::string("-");
  };
  const auto H = Program::Health, D = Program::Dashboard;
  // Several cases come in pairs that differ only in the program, to pin down which one speaks: an
  // inactive docker unit makes Health print a message with an empty tail and leaves Dashboard
  // silent. For the firewall it is the other way round. The fake clock stands at 1700000000, so
  // 100 elapsed seconds read as 1699999900, and an elapsed time that is no number reads as the
  // clock itself.
  const Case cases[] = {
      {"unit active with line end", H, {{kIsActiveFluent, {"active\n"}}}, unit("zaro-kexo-fluentbit.service"), "true", ""},
      {"unit activating", H, {{kIsActiveFluent, {"activating\n", "", 3}}}, unit("zaro-kexo-fluentbit.service"), "false", ""},
      {"docker inactive: kexohealth reports the empty error output", H, {{kIsActiveDocker, {"inactive\n", "", 3}}},
       unit("docker"), "false", "Error occured while Docker Daemon Status : "},
      {"docker inactive: kexodashboard says nothing", D, {{kIsActiveDocker, {"inactive\n", "", 3}}}, unit("docker"),
       "false", ""},
      {"systemctl missing", H, {}, unit("docker"), "false",
       "Error occured while Docker Daemon Status : exec: \"systemctl\": executable file not found in $PATH"},
      {"firewall inactive is no error for kexohealth", H, {{kIsActiveFirewall, {"inactive\n", "", 3}}}, firewall,
       "false", ""},
      {"firewall unknown: kexohealth prints the state", H, {{kIsActiveFirewall, {"unknown\n", "", 4}}}, firewall,
       "false", "Error occured while firewall Status : unknown"},
      {"firewall inactive: kexodashboard prints the error output", D, {{kIsActiveFirewall, {"inactive\n", "", 3}}},
       firewall, "false", "Error occured while firewall Status : "},
      {"firewall active", D, {{kIsActiveFirewall, {"active\n"}}}, firewall, "true", ""},
      {"uptime", D, {{kShowAuth, {"MainPID=1234\n"}}, {"ps -p 1234 -o etimes", {"ELAPSED\n    100\n"}}}, uptime,
       "1699999900", ""},
      {"uptime: ps prints only its heading", D,
       {{kShowAuth, {"MainPID=1234\n"}}, {"ps -p 1234 -o etimes", {"ELAPSED\n"}}}, uptime, "0", ""},
      {"uptime: MainPID 0", D, {{kShowAuth, {"MainPID=0\n"}}, {"ps -p 0 -o etimes", {"ELAPSED\n", "", 1}}}, uptime,
       "0", ""},
      {"uptime: elapsed not a number counts as 0 s", D,
       {{kShowAuth, {"MainPID=77\n"}}, {"ps -p 77 -o etimes", {"ELAPSED\n 1:02\n"}}}, uptime, "1700000000", ""},
      {"uptime: systemctl fails", D, {{kShowAuth, {"", "no such unit", 1}}}, uptime, "0", ""},
      {"network kexonet2 also counts", H, {{kNetLs, {"\"bridge\"\n\"kexonet2\"\n"}}}, present, "true", ""},
      {"network absent", H, {{kNetLs, {"\"bridge\"\n\"host\"\n"}}}, present, "false", ""},
      {"network list fails", H, {{kNetLs, {"", "Cannot connect to the Docker daemon", 1}}}, present, "false failed",
       "Error occured while Docker Network list : Cannot connect to the Docker daemon"},
      {"quoted subnet", H, {{kNetInspect, {"\"172.18.0.0/16\"\n"}}}, subnet, "172.18.0.0/16", ""},
      {"subnet inspect fails", D, {{kNetInspect, {"", "Error: No such network: kexonet\n", 1}}}, subnet, " failed",
       ""},
      {"FORWARD chain holds the subnet", H,
       {{kForward, {"Chain FORWARD (policy DROP)\nACCEPT all -- 172.18.0.0/16 0.0.0.0/0\n"}}},
       forward("172.18.0.0/16"), "true", ""},
      {"FORWARD chain without the subnet", H, {{kForward, {"Chain FORWARD (policy DROP)\n"}}},
       forward("172.18.0.0/16"), "false", ""},
      {"empty subnet never passes", H, {{kForward, {"Chain FORWARD (policy ACCEPT)\n"}}}, forward(""), "false", ""},
      {"iptables refused", H, {{kForward, {"", "iptables: Permission denied", 1}}}, forward("172.18.0.0/16"),
       "false failed", "Error occured while getting FORWARD Chain in iptables : iptables: Permission denied"},
      {"default zone", D, {{kZone, {"public\n"}}}, zone, "zone public", ""},
      {"default zone fails", H, {{kZone, {"", "FirewallD is not running\n", 252}}}, zone, "error exit status 252",
       "Error occured while getting default firewall zone : FirewallD is not running\n"},
      {"every port listed, 8105 only inside 18105", H,
       {{kPorts, {"24224/tcp 18105/tcp 8343/tcp 8344/tcp\n"}}}, ports(ServerPorts()), "true", ""},
      {"8343 missing", H, {{kPorts, {"24224/tcp 8105/tcp 8344/tcp\n"}}}, ports(ServerPorts()), "false", ""},
      {"list of ports fails", D, {{kPorts, {"", "Error: INVALID_ZONE", 112}}}, ports(InfraHAPorts()), "false failed",
       "Error occured while fetching list of open ports in firewall : Error: INVALID_ZONE"},
      {"masquerade yes: kexodashboard shows the answer", D, {{kMasq, {"yes\n"}}}, masq, "true",
       "Mosqurade option -  yes\n\n"},
      {"masquerade no", H, {{kMasq, {"no\n", "", 1}}}, masq, "false failed",
       "Error occured fetching masqurade information1 : "},
      {"restart fails", H, {{"systemctl restart zaro-kexo-auth", {"", "Failed to restart zaro-kexo-auth.service", 1}}},
       restart, "-", "Error occured while Restarting service auth : Failed to restart zaro-kexo-auth.service\n"},
  };
  for (const auto& c : cases) {
    // All cases share the same two checks below, so the name is what identifies a failing one.
    SCOPED_TRACE(c.name);
    // A new world for each case keeps scripts and console text from carrying over to the next.
    FakeWorld w;
    for (const auto& [argv, s] : c.scripts) w.host.Set(argv, s);
    Toolkit t(c.program, w.MakeDeps());
    // The probe has to run before the output is compared, as it does the printing.
    EXPECT_EQ(c.probe(t), c.reading);
    EXPECT_EQ(w.Out(), c.printed);
  }
}

// A hung systemctl, found first on PATH, is cut at the limit the toolkit
// was given and counts as a failed probe.
TEST(HostProbes, HungCommandEndsWithinItsLimit) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/hungcmd-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fake = std::string(dir) + "/systemctl";
  {
    // The inner block closes the stream before the script is started; until then the text might
    // not be on disk, and Linux refuses to execute a file that is open for writing.
    std::ofstream f(fake);
    // The script prints the beginning of "active" and then stalls, so the partial output must not
    // pass for an answer. With exec, sleep takes over the shell's process, and killing that
    // process leaves no child holding the output open.
    f << "#!/bin/sh\necho act\nexec sleep 60\n";
  }
  // Without the execute permission the search along PATH would not run this file.
  chmod(fake.c_str(), 0755);
  // Copied into a string, since the pointer from getenv may not survive the setenv below.
  const std::string old_path = getenv("PATH");
  // The old directories stay behind the new one, because the script itself still needs to find
  // sleep.
  setenv("PATH", (std::string(dir) + ":" + old_path).c_str(), 1);

  FakeWorld w;
  Deps d = w.MakeDeps();
  // Only the runner is real; the console and the other dependencies stay fake.
  d.run = RealDeps().run;
  // Far below the script's 60 seconds, so a return in good time can only come from the cut.
  d.command_limit = std::chrono::milliseconds(300);
  Toolkit t(Program::Health, d);
  const auto t0 = std::chrono::steady_clock::now();
  // EXPECT rather than ASSERT, so that a failure here still reaches the clean-up at the end.
  EXPECT_FALSE(t.UnitActive("docker"));
  // Five seconds leave a slow machine ample room above the 300 ms limit and are still well short
  // of 60.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // The script writes nothing to standard error, so ErrorOutput falls back on the run's own error,
  // which names the limit.
  EXPECT_EQ(w.Out(), "Error occured while Docker Daemon Status : exec: \"systemctl\": killed after the time limit of 300ms");

  // The environment belongs to the whole process, so later tests would otherwise find the fake
  // directory on their PATH.
  setenv("PATH", old_path.c_str(), 1);
  // The file goes first, because rmdir removes only an empty directory.
  unlink(fake.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace healthprobe
