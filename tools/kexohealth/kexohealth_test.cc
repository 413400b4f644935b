// kexohealth's flow over a scripted server: verdicts, what is printed,
// -autofix and the web record.
#include "tools/kexohealth/kexohealth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/base/files.h"
#include "tools/healthprobe/testing/fakes.h"

namespace kexohealth {
namespace {

namespace fs = std::filesystem;
using healthprobe::testing::FakeWorld;
using healthprobe::testing::Script;

// Drives kexohealth::Run inside the test process, with commands, HTTP services, parameter store
// and output replaced by a FakeWorld. Server scripts a machine on which everything passes; a test
// then changes the few answers it is about, calls Run and checks the return value, the printed
// text, the calls made and the JSON record. Scripted addresses and command lines must match what
// the program asks for exactly, which is why the URL helpers below build them in one place.
// Changes have to be made before Run, and most table cases take a fresh Server so that none sees
// another's changes.
const char* kWritable = R"({"insights_file_info":{"settings":{"index":{"blocks":{"read_only_allow_delete":"false"}}}}})";
const char* kReadOnly = R"({"insights_file_info":{"settings":{"index":{"blocks":{"read_only_allow_delete":"true"}}}}})";
// Settings of an index without any block, which must count as writable.
const char* kNoBlocks = R"({"insights_file_info":{"settings":{"index":{"uuid":"x"}}}})";

std::string Gateway(const std::string& name) { return "https://node1:8343/v1/health/node/kexo-" + name; }
// Builds the address from the program's own service table, so the tests follow a change of port or
// path there. The entry's local field decides between http and https. The name must be a
// short_name of the table, or the scripted reply lands on an address nobody asks for.
std::string Core(const std::string& name) {
  for (const auto& s : healthprobe::CoreServices(healthprobe::Program::Health)) {
    if (name == s.short_name) return (*s.local ? "http://" : "https://") + healthprobe::CoreAddress(s, "node1");
  }
  return "";
}
// The host comes from ZK_URI but the port does not: the entry a:2282 is asked for its settings at
// a:9400.
std::string Settings(const std::string& host) { return "https://" + host + ":9400/_settings"; }
std::string InfraCheck(const std::string& host) { return "https://" + host + ":8105/api/v1/config/checkinfranodes"; }

// A server where everything passes: three infrastructure nodes, firewalld
// active, every service answering.
struct Server {
  FakeWorld w;
  // Temporary directory of this Server alone. It holds the config file, the configuration status
  // and the web record, and goes away with the object.
  std::string dir;
  healthprobe::Paths paths;

  Server() {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/kexohealth-XXXXXX";
    dir = mkdtemp(tmpl);
    paths.config_file = dir + "/config";
    paths.config_status = dir + "/configurationStatus.json";
    // One line has spaces around the equals sign and one has none; both spellings have to be
    // understood.
    Write("config", "ZK_PASSWORD=pw\nZK_URI = a:2282,b:2282,c:2282\n");
    // With the type core the infrastructure nodes are counted; the standalone cases overwrite this
    // file to switch that off.
    Write("configurationStatus.json", R"({"configType":"core","kexoConfigSuccess":true})");
    auto& h = w.host;
    // The key is the whole command line with its arguments joined by spaces. The CN in the reply
    // becomes the server name, so node1 here must agree with the host in Gateway and Core.
    h.Set("openssl x509 -noout -subject -in /etc/opt/tolvar/kexo/certs/servercert.pem",
          {"subject=O = Org, CN = node1\n"});
    h.Set("systemctl is-active firewalld.service", {"active\n"});
    h.Set("systemctl is-active docker", {"active\n"});
    h.Set("systemctl is-active zaro-kexo-fluentbit.service", {"active\n"});
    h.Set(R"(docker network ls --format "{{.Name}}")", {"\"bridge\"\n\"kexonet\"\n"});
    // The quotes belong to the output, since the format string carries them. The subnet must be
    // the one in the FORWARD rule below, because the forwarding check ties the two together.
    h.Set(R"(docker network inspect -f "{{(index (.IPAM.Config) 0).Subnet}}" kexonet)", {"\"172.18.0.0/16\"\n"});
    h.Set("iptables -L FORWARD -n", {"ACCEPT all -- 172.18.0.0/16 0.0.0.0/0\n"});
    // The zone named here is part of the next two command lines, so changing it means changing
    // them too.
    h.Set("/usr/bin/firewall-cmd --get-default-zone", {"public\n"});
    h.Set("/usr/bin/firewall-cmd --zone=public --list-ports", {"24224/tcp 8105/tcp 8343/tcp 8344/tcp\n"});
    h.Set("/usr/bin/firewall-cmd --zone=public --query-masquerade", {"yes\n"});
    for (const char* k : {"dbsecure", "dbclientca", "dbclientcert", "dbclientkey", "dbuser", "dburi"}) {
      // Each value carries its own key, so a test can tell which parameter ended up where: StartUp
      // expects v-dburi and v-dbuser in the database check.
      w.store.Set(k, std::string("v-") + k);
    }
    w.store.Set("DB_CRED", "pw");
    for (const auto& g : healthprobe::GatewayServices()) w.services.Reply(Gateway(g.short_name), 200);
    for (const auto& s : healthprobe::CoreServices(healthprobe::Program::Health)) w.services.Reply(Core(s.short_name), 200);
    for (const char* host : {"a", "b", "c"}) w.services.Reply(Settings(host), 200, kWritable);
    // Only a is scripted for the node count, as b is asked when a gives no usable answer.
    w.services.Reply(InfraCheck("a"), 200, R"({"nodescount":3,"nodesready":3,"nodesdown":[]})");
  }
  ~Server() { fs::remove_all(dir); }

