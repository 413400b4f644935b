// Test helpers of the S3 provider's tests: a log capture, scripted S3
// fakes on loopback and a peer that never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/cloudprovider/provider/s3mapper/s3mapper.h"
#include "shared/kxlog/kxlog.h"

namespace s3test {

// The process's log goes to one file at debug level; a capture reads the
// lines written since it was made.
class LogCapture {
 public:
  LogCapture() : start_(Size()) {}
  std::vector<std::string> Lines() const {
    std::ifstream in(Path());
    in.seekg(static_cast<std::streamoff>(start_));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string Text() const {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }
  // Index of the first line holding text at or after from, -1 when none.
  int Find(const std::string& text, int from = 0) const {
    auto lines = Lines();
    for (int i = from; i < static_cast<int>(lines.size()); i++) {
      if (lines[i].find(text) != std::string::npos) return i;
    }
    return -1;
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  static const std::string& Path() {
    static const std::string path = [] {
      char tmpl[] = "/tmp/s3mapper-log-XXXXXX";
      int fd = mkstemp(tmpl);
      close(fd);
      std::FILE* f = std::fopen(tmpl, "a");
      setvbuf(f, nullptr, _IONBF, 0);
      kxlog::KxlogInit(kxlog::KxlogOptions{f, "Debug", "S3-TEST"});
      static std::string name = tmpl;
      std::atexit([] { std::remove(name.c_str()); });
      return std::string(tmpl);
    }();
    return path;
  }

 private:
  static size_t Size() {
    std::ifstream in(Path(), std::ios::ate);
    auto pos = in.tellg();
    return pos < 0 ? 0 : static_cast<size_t>(pos);
  }
  size_t start_;
};

// Settings every test starts from: no CA bundle or proxy from the machine's
// environment, SSCert.pem absent, retries without pauses.
inline void IsolateSessions(const std::string& ca_bundle = "", const std::string& sscert = "/nonexistent/SSCert.pem") {
  LogCapture::Path();
  s3mapper::testing::Reset();
  s3mapper::testing::SetSSCertPath(sscert);
  s3mapper::testing::SetEnvLookup([ca_bundle](std::string_view name) {
    return name == "AWS_CA_BUNDLE" ? ca_bundle : std::string();
  });
  s3mapper::testing::SetRetryBackoff([](int, bool) { return std::chrono::nanoseconds(0); });
}

struct Recorded {
  std::string method, target, body;
  httplib::Headers headers;
};

// A scripted S3 fake: handler answers every request; every request is
// recorded.
class FakeS3 {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit FakeS3(Handler h) : handler_(std::move(h)) {
    auto all = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        requests_.push_back(Recorded{req.method, req.target, req.body, req.headers});
      }
      handler_(req, res);
    };
    const char* any = R"(/.*)";
    srv_.Get(any, all);
    srv_.Put(any, all);
    srv_.Post(any, all);
    srv_.Delete(any, all);
    // HEAD is answered from the GET handler by cpp-httplib.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    // The socket already listens: requests wait in its backlog until the
    // loop runs. stop() only takes effect once the loop runs.
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~FakeS3() {
    srv_.stop();
    th_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Recorded> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  Handler handler_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
};

inline std::string ListBucketsXml(const std::vector<std::string>& names) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListAllMyBucketsResult "
                  "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>x</ID></Owner><Buckets>";
  for (const auto& n : names) {
    s += "<Bucket><Name>" + n + "</Name><CreationDate>2024-01-02T03:04:05.000Z</CreationDate></Bucket>";
  }
  return s + "</Buckets></ListAllMyBucketsResult>";
}

}  // namespace s3test
