#include "platform/base/pem.h"
#include "platform/http/http.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "testsupport/silentport.h"
#include "testsupport/testsupport.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Shared fixture: the test PKI, with OpenSSL's default roots pointed at
// its CA so that "system roots" are under the tests' control. ----

testsupport::TempDir* g_tmp = nullptr;

class PkiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto& pki = testsupport::SharedPki();
    g_tmp = new testsupport::TempDir();
    std::filesystem::create_directory(g_tmp->File("emptydir"));
    // Set before any server thread starts.
    setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1);
    setenv("SSL_CERT_DIR", g_tmp->File("emptydir").c_str(), 1);
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "ALL_PROXY", "all_proxy"}) {
      unsetenv(v);
    }
  }
  void TearDown() override { delete g_tmp; }
};

[[maybe_unused]] ::testing::Environment* const kPkiEnv =
    ::testing::AddGlobalTestEnvironment(new PkiEnvironment);

const testsupport::Pki& Pki() { return testsupport::SharedPki(); }

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Lets slow handlers wait until the test is over.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  // True when opened, false after the timeout.
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return open; });
  }
};

// What the fake server saw of the last request.
struct Seen {
  std::mutex mu;
  std::string method, target, body;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::vector<int> remote_ports;
  std::string client_cn;
};

// A cpp-httplib server on a free loopback port, stopped on destruction.
class FakeServer {
 public:
  explicit FakeServer(std::unique_ptr<httplib::Server> srv, bool tls = false)
      : srv_(std::move(srv)), tls_(tls) {
    srv_->set_keep_alive_timeout(1);
  }
  FakeServer() : FakeServer(std::make_unique<httplib::Server>()) {}
  ~FakeServer() {
    gate->Open();
    srv_->stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& srv() { return *srv_; }
  void Start() {
    port_ = srv_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    for (int i = 0; i < 200 && !srv_->is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + path;
  }
  // Records every request in `seen` and answers 200 "ok".
  void Echo() {
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard l(seen->mu);
        seen->method = req.method;
        seen->target = req.target;
        seen->body = req.body;
        seen->headers = req.headers;
        seen->remote_ports.push_back(req.remote_port);
        seen->client_cn.clear();
        if (req.ssl) {
          if (X509* peer = SSL_get1_peer_certificate(req.ssl)) {
            char cn[256] = {0};
            X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
            seen->client_cn = cn;
            X509_free(peer);
          }
        }
      }
      res.set_header("X-Multi", "one");
      res.set_header("X-Multi", "two");
      res.set_content("ok:" + req.method, "text/plain");
    };
    srv_->Get(".*", h);
    srv_->Post(".*", h);
    srv_->Put(".*", h);
    srv_->Delete(".*", h);
    srv_->Patch(".*", h);
  }

  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

 private:
  std::unique_ptr<httplib::Server> srv_;
  bool tls_;
  int port_ = 0;
  std::thread thread_;
};

std::unique_ptr<httplib::Server> TlsServer(const std::string& cert, const std::string& key,
                                           const char* client_ca = nullptr) {
  auto s = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str(), client_ca);
  EXPECT_TRUE(s->is_valid());
  return s;
}

using testsupport::SilentPort;

std::shared_ptr<Client> NewClient(ClientOptions opts = {}) {
  auto c = Client::New(std::move(opts));
  EXPECT_TRUE(c.ok()) << ErrorText(c.err());
  return c.ok() ? *c : nullptr;
}

ErrorKind KindOf(const platform::Error& e) {
  const auto* he = platform::As<HttpError>(e);
  EXPECT_NE(he, nullptr) << ErrorText(e);
  return he ? he->kind() : ErrorKind::Other;
}

// ---- Round trips ----