  // Replaces the file's content. The temporary stream is closed at the end of the statement, so
  // the text is on disk before Run reads it.
  void Write(const std::string& name, const std::string& content) { std::ofstream(dir + "/" + name) << content; }
  std::string Record() const { return dir + "/health.json"; }
  // Builds new dependencies for each call. A test that wraps them, or writes the record elsewhere,
  // has to call kexohealth::Run itself.
  int Run(std::vector<std::string> args = {}) { return kexohealth::Run(args, w.MakeDeps(paths), Record()); }
  // Takes the text between the last "Status : " and the final newline. The mark is 9 characters
  // long and the newline makes 10: for "Status : Healthy\n", 17 characters with the mark at 0,
  // substr(9, 7) gives "Healthy". It relies on the verdict being the last thing printed; later
  // output would be included and fail the comparison.
  std::string Verdict() const {
    const std::string out = w.Out();
    auto pos = out.rfind("Status : ");
    return pos == std::string::npos ? "" : out.substr(pos + 9, out.size() - pos - 10);
  }
};

TEST(KexoHealth, Verdicts) {
  struct Case {
    const char* name;
    // Applied to a fresh, passing Server before the run, so the expected verdict follows from this
    // change alone.
    std::function<void(Server&)> change;
    std::vector<std::string> args;
    const char* verdict;
    std::vector<std::string> printed;  // each must appear
    std::vector<std::string> absent;   // none may appear
  };
  const Case cases[] = {
      {"all passing", [](Server&) {}, {}, "Healthy", {"\nKEXO Health\n------------------\nStatus : Healthy\n"}, {}},
      {"only repcollector down", [](Server& s) { s.w.services.Reply(Core("repcollector"), 503); }, {},
       "Partially Healthy", {"Service repcollector : Failed\n"}, {}},
      {"auth down: hints name its unit", [](Server& s) { s.w.services.Reply(Core("auth"), 500); }, {}, "Not Healthy",
       {"Service auth : Failed\nService zaro-kexo-auth is Not Reachable.Please try one of the following\n"
        "1. Check logs in /var/opt/tolvar/log/kexo/microservices\n"
        "2. Check systemctl service log using command journalctl -fu zaro-kexo-auth \n"
        "3. Run kexohealth tool with autofix option to automatically restart the service e.g. kexohealth -autofix\n"},
       {}},
      {"dashboard down: hints name zaro-dashboard", [](Server& s) { s.w.services.Reply(Core("dashboard"), 404); }, {},
       "Not Healthy", {"journalctl -fu zaro-dashboard "}, {}},
      {"a gateway probe fails: nothing printed for it", [](Server& s) { s.w.services.Reply(Gateway("policy"), 502); },
       {"-verbose"}, "Not Healthy", {"Gateway Cluster auth : OK\n"}, {"Gateway Cluster policy", "policy : Failed"}},
      {"firewalld inactive: the host set-up does not count",
       [](Server& s) {
         // systemctl is-active exits with 3 for an inactive unit, so the fake returns both the
         // word and the status.
         s.w.host.Set("systemctl is-active firewalld.service", {"inactive\n", "", 3});
         // Docker is down as well, to show that its failure is still printed under -verbose while
         // the verdict stays Healthy.
         s.w.host.Set("systemctl is-active docker", {"inactive\n", "", 3});
       },
       {"-verbose"}, "Healthy", {"Docker Daemon : Failed\n"}, {"KEXO Firewall disabled", "firewall Status"}},
      {"standalone: no quorum check",
       [](Server& s) {
         s.Write("configurationStatus.json", R"({"configType":"standalone"})");
         // One ready node of three would lower the verdict of a core installation; here it must
         // make no difference.
         s.w.services.Reply(InfraCheck("a"), 200, R"({"nodescount":3,"nodesready":1})");
       },
       {}, "Healthy", {}, {}},
      {"no node server answers: the quorum stands", [](Server& s) { s.w.services.Reply(InfraCheck("a"), 500); }, {},
       "Healthy", {}, {}},
      {"quorum lost, told by the second node server",
       [](Server& s) {
         s.w.services.Reply(InfraCheck("a"), 503);
         // The 503 from a sends the question on to b. Two ready nodes of three are already too few
         // for Healthy, although they are a majority.
         s.w.services.Reply(InfraCheck("b"), 200, R"({"nodescount":3,"nodesready":2})");
       },
       {}, "Partially Healthy", {}, {}},
      {"no settings reply: counted read-only",
       [](Server& s) {
         // With no reply from any entry the state is unknown, and unknown is treated like
         // read-only.
         for (const char* h : {"a", "b", "c"}) s.w.services.Reply(Settings(h), 503);
       },
       {}, "Partially Healthy", {"Getting data from Opensearch Failed\n"}, {}},
      {"read-only without -autofix", [](Server& s) { s.w.services.Reply(Settings("c"), 200, kReadOnly); }, {},
       "Partially Healthy",
       {"\nOpensearch is on Read only mode since disk space is almost full/full on server - c:9400 \n"
        "Ensure that sufficient disk space is available and Run \"kexohealth -autofix\" to fix the issue.\n"},
       {}},
      {"read-only first, writable last", [](Server& s) { s.w.services.Reply(Settings("a"), 200, kReadOnly); }, {},
       "Healthy", {"Read only mode"}, {}},
      {"the password missing from the store",
       [](Server& s) {
         // Only the database address is left in the store. Reading that one value is not enough:
         // the missing password makes ZooKeeper count as not reachable.
         s.w.store = {};
         s.w.store.Set("dburi", "db:3306");
       },
       {}, "Not Healthy", {"Error getting Database Info\n", "ZooKeeper Not Reachable\n"}, {}},
      {"Kafka and the database down",
       [](Server& s) {
         s.w.kafka_error = "kafka: all brokers down";
         s.w.database_error = "dial tcp: connection refused";
       },
       {}, "Not Healthy", {"Kafka Not Reachable\n", "Database Not Reachable\n"}, {}},
      {"search engine unreachable", [](Server& s) { s.w.search_error = "Opensearch validate request failed."; }, {},
       "Not Healthy", {"Opensearch Not Reachable\n"}, {"Getting data from Opensearch"}},
      {"kexonet's subnet unknown: the forwarding rule is not confirmed",
       [](Server& s) {
         // Without a subnet there is nothing to look for in the FORWARD listing. The listing still
         // holds an ACCEPT rule, and that must not be taken for confirmation.
         s.w.host.Set(R"(docker network inspect -f "{{(index (.IPAM.Config) 0).Subnet}}" kexonet)",
                      {"", "Error: No such network: kexonet\n", 1});
       },
       {"-verbose"}, "Not Healthy", {"KEXO Network iptables: Failed\n"}, {"KEXO Network iptables: OK"}},
      {"default zone unreadable", [](Server& s) {
         // The port list and the masquerade query both need the zone's name, so one failure here
         // fails both checks.
         s.w.host.Set("/usr/bin/firewall-cmd --get-default-zone", {"", "FirewallD is not running", 252});
       },
       {}, "Not Healthy",
       {"Error occured while getting default firewall zone : FirewallD is not running",
        "KEXO Ports: Failed\nKEXO Network Masquerade: Failed\n"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    c.change(s);
    // Holds for each case: an unhealthy server is a finding, not a failed run.
    EXPECT_EQ(s.Run(c.args), 0);
    EXPECT_EQ(s.Verdict(), c.verdict) << s.w.Out();
    for (const auto& p : c.printed) EXPECT_NE(s.w.Out().find(p), std::string::npos) << p << "\n---\n" << s.w.Out();
    for (const auto& p : c.absent) EXPECT_EQ(s.w.Out().find(p), std::string::npos) << p << "\n---\n" << s.w.Out();
  }
}

TEST(KexoHealth, StartUp) {
  Server s;
  EXPECT_EQ(s.Run({"-verbose"}), 0);
  // The value comes from the config file, with the spaces around it removed, and is placed in the
  // program's environment.
  EXPECT_EQ((*s.w.env)["ZK_URI"], "a:2282,b:2282,c:2282");
  // The hosts of ZK_URI serve for Kafka and the search engine too, with the port exchanged: a:2282
  // becomes a:9094 and a:9400. The comparison also fixes the order of the three checks.
  EXPECT_EQ(*s.w.checks, (std::vector<std::string>{"kafka a:9094,b:9094,c:9094 yes", "search a:9400,b:9400,c:9400 yes",
                                                   "database v-dburi v-dbuser pw v-dbsecure"}));
  const std::string out = s.w.Out();
  // Finding the text at position 0 means that the output starts with it, so the order of the
  // sections and of the lines in them is checked, not just their presence.
  EXPECT_EQ(out.rfind("\nFetching Information from ZooKeeper\n-----------------------------------\n"
                      "\nCheck KEXO Configuration\n-----------------------\n"
                      "Docker Daemon : OK\nKEXO docker Network : OK\nKEXO Network iptables: OK\nKEXO Ports: OK\n"
                      "KEXO Network Masquerade: OK\nFluentbit Service : OK\n"
                      "\nKEXO Infrastructure Services\n----------------------------\n"
                      "Service ZooKeeper : OK\nService Kafka : OK\nService Opensearch : OK\n"
                      "Service Database : OK\n\n"
                      "\nKEXO Gateway Health\n--------------------\n",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("\nKEXO Core Services\n-----------------\n"), std::string::npos);
  EXPECT_NE(out.find("Service repaggregator : OK\n"), std::string::npos);

  struct Case {
    const char* name;
    std::function<void(Server&)> change;
    std::vector<std::string> args;
    int status;
    const char* printed;
  };
  // Status 1 stands for a start that cannot go on, 2 for a refused option, and 0 for help or a
  // finished run. The unreadable config file is a single line of 70000 characters, which the scan
  // does not accept.
  const Case cases[] = {
      {"config file missing", [](Server& s) { fs::remove(s.paths.config_file); }, {}, 1,
       "Could not open KEXO Config file "},
      {"config file unreadable", [](Server& s) { s.Write("config", std::string(70000, 'x')); }, {}, 1,
       "Error while scanning file "},
      {"no server name",
       [](Server& s) {
         // The subject has an O but no CN. Without a server name the gateway and core addresses
         // cannot be formed, so the run ends.
         s.w.host.Set("openssl x509 -noout -subject -in /etc/opt/tolvar/kexo/certs/servercert.pem", {"subject=O = x\n"});
       },
       {}, 1, "Input: subject=O = x\nCN not found\n\n"},
      {"configurationStatus.json missing: the quorum is checked",
       [](Server& s) {
         // Unlike the config file, this one may be missing: the problem is printed and the run
         // goes on to status 0.
         fs::remove(s.paths.config_status);
         s.w.services.Reply(InfraCheck("a"), 200, R"({"nodescount":5,"nodesready":3})");
       },
       {}, 0, "Unable to unmarshal configuration file\n"},
      {"refused option", [](Server&) {}, {"-fix"}, 2, ""},
      {"help", [](Server&) {}, {"-h"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Server for each case; s above has already run and keeps its output.
    Server k;
    c.change(k);
    EXPECT_EQ(k.Run(c.args), c.status);
    EXPECT_NE(k.w.Out().find(c.printed), std::string::npos) << k.w.Out();
  }
}

TEST(KexoHealth, AutofixRestartsOnlyWhatDidNotAnswer) {
  Server s;
  s.w.services.Reply(Core("aggregator"), 500);
  s.w.services.Reply(Core("policy"), 500);
  s.w.host.Set("systemctl restart zaro-kexo-aggregator", {});
  // The restart command itself fails here, and its error text has to reach the output.
  s.w.host.Set("systemctl restart zaro-kexo-policy", {"", "Job failed", 1});
  // The aggregator answers once restarted; the policy service does not.
  auto deps = s.w.MakeDeps(s.paths);
  // The original functions are copied before deps is changed. Wrappers that called deps.transport
  // or deps.run would call themselves without end.
  auto inner = deps.transport;
  // One flag shared by both wrappers: the command runner sets it and the transport reads it. It is
  // shared by pointer because the wrappers may be copied, and atomic because they may be called
  // from different threads.
  auto restarted = std::make_shared<std::atomic<bool>>(false);
  auto host_runner = deps.run;
  deps.run = [host_runner, restarted](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    if (argv.size() == 3 && argv[1] == "restart" && argv[2] == "zaro-kexo-aggregator") *restarted = true;
    return host_runner(argv, limit);
  };
  deps.transport = [inner, restarted](const healthprobe::HttpCall& call) {
    // Until the restart the scripted 500 applies; afterwards this one address answers 200. The
    // target is written without a scheme, unlike the addresses from Core.
    if (*restarted && call.target == "127.0.0.1:18087/api/v1/aggregator/isalive") {
      healthprobe::HttpOutcome o;
      o.stage = healthprobe::HttpOutcome::Stage::Replied;
      o.status = 200;
      return o;
    }
    return inner(call);
  };
  // Called directly with the wrapped deps, since s.Run would build new ones without the wrappers.
  EXPECT_EQ(kexohealth::Run({"-autofix", "-web"}, deps, s.Record()), 0);

  std::vector<std::string> restarts;
  for (const auto& c : s.w.host.Calls()) {
    if (c.rfind("systemctl restart", 0) == 0) restarts.push_back(c);
  }
  // The order in which services are restarted is left open, so the list is sorted before
  // comparing. Comparing the whole list also rules out a restart of a healthy unit.
  std::sort(restarts.begin(), restarts.end());
  EXPECT_EQ(restarts, (std::vector<std::string>{"systemctl restart zaro-kexo-aggregator", "systemctl restart zaro-kexo-policy"}));
  EXPECT_EQ(s.w.services.Count(Core("aggregator")), 1);  // the second probe went through the override
  // Probed once before and once after the restart, even though the restart command reported an
  // error.
  EXPECT_EQ(s.w.services.Count(Core("policy")), 2);
  const std::string out = s.w.Out();
  EXPECT_NE(out.find("Restarting Service zaro-kexo-aggregator \n"), std::string::npos);
  EXPECT_NE(out.find("Error occured while Restarting service policy : Job failed\n"), std::string::npos);
  EXPECT_NE(out.find("Service policy : Failed after Restart\n"), std::string::npos);
  auto record = platform::ReadFile(s.Record());
  ASSERT_TRUE(record.ok());
  // The record holds the result of the second probe: the aggregator is true although its first
  // answer was 500.
  EXPECT_NE(record->find(R"("Policy":false,"Aggregator":true,)"), std::string::npos) << *record;
}

// A read-only index is repaired with -autofix. Each entry's reply is read
// on its own, so an entry whose reply lacks the block is never sent a
// repair, whatever the entry before it said.
TEST(KexoHealth, AutofixClearsTheReadOnlyBlock) {
  struct Case {
    const char* name;
    const char* zk_line;
    const char* b_reply;  // nullptr: b is not in the list
    // Reply to the repair sent to a. The reply to reading a's settings is always read-only.
    int put_status;
    const char* verdict;
  };
  // The verdict follows the last entry read. In the third case the repair of a is refused with
  // 500, then b's reply has no block, which clears the read-only finding and gives Healthy.
  const Case cases[] = {
      {"repair accepted", "ZK_URI = a:2282\n", nullptr, 200, "Healthy"},
      {"repair refused", "ZK_URI = a:2282\n", nullptr, 500, "Partially Healthy"},
      {"next entry without a block", "ZK_URI = a:2282,b:2282\n", kNoBlocks, 500, "Healthy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    s.Write("config", c.zk_line);
    s.w.services.Reply(Settings("a"), 200, kReadOnly);
    // Scripted for PUT alone, so reading the settings at the same address still gets the read-only
    // reply.
    s.w.services.ReplyTo("PUT", Settings("a"), c.put_status);
    if (c.b_reply) s.w.services.Reply(Settings("b"), 200, c.b_reply);
    EXPECT_EQ(s.Run({"-autofix"}), 0);
    std::vector<healthprobe::HttpCall> puts;
    for (const auto& call : s.w.services.Calls()) {
      if (call.method == "PUT") puts.push_back(call);
    }
    // Stops the case here if the count is wrong, as puts[0] is read below. In the third case it
    // also proves that b was sent nothing.
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].target, "a:9400/_settings");
    EXPECT_EQ(puts[0].body, R"({"index":{"blocks":{"read_only_allow_delete":null}}})");
    EXPECT_TRUE(puts[0].json_body);
    // Announces the attempt and not its result: it is expected when the repair is refused too.
    EXPECT_NE(s.w.Out().find("Setting read_only_allow_delete to false\n"), std::string::npos);
    EXPECT_EQ(s.Verdict(), c.verdict);
  }
}

TEST(KexoHealth, WebRecord) {
  Server s;
  // Longer than the new record, so writing over it without cutting it off would leave x characters
  // behind and fail the comparison below.
  s.Write("health.json", std::string(5000, 'x'));  // an older, longer record
  // An unusual mode, to see below that replacing the file keeps the mode it had.
  chmod(s.Record().c_str(), 0640);
  s.w.services.Reply(InfraCheck("a"), 200, R"({"nodescount":3,"nodesready":2,"nodesdown":["c<1>"]})");
  EXPECT_EQ(s.Run({"-web"}), 0);
  // With -web the verdict goes into the record and is not printed.
  EXPECT_EQ(s.w.Out().find("Status :"), std::string::npos);
  auto record = platform::ReadFile(s.Record());
  ASSERT_TRUE(record.ok());
  // Compared byte by byte: key order, the escaped brackets and the newline at the end are all part
  // of the format.
  EXPECT_EQ(*record,
            R"({"State":"Partially Healthy","Docker":true,"Kexonet":true,"Iptables":true,"Masquerade":true,)"
            R"("Ports":true,"Fluentbit":true,"GwAuth":true,"GwData":true,"GwMetaData":true,"GwMgmt":true,)"
            R"("GwCollector":true,"GwPolicy":true,"GwDashboard":true,"Auth":true,"Data":true,"Metadata":true,)"
            R"("Mgmt":true,"Collector":true,"Policy":true,"Aggregator":true,"Repcollector":true,)"
            R"("Repaggregator":true,"Dashboard":true,"Zk":true,"Opensearch":true,"OsReadonly":false,"Db":true,)"
            R"("Kafka":true,"InfraNodes":false,"InfraNodesDown":["c\u003c1\u003e"]})"
            "\n");
  struct stat st;
  ASSERT_EQ(stat(s.Record().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  Server off;
  off.w.host.Set("systemctl is-active firewalld.service", {"inactive\n", "", 3});
  off.Write("configurationStatus.json", R"({"configType":"standalone"})");
  EXPECT_EQ(off.Run({"-web"}), 0);
  record = platform::ReadFile(off.Record());
  ASSERT_TRUE(record.ok());
  // With firewalld inactive, IsFirewallDisabled stands where Masquerade and Ports would be; those
  // checks are not recorded at all.
  EXPECT_EQ(record->rfind(R"({"State":"Healthy","Docker":true,"Kexonet":true,"Iptables":true,"IsFirewallDisabled":true,)"
                          R"("Fluentbit":true,"GwAuth":true,)",
                          0),
            0u)
      << *record;
  // Standalone skips the node count, so InfraNodes stays true and the list is null, not the empty
  // array of a count that found no node down.
  EXPECT_NE(record->find(R"("InfraNodes":true,"InfraNodesDown":null})"), std::string::npos);
  EXPECT_EQ(record->find("Masquerade"), std::string::npos);
}

// The record is replaced whole or not at all; failing that, status 1.
TEST(KexoHealth, UnwritableRecordEndsWithStatusOne) {
  Server s;
  struct Case {
    const char* name;
    std::string path;
    const char* printed;
  };
  // The record's path is a directory with something in it, so no file can be moved into its place.
  fs::create_directories(s.dir + "/busy/health.json/inside");
  const Case cases[] = {
      {"directory missing", s.dir + "/gone/health.json", "Error Creating "},
      {"a directory in the way", s.dir + "/busy/health.json", "Unable to Write Healt Status to file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld& w = s.w;
    *w.captured.out = "";
    // Both cases use the same Server, so the captured output is emptied first; otherwise the
    // second could match text of the first.
    EXPECT_EQ(kexohealth::Run({"-web"}, w.MakeDeps(s.paths), c.path), 1);
    EXPECT_NE(w.Out().find(c.printed + c.path), std::string::npos) << w.Out();
  }
  // Nothing half-written is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.dir + "/busy"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kexohealth
