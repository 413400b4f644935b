// The Blob client's retries, against a local stand-in of the Blob service
// that answers by a script (azurite cannot be made to fail on cue).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "microservices/common/cloudprovider/provider/azblobmapper/blobclient.h"
#include "microservices/common/cloudprovider/provider/provider.h"

namespace azblobmapper {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

const char* const kAccount = "acct1";
const std::string kKey = provider::Base64(std::string(64, 'k'));

// What the stand-in does with one request.
enum class Step {
  Ok,         // the operation's normal reply
  Fail500,    // 500 InternalError
  Busy503,    // 503 ServerBusy, the service's throttling answer
  NotFound,   // 404 BlobNotFound
  BreakBody,  // 200 and part of the body, then the connection closes
  Stall,      // 200 and its headers, then nothing
};

// Requests are handled on the server's own threads while the test thread scripts and reads the
// counts, so mu_ guards script_, requests_ and bodies_. The port is fixed before the listening
// thread starts and needs no lock.
class FaultyBlobService {
 public:
  FaultyBlobService() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    // Each connection serves a single request, so a retry has to connect anew and cannot depend on
    // a connection left over from the failed attempt.
    server_.set_keep_alive_max_count(1);
    server_.Get(".*", handle);
    server_.Put(".*", handle);
    // Binding comes before the thread starts so that port_ is known by the time pattern() is
    // called; the system picks a free port.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FaultyBlobService() {
    // Set before the server stops: a stalled reply polls this flag, and the join would otherwise
    // wait for it to sleep out its full time.
    released_ = true;
    server_.stop();
    thread_.join();
  }

  std::string pattern() const { return "http://127.0.0.1:" + std::to_string(port_) + "/{account}/"; }

  // The steps of the next requests in turn; the last is repeated.
  void Script(std::vector<Step> steps) {
    std::lock_guard lk(mu_);
    script_ = std::move(steps);
    // The count is also the index into the script, so a new script must restart it at zero.
    requests_ = 0;
    bodies_.clear();
  }
  int requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // The bodies of the PUT requests received.
  std::vector<std::string> bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    // The lock covers only the choice of step. The reply is made outside it, so requests() can
    // still be read while a stalled reply sleeps.
    Step step;
    {
      std::lock_guard lk(mu_);
      // The index stops at the last step: with {Busy503, Fail500, Ok} requests 0, 1 and 2 take one
      // each and request 3 gets Ok again. A script must hold at least one step.
      step = script_[std::min<size_t>(requests_, script_.size() - 1)];
      ++requests_;
      if (req.method == "PUT") bodies_.push_back(req.body);
    }
    auto error = [&](int status, const char* code) {
      res.status = status;
      res.set_header("x-ms-error-code", code);
      res.set_content(std::string("<?xml version=\"1.0\"?><Error><Code>") + code +
                          "</Code><Message>scripted\nRequestId:x</Message></Error>",
                      "application/xml");
    };
    switch (step) {
      case Step::Fail500: return error(500, "InternalError");
      case Step::Busy503: return error(503, "ServerBusy");
      case Step::NotFound: return error(404, "BlobNotFound");
      case Step::BreakBody:
        // The reply promises 10 bytes and delivers 3, so the client can tell that the body broke
        // off instead of taking "abc" for the whole blob.
        res.set_content_provider(10, "application/octet-stream",
                                 [](size_t, size_t, httplib::DataSink& sink) {
                                   sink.write("abc", 3);
                                   return false;  // closes the connection
                                 });
        return;
      case Step::Stall:
        // Promises 3 bytes and sends none. The wait is at most 100 times 50 ms, five seconds, and
        // ends early once the destructor sets released_.
        res.set_content_provider(3, "application/octet-stream", [this](size_t, size_t, httplib::DataSink&) {
          for (int i = 0; i < 100 && !released_; i++) std::this_thread::sleep_for(50ms);
          return false;
        });
        return;
      case Step::Ok: break;
    }
    if (req.method == "PUT") {
      res.status = 201;
      return;
    }
    // A listing is told from a blob request by its comp parameter; the blob's own GET and HEAD
    // carry none and fall through to the three-byte blob below.
    if (req.has_param("comp")) {
      res.set_content(
          "<?xml version=\"1.0\"?><EnumerationResults><Blobs><Blob><Name>a</Name><Properties>"
          "<Last-Modified>Sun, 06 Nov 1994 08:49:37 GMT</Last-Modified><Content-Length>3</Content-Length>"
          "</Properties></Blob></Blobs><NextMarker/></EnumerationResults>",
          "application/xml");
      return;
    }
    res.set_header("x-ms-meta-md5chksum", "sum");
    res.set_content("abc", "application/octet-stream");
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> released_{false};
  std::mutex mu_;
  std::vector<Step> script_ = {Step::Ok};
  int requests_ = 0;
  std::vector<std::string> bodies_;
};

// The address and the store settings are process-wide, so SetUp installs them before making the
// client and TearDown puts them back. The backoff hook captures this fixture and must not outlive
// it.
class BlobRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy named in the environment could otherwise take the requests meant for the loopback
    // server.
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(v);
    }
    testing::SetServiceAddress(service_.pattern());
    // No real pauses; each one is recorded.
    provider::RetryPolicy retry;
    // n counts the pauses of one operation from 0; throttled tells whether the failure before the
    // pause was the service's busy answer.
    retry.backoff = [this](int n, bool throttled) {
      std::lock_guard lk(mu_);
      pauses_.push_back({n, throttled});
      return std::chrono::nanoseconds(0);
    };
    provider::testing::SetStoreSettings({300ms, retry});
    auto c = BlobClient::New(kAccount, kKey);
    ASSERT_TRUE(c.ok()) << platform::ErrorText(c.err());
    client_ = *c;
  }
  void TearDown() override {
    provider::testing::SetStoreSettings({});
    testing::SetServiceAddress("");
  }

  std::vector<std::pair<int, bool>> pauses() {
    std::lock_guard lk(mu_);
    return pauses_;
  }

  FaultyBlobService service_;
  std::shared_ptr<BlobClient> client_;
  std::mutex mu_;
  std::vector<std::pair<int, bool>> pauses_;
};

