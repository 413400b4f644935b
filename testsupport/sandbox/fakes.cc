// Fakes of the outside services (HTTP and HTTPS over cpp-httplib) and of
// host commands (scripts that record their arguments).
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "testsupport/internal.h"
#include "testsupport/sandbox/sandbox.h"

namespace sandbox {

// ---- FakeService ---------------------------------------------------------------------

namespace {

// Stands in for what a program under test talks to: FakeService answers HTTP or HTTPS from a table
// of prepared replies, and FakeCommand writes a bash script that does the same for a command line.
// Both record what reached them, so that a test sets replies with On, runs the program and then
// reads Requests or Calls. In FakeService the server's threads and the test share routes, requests
// and the stopping flag under one mutex, and a condition variable announces new requests and the
// stop. FakeCommand shares nothing in memory with its script; the two meet in files.
std::string PeerCommonName(const SSL* ssl) {
  if (!ssl) return "";
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (!peer) return "";
  char cn[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
  X509_free(peer);
  return cn;
}

bool PathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == path;
}

}  // namespace

FakeService::FakeService(const ServiceOptions& options, const testsupport::Pki& pki,
                         const testsupport::PrivateNetwork& net)
    : options_(options) {
  const std::string where = options.address + ":" + std::to_string(options.port);
  if (options.port <= 0) throw std::runtime_error("fake service: no port for " + options.address);
  // A silent service listens but never accepts: the kernel completes the connection and the client
  // waits for an answer that doesn't come. There is no server or thread in this mode, so no
  // request is recorded.
  if (options.silent) {
    net.Do([&] {
      silent_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(options.port));
      if (silent_fd_ < 0 || inet_pton(AF_INET, options.address.c_str(), &a.sin_addr) != 1 ||
          bind(silent_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(silent_fd_, 64) != 0) {
        throw std::runtime_error("fake service: cannot listen on " + where);
      }
    });
    return;
  }
  if (options.tls) {
    testsupport::Leaf leaf = options.leaf.cert.empty() ? testsupport::Leaf{pki.server_cert, pki.server_key}
                                                       : options.leaf;
    auto tls = std::make_unique<httplib::SSLServer>(leaf.cert.c_str(), leaf.key.c_str(),
                                                    options.client_cert ? pki.ca_cert.c_str() : nullptr);
    // Clients resume their TLS session on a new connection; a server that
    // asks for client certificates refuses that without a session context.
    static const unsigned char kSessionContext[] = "kexo-sandbox-fake";
    // A bad certificate is reported by the check further down; the context is only touched when
    // the server is valid.
    if (tls->is_valid()) {
      SSL_CTX_set_session_id_context(tls->ssl_context(), kSessionContext, sizeof kSessionContext - 1);
    }
    server_ = std::move(tls);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("fake service: bad certificate for " + where);
  // An idle kept-alive connection ties up a worker thread for about a second at most, which keeps
  // Stop short.
  server_->set_keep_alive_timeout(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.body = req.body;
    // The query of the URL only (the server also files a form body there).
    if (size_t q = req.target.find('?'); q != std::string::npos) {
      // For "/a?x=1", q is 2, the text parsed is "x=1" and r.path stays "/a".
      httplib::Params params;
      httplib::detail::parse_query_text(req.target.substr(q + 1), params);
      r.query.insert(params.begin(), params.end());
    }
    r.headers.insert(req.headers.begin(), req.headers.end());
    r.client_cn = PeerCommonName(req.ssl);
    Reply reply(0);
    {
      std::unique_lock lk(mu_);
      // Recorded before a hang or delay, so WaitForRequests can return while the client still
      // waits for its answer.
      requests_.push_back(r);
      cv_.notify_all();
      reply = Pick(r.method, r.path);
      if (reply.hang) {
        // Waiting releases mu_, so other requests are served meanwhile. The predicate matters as
        // each new request also wakes this one.
        cv_.wait(lk, [&] { return stopping_; });
      } else if (reply.delay.count() > 0) {
        cv_.wait_for(lk, reply.delay, [&] { return stopping_; });
      }
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
    res.set_content(reply.body, reply.content_type.c_str());
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  bool bound = false;
  // Bound before the thread starts, so a port already in use throws here with no thread to clean
  // up.
  net.Do([&] { bound = server_->bind_to_port(options.address.c_str(), options.port); });
  if (!bound) throw std::runtime_error("fake service: cannot listen on " + where);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits up to 400 times 5 ms, two seconds, so that a Stop right after construction meets a
  // server that is already running.
  for (int i = 0; i < 400 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FakeService::~FakeService() { Stop(); }

// The same method and path again replaces the replies and starts from the first. Otherwise the
// route goes to the end, and as Pick takes the first match, specific routes must be added before
// wildcard ones.
FakeService& FakeService::On(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  if (replies.empty()) throw std::runtime_error("fake service: no reply for " + method + " " + path);
  std::lock_guard lk(mu_);
  for (auto& r : routes_) {
    if (r.method == method && r.path == path) {
      r = Route{method, path, std::move(replies), 0};
      return *this;
    }
  }
  routes_.push_back(Route{method, path, std::move(replies), 0});
  return *this;
}

// The caller must hold mu_. Replies are used in turn and the last one repeats: with {500, 200} the
// calls get 500, 200, 200. The index size() - 1 relies on On refusing an empty list.
Reply FakeService::Pick(const std::string& method, const std::string& path) {
  for (auto& r : routes_) {
    if ((r.method == "*" || r.method == method) && PathMatches(r.path, path)) {
      const Reply& reply = r.replies[std::min(r.next, r.replies.size() - 1)];
      if (r.next < r.replies.size()) ++r.next;
      return reply;
    }
  }
  return Reply(404).Type("text/plain");
}

// Returns a copy, so the test can read it while further requests arrive.
std::vector<Request> FakeService::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

// n counts from the start of the service, not from this call. False means that the time ran out
// first.
bool FakeService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

void FakeService::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    // Set and announced before the join: a hanging handler wakes only on this flag, and the join
    // would wait for it forever. The lock is released first because the woken handlers need it.
    stopping_ = true;
    cv_.notify_all();
  }
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  if (silent_fd_ >= 0) close(silent_fd_);
  silent_fd_ = -1;
}

std::string FakeService::url(const std::string& path) const {
  return std::string(options_.tls ? "https" : "http") + "://" + options_.address + ":" +
         std::to_string(options_.port) + path;
}

// ---- FakeCommand ------------------------------------------------------------------------

using testsupport::ShellQuote;

FakeCommand::FakeCommand(std::string name, std::string script, std::string record)
    : name_(std::move(name)), script_(std::move(script)), record_(std::move(record)) {
  // Starts an empty record. Mode 0666 lets the command append to it under whatever user it runs.
  testsupport::WriteWholeFile(record_, "", 0666);
  Write();
}

// Unlike FakeService::On, a repeated pattern replaces nothing: the earlier rule stays in front and
// wins.
FakeCommand& FakeCommand::On(const std::string& args_pattern, const CommandReply& reply) {
  rules_.emplace_back(args_pattern, reply);
  Write();
  return *this;
}

// The script records "count\0arg\0..." per call, in one write, then
// matches its arguments against the rules' patterns in order. The
// patterns are expanded unquoted in `case`, so their glob characters work.
void FakeCommand::Write() const {
  std::string s =
      "#!/bin/bash\n"
      "printf '%s\\0' \"$#\" \"$@\" >>" +
      ShellQuote(record_) + "\n";
  std::string arms;
  for (size_t i = 0; i < rules_.size(); ++i) {
    const auto& [pattern, reply] = rules_[i];
    std::string n = std::to_string(i);
    // Replies live in files of their own, so their bytes reach the caller through cat without the
    // shell interpreting them.
    std::string out = script_ + ".out" + n, err = script_ + ".err" + n;
    testsupport::WriteWholeFile(out, reply.out, 0644);
    testsupport::WriteWholeFile(err, reply.err, 0644);
    s += "p" + n + "=" + ShellQuote(pattern) + "\n";
    // "$*" joins the arguments with spaces, so the pattern "start *" matches the call: start web.
    // A hanging reply prints its output first; exec then puts sleep in place of bash, so killing
    // the command's pid ends it.
    arms += "  $p" + n + ")\n    cat " + ShellQuote(out) + "\n    cat " + ShellQuote(err) + " >&2\n" +
            (reply.hang ? "    exec sleep 3600\n" : "") + "    exit " + std::to_string(reply.status) + " ;;\n";
  }
  // A call that fits no rule prints nothing and succeeds, as does each call before the first On.
  s += "case \"$*\" in\n" + arms + "esac\nexit 0\n";
  // Written last, when the reply files it names are already there.
  testsupport::WriteWholeFile(script_, s, 0755);
}

std::vector<std::vector<std::string>> FakeCommand::Calls() const {
  std::string data = testsupport::ReadWholeFile(record_);
  std::vector<std::string> fields;
  for (size_t pos = 0; pos < data.size();) {
    size_t end = data.find('\0', pos);
    // A field without its closing NUL is incomplete and is dropped.
    if (end == std::string::npos) break;
    fields.push_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  std::vector<std::vector<std::string>> calls;
  for (size_t i = 0; i < fields.size();) {
    // The fields "2", "a", "b c" give one call {"a", "b c"}, so arguments with spaces stay whole.
    // A call without arguments is recorded as "0" and gives an empty list.
    size_t n = std::stoul(fields[i++]);
    if (i + n > fields.size()) break;
    calls.emplace_back(fields.begin() + static_cast<long>(i), fields.begin() + static_cast<long>(i + n));
    i += n;
  }
  return calls;
}

}  // namespace sandbox