TEST(HttpClientTest, SendsRequestsAsGiven) {
  FakeServer server;
  server.Echo();
  server.Start();
  auto client = NewClient();

  struct Case {
    std::string method, path, body;
    Headers headers;
    std::string want_length;  // Content-Length the server must see; "" for none
  };
  const Case cases[] = {
      {"GET", "/k", "", {{"X-Amz-Meta-A", "v  with  blanks"}}, ""},
      {"PUT", "/bucket/a/../b%20c?x-id=1", "payload", {{"Content-MD5", "abc=="}}, "7"},
      {"PUT", "/bucket/empty", "", {}, "0"},
      {"POST", "/bucket?delete", "<Delete/>", {{"Content-Type", "application/xml"}}, "9"},
      {"DELETE", "/bucket/k", "", {}, ""},
      {"PATCH", "/p", "x", {}, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request req;
    req.method = c.method;
    req.url = server.Url(c.path);
    req.headers = c.headers;
    req.body = c.body;
    auto resp = client->Do(req);
    ASSERT_TRUE(resp.ok()) << ErrorText(resp.err());
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "ok:" + c.method);
    EXPECT_EQ(resp->headers.Values("x-multi"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(resp->headers.Get("CONTENT-TYPE").value_or(""), "text/plain");

    std::lock_guard l(server.seen->mu);
    EXPECT_EQ(server.seen->method, c.method);
    EXPECT_EQ(server.seen->target, c.path);  // not normalised, not re-encoded
    EXPECT_EQ(server.seen->body, c.body);
    for (const auto& [k, v] : c.headers) {
      auto it = server.seen->headers.find(k);
      ASSERT_NE(it, server.seen->headers.end()) << k;
      EXPECT_EQ(it->second, v);
    }
    auto length = server.seen->headers.find("Content-Length");
    EXPECT_EQ(length == server.seen->headers.end() ? "" : length->second, c.want_length);
    // Nothing the caller did not ask for (a signer would not have covered it).
    EXPECT_EQ(server.seen->headers.count("Accept"), 0u);
    EXPECT_EQ(server.seen->headers.count("Expect"), 0u);
    if (!c.headers.Has("Content-Type")) {
      EXPECT_EQ(server.seen->headers.count("Content-Type"), 0u);
    }
  }

  Request head;
  head.method = "HEAD";
  head.url = server.Url("/k");
  auto resp = client->Do(head);
  ASSERT_TRUE(resp.ok()) << ErrorText(resp.err());
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "");
}

TEST(HttpClientTest, ReusesConnections) {
  FakeServer server;
  server.Echo();
  server.Start();
  auto client = NewClient();
  for (int i = 0; i < 3; ++i) {
    Request req;
    req.url = server.Url("/k");
    ASSERT_TRUE(client->Do(req).ok());
  }
  std::lock_guard l(server.seen->mu);
  ASSERT_EQ(server.seen->remote_ports.size(), 3u);
  EXPECT_EQ(server.seen->remote_ports[0], server.seen->remote_ports[1]);
  EXPECT_EQ(server.seen->remote_ports[1], server.seen->remote_ports[2]);
}

TEST(HttpClientTest, ConcurrentRequests) {
  FakeServer server;
  server.Echo();
  server.Start();
  auto client = NewClient();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        Request req;
        req.method = "PUT";
        req.url = server.Url("/k");
        req.body = std::string(1000, 'x');
        auto r = client->Do(req);
        if (r.ok() && r->status == 200) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 8 * 15);
}

// ---- Streaming bodies ----