// Computed at each call, so every operation starts with a full ten seconds.
Deadline InTen() { return std::chrono::steady_clock::now() + 10s; }

TEST_F(BlobRetry, TransientFailuresAreTriedThreeTimesMore) {
  struct Op {
    const char* name;
    std::function<platform::Error(const BlobClient&)> run;
  };
  const Op ops[] = {
      {"list", [](const BlobClient& c) { return c.ListBlobs("ctr", "", "", InTen()).err(); }},
      {"get",
       [](const BlobClient& c) {
         std::string body;
         // The sink appends and then returns true to keep the transfer going. Comparing the body
         // afterwards also shows that no failed attempt's error document reached the sink.
         auto r = c.GetBlob("ctr", "b", [&](std::string_view s) { return body.append(s), true; }, InTen());
         if (r.ok() && body != "abc") return platform::NewError("body " + body);
         return r.err();
       }},
      {"put", [](const BlobClient& c) { return c.PutBlockBlob("ctr", "b", "abc", {}, InTen()); }},
      {"exists", [](const BlobClient& c) { return c.GetBlobProperties("ctr", "b", InTen()).err(); }},
  };
  // requests counts the first attempt too: a steady 500 gives 1 + 3 = 4, while a 404 is final
  // after 1. throttled is what the first pause must report.
  struct Case {
    const char* what;
    std::vector<Step> script;
    int requests;
    int status;  // of the error; 0 for success
    bool throttled;
  } cases[] = {
      {"steady 500", {Step::Fail500}, 4, 500, false},
      {"one 500", {Step::Fail500, Step::Ok}, 2, 0, false},
      {"busy, then 500", {Step::Busy503, Step::Fail500, Step::Ok}, 3, 0, true},
      {"not found", {Step::NotFound}, 1, 404, false},
  };
  for (const auto& op : ops) {
    for (const auto& c : cases) {
      service_.Script(c.script);
      {
        std::lock_guard lk(mu_);
        pauses_.clear();
      }
      platform::Error err = op.run(*client_);
      SCOPED_TRACE(std::string(op.name) + ", " + c.what);
      EXPECT_EQ(service_.requests(), c.requests);
      EXPECT_EQ(StatusOf(err), c.status) << platform::ErrorText(err);
      EXPECT_EQ(err == nullptr, c.status == 0) << platform::ErrorText(err);
      auto p = pauses();
      // One pause precedes each retry, so 4 requests leave pauses numbered 0, 1, 2, and a single
      // request leaves none.
      ASSERT_EQ(p.size(), static_cast<size_t>(c.requests - 1));
      for (size_t i = 0; i < p.size(); i++) EXPECT_EQ(p[i].first, static_cast<int>(i));
      if (!p.empty()) {
        // Only the first pause is checked: in "busy, then 500" the second one follows a plain 500.
        EXPECT_EQ(p[0].second, c.throttled);
      }
      // Every attempt of an upload sends the whole body.
      for (const auto& b : service_.bodies()) EXPECT_EQ(b, "abc");
    }
  }
}

TEST_F(BlobRetry, AReplyWhoseBodyReachedTheCallerIsNotAskedForAgain) {
  // The body breaks off after its first bytes went to the caller: the
  // transfer is not made again, though a broken connection otherwise is.
  service_.Script({Step::BreakBody, Step::Ok});
  std::string body;
  auto r = client_->GetBlob("ctr", "b", [&](std::string_view s) { return body.append(s), true; }, InTen());
  // The script's next step is Ok, so a second request would have succeeded; the failure and the
  // count of 1 together show that none was made.
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(service_.requests(), 1);
  EXPECT_EQ(body, "abc");

  // A stall after the headers ends at the idle limit, and is not retried.
  service_.Script({Step::Stall, Step::Ok});
  bool saw_properties = false;
  // The assignment's value, true, is also the callback's answer; false would stop the transfer as
  // Aborted and hide the timeout expected here.
  auto stalled = client_->GetBlob(
      "ctr", "b", [&](const BlobProperties&) { return saw_properties = true; },
      [](std::string_view) { return true; }, InTen());
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(http::IsKind(stalled.err(), http::ErrorKind::Timeout)) << platform::ErrorText(stalled.err());
  EXPECT_TRUE(saw_properties);
  EXPECT_EQ(service_.requests(), 1);
}

TEST_F(BlobRetry, ARefusedConnectionIsTriedAgain) {
  // A port that nothing listens on: bound for a moment, then closed.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the system assigns one, which getsockname reads back. The
  // socket never listens, and connecting to the port after the close is refused.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  int port = ntohs(addr.sin_port);
  testing::SetServiceAddress("http://127.0.0.1:" + std::to_string(port) + "/{account}/");
  // A new client is needed because the address applies only to clients made after it is set.
  auto c = BlobClient::New(kAccount, kKey);
  ASSERT_TRUE(c.ok());
  auto r = (*c)->GetBlobProperties("ctr", "b", InTen());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(http::IsKind(r.err(), http::ErrorKind::Connect)) << platform::ErrorText(r.err());
  // Three pauses mean four attempts, the same limit as for a steady 500.
  EXPECT_EQ(pauses().size(), 3u);
}

}  // namespace
}  // namespace azblobmapper
