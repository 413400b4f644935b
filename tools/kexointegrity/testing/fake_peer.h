// A scripted HTTPS peer for the tests of the clients: mutual TLS on a free
// loopback port, every request recorded, every answer chosen by the test.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kexointegrity::testing {

struct SeenRequest {
  std::string method, path, body, content_type, client_cn;
};

struct Answer {
  Answer(int status = 200, std::string body = "", std::string location = "")
      : status(status), body(std::move(body)), location(std::move(location)) {}
  // Never answers (until the peer is destroyed).
  static Answer Hang() {
    Answer a;
    a.hang = true;
    return a;
  }
  // Announces the whole body, sends its first n bytes and hangs up.
  static Answer CutAfter(int status, std::string body, size_t n) {
    Answer a(status, std::move(body));
    a.cut = n;
    return a;
  }
  int status;
  std::string body;
  std::string location;  // a Location header when set
  bool hang = false;
  size_t cut = std::string::npos;
};

class FakePeer {
 public:
  // cert/key: the peer's own leaf; client_ca: the CA its clients must chain
  // to (nullptr: no client certificate asked).
  FakePeer(const std::string& cert, const std::string& key, const char* client_ca)
      : srv_(cert.c_str(), key.c_str(), client_ca) {
    srv_.set_keep_alive_timeout(1);
    // Clients resume their TLS sessions on new connections; a server that
    // asks for client certificates needs a session context for that.
    static const unsigned char kContext[] = "kexointegrity-fake-peer";
    SSL_CTX_set_session_id_context(srv_.ssl_context(), kContext, sizeof kContext - 1);
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        std::lock_guard lk(mu_);
        SeenRequest seen{req.method, req.path, req.body, req.get_header_value("Content-Type"), ""};
        if (req.ssl) {
          if (X509* peer = SSL_get1_peer_certificate(req.ssl)) {
            char cn[256] = {0};
            X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
            seen.client_cn = cn;
            X509_free(peer);
          }
        }
        seen_.push_back(seen);
        a = script_ ? script_(seen) : Answer{};
      }
      cv_.notify_all();
      if (a.hang) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closing_; });
        return;
      }
      res.status = a.status;
      if (!a.location.empty()) res.set_header("Location", a.location);
      if (a.cut != std::string::npos) {
        res.set_content_provider(a.body.size(), "application/json",
                                 [body = a.body, cut = a.cut](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset < cut) sink.write(body.data() + offset, cut - offset);
                                   return false;  // the connection ends here
                                 });
        return;
      }
      res.set_content(a.body, "application/json");
    };
    srv_.Post(".*", handle);
    srv_.Get(".*", handle);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 400 && !srv_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakePeer() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool valid() { return srv_.is_valid() && port_ > 0; }
  int port() const { return port_; }
  // "127.0.0.1:<port>", a host as the journal may record it.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  void Script(std::function<Answer(const SeenRequest&)> script) {
    std::lock_guard lk(mu_);
    script_ = std::move(script);
  }
  std::vector<SeenRequest> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  httplib::SSLServer srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::vector<SeenRequest> seen_;
  std::function<Answer(const SeenRequest&)> script_;
};

}  // namespace kexointegrity::testing