TEST(HttpClientTest, BodySinkTakesSuccessfulBodiesOnly) {
  FakeServer server;
  const std::string big(300000, 'b');
  server.srv().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  server.srv().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<Error><Code>NoSuchKey</Code></Error>", "application/xml");
  });
  server.Start();
  auto client = NewClient();

  std::string got;
  int chunks = 0;
  Request req;
  req.url = server.Url("/big");
  req.body_sink = [&](std::string_view c) {
    got.append(c);
    ++chunks;
    return true;
  };
  auto resp = client->Do(req);
  ASSERT_TRUE(resp.ok()) << ErrorText(resp.err());
  EXPECT_EQ(got, big);
  EXPECT_GT(chunks, 1);
  EXPECT_EQ(resp->body, "");

  // An error document is kept for the caller, not fed to the sink.
  got.clear();
  req.url = server.Url("/missing");
  resp = client->Do(req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(got, "");
  EXPECT_EQ(resp->body, "<Error><Code>NoSuchKey</Code></Error>");

  // A sink that refuses more (a full buffer) aborts the transfer.
  size_t limit = 100000;
  got.clear();
  req.url = server.Url("/big");
  req.body_sink = [&](std::string_view c) {
    if (got.size() + c.size() > limit) return false;
    got.append(c);
    return true;
  };
  resp = client->Do(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(KindOf(resp.err()), ErrorKind::Aborted);
  EXPECT_LE(got.size(), limit);

  // The client is still usable afterwards.
  req.body_sink = nullptr;
  resp = client->Do(req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->body.size(), big.size());
}

// The headers hook sees the final head once, before the body, and can stop
// the transfer there.
TEST(HttpClientTest, HeadersHookRunsBeforeTheBody) {
  FakeServer server;
  const std::string big(300000, 'h');
  server.srv().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("x-amz-meta-md5chksum", "sum");
    res.set_content(big, "application/octet-stream");
  });
  server.srv().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<Error/>", "application/xml");
  });
  server.srv().Post("/continue", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("got:" + req.body, "text/plain");
  });
  // Promises 1000 bytes, sends 400 and closes the connection.
  server.srv().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               sink.write(std::string(400, 'c').data(), 400);
                               return true;
                             });
  });
  server.Start();
  auto client = NewClient();

  // What happened, in order: "head <status>" and "body <bytes>" entries.
  std::vector<std::string> events;
  Headers seen;
  Request req;
  req.on_headers = [&](int status, const Headers& h) {
    events.push_back("head " + std::to_string(status));
    seen = h;
    return true;
  };
  req.body_sink = [&](std::string_view) {
    events.push_back("body");
    return true;
  };
  struct Case {
    const char* name;
    std::string method, path;
    int status;
    bool ok;
  } cases[] = {
      {"success with a body", "GET", "/big", 200, true},
      {"error status", "GET", "/missing", 404, true},
      {"HEAD", "HEAD", "/big", 200, true},
      {"body cut off", "GET", "/cut", 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    seen = Headers();
    req.method = c.method;
    req.url = server.Url(c.path);
    auto resp = client->Do(req);
    EXPECT_EQ(resp.ok(), c.ok) << ErrorText(resp.err());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], "head " + std::to_string(c.status));
    EXPECT_EQ(std::count(events.begin(), events.end(), events[0]), 1);
    if (c.path == "/big") {
      EXPECT_EQ(seen.Get("X-AMZ-META-MD5CHKSUM").value_or(""), "sum");
      EXPECT_EQ(seen.Get("Content-Length").value_or(""), std::to_string(big.size()));
    }
    if (c.method == "HEAD" || c.status != 200) {
      EXPECT_EQ(events.size(), 1u);
    }
    if (!c.ok) {
      EXPECT_EQ(KindOf(resp.err()), ErrorKind::Other);
    }
  }

  // An interim 100 Continue is not the final head.
  events.clear();
  req.method = "POST";
  req.url = server.Url("/continue");
  req.headers = {{"Expect", "100-continue"}};
  req.body = "payload";
  auto resp = client->Do(req);
  ASSERT_TRUE(resp.ok()) << ErrorText(resp.err());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], "head 200");
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("head", 0) == 0; }), 1);
  req.headers = {};
  req.body.clear();

  // Refusing the head stops the transfer before the sink sees a byte.
  events.clear();
  req.method = "GET";
  req.url = server.Url("/big");
  req.on_headers = [&](int status, const Headers&) {
    events.push_back("head " + std::to_string(status));
    return false;
  };
  resp = client->Do(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(KindOf(resp.err()), ErrorKind::Aborted);
  EXPECT_NE(ErrorText(resp.err()).find("headers hook"), std::string::npos) << ErrorText(resp.err());
  EXPECT_EQ(events, std::vector<std::string>{"head 200"});

  // The client is still usable afterwards.
  req.on_headers = nullptr;
  req.body_sink = nullptr;
  resp = client->Do(req);
  ASSERT_TRUE(resp.ok()) << ErrorText(resp.err());
  EXPECT_EQ(resp->body, big);
}

TEST(HttpClientTest, StreamsRequestBodies) {
  FakeServer server;
  server.Echo();
  server.Start();
  auto client = NewClient();
  const std::string data(200000, 'r');

  for (int64_t length : {static_cast<int64_t>(data.size()), int64_t{-1}}) {
    SCOPED_TRACE(length);
    size_t pos = 0;
    Request req;
    req.method = "PUT";
    req.url = server.Url("/up");
    req.body_length = length;
    req.body_reader = [&](char* buf, size_t n) -> platform::Result<size_t> {
      size_t k = std::min(n, data.size() - pos);
      std::memcpy(buf, data.data() + pos, k);
      pos += k;
      return k;
    };
    auto resp = client->Do(req);
    ASSERT_TRUE(resp.ok()) << ErrorText(resp.err());
    std::lock_guard l(server.seen->mu);
    EXPECT_EQ(server.seen->body, data);
    EXPECT_EQ(server.seen->headers.count("Transfer-Encoding"), length < 0 ? 1u : 0u);
  }

  Request req;
  req.method = "PUT";
  req.url = server.Url("/up");
  req.body_length = 10;
  auto cause = platform::NewError("disk read failed");
  req.body_reader = [&](char*, size_t) -> platform::Result<size_t> { return cause; };
  auto resp = client->Do(req);
  ASSERT_FALSE(resp.ok());
  const auto* he = platform::As<HttpError>(resp.err());
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->kind(), ErrorKind::Aborted);
  EXPECT_EQ(he->cause(), cause);
  EXPECT_NE(he->Error().find("disk read failed"), std::string::npos);
}

