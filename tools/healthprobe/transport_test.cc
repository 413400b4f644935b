// The request transport against real servers on loopback: mutual TLS with
// the server's certificate, plain HTTP, and services that never answer or
// break off their reply.

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "testsupport/silentport.h"
#include "testsupport/testsupport.h"
#include "tools/healthprobe/healthprobe.h"

namespace healthprobe {
namespace {

using namespace std::chrono_literals;
using Stage = HttpOutcome::Stage;

// What the latest request carried. Each request overwrites it, so a test looks right after its own
// call.
struct Seen {
  std::mutex mu;
  std::string method, body, content_type;
};

// Runs the given server on a free loopback port in a thread of its own. GET, POST and PUT on any
// path answer 200 "ok", except /missing, which answers 404. The handler holds this, so the object
// has to stay where it was built.
class Server {
 public:
  explicit Server(std::unique_ptr<httplib::Server> srv) : srv_(std::move(srv)) {
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard l(seen.mu);
        seen.method = req.method;
        seen.body = req.body;
        seen.content_type = req.get_header_value("Content-Type");
      }
      if (req.path == "/missing") {
        res.status = 404;
        res.set_content("nope", "text/plain");
        return;
      }
      res.set_content("ok", "text/plain");
    };
    srv_->Get(".*", h);
    srv_->Post(".*", h);
    srv_->Put(".*", h);
    // Binding happens before the thread starts, so port_ is known by the time Target() is used.
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    // Waits at most 200 times 5 ms, one second, for the server to run, so that a short test does
    // not reach stop() before listening has begun.
    for (int i = 0; i < 200 && !srv_->is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  ~Server() {
    // stop() makes the listening call return; without it join() would wait forever, and destroying
    // an unjoined thread would end the process.
    srv_->stop();
    thread_.join();
  }
  // No scheme here: the first field of the call chooses TLS or plain HTTP.
  std::string Target(const std::string& path) const { return "localhost:" + std::to_string(port_) + path; }
  Seen seen;

 private:
  std::unique_ptr<httplib::Server> srv_;
  int port_ = 0;
  std::thread thread_;
};

// The server_cert and server_key fields take the client pair, because the transport presents them
// as its own identity when it connects.
Paths ClientPaths() {
  const auto& pki = testsupport::SharedPki();
  Paths p;
  p.root_ca = pki.ca_cert;
  p.server_cert = pki.client_cert;
  p.server_key = pki.client_key;
  return p;
}

std::unique_ptr<httplib::Server> MutualTls() {
  const auto& pki = testsupport::SharedPki();
  // Passing a CA file as the third argument makes the server demand a client certificate signed by
  // it.
  auto s = std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str(), pki.ca_cert.c_str());
  EXPECT_TRUE(s->is_valid());
  return s;
}

TEST(Transport, MutualTlsExchanges) {
  Server srv(MutualTls());
  Transport t = NewTransport(ClientPaths(), 10s);

  auto ok = t({true, srv.Target("/api/v1/auth/user/isalive"), "POST", "", false});
  EXPECT_EQ(ok.stage, Stage::Replied);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");
  EXPECT_EQ(ok.err, nullptr);
  EXPECT_EQ(srv.seen.method, "POST");

  // A 404 is still a complete reply, with status and body handed on to the caller.
  auto missing = t({true, srv.Target("/missing"), "GET", "", false});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "nope");

  auto put = t({true, srv.Target("/insights_file_info/_settings"), "PUT", kPutSettingsBody, true});
  EXPECT_EQ(put.status, 200);
  // Compared with the literal text and not with the constant, so a change to kPutSettingsBody
  // shows up here. The null puts the setting back to its default.
  EXPECT_EQ(srv.seen.body, R"({"index":{"blocks":{"read_only_allow_delete":null}}})");
  EXPECT_EQ(srv.seen.content_type, "application/json");
}

TEST(Transport, StagesOfFailure) {
  Server srv(MutualTls());
  const auto& pki = testsupport::SharedPki();
  struct Case {
    const char* name;
    Paths paths;
    Stage stage;
  };
  // Four copies of working paths, each then spoilt in one respect, so the stage reached points to
  // that one cause.
  Paths no_ca = ClientPaths(), no_key = ClientPaths(), other_ca = ClientPaths(), foreign_client = ClientPaths();
  no_ca.root_ca = "/nonexistent/SSCert.pem";
  no_key.server_key = "/nonexistent/serverkey.pem";
  // This CA file loads well but did not sign the server's certificate, so the failure comes in the
  // handshake and counts as NoReply, not CaUnreadable.
  other_ca.root_ca = pki.other_ca_cert;
  foreign_client.server_cert = pki.other_server_cert;
  // Certificate and key are swapped together, so the pair still matches and it is the server that
  // turns it down.
  foreign_client.server_key = pki.other_server_key;
  const Case cases[] = {
      {"CA bundle unreadable", no_ca, Stage::CaUnreadable},
      {"key unreadable", no_key, Stage::KeyPairUnreadable},
      {"server not trusted", other_ca, Stage::NoReply},
      {"client refused by the server", foreign_client, Stage::NoReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = NewTransport(c.paths, 10s)({true, srv.Target("/x"), "GET", "", false});
    EXPECT_EQ(o.stage, c.stage);
    EXPECT_NE(o.err, nullptr);
  }
  // The blank in the host name stops the request before anything is sent, although the paths are
  // good.
  auto bad = NewTransport(ClientPaths(), 10s)({true, "local host:1/x", "GET", "", false});
  EXPECT_EQ(bad.stage, Stage::NotBuilt);
}

TEST(Transport, PlainHttp) {
  Server srv(std::make_unique<httplib::Server>());
  auto o = NewTransport(ClientPaths(), 10s)({false, srv.Target("/api/v1/aggregator/isalive"), "POST", "", false});
  EXPECT_EQ(o.stage, Stage::Replied);
  EXPECT_EQ(o.status, 200);
}

// A service that accepts the connection and never answers, and one that
// stops in the middle of its body: each ends at the limit.
TEST(Transport, TimeLimit) {
  testsupport::SilentPort silent;
  const std::string target = silent.HostPort() + "/api/v1/mgmt/isalive";
  auto t0 = std::chrono::steady_clock::now();
  auto o = NewTransport(ClientPaths(), 300ms)({false, target, "POST", "", false});
  // Far above the 300 ms limit to allow for a slow machine, yet low enough to catch a limit that
  // is not applied.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(o.stage, Stage::NoReply);

  // The header promises 100 bytes and only the 7 of "partial" arrive. Status and headers are in by
  // then, so the stage is Replied and the cut shows only in err.
  testsupport::SilentPort stalls("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
  const std::string stalled_target = stalls.HostPort() + "/api/v1/mgmt/isalive";
  o = NewTransport(ClientPaths(), 300ms)({false, stalled_target, "GET", "", false});
  EXPECT_EQ(o.stage, Stage::Replied);
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "partial");
  EXPECT_NE(o.err, nullptr);

  // Through the toolkit: status 500 and kexohealth's message.
  Deps d;
  auto out = std::make_shared<std::string>();
  d.console = std::make_shared<Console>([out](std::string_view s) { out->append(s); }, [](std::string_view) {});
  d.transport = NewTransport(ClientPaths(), 300ms);
  EXPECT_EQ(Toolkit(Program::Health, d).MakeNonSecureReq(target, "POST").code, 500);
  // rfind with position 0 tests for a prefix; the reason after "due to" is left open.
  EXPECT_EQ(out->rfind("Error making HTTP request to " + target + " due to ", 0), 0u) << *out;
}

}  // namespace
}  // namespace healthprobe
