// The toolkit's reading of the configuration, its decoding of the
// services' replies, and the request operations' messages.
#include "tools/healthprobe/healthprobe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tools/healthprobe/testing/fakes.h"

namespace healthprobe {
namespace {

using testing::FakeWorld;
using Stage = HttpOutcome::Stage;

// Checks the toolkit against tables of cases, each run under a trace that names it in a failure.
// The file readers get real temporary files from TempFile, which returns the path and leaves the
// removal to the caller. The Toolkit tests script a FakeWorld with host commands, service replies
// or stored settings, build a Toolkit from its MakeDeps, and compare the results and the exact
// printed text. Since the two programs differ in messages and in how they take failures, many
// cases name the Program they run as.
std::string TempFile(const std::string& content) {
  char path[] = "/tmp/healthprobe-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  return path;
}

TEST(InfraAddresses, FromTheConfigFile) {
  struct Case {
    const char* name;
    std::string content;
    InfraRead::Failure failure;
    const char *zk, *kafka, *search;
  };
  // The "# ZK_URI comes first" line holds the name but no "=", so the earlier x:1 stays. The 70000
  // bytes of the last case exceed the limit of 65536, and the good a:1 line before them must not
  // leak into the result.
  const Case cases[] = {
      {"one host", "ZK_PASSWORD=x\nZK_URI = zk1:2282\n", InfraRead::Failure::None, "zk1:2282", "zk1:9092",
       "zk1:9400"},
      {"three hosts", "ZK_URI = a:2282,b:2282,c:2282\n", InfraRead::Failure::None, "a:2282,b:2282,c:2282",
       "a:9094,b:9094,c:9094", "a:9400,b:9400,c:9400"},
      {"the last line wins", "ZK_URI=old:2282\r\nZK_URI=new:2282\r\n", InfraRead::Failure::None, "new:2282",
       "new:9092", "new:9400"},
      {"no port", "ZK_URI = zk1", InfraRead::Failure::None, "zk1", "zk1:9092", "zk1:9400"},
      {"blank after the comma is kept", "ZK_URI = a:2282, b:2282\n", InfraRead::Failure::None, "a:2282, b:2282",
       "a:9094, b:9094", "a:9400, b:9400"},
      {"a line without = is skipped", "ZK_URI=x:1\n# ZK_URI comes first\n", InfraRead::Failure::None, "x:1",
       "x:9092", "x:9400"},
      {"no ZK_URI line", "CLOUD_CA_BUNDLE_NAME=ca.pem\n", InfraRead::Failure::None, "", "", ""},
      {"a line above 64 KiB", "ZK_URI=a:1\n" + std::string(70000, 'x') + "\n", InfraRead::Failure::Scan, "", "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = TempFile(c.content);
    InfraRead r = ReadInfraAddresses(path);
    // Removed before the checks, so a failed expectation leaves no file behind.
    unlink(path.c_str());
    EXPECT_EQ(r.failure, c.failure);
    EXPECT_EQ(r.addrs.zk, c.zk);
    EXPECT_EQ(r.addrs.kafka, c.kafka);
    EXPECT_EQ(r.addrs.search, c.search);
  }
  // A path that does not exist must give Open, not Scan, which depends on how the error's text
  // begins.
  EXPECT_EQ(ReadInfraAddresses("/nonexistent/kexo/config").failure, InfraRead::Failure::Open);
  InfraAddresses ha = InfraHAAddresses("infra1");
  // Joined into one text so that a single comparison covers all three addresses.
  EXPECT_EQ(ha.zk + " " + ha.kafka + " " + ha.search, "infra1:2282 infra1:9094 infra1:9400");
}

TEST(ConfigurationStatus, MembersInTheirTextForm) {
  struct Case {
    std::string content;
    ConfigStatusRead::Failure failure;
    const char *type, *services, *k3s;
  };
  // The second case spells configtype in lower case and still finds its value, so keys match
  // without regard to case. It also lacks services, which gives "<nil>", and has k3s as a text
  // where the first case has a boolean; both read "true". Failed decodings leave the members
  // empty, not "<nil>".
  const Case cases[] = {
      {R"({"configType":"scale","services":"data","k3s":true})", ConfigStatusRead::Failure::None, "scale", "data",
       "true"},
      {R"({"configtype":"infraHA","k3s":"true"})", ConfigStatusRead::Failure::None, "infraHA", "<nil>", "true"},
      {"[1,2]", ConfigStatusRead::Failure::Decode, "", "", ""},
      {"{not json", ConfigStatusRead::Failure::Decode, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string path = TempFile(c.content);
    auto r = ReadConfigurationStatus(path);
    unlink(path.c_str());
    EXPECT_EQ(r.failure, c.failure);
    EXPECT_EQ(r.values.config_type, c.type);
    EXPECT_EQ(r.values.services, c.services);
    EXPECT_EQ(r.values.k3s, c.k3s);
  }
  EXPECT_EQ(ReadConfigurationStatus("/nonexistent/configurationStatus.json").failure,
            ConfigStatusRead::Failure::Open);
}

TEST(ServerName, CommonNameOfTheServerCertificate) {
  // The script is found by the command's text, so this must match what ServerName runs, including
  // the certificate path.
  const std::string cmd = "openssl x509 -noout -subject -in /etc/opt/tolvar/kexo/certs/servercert.pem";
  struct Case {
    const char* name;
    Program program;
    testing::Script openssl;
    const char* server;
    const char* printed;
  };
  // A script lists standard output, standard error and exit status. The last case exits with 0 and
  // even prints a CN, but the text on standard error alone makes it a failure, and kexodashboard
  // returns no name. kexohealth carries on with the empty output, and so reports the missing CN as
  // well.
  const Case cases[] = {
      {"CN between other parts", Program::Health, {"subject=O = Org, CN = node1, OU = Unit\n"}, "node1", ""},
      {"trailing blank kept", Program::Dashboard, {"subject=CN = node1 , O = Org\n"}, "node1 ", ""},
      {"no CN", Program::Health, {"subject=O = Org\n"}, "", "Input: subject=O = Org\nCN not found\n\n"},
      {"kexohealth goes on after a failed read", Program::Health, {"", "Could not open file\n", 1}, "",
       "Unable to read the subject of /etc/opt/tolvar/kexo/certs/servercert.pem: Could not open file\n"
       "Input: \nCN not found\n\n"},
      {"kexodashboard stops after a failed read", Program::Dashboard, {"subject=CN = x\n", "warning\n", 0}, "",
       "Unable to read the subject of /etc/opt/tolvar/kexo/certs/servercert.pem: warning\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    w.host.Set(cmd, c.openssl);
    EXPECT_EQ(Toolkit(c.program, w.MakeDeps()).ServerName(), c.server);
    EXPECT_EQ(w.Out(), c.printed);
  }
}

// Sizes 3, 4 and 5 each come with the smallest passing number and the one below it. One node of
// one fails because 1 is not above (1 + 1) / 2 = 1, and zero of zero because 0 is not above 0.
TEST(Quorum, MoreThanHalfPlusOneRoundedDown) {
  const struct {
    int64_t count, ready;
    bool holds;
  } cases[] = {{3, 3, true}, {3, 2, false}, {4, 3, true}, {4, 2, false}, {5, 4, true},
               {5, 3, false}, {1, 1, false}, {0, 0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(QuorumHolds(c.count, c.ready), c.holds) << c.count << " nodes, " << c.ready << " ready";
  }
}

TEST(SearchSettings, ReadOnlyFlagOfTheIndex) {
  // Builds a whole settings reply around one index. blocks and shards are inserted as raw JSON, so
  // a case can give them a wrong type; the default for shards therefore carries its own quotes.
  auto reply = [](const std::string& index, const std::string& blocks, const std::string& shards = "\"1\"") {
    return R"({")" + index + R"(":{"settings":{"index":{"number_of_shards":)" + shards +
           R"(,"blocks":)" + blocks + R"(,"provided_name":")" + index +
           R"(","version":{"created":"136217827"},"uuid":"u"}}}})";
  };
  struct Case {
    const char* name;
    std::string body;
    bool decodes;
    bool read_only;
  };
  // Separates two kinds of "not read-only": a reply that decodes but has another text, a null, no
  // flag or another index, and a reply that fails to decode. The boolean true belongs to the
  // second kind, since the flag must be a text.
  const Case cases[] = {
      {"true", reply("fernwhisk_md", R"({"read_only_allow_delete":"true"})"), true, true},
      {"TRUE", reply("fernwhisk_md", R"({"read_only_allow_delete":"TRUE"})"), true, false},
      {"false", reply("fernwhisk_md", R"({"read_only_allow_delete":"false"})"), true, false},
      {"null", reply("fernwhisk_md", R"({"read_only_allow_delete":null})"), true, false},
      {"no blocks member", reply("fernwhisk_md", "{}"), true, false},
      {"another index only", reply("insights_file_info", R"({"read_only_allow_delete":"true"})"), true, false},
      {"flag as a JSON boolean", reply("fernwhisk_md", R"({"read_only_allow_delete":true})"), false, false},
      {"shards as a number", reply("fernwhisk_md", "{}", "1"), false, false},
      {"not an object", "[]", false, false},
      {"not JSON", "<html>", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flag = DecodeReadOnlyFlag(c.body, "fernwhisk_md");
    EXPECT_EQ(flag.ok(), c.decodes);
    // The Result may be opened only when it holds a value; what comes out is still an optional,
    // which IsReadOnly takes as it is.
    if (flag.ok()) {
      EXPECT_EQ(IsReadOnly(*flag), c.read_only);
    }
  }
}

TEST(InfraNodesCheck, FirstNodeServerAnswering200Decides) {
  // The hosts come from the ZooKeeper list below, but its port 2282 is replaced by 8105, the port
  // of the node servers.
  const std::string a = "https://a:8105/api/v1/config/checkinfranodes";
  const std::string b = "https://b:8105/api/v1/config/checkinfranodes";
  const std::string c = "https://c:8105/api/v1/config/checkinfranodes";
  struct Case {
    const char* name;
    Program program;
    std::function<void(testing::FakeServices&)> script;
    bool quorum;
    std::optional<std::vector<std::string>> down;
    const char* printed;
  };
  // An unscripted host refuses the connection. When nobody answers, the quorum keeps its default
  // of true and nodes_down stays unset, while a decoded reply without nodesdown sets an empty
  // list. In the undecodable cases only host a is scripted, and no refusal from b or c is printed:
  // a reply of 200 ends the search even when it cannot be read.
  const Case cases[] = {
      {"the second host answers", Program::Health,
       [&](auto& s) {
         // The 503 moves the question on to b, where 2 ready of 3 lose the quorum. Host c would
         // report all ready, so a false quorum shows that b decided.
         s.Reply(a, 503);
         s.Reply(b, 200, R"({"nodescount":3,"nodesready":2,"nodesdown":["c"]})");
         s.Reply(c, 200, R"({"nodescount":3,"nodesready":3})");
       },
       false, std::vector<std::string>{"c"}, ""},
      {"all ready", Program::Health, [&](auto& s) { s.Reply(a, 200, R"({"nodescount":3,"nodesready":3})"); }, true,
       std::vector<std::string>{}, ""},
      {"nobody answers", Program::Health, [](auto&) {}, true, std::nullopt,
       "Error making HTTP request to a:8105/api/v1/config/checkinfranodes. due to connection refused\n"
       "Error making HTTP request to b:8105/api/v1/config/checkinfranodes. due to connection refused\n"
       "Error making HTTP request to c:8105/api/v1/config/checkinfranodes. due to connection refused\n"},
      {"kexohealth keeps the quorum on a reply it cannot decode", Program::Health,
       [&](auto& s) { s.Reply(a, 200, R"({"nodescount":"3"})"); }, true, std::nullopt,
       "Unable to decode Infranodescheck response from a : json: cannot unmarshal string into field nodescount of "
       "type int64"},
      {"kexodashboard loses it", Program::Dashboard, [&](auto& s) { s.Reply(a, 200, "oops"); }, false, std::nullopt,
       ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeWorld w;
    k.script(w.services);
    InfraNodes out;
    Toolkit(k.program, w.MakeDeps()).CheckInfraNodesHealth("a:2282,b:2282,c:2282", out);
    EXPECT_EQ(out.quorum, k.quorum);
    EXPECT_EQ(out.nodes_down, k.down);
    EXPECT_EQ(w.Out(), k.printed);
    for (const auto& call : w.services.Calls()) {
      EXPECT_EQ(call.method, "POST");
      EXPECT_EQ(call.body, "");
    }
  }
}

TEST(RequestOperations, MessagesByProgramAndStage) {
  const std::string url = "https://h:1/p";
  enum Op { Secure, Plain, WithData, Put };
  struct Case {
    Program program;
    Op op;
    std::function<void(testing::FakeServices&, const std::string&)> script;
    int code;
    const char* out;
    const char* err;
  };
  // Returns a script that makes the request stop at the given stage with the error text "refused",
  // which the expected messages repeat.
  auto fail = [](Stage s) { return [s](auto& f, const std::string& u) { f.Fail(u, s, "refused"); }; };
  // A reply with status 200 whose body breaks off after "par", so the request has both a status
  // and an error.
  auto broken = [](auto& f, const std::string& u) { f.Broken(u, 200, "par"); };
  const auto H = Program::Health, D = Program::Dashboard;
  // The texts are compared exactly, down to blanks and line ends: a failed Secure request ends in
  // a blank, one with data in a full stop before "due" and a line end. For a broken body
  // kexohealth's Secure keeps the 200 and writes to standard error, kexodashboard's Secure keeps
  // it silently, and its WithData turns it into 500.
  const Case cases[] = {
      {H, Secure, fail(Stage::CaUnreadable), 500, "CA Cert not found.\n", ""},
      {H, Secure, fail(Stage::KeyPairUnreadable), 500, "Error Loading Servercert & Serverkey.\n", ""},
      {H, Secure, fail(Stage::NotBuilt), 500, "Error creating HTTP request to h:1/p. due to refused\n", ""},
      {H, Secure, fail(Stage::NoReply), 500, "Error making HTTP request to h:1/p due to refused ", ""},
      {H, Plain, fail(Stage::NoReply), 500, "Error making HTTP request to h:1/p due to refused ", ""},
      {H, WithData, fail(Stage::NoReply), 500, "Error making HTTP request to h:1/p. due to refused\n", ""},
      {H, Put, fail(Stage::NotBuilt), 500, "Error creating HTTP request.\n", ""},
      {H, Put, fail(Stage::NoReply), 500, "Error making HTTP request.\n", ""},
      {H, Secure, broken, 200, "", "data read error: unexpected EOF"},
      {D, Secure, fail(Stage::CaUnreadable), 500, "", ""},
      {D, Secure, fail(Stage::NoReply), 500, "", ""},
      {D, Secure, broken, 200, "", ""},
      {D, Plain, broken, 200, "", "data read error: unexpected EOF"},
      {D, WithData, broken, 500, "", ""},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    FakeWorld w;
    // Replies are scripted under the full address, so the scheme has to be the one the operation
    // uses, while the operations themselves get the target without it.
    c.script(w.services, c.op == Plain ? "http://h:1/p" : url);
    Toolkit t(c.program, w.MakeDeps());
    Reply r = c.op == Secure     ? t.MakeSecureReq("h:1/p", "GET")
              : c.op == Plain    ? t.MakeNonSecureReq("h:1/p", "GET")
              : c.op == WithData ? t.MakeSecureReqWithData("h:1/p", "POST", "")
                                 : t.PutDataToES("h:1/p", "PUT");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(w.Out(), c.out);
    EXPECT_EQ(w.Err(), c.err);
  }
}

TEST(ServiceProbes, AddressesSchemesAndNames) {
  FakeWorld w;
  // Only these three addresses answer. The http and https prefixes check the scheme too: a request
  // with the wrong one would find no reply and give 500.
  w.services.Reply("http://127.0.0.1:18087/api/v1/aggregator/isalive", 200);
  w.services.Reply("https://node1:8343/api/v1/auth/user/isalive", 200);
  w.services.Reply("https://node1:8343/v1/health/node/kexo-auth", 200);
  // Both toolkits share one world, so its list of calls holds the requests of both in the order
  // they were made.
  Toolkit health(Program::Health, w.MakeDeps());
  Toolkit dashboard(Program::Dashboard, w.MakeDeps());
  auto find = [](Program p, const std::string& name) {
    for (const auto& s : CoreServices(p)) {
      if (name == s.short_name) return s;
    }
    // Stops the test on a name missing from the table instead of probing some other service.
    throw std::runtime_error(name);
  };
  EXPECT_EQ(health.ProbeLiveness(find(Program::Health, "aggregator"), "node1"), 200);
  EXPECT_EQ(health.ProbeLiveness(find(Program::Health, "auth"), "node1"), 200);
  // Nothing is scripted for this service, so it gives 500; the recorded target still shows that
  // its local address was asked.
  EXPECT_EQ(health.ProbeLiveness(find(Program::Health, "repcollector"), "node1"), 500);
  EXPECT_EQ(w.services.Calls().back().target, "127.0.0.1:18088/api/v1/repcollector/isalive");
  // Has to run before the gateway checks below, which add GET requests to the same list.
  for (const auto& c : w.services.Calls()) EXPECT_EQ(c.method, "POST");

  // Picked by position, so these two lines depend on the gateway rows starting with mgmt, auth,
  // data.
  const GatewayService& auth = GatewayServices()[1];
  const GatewayService& data = GatewayServices()[2];
  auto h = health.CheckGatewayHealth(auth, "node1");
  EXPECT_EQ(h.Code, 200);
  // The %s is still in place: the status is a format, and the service name travels beside it.
  EXPECT_EQ(h.Status, "Gateway Cluster %s : OK\n");
  EXPECT_EQ(h.Service, "auth");
  auto d = dashboard.CheckGatewayHealth(data, "node1");
  EXPECT_EQ(d.Code, 500);
  EXPECT_EQ(d.Status, "");
  EXPECT_EQ(d.Service, "KEXO Data Service");
  EXPECT_EQ(w.services.Calls().back().method, "GET");

  EXPECT_EQ(CoreServices(Program::Dashboard).front().display, std::string("KEXO Reporting Aggregator Service"));
  EXPECT_EQ(CoreServices(Program::Health).front().short_name, std::string("mgmt"));
}

TEST(DatabaseSettings, ReadsAndMessagesByProgram) {
  FakeWorld w;
  // Stores every setting except DB_CRED, so the password is the only read that fails and the only
  // one reported.
  for (const char* k : {"dbsecure", "dbclientca", "dbclientcert", "dbclientkey", "dbuser", "dburi"}) {
    w.store.Set(k, std::string("v-") + k);
  }
  DBSettings all = Toolkit(Program::Health, w.MakeDeps()).ReadDBSettings();
  EXPECT_FALSE(all.Complete());  // no password stored
  EXPECT_EQ(all.uri, "v-dburi");
  EXPECT_EQ(w.Out(), "Error getting Database pass zk: cannot read DB_CRED");

  // The reverse case: only the password and dburi are stored. The five other reads fail, and their
  // messages must appear in this order, while dburi stays empty without a message.
  FakeWorld d;
  d.store.Set("DB_CRED", "secret");
  d.store.Set("dburi", "db:3306");
  DBSettings s = Toolkit(Program::Dashboard, d.MakeDeps()).ReadDBSettings();
  EXPECT_EQ(s.password, "secret");
  EXPECT_EQ(s.uri, "");  // kexodashboard reads dburi elsewhere
  EXPECT_EQ(d.Out(),
            "Unable to get dbuser  zk: cannot read dbuser\n"
            "Unable to get dbsecure  zk: cannot read dbsecure\n"
            "Unable to get db client ca  zk: cannot read dbclientca\n"
            "Unable to get db client cert  zk: cannot read dbclientcert\n"
            "Unable to get db client key  zk: cannot read dbclientkey\n");
}

TEST(DatabaseSettings, PasswordReadAndOpenedWithTheirOwnMessages) {
  const struct {
    Program program;
    bool stored;  // else the read fails
    std::string out;
  } cases[] = {
      {Program::Health, false, "Error getting Database pass zk: cannot read DB_CRED"},
      {Program::Health, true, "Error decrypting Database pass ErrInternalError: Failed to decrypt the cred"},
      {Program::Dashboard, false, "Unable to get enc db pass  zk: cannot read DB_CRED\n"},
      {Program::Dashboard, true, "Unable to get db pass  ErrInternalError: Failed to decrypt the cred\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    FakeWorld w;
    // With all other settings stored, whatever is printed can come only from the password.
    for (const char* k : {"dbsecure", "dbclientca", "dbclientcert", "dbclientkey", "dbuser", "dburi"}) w.store.Set(k, "v");
    if (c.stored) w.store.Set("DB_CRED", "sealed");
    // Opening fails in every case, yet where nothing is stored the expected message is that of the
    // failed read, so only one of the two steps is reported.
    w.store.Fail("decrypt");
    DBSettings s = Toolkit(c.program, w.MakeDeps()).ReadDBSettings();
    EXPECT_EQ(s.password, "");
    EXPECT_EQ(w.Out(), c.out);
  }
}

}  // namespace
}  // namespace healthprobe