// ---- TLS ----

TEST(HttpClientTest, TrustSources) {
  const auto& pki = Pki();
  FakeServer server(TlsServer(pki.server_cert, pki.server_key), true);
  server.Echo();
  server.Start();
  FakeServer other(TlsServer(pki.other_server_cert, pki.other_server_key), true);
  other.Echo();
  other.Start();
  FakeServer wrongname(TlsServer(pki.wrongname_cert, pki.wrongname_key), true);
  wrongname.Echo();
  wrongname.Start();
  FakeServer expired(TlsServer(pki.expired_cert, pki.expired_key), true);
  expired.Echo();
  expired.Start();

  TlsOptions system_only;  // OpenSSL's default roots: the test CA (SSL_CERT_FILE)
  TlsOptions system_plus_other;
  system_plus_other.ca_files = {pki.other_ca_cert};
  TlsOptions only_other;
  only_other.system_roots = false;
  only_other.ca_files = {pki.other_ca_cert};
  TlsOptions only_pem;
  only_pem.system_roots = false;
  only_pem.ca_pem = ReadAll(pki.ca_cert);

  struct Case {
    const char* name;
    const TlsOptions* tls;
    const FakeServer* server;
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"system roots", &system_only, &server, "127.0.0.1", true},
      {"system roots by name", &system_only, &server, "localhost", true},
      {"system roots, other CA's server", &system_only, &other, "127.0.0.1", false},
      {"system roots plus extra file: first", &system_plus_other, &server, "127.0.0.1", true},
      {"system roots plus extra file: second", &system_plus_other, &other, "127.0.0.1", true},
      {"only other CA", &only_other, &server, "127.0.0.1", false},
      {"only other CA, its server", &only_other, &other, "127.0.0.1", true},
      {"only in-memory bundle", &only_pem, &server, "127.0.0.1", true},
      {"certificate for another name", &system_only, &wrongname, "127.0.0.1", false},
      {"expired certificate", &system_only, &expired, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions opts;
    opts.tls = *c.tls;
    auto client = NewClient(opts);
    ASSERT_NE(client, nullptr);
    Request req;
    req.url = c.server->Url("/k", c.host);
    auto resp = client->Do(req);
    if (c.ok) {
      ASSERT_TRUE(resp.ok()) << ErrorText(resp.err());
      EXPECT_EQ(resp->status, 200);
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(KindOf(resp.err()), ErrorKind::Tls) << ErrorText(resp.err());
    }
  }
}

TEST(HttpClientTest, SystemRootsAreReadOnceAndOnlyForTls) {
  const auto& pki = Pki();
  // The system's bundle at a path of this test's own, which no client of
  // the process has loaded yet; every opening of it is counted.
  const std::string roots = g_tmp->File("once-roots.pem");
  std::ofstream(roots) << ReadAll(pki.ca_cert);
  setenv("SSL_CERT_FILE", roots.c_str(), 1);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, roots.c_str(), IN_OPEN), 0);
  auto opened = [&] {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = read(watch, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + got; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
        ++n;
      }
    }
    return n;
  };
  {
    FakeServer plain;
    plain.Echo();
    plain.Start();
    FakeServer secure(TlsServer(pki.server_cert, pki.server_key), true);
    secure.Echo();
    secure.Start();
    auto get = [](const std::shared_ptr<Client>& client, const std::string& url) {
      Request req;
      req.url = url;
      auto resp = client->Do(req);
      EXPECT_TRUE(resp.ok()) << ErrorText(resp.err());
    };

    auto first = NewClient();
    ASSERT_NE(first, nullptr);
    get(first, plain.Url("/k"));
    EXPECT_EQ(opened(), 0) << "plain http loaded the system's roots";
    get(first, secure.Url("/k"));
    EXPECT_EQ(opened(), 1);
    // Another client of the same trust, and the first one's next
    // connection, use the store already built.
    auto second = NewClient();
    ASSERT_NE(second, nullptr);
    get(second, secure.Url("/k"));
    get(first, secure.Url("/k", "localhost"));
    EXPECT_EQ(opened(), 0);
  }
  close(watch);
  setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1);
}

