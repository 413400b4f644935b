// kexoconfig's five checks, the real program in a configured sandbox
// installation.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/zookeeper/zookeeper.h"
#include "tools/kexoconfig/sandbox_fixture.h"

namespace kexoconfig_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The lambdas in SearchEngine use c_ without capturing anything, so c_ is static and one sandbox
// serves more than one test. Request counts therefore carry over and are compared as differences,
// and a test that changes a server's answer puts the old one back.
class Checks : public SandboxSuite</*kInstallation=*/true> {};

// One run of kexoconfig and what it must leave behind. The log texts are pieces to find in order,
// not whole lines, so a text may stop before a part that varies, as " Error validating ZK: " does.
// An empty list leaves only the closing line to be checked.
struct Case {
  const char* name;
  const char* option;
  Env changes;
  int status;
  std::vector<std::string> log;  // texts of kexoconfig.log, in order
};

void RunCases(ConfigSandbox& c, const std::vector<Case>& cases) {
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.Kexoconfig({k.option}, c.FullEnv(k.changes), {"wrong-pw"});
    EXPECT_EQ(r.status, k.status) << r.out << r.err;
    // The search resumes behind the last match, so the texts must appear in the given order and
    // cannot share characters. A missing text leaves the position alone, and the ones after it are
    // still looked for.
    size_t at = 0;
    for (const std::string& text : k.log) {
      size_t found = c.RunLog().find(text, at);
      EXPECT_NE(found, std::string::npos) << "missing " << text << " in\n" << c.RunLog();
      if (found != std::string::npos) at = found + text.size();
    }
    // The leading blank is the one that follows the time stamp. The failure text has no newline
    // because the reason comes after it on the same line.
    EXPECT_THAT(c.RunLog(), HasSubstr(k.status == 0 ? " Config operation succeeded!\n" : " Config operation failed: "));
  }
}

TEST_F(Checks, ZooKeeper) {
  c_->sb.AddHost("zk1", "127.0.0.1");
  c_->sb.AddHost("zk2", "127.0.0.3");  // nothing listens there
  const testsupport::Pki& pki = c_->sb.pki();
  // In the list case the dead zk2 comes first, so the run passes only if a good server elsewhere
  // in the list is enough. The wrong CA case uses the same server as the first one and differs
  // only in the certificate file.
  RunCases(*c_,
           {
               {"one server", "-validateZK", {}, 0, {" Successfully validated ZK URI\n"}},
               {"a list, one of them down",
                "-validateZK",
                {{"ZK_URI", "zk2:2282,zk1:2282"}},
                0,
                {" Successfully validated ZK URI\n"}},
               {"installed files by default",
                "-validateZK",
                {{"CA_CERTIFICATE_PATH", ""}, {"SERVER_CERTIFICATE_PATH", ""}, {"SERVER_KEY_PATH", ""}},
                0,
                {" Successfully validated ZK URI\n"}},
               {"a server the CA file does not vouch for",
                "-validateZK",
                {{"CA_CERTIFICATE_PATH", pki.other_ca_cert}},
                1,
                {" Error validating ZK: ", " Config operation failed: Failed validating ZK URI\n"}},
               {"no server", "-validateZK", {{"ZK_URI", "localhost:2999"}}, 1, {" Error validating ZK: "}},
           });
}