TEST(HttpClientTest, ClientCertificate) {
  const auto& pki = Pki();
  FakeServer server(TlsServer(pki.server_cert, pki.server_key, pki.ca_cert.c_str()), true);
  server.Echo();
  server.Start();

  ClientOptions with_cert;
  with_cert.tls.client_cert_file = pki.client_cert;
  with_cert.tls.client_key_file = pki.client_key;
  auto client = NewClient(with_cert);
  Request req;
  req.url = server.Url("/k");
  auto resp = client->Do(req);
  ASSERT_TRUE(resp.ok()) << ErrorText(resp.err());
  EXPECT_EQ(resp->status, 200);
  {
    std::lock_guard l(server.seen->mu);
    EXPECT_EQ(server.seen->client_cn, "kexoclient");
  }

  auto anonymous = NewClient();
  resp = anonymous->Do(req);
  EXPECT_FALSE(resp.ok());
}

TEST(HttpClientTest, TlsVersionLimits) {
  const auto& pki = Pki();
  auto srv = TlsServer(pki.server_cert, pki.server_key);
  SSL_CTX_set_min_proto_version(static_cast<httplib::SSLServer*>(srv.get())->ssl_context(),
                                TLS1_3_VERSION);
  FakeServer server(std::move(srv), true);
  server.Echo();
  server.Start();

  struct Case {
    uint16_t min, max;
    bool ok;
  };
  for (const Case& c : {Case{0, 0, true}, Case{0x0303, 0x0304, true}, Case{0x0301, 0x0303, false}}) {
    SCOPED_TRACE(c.max);
    ClientOptions opts;
    opts.tls.min_version = c.min;
    opts.tls.max_version = c.max;
    auto client = NewClient(opts);
    Request req;
    req.url = server.Url("/k");
    auto resp = client->Do(req);
    ASSERT_EQ(resp.ok(), c.ok) << ErrorText(resp.err());
    if (c.ok) continue;
    // Refused in the handshake for the protocol version, not for any other
    // reason a connection can fail.
    EXPECT_EQ(KindOf(resp.err()), ErrorKind::Tls) << ErrorText(resp.err());
    EXPECT_NE(ErrorText(resp.err()).find("protocol version"), std::string::npos)
        << ErrorText(resp.err());
  }
}

TEST(HttpClientTest, RefusesUnusableTlsSettings) {
  const auto& pki = Pki();
  const std::string not_pem = g_tmp->File("not.pem");
  std::ofstream(not_pem) << "just some text\n";
  const std::string broken = g_tmp->File("broken.pem");
  std::ofstream(broken) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string missing = g_tmp->File("missing.pem");

  struct Case {
    const char* name;
    TlsOptions tls;
    const char* must_mention;
  };
  std::vector<Case> cases(5);
  cases[0] = {"missing CA file", {}, "missing.pem"};
  cases[0].tls.ca_files = {missing};
  cases[1] = {"key of another certificate", {}, "does not match"};
  cases[1].tls.client_cert_file = pki.client_cert;
  cases[1].tls.client_key_file = pki.server_key;
  cases[2] = {"certificate without key", {}, "both"};
  cases[2].tls.client_cert_file = pki.client_cert;
  cases[3] = {"unknown TLS version", {}, "0x305"};
  cases[3].tls.max_version = 0x0305;
  cases[4] = {"damaged client certificate", {}, "broken.pem"};
  cases[4].tls.client_cert_file = broken;
  cases[4].tls.client_key_file = pki.client_key;
  Case reversed{"minimum above maximum", {}, "above"};
  reversed.tls.min_version = 0x0304;
  reversed.tls.max_version = 0x0303;
  cases.push_back(reversed);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions opts;
    opts.tls = c.tls;
    auto client = Client::New(opts);
    ASSERT_FALSE(client.ok());
    EXPECT_NE(ErrorText(client.err()).find(c.must_mention), std::string::npos) << ErrorText(client.err());
  }
  EXPECT_NE(CheckCaFile(missing), nullptr);
  EXPECT_NE(CheckCaFile(not_pem), nullptr);
  EXPECT_EQ(CheckCaFile(pki.ca_cert), nullptr);
}

// ---- Time limits and cancellation ----

TEST(HttpClientTest, DeadlineCutsASilentServer) {
  SilentPort silent;
  auto client = NewClient();
  Request req;
  req.url = silent.Url("/k");
  auto start = Clock::now();
  req.deadline = start + 1s;
  auto resp = client->Do(req);
  auto took = Clock::now() - start;
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(KindOf(resp.err()), ErrorKind::DeadlineExceeded) << ErrorText(resp.err());
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);

  // A deadline already past fails before anything is sent.
  req.deadline = Clock::now() - 1ms;
  resp = client->Do(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(KindOf(resp.err()), ErrorKind::DeadlineExceeded);
}

TEST(HttpClientTest, CancelStopsAtOnce) {
  SilentPort silent;
  auto client = NewClient();
  std::stop_source stop;
  Request req;
  req.url = silent.Url("/k");
  req.cancel = stop.get_token();
  req.deadline = Clock::now() + 10s;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto start = Clock::now();
  auto resp = client->Do(req);
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(KindOf(resp.err()), ErrorKind::Canceled);
  EXPECT_LT(took, 700ms);

  // Already stopped: nothing is sent.
  resp = client->Do(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(KindOf(resp.err()), ErrorKind::Canceled);
}

TEST(HttpClientTest, IdleTimeoutSparesMovingTransfers) {
  FakeServer server;
  auto gate = server.gate;
  // 12 chunks, 150 ms apart: about 1.8 s in all, never 500 ms quiet.
  server.srv().Get("/slow", [gate](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [gate](size_t offset, httplib::DataSink& sink) {
      if (offset >= 120) {
        sink.done();
        return true;
      }
      if (offset > 0) gate->Wait(150ms);
      sink.write("0123456789", 10);
      return true;
    });
  });
  // Sends one chunk, then nothing until the test ends.
  server.srv().Get("/stall", [gate](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [gate](size_t offset, httplib::DataSink& sink) {
      if (offset > 0) {
        gate->Wait(10s);
        return false;
      }
      sink.write("first", 5);
      return true;
    });
  });
  server.Start();
  ClientOptions opts;
  opts.idle_timeout = 500ms;
  auto client = NewClient(opts);

  Request req;
  req.url = server.Url("/slow");
  auto start = Clock::now();
  auto resp = client->Do(req);
  ASSERT_TRUE(resp.ok()) << ErrorText(resp.err());
  EXPECT_EQ(resp->body.size(), 120u);
  EXPECT_GE(Clock::now() - start, 1500ms);

  req.url = server.Url("/stall");
  start = Clock::now();
  resp = client->Do(req);
  auto took = Clock::now() - start;
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(KindOf(resp.err()), ErrorKind::Timeout) << ErrorText(resp.err());
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 1500ms);

  // Silence before any byte of the reply counts the same.
  SilentPort silent;
  req.url = silent.Url("/k");
  resp = client->Do(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(KindOf(resp.err()), ErrorKind::Timeout);
}

// ---- Proxy ----