// A TCP relay inside the sandbox's network that records what clients send.
class RecordingRelay {
 public:
  // The listener and the thread are both created inside net.Do, because Serve opens its upstream
  // sockets from that thread and they must reach the same network.
  RecordingRelay(const testsupport::PrivateNetwork& net, int port, int upstream) {
    net.Do([&] {
      listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      // ZooKeeperPlainPortNeverGetsThePassword binds port 2998 twice in a row. Without this
      // option, connections of the first relay still in TIME_WAIT could make the second bind fail.
      setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 8) != 0) {
        throw std::runtime_error("relay: cannot listen");
      }
      // The thread starts last, when the socket already listens, so a client may connect as soon
      // as the constructor returns. Being in the body, it also starts after mu_ and sent_ are
      // constructed, though they are declared behind thread_.
      thread_ = std::thread([this, upstream] { Serve(upstream); });
    });
  }
  // The order matters. stop_ ends a running Relay within about one poll timeout, shutdown wakes a
  // blocked accept4, and the descriptor is closed only after the join, so that its number cannot
  // be reused while Serve still accepts on it.
  ~RecordingRelay() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  // Returns a copy made under the lock, since the relay thread may still be appending.
  std::string Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  // Handles one connection at a time; further clients wait in the listen backlog. If the upstream
  // port refuses, the client is just closed and the loop goes on, while a failed accept ends the
  // thread.
  void Serve(int upstream) {
    while (!stop_) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(upstream));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) Relay(client, server);
      close(server);
      close(client);
    }
  }
  // Copies bytes both ways until either side closes or fails. Only index 0, the client, is
  // recorded, and before the bytes are forwarded, so whatever the server has answered is already
  // in sent_.
  void Relay(int client, int server) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[4096];
    // The timeout of 200 ms lets an idle connection notice stop_. When it expires, poll returns 0,
    // both revents are zero and the inner loop does nothing.
    while (!stop_ && poll(fds, 2, 200) >= 0) {
      for (int i = 0; i < 2; i++) {
        // Hang-ups and errors also lead to read, which then returns 0 or less and ends the relay.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        if (i == 0) {
          std::lock_guard lk(mu_);
          sent_.append(buf, static_cast<size_t>(n));
        }
        // 1 - i picks the other side: client 0 writes to server 1 and the reverse. A short write
        // ends the relay, so no stream continues with a gap.
        if (write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
      }
    }
  }
  int listener_ = -1;
  // Atomic because the destructor sets it while the relay thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  // Guarded by mu_. It collects the client bytes of all connections in turn and is not cleared
  // between them.
  std::string sent_;
};

TEST_F(Checks, ZooKeeperPlainPortNeverGetsThePassword) {
  namespace zk = platform::zookeeper;
  const std::string password = sandbox::Sandbox::zk_password();
  {
    // The relay shows a password sent in clear: a plain client through it.
    RecordingRelay relay(c_->sb.network(), 2998, sandbox::kZooKeeperPlainPort);
    zk::ConnectOptions o;
    o.auth.push_back({"digest", std::string("kexouser:") + password});
    c_->sb.network().Do([&] {
      auto conn = zk::Conn::Connect({"127.0.0.1:2998"}, std::chrono::milliseconds(4000), o);
      // A failed ASSERT returns from this lambda only. The test then goes on to the check of
      // relay.Sent().
      ASSERT_TRUE(conn.ok()) << platform::ErrorText(conn.err());
      (*conn)->Close();
    });
    EXPECT_THAT(relay.Sent(), HasSubstr(password));
  }
  // The block above has destroyed the first relay, which frees the port and leaves this one with
  // an empty record. Bytes of the plain client would otherwise spoil the checks below.
  RecordingRelay relay(c_->sb.network(), 2998, sandbox::kZooKeeperPlainPort);
  RunCases(*c_, {{"plain port", "-validateZK", {{"ZK_URI", "127.0.0.1:2998"}}, 1, {" Error validating ZK: "}}});
  // Shows that kexoconfig did talk to the relay. Without it, the two checks for absent text would
  // also pass if nothing had connected.
  EXPECT_FALSE(relay.Sent().empty());
  EXPECT_THAT(relay.Sent(), Not(HasSubstr(password)));
  EXPECT_THAT(relay.Sent(), Not(HasSubstr("kexouser")));
}