TEST(ProxyForTest, EnvironmentRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    const char* want;  // nullptr: an error
  };
  const std::map<std::string, std::string> both = {{"HTTPS_PROXY", "http://sp:3128"},
                                                   {"HTTP_PROXY", "http://p:3128"}};
  auto with = [&](std::map<std::string, std::string> extra) {
    auto m = both;
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  };
  const Case cases[] = {
      {"nothing set", {}, "https://s3.example.com/b", ""},
      {"https uses HTTPS_PROXY", both, "https://s3.example.com/b", "http://sp:3128"},
      {"http uses HTTP_PROXY", both, "http://s3.example.com/b", "http://p:3128"},
      {"no fallback to HTTP_PROXY", {{"HTTP_PROXY", "http://p:3128"}}, "https://h/b", ""},
      {"lower case", {{"https_proxy", "http://lp:1"}}, "https://h/b", "http://lp:1"},
      {"upper case first", {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://lp:1"}}, "https://h/",
       "http://up:1"},
      {"empty upper counts as unset", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lp:1"}}, "https://h/",
       "http://lp:1"},
      {"no scheme means http", {{"HTTPS_PROXY", "proxy.corp:8080"}}, "https://h/", "http://proxy.corp:8080"},
      {"credentials kept", {{"HTTPS_PROXY", "http://u:pw@proxy:1"}}, "https://h/", "http://u:pw@proxy:1"},
      {"socks5", {{"HTTPS_PROXY", "socks5://s:1080"}}, "https://h/", "socks5://s:1080"},
      {"bad scheme", {{"HTTPS_PROXY", "ftp://p:21"}}, "https://h/", nullptr},
      {"localhost direct", both, "http://localhost:9000/b", ""},
      {"loopback direct", both, "https://127.0.0.5:9000/b", ""},
      {"ipv6 loopback direct", both, "https://[::1]:9000/b", ""},
      {"no_proxy star", with({{"NO_PROXY", "*"}}), "https://s3.example.com/", ""},
      {"no_proxy domain", with({{"NO_PROXY", "example.com"}}), "https://example.com/", ""},
      {"no_proxy domain covers subdomain", with({{"NO_PROXY", "example.com"}}), "https://s3.EXAMPLE.com/",
       ""},
      {"no_proxy domain no partial label", with({{"NO_PROXY", "example.com"}}), "https://badexample.com/",
       "http://sp:3128"},
      {"no_proxy dot only subdomains", with({{"NO_PROXY", ".example.com"}}), "https://example.com/",
       "http://sp:3128"},
      {"no_proxy dot subdomain", with({{"NO_PROXY", ".example.com"}}), "https://a.example.com/", ""},
      {"no_proxy star dot", with({{"NO_PROXY", "*.example.com"}}), "https://a.example.com/", ""},
      {"no_proxy list with blanks", with({{"no_proxy", " other.org , Example.com "}}), "https://example.com/",
       ""},
      {"no_proxy port match", with({{"NO_PROXY", "example.com:443"}}), "https://example.com/", ""},
      {"no_proxy port mismatch", with({{"NO_PROXY", "example.com:8443"}}), "https://example.com/",
       "http://sp:3128"},
      {"no_proxy ip", with({{"NO_PROXY", "10.1.2.3"}}), "https://10.1.2.3:9000/", ""},
      {"no_proxy cidr", with({{"NO_PROXY", "10.0.0.0/8"}}), "https://10.200.0.1/", ""},
      {"no_proxy cidr miss", with({{"NO_PROXY", "10.0.0.0/8"}}), "https://11.0.0.1/", "http://sp:3128"},
      {"no_proxy ipv6 cidr", with({{"NO_PROXY", "fd00::/8"}}), "https://[fd12::1]/", ""},
      {"no_proxy ip with port", with({{"NO_PROXY", "10.1.2.3:80"}}), "http://10.1.2.3/", ""},
      {"no_proxy does not name ip by domain", with({{"NO_PROXY", "example.com"}}), "https://10.1.2.3/",
       "http://sp:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = [&](std::string_view n) {
      auto it = c.env.find(std::string(n));
      return it == c.env.end() ? std::string() : it->second;
    };
    auto got = ProxyFor(c.url, env);
    if (!c.want) {
      ASSERT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << ErrorText(got.err());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(HttpClientTest, ProxyFromEnvironment) {
  FakeServer proxy;
  proxy.Echo();
  proxy.Start();
  std::map<std::string, std::string> env = {{"HTTP_PROXY", proxy.Url("")}};
  auto lookup = [&env](std::string_view n) {
    auto it = env.find(std::string(n));
    return it == env.end() ? std::string() : it->second;
  };
  ClientOptions opts;
  opts.proxy = ProxyMode::FromEnvironment;
  opts.env = lookup;
  opts.connect_timeout = 2s;
  auto client = NewClient(opts);
  Request req;
  req.url = "http://bucket.store.invalid/key?list-type=2";
  auto resp = client->Do(req);
  ASSERT_TRUE(resp.ok()) << ErrorText(resp.err());
  {
    std::lock_guard l(proxy.seen->mu);
    EXPECT_EQ(proxy.seen->target, "http://bucket.store.invalid/key?list-type=2");
    EXPECT_EQ(proxy.seen->headers.find("Host")->second, "bucket.store.invalid");
  }

  // Settings are read when the client is made; NO_PROXY then sends the
  // request directly, where the name does not resolve (or, without a
  // resolver, the connection times out): the proxy sees nothing more.
  auto proxied = [&] {
    std::lock_guard l(proxy.seen->mu);
    return proxy.seen->remote_ports.size();
  };
  env["NO_PROXY"] = "store.invalid";
  auto direct = NewClient(opts);
  resp = direct->Do(req);
  EXPECT_FALSE(resp.ok());
  EXPECT_EQ(proxied(), 1u);

  // Proxy mode None ignores the environment.
  ClientOptions none;
  none.env = lookup;
  none.connect_timeout = 2s;
  env.erase("NO_PROXY");
  resp = NewClient(none)->Do(req);
  EXPECT_FALSE(resp.ok());
  EXPECT_EQ(proxied(), 1u);
}

// ---- Errors ----

TEST(HttpClientTest, ErrorTextsHoldNoSecrets) {
  int port;
  {
    SilentPort p;
    port = p.port();
  }  // closed again: nothing listens there now
  auto client = NewClient();
  Request req;
  req.url = "http://keyid:s3cr3t@127.0.0.1:" + std::to_string(port) +
            "/b/k?X-Amz-Credential=AKID&X-Amz-Signature=deadbeef";
  req.headers = {{"Authorization", "AWS4-HMAC-SHA256 Signature=deadbeef"}};
  auto resp = client->Do(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(KindOf(resp.err()), ErrorKind::Connect);
  const std::string text = ErrorText(resp.err());
  EXPECT_NE(text.find("GET \"http://127.0.0.1:" + std::to_string(port) + "/b/k\""), std::string::npos)
      << text;
  for (const char* secret : {"s3cr3t", "deadbeef", "AKID", "keyid"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  EXPECT_EQ(RedactUrl("https://u:p@h:1/a/b?sig=1#f"), "https://h:1/a/b");
}

TEST(HttpClientTest, RefusesMalformedRequests) {
  auto client = NewClient();
  struct Case {
    const char* name;
    Request req;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, std::string method, std::string url, Headers h = {}) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = std::move(h);
    cases.push_back({name, std::move(r)});
  };
  add("header injection", "GET", "http://127.0.0.1:1/k", {{"X-Meta", "a\r\nX-Other: b"}});
  add("bad header name", "GET", "http://127.0.0.1:1/k", {{"Bad Name", "v"}});
  add("method with blank", "GET /x", "http://127.0.0.1:1/k");
  add("other scheme", "GET", "file:///etc/passwd");
  add("no scheme", "GET", "127.0.0.1/k");
  add("blank in url", "GET", "http://127.0.0.1:1/a b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = client->Do(c.req);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(KindOf(resp.err()), ErrorKind::InvalidRequest) << ErrorText(resp.err());
  }
}

// ---- Trust taken from CA bundles ----

// Damaged certificates and other blocks in a bundle are passed over and
// the rest is trusted; a client left trusting nothing refuses every https
// request before it connects, and never falls back to the system's roots.
TEST(HttpClientTest, TrustFromBundlesSkipsDamagedCertificates) {
  const auto& pki = Pki();
  FakeServer server(TlsServer(pki.server_cert, pki.server_key), true);
  server.Echo();
  server.Start();
  FakeServer plain;
  plain.Echo();
  plain.Start();
  testsupport::SilentPort silent;

  const std::string damaged = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string cut_short = "-----BEGIN CERTIFICATE-----\nMIIB\n";
  const std::string bad_base64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  const std::string ca = ReadAll(pki.ca_cert);
  const std::string mixed = g_tmp->File("mixed.pem");
  std::ofstream(mixed) << "comment\n" << damaged << ReadAll(pki.client_key) << cut_short << ca << bad_base64;
  const std::string only_damaged = g_tmp->File("only-damaged.pem");
  std::ofstream(only_damaged) << damaged;

  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string pem;
    bool trusted;  // the server's CA is among the certificates taken
  };
  const Case cases[] = {
      {"file: damaged blocks around the CA", {mixed}, "", true},
      {"bundle: damaged blocks around the CA", {}, bad_base64 + cut_short + ca + damaged, true},
      {"file: one damaged certificate", {only_damaged}, "", false},
      {"bundle: no certificate", {}, "nothing here", false},
      {"no CA given", {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions opts;
    opts.tls.system_roots = false;  // the system's roots would trust the server
    opts.tls.ca_files = c.files;
    opts.tls.ca_pem = c.pem;
    opts.tls.client_cert_file = pki.client_cert;
    opts.tls.client_key_file = pki.client_key;
    auto client = NewClient(opts);
    ASSERT_NE(client, nullptr);
    Request req;
    req.url = server.Url("/k");
    auto resp = client->Do(req);
    if (c.trusted) {
      ASSERT_TRUE(resp.ok()) << ErrorText(resp.err());
      EXPECT_EQ(resp->status, 200);
      continue;
    }
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(KindOf(resp.err()), ErrorKind::Tls);
    EXPECT_NE(ErrorText(resp.err()).find("no trusted CA certificate"), std::string::npos) << ErrorText(resp.err());
    // Not even a connection is made.
    req.url = "https://" + silent.HostPort() + "/k";
    resp = client->Do(req);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(KindOf(resp.err()), ErrorKind::Tls);
    pollfd pending{silent.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&pending, 1, 50), 0) << "a connection reached the peer";
    // Plain http involves no trust.
    req.url = plain.Url("/k");
    resp = client->Do(req);
    ASSERT_TRUE(resp.ok()) << ErrorText(resp.err());
  }

  const platform::PemBundle usable = platform::PemCertificates(ReadAll(mixed));
  EXPECT_EQ(usable.count, 1);
  EXPECT_EQ(platform::PemCertificates(usable.pem).count, 1);
  EXPECT_EQ(platform::PemCertificates(damaged + "nothing").count, 0);
  EXPECT_EQ(CheckCaFile(mixed), nullptr);
  EXPECT_NE(CheckCaFile(only_damaged), nullptr);
}

}  // namespace
}  // namespace platform::http