TEST_F(Checks, SearchEngine) {
  auto tls_requests = [] { return c_->search->Requests().size(); };
  auto plain_requests = [] { return c_->plain_search->Requests().size(); };
  const size_t tls0 = tls_requests(), plain0 = plain_requests();
  RunCases(*c_,
           {
               {"https with the client pair", "-validateOS", {}, 0, {" Successfully validated ES URI\n"}},
               {"YES in capitals", "-validateOS", {{"ES_SECURE_MODE", "YES"}}, 0, {" Successfully validated ES URI\n"}},
               {"any other word is plain http",
                "-validateOS",
                {{"ES_SECURE_MODE", "true"}, {"ES_URI", "localhost:9200"}},
                0,
                {" Successfully validated ES URI\n"}},
               {"a server the CA file does not vouch for",
                "-validateOS",
                {{"CA_CERTIFICATE_PATH", c_->sb.pki().other_ca_cert}},
                1,
                {" Error validating ES: ", " Config operation failed: Failed validating ES URI\n"}},
           });
  // The first two cases make one request each. The third goes to the plain server, and the fourth
  // ends when the certificate is rejected, before any request is sent.
  EXPECT_EQ(tls_requests() - tls0, 2u);
  EXPECT_EQ(plain_requests() - plain0, 1u);
  // The last recorded request is the one of the YES run, so this also shows that the client
  // certificate was presented there.
  EXPECT_EQ(c_->search->Requests().back().client_cn, "localhost");

  // Both statuses are reported as "Auth failed", so the logged response code is what tells them
  // apart.
  for (int status : {401, 503}) {
    c_->search->On("GET", "/", sandbox::Reply(status));
    const size_t before = tls_requests();
    const std::string code = std::to_string(status);
    RunCases(*c_,
             {{"refused", "-validateOS", {}, 1,
               {" Response code from ES: " + code + "\n", " Error validating ES: Auth failed\n",
                " Config operation failed: Failed validating ES URI\n"}}});
    EXPECT_EQ(tls_requests() - before, 1u) << "no second try";
  }
  // The answer stays set on the shared server, so later tests need the good one back.
  c_->search->On("GET", "/", sandbox::Reply(200));
}

TEST_F(Checks, EndedBySignal) {
  c_->search->On("GET", "/", sandbox::Reply(200).Hang());
  const size_t before = c_->search->Requests().size();
  const std::string scratch = c_->sb.ScratchDir();
  // The file may already hold lines of other runs, or not exist yet. Its old length marks where
  // this run's lines begin.
  const size_t log_size = c_->sb.Exists(kConfigLog) ? c_->sb.ReadFile(kConfigLog).size() : 0;
  sandbox::RunOptions o;
  o.env = c_->FullEnv();
  auto proc = c_->sb.Start("kexoconfig", {"-validateOS"}, o, scratch + "/signal.out", scratch + "/signal.err");
  // The hanging reply keeps the check waiting, and the request shows that it has begun. A signal
  // sent earlier could hit the program while it is still starting up.
  ASSERT_TRUE(c_->search->WaitForRequests(before + 1, std::chrono::seconds(30)));
  kill(proc->pid(), SIGTERM);
  ASSERT_TRUE(proc->Wait(30000));
  c_->search->On("GET", "/", sandbox::Reply(200));
  // 128 + 15 = 143, the shell's convention for a process ended by SIGTERM.
  EXPECT_EQ(proc->status(), 128 + SIGTERM);
  // The date here serves only for its width: 13 characters of prefix and 19 of time make 32.
  // Finding the text at offset 32 proves that it is on the first line this run wrote.
  EXPECT_EQ(c_->sb.ReadFile(kConfigLog).substr(log_size).find(" Config operation failed: interrupted by SIGTERM\n"),
            sizeof("[KEXOConfig] 2024/03/07 09:05:02") - 1);
}

TEST_F(Checks, KafkaDatabaseAndDirectory) {
  // Needed by the case with an empty LDAP_HOST, which falls back to this stored value.
  c_->sb.SetParam("ldaphost", kLdapHost);
  // The passing directory cases list no texts because ValidateLDAP reports success through kxlog.
  // Its failures put the error itself on the closing line, where the other checks put a fixed
  // sentence.
  RunCases(*c_,
           {
               {"kafka", "-validateKAFKA", {}, 0, {" Successfully validated Kafka URI\n"}},
               {"no broker",
                "-validateKAFKA",
                {{"KAFKA_URI", "127.0.0.1:1"}},
                1,
                {" Error validating Kafka: ", " Config operation failed: Failed validating Kafka URI\n"}},
               {"database", "-validateDB", {}, 0, {" Successfully validated DB URI and credentials\n"}},
               {"the stored password", "-validateDB", {{"DB_PASS", ""}}, 0,
                {" Successfully validated DB URI and credentials\n"}},
               {"a refused password",
                "-validateDB",
                {{"DB_PASS", "wrong-pw"}},
                1,
                {" Error validating DB: ", " Config operation failed: Failed validating DB URI and credentials\n"}},
               {"directory", "-validateLDAP", {}, 0, {}},
               {"the stored directory host", "-validateLDAP", {{"LDAP_HOST", ""}}, 0, {}},
               {"no password", "-validateLDAP", {{"LDAP_ADMIN_PASS", ""}}, 1,
                {" Config operation failed: ErrInvalidInputFormat: Incomplete ldap creds provided\n"}},
               {"a wrong password", "-validateLDAP", {{"LDAP_ADMIN_PASS", "wrong-pw"}}, 1,
                {" Config operation failed: LDAP Result Code 49 \"Invalid credentials\""}},
               {"a host without its port", "-validateLDAP", {{"LDAP_HOST", "127.0.0.1"}}, 1,
                {" Config operation failed: address 127.0.0.1: missing port in address\n"}},
               {"a server the CA file does not vouch for",
                "-validateLDAP",
                {{"CA_CERTIFICATE_PATH", c_->sb.pki().other_ca_cert}},
                1,
                {" Config operation failed: LDAP Result Code -1"}},
           });
}

TEST_F(Checks, CommandLine) {
  const size_t requests = c_->search->Requests().size();
  // No option and two options both miss the required count of one, so they end alike.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-validateDB", "-validateOS"}}) {
    auto r = c_->Kexoconfig(args, c_->FullEnv());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Please specify one valid option\n");
    EXPECT_THAT(r.err, HasSubstr("  -validateKAFKA\n    \tValidate Kafka URI\n"));
    EXPECT_THAT(c_->RunLogMessages(), ::testing::ElementsAre("Config operation failed: Invalid set of options"));
  }
  EXPECT_EQ(c_->search->Requests().size(), requests) << "no check ran";

  auto r = c_->Kexoconfig({"-validateALL"}, c_->FullEnv());
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("flag provided but not defined: -validateALL\nUsage of "));
  // A parse error returns before mainCode logs anything, so even the closing line is absent.
  EXPECT_EQ(c_->RunLog(), "");
}

TEST_F(Checks, DirectoryCAThatCannotBeLoadedEndsTheRun) {
  // The directory would otherwise be reached trusting other roots: the run
  // ends before its action, nothing checked or written.
  const std::string ca = "/etc/opt/tolvar/kexo/certs/rootCAs/absent.pem";
  const std::string why = "open " + ca + ": No such file or directory";
  const size_t requests = c_->search->Requests().size();
  // Both options pass through LoadDirectoryCA, which words its message according to the option.
  for (const auto& [option, line] : {std::pair<std::string, std::string>{"-updateALL", "Failed to update ldap configuration"},
                                     {"-validateLDAP", "Failed to validate ldap creds"}}) {
    SCOPED_TRACE(option);
    auto r = c_->Kexoconfig({option}, With({{"CA_CERTIFICATE_PATH", ca}}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Failed to read CA certificate " + ca + ", err : " + why));
    EXPECT_THAT(r.out, HasSubstr(line));
    EXPECT_THAT(c_->RunLogMessages(), ::testing::ElementsAre("Config operation failed: " + why));
  }
  EXPECT_EQ(c_->search->Requests().size(), requests) << "no check ran";
}

TEST_F(Checks, UpdateAllStopsWithoutDirectorySettings) {
  // A configured installation with no directory configuration stored: a
  // run without a server context stops before the directory, and that
  // counts as success.
  auto r = c_->Kexoconfig({"-updateALL"}, With({{"LDAP_SERVER_CONTEXT", ""}}));
  EXPECT_EQ(r.status, 0) << r.out << r.err << c_->RunLog();
  EXPECT_THAT(r.out, HasSubstr("Insufficient input parameters: ctx:, host:127.0.0.1:636, gate:gw1"));
  EXPECT_THAT(r.err, HasSubstr("Usage of "));
  EXPECT_THAT(r.err, HasSubstr("  -updateALL\n    \tUpdate all details\n"));
  EXPECT_THAT(c_->RunLogMessages(), ::testing::ElementsAre("Config operation succeeded!"));
  // Neither the database nor the directory may have been written to by a run that stopped early.
  EXPECT_EQ(c_->sb.Sql("SELECT COUNT(*) FROM authconfig"), "0\n");
  EXPECT_EQ(c_->ldap->Values(kServerContext, "kexohost-info"), std::vector<std::string>{});
}

}  // namespace
}  // namespace kexoconfig_test
