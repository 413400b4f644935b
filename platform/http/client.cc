/*
 * Sends HTTP requests through libcurl and turns each result into a Response or a typed error.
 * Client::New probes libcurl, loads the TLS material and captures the proxy variables; after that
 * the configuration is just read, so requests share nothing mutable but a locked pool of idle
 * slots. A request is checked, given a time budget and proxy, and run on a slot that belongs to it
 * alone until released. The libcurl callbacks record status, headers, body and stop reasons in a
 * Transfer on the calling thread's stack. Once the slot is released, that record and libcurl's
 * result code decide the outcome.
 */
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/base/fmt.h"
#include "platform/http/http.h"
#include "platform/http/internal.h"

namespace platform::http {

// ---- Headers ----

namespace {

// The length test comes first, so "Accept" cannot match "Accept-Encoding", and the bounded
// comparison stays inside views that need not end in a NUL.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Deletes before adding, or the new field would be removed too. A replaced field therefore moves
  // to the end: setting A in [A, B, a] leaves [B, A].
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return SameName(e.first, name); });
}

bool Headers::Has(std::string_view name) const {
  for (const auto& e : entries_) {
    if (SameName(e.first, name)) return true;
  }
  return false;
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (SameName(e.first, name)) return e.second;
  }
  return std::nullopt;
}

// Keeps the order in which the fields were added, so repeated fields such as two Set-Cookie lines
// come back one by one instead of joined.
std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (SameName(e.first, name)) out.push_back(e.second);
  }
  return out;
}

// ---- Errors ----

std::string_view ErrorKindName(ErrorKind k) {
  switch (k) {
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::DeadlineExceeded: return "deadline exceeded";
    case ErrorKind::Canceled: return "canceled";
    case ErrorKind::Connect: return "connect";
    case ErrorKind::Tls: return "tls";
    case ErrorKind::Aborted: return "aborted";
    case ErrorKind::InvalidRequest: return "invalid request";
    case ErrorKind::Other: return "other";
  }
  // Reached when k holds a number that matches no enumerator.
  return "other";
}

// The URL is redacted before it is stored, so neither Error() nor a later holder of this object
// can reach the original query or user information.
HttpError::HttpError(ErrorKind kind, int curl_code, std::string method, std::string url,
                     std::string message, platform::Error cause)
    : kind_(kind),
      curl_code_(curl_code),
      method_(std::move(method)),
      url_(RedactUrl(url)),
      message_(std::move(message)),
      cause_(std::move(cause)) {}

std::string HttpError::Error() const {
  return platform::Sprintf("%s %q: %s", method_, url_, message_);
}

bool IsKind(const platform::Error& err, ErrorKind kind) {
  const auto* e = platform::As<HttpError>(err);
  // An error that yields no HttpError gives false for every kind, including Other.
  return e && e->kind() == kind;
}

// ---- Client ----

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's global state has to be set up before the first handle exists. The once flag lets
// several threads create clients at the same time and still runs the setup a single time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One reusable transfer slot: an easy handle driven by its own multi
// handle, which keeps the slot's connections open between requests.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

// Takes half-made slots too, since Do passes one here when either handle could not be created. The
// easy handle must already be off the multi handle, which Run sees to before it returns.
void FreeSlot(Slot s) {
  if (s.easy) curl_easy_cleanup(s.easy);
  if (s.multi) curl_multi_cleanup(s.multi);
}

// Status of a response whose headers are complete.
long ResponseCode(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// 1,048,576 bytes. Applies to bodies of non-2xx responses when the request has a body_sink;
// without a sink OnBody stores the body whole.
constexpr size_t kErrorBodyLimit = 1 << 20;

// State of one request while libcurl runs it.
struct Transfer {
  const Request* req = nullptr;
  CURL* easy = nullptr;
  Response resp;
  // Start of the current quiet period, which Run measures against the idle limit.
  Clock::time_point last_activity = Clock::now();
  // Byte counts from the last progress call, kept so that OnProgress can tell movement from a mere
  // repeat call.
  curl_off_t last_dl = 0, last_ul = 0;
  bool in_headers = false;
  // Set once the first body chunk has fixed where this response's body goes.
  bool body_target_known = false;
  bool body_to_sink = false;
  bool sink_stopped = false;
  int head_status = 0;           // status of the head being read
  bool headers_done = false;     // the final response's headers are complete
  bool headers_stopped = false;  // the headers hook refused them
  // Kept so that Outcome can attach the reader's own error as the cause; libcurl carries just a
  // result code.
  platform::Error reader_err;
  std::atomic<bool> canceled{false};

  void Touch() { last_activity = Clock::now(); }
};

// Called by libcurl for one header line at a time, line ending included. A status line resets the
// collected fields, field lines are added, and the blank line closes the head. Field lines that
// arrive as trailers are appended to the same headers, after the hook has seen them.
size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  t->Touch();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response head (after an interim 1xx reply): start afresh.
    t->resp.headers = Headers();
    t->body_target_known = false;
    t->head_status = 0;
    if (size_t sp = line.find(' '); sp != std::string_view::npos) {
      // Reads at most three digits after the first blank and stops at a non-digit. For "HTTP/1.1
      // 404 Not Found" the blank is at 8, so positions 9 to 11 give 4, 40, 404.
      for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
        t->head_status = t->head_status * 10 + (line[i] - '0');
      }
    }
    return len;
  }
  if (line.empty()) {
    // The blank line that ends a head. Interim replies (1xx) are followed
    // by another head; trailers of a chunked body come after the hook ran.
    if (t->headers_done) return len;
    const int code = t->head_status;
    // headers_done stays false here, so the hook waits for the final head, whose status line then
    // discards the interim fields.
    if (code >= 100 && code < 200) return len;
    t->headers_done = true;
    if (t->req->on_headers && !t->req->on_headers(code, t->resp.headers)) {
      t->headers_stopped = true;
      return 0;  // anything but len makes libcurl stop with CURLE_WRITE_ERROR
    }
    return len;
  }
  size_t colon = line.find(':');
  // A line without a colon or with an empty name is skipped, and the transfer goes on.
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->resp.headers.Add(std::string(name), std::string(value));
  return len;
}

// Picks the destination at the first chunk and keeps it for the rest of the body: the sink for 2xx
// when there is one, otherwise resp.body. A chunk is valid just for the duration of the call, so a
// sink that needs it later has to copy it.
size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  t->Touch();
  if (!t->body_target_known) {
    long code = ResponseCode(t->easy);
    t->body_to_sink = t->req->body_sink && code >= 200 && code < 300;
    t->body_target_known = true;
  }
  if (t->body_to_sink) {
    if (!t->req->body_sink(std::string_view(data, len))) {
      t->sink_stopped = true;
      // libcurl ends the transfer with a write error; sink_stopped lets Outcome report it as
      // Aborted rather than Other.
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  if (t->req->body_sink) {
    // Not a success: keep the start of the error document only.
    size_t room = kErrorBodyLimit - std::min(kErrorBodyLimit, t->resp.body.size());
    t->resp.body.append(data, std::min(room, len));
    return len;
  }
  t->resp.body.append(data, len);
  return len;
}

// Lets the caller's reader fill libcurl's buffer directly. Returning 0 ends the body; an error is
// saved for Outcome before the abort.
size_t OnRead(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  t->Touch();
  auto got = t->req->body_reader(buf, size * n);
  if (!got) {
    t->reader_err = got.err();
    return CURL_READFUNC_ABORT;
  }
  // Caps the reported count at the buffer size, so libcurl is not told of bytes beyond the buffer
  // it offered.
  return std::min(*got, size * n);
}

// libcurl calls this often, whether or not bytes moved, so the idle clock restarts only when a
// count has changed. A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which
// Outcome turns into Canceled when the flag is set.
int OnProgress(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(ud);
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->Touch();
  }
  return t->canceled.load() ? 1 : 0;
}

// libcurl calls this for a new TLS connection before the handshake, with OpenSSL's context as the
// argument. ud is the pointer owned by Client::Impl, which therefore has to outlive the transfer.
// A refusal becomes CURLE_SSL_CERTPROBLEM and so ErrorKind::Tls.
CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* ud) {
  const auto* tls = static_cast<const internal::TlsMaterial*>(ud);
  return tls->Apply(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// Classifies by result code alone. Stops by the caller's hooks, cancellation and the request's
// deadline share codes with other failures, so Outcome has to sort those out before it comes here.
ErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::Tls;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::InvalidRequest;
    default:
      return ErrorKind::Other;
  }
}

// libcurl's messages name hosts and ports, not paths; should one ever carry
// the query, cut it out.
std::string Scrub(std::string msg, const std::string& url) {
  size_t q = url.find('?');
  if (q != std::string::npos) {
    std::string query = url.substr(q);
    for (size_t at; (at = msg.find(query)) != std::string::npos;) msg.erase(at, query.size());
  }
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

// Applies to methods and header names alike. Blanks, control characters, bytes from 127 up and
// separators are refused, so "X-Trace_1" passes while "X Trace" and "X:Trace" do not.
bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 127 || c == ':' || c == '(' || c == ')' || c == ',' || c == ';' ||
        c == '"' || c == '/' || c == '[' || c == ']' || c == '?' || c == '=' || c == '{' ||
        c == '}' || c == '\\' || c == '<' || c == '>' || c == '@') {
      return false;
    }
  }
  return true;
}

// A line break would start another header line in the request, and a NUL would cut the line short
// where RequestHeaders passes it on as a C string. An empty value is accepted.
bool ValidHeaderValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

// Frees the whole list from its head, so a HeaderList must hold the first node.
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// Builds the errors for failed requests. A code of 0 means that the failure was found here and not
// reported by libcurl.
platform::Error Fail(const Request& req, ErrorKind kind, int code, std::string msg,
                     platform::Error cause = nullptr) {
  return std::make_shared<HttpError>(kind, code, req.method, req.url, std::move(msg),
                                     std::move(cause));
}

// A request that cannot be sent as it stands: bad method, URL or header,
// or https from a client that trusts no certificate.
platform::Error CheckRequest(const Request& req, const internal::TlsMaterial& tls) {
  if (!ValidToken(req.method)) return Fail(req, ErrorKind::InvalidRequest, 0, "invalid method");
  auto url = internal::SplitUrl(req.url);
  if (!url) return Fail(req, ErrorKind::InvalidRequest, 0, url.err()->Error());
  if (url->scheme != "http" && url->scheme != "https") {
    return Fail(req, ErrorKind::InvalidRequest, 0, Sprintf("unsupported scheme %q", url->scheme));
  }
  if (url->scheme == "https" && tls.TrustsNothing()) {
    return Fail(req, ErrorKind::Tls, 0, "no trusted CA certificate: no peer can be verified");
  }
  if (req.url.find_first_of(" \r\n\t") != std::string::npos) {
    return Fail(req, ErrorKind::InvalidRequest, 0, "URL holds blanks or line breaks");
  }
  for (const auto& [name, value] : req.headers) {
    if (!ValidToken(name)) return Fail(req, ErrorKind::InvalidRequest, 0, "invalid header name");
    if (!ValidHeaderValue(value)) {
      return Fail(req, ErrorKind::InvalidRequest, 0, Sprintf("header %q holds a line break", name));
    }
  }
  return nullptr;
}

// What is settled before a transfer starts.
struct Plan {
  long timeout_ms = 0;  // time left until the deadline; 0 for none
  std::string proxy;    // empty for a direct connection
};

// The method and, for methods that carry one, the request body.
void SetMethodAndBody(CURL* e, const Request& req, Transfer& t) {
  const std::string& m = req.method;
  const bool sends_body =
      m != "HEAD" && (req.body_reader || !req.body.empty() || m == "PUT" || m == "POST" || m == "PATCH");
  if (m == "HEAD") {
    // Also tells libcurl not to wait for a body, which a HEAD reply lacks even when it has a
    // Content-Length.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    if (req.body_reader) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(req.body_length >= 0 ? req.body_length : -1));
    } else {
      // The explicit size lets a body with NUL bytes go out whole. libcurl does not copy the data
      // behind POSTFIELDS, so req.body must stay unchanged until the transfer ends.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
    // UPLOAD implies PUT and POSTFIELDS implies POST; this puts the caller's method on the request
    // line instead.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (m != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

// Headers exactly as given; libcurl's own Accept, Expect and (for bodies)
// Content-Type are left out unless the caller set them. The list must
// outlive the transfer.
HeaderList RequestHeaders(const Request& req) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : req.headers) {
    // In libcurl's list syntax "Name;" sends the field with an empty value, whereas "Name:"
    // removes it. The loop below uses the second form to suppress libcurl's defaults.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // curl_slist_append copies the string, so the temporary line may go away.
    list = curl_slist_append(list, line.c_str());
  }
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!req.headers.Has(name)) list = curl_slist_append(list, (std::string(name) + ":").c_str());
  }
  return HeaderList(list);
}

// How the run loop ended.
struct RunEnd {
  enum class Stop { None, Canceled, Idle };
  Stop stopped = Stop::None;  // the loop gave up on the transfer
  bool done = false;          // libcurl finished the transfer, with result
  CURLcode result = CURLE_OK;
};

}  // namespace

class Client::Impl {
 public:
  ClientOptions opts;
  std::shared_ptr<internal::TlsMaterial> tls;
  // Proxy variables as read at creation.
  std::vector<std::pair<std::string, std::string>> proxy_env;

  ~Impl() {
    // Frees the parked slots. A slot in use belongs to its Do call, so no request may still be
    // running when the client is destroyed.
    for (auto& s : idle_) FreeSlot(s);
  }

  platform::Result<Response> Do(const Request& req) const;

 private:
  platform::Result<Plan> MakePlan(const Request& req) const;
  bool SetTransferOptions(CURL* e, const Request& req, const Plan& plan, Transfer& t,
                          char* errbuf) const;
  RunEnd Run(const Slot& slot, Transfer& t, char* errbuf) const;
  platform::Result<Response> Outcome(const Request& req, Transfer& t, const RunEnd& end,
                                     const char* errbuf) const;

  Slot Acquire() const;
  void Release(Slot s) const;
  // proxy_env does not change after Client::New, so concurrent requests read it without the lock.
  std::string ProxyEnv(std::string_view name) const {
    for (const auto& [k, v] : proxy_env) {
      if (k == name) return v;
    }
    return "";
  }

  // Guards idle_. Both are mutable because Do is const yet has to borrow and return slots.
  mutable std::mutex mu_;
  mutable std::vector<Slot> idle_;
};

Slot Client::Impl::Acquire() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // Takes the slot returned last, whose connections have had the least time to go stale.
      Slot s = idle_.back();
      idle_.pop_back();
      return s;
    }
  }
  // Outside the lock, so creating handles does not hold up other threads. Either handle may be
  // null, and the caller has to check.
  return Slot{curl_easy_init(), curl_multi_init()};
}

void Client::Impl::Release(Slot s) const {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < opts.max_idle_handles) {
      idle_.push_back(s);
      return;
    }
  }
  // The pool is full, or its limit is 0. Freeing closes the slot's connections, which is done
  // after the lock is dropped.
  FreeSlot(s);
}

platform::Result<Response> Client::Impl::Do(const Request& req) const {
  if (auto err = CheckRequest(req, *tls)) return err;
  auto plan = MakePlan(req);
  if (!plan) return plan.err();

  Slot slot = Acquire();
  if (!slot.easy || !slot.multi) {
    FreeSlot(slot);
    return Fail(req, ErrorKind::Other, 0, "cannot create a transfer handle");
  }
  // The options of the slot's previous request point into a stack frame that is gone, so they must
  // be cleared before anything else uses the handle. The reset leaves open connections alone.
  curl_easy_reset(slot.easy);
  Transfer t;
  t.req = &req;
  t.easy = slot.easy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  if (!SetTransferOptions(slot.easy, req, *plan, t, errbuf)) {
    Release(slot);
    return Fail(req, ErrorKind::Tls, 0, "libcurl's TLS backend takes no custom trust store");
  }
  // Declared in this scope because libcurl keeps the pointer and does not copy the list; it has to
  // live until Run returns.
  HeaderList headers = RequestHeaders(req);
  curl_easy_setopt(slot.easy, CURLOPT_HTTPHEADER, headers.get());

  RunEnd end = Run(slot, t, errbuf);
  // Detaches the local buffer while the slot is still ours: after Release another thread may be
  // using the handle. The text in errbuf remains for Outcome, which for the same reason must not
  // touch the slot.
  curl_easy_setopt(slot.easy, CURLOPT_ERRORBUFFER, nullptr);
  Release(slot);
  return Outcome(req, t, end, errbuf);
}

// Cancellation and the deadline as they stand now, and the proxy to use.
platform::Result<Plan> Client::Impl::MakePlan(const Request& req) const {
  if (req.cancel.stop_requested()) return Fail(req, ErrorKind::Canceled, 0, "request canceled");
  Plan plan;
  if (req.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*req.deadline - Clock::now());
    // The cast drops fractions, so 0.4 ms left counts as 0 and fails here. That also keeps 0 out
    // of timeout_ms, where it means no limit.
    if (left.count() <= 0) return Fail(req, ErrorKind::DeadlineExceeded, 0, "deadline exceeded");
    plan.timeout_ms = static_cast<long>(left.count());
  }
  if (opts.proxy == ProxyMode::FromEnvironment) {
    auto p = ProxyFor(req.url, [this](std::string_view n) { return ProxyEnv(n); });
    if (!p) return Fail(req, ErrorKind::InvalidRequest, 0, p.err()->Error());
    plan.proxy = *p;
  }
  return plan;
}

// Every option of one transfer but its header list; false when libcurl
// cannot take the client's trust store.
bool Client::Impl::SetTransferOptions(CURL* e, const Request& req, const Plan& plan, Transfer& t,
                                      char* errbuf) const {
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which would disturb a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // "/a/../b" is a key, not a path to tidy
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // A redirect is returned to the caller like any other response. OnHeader depends on this, as it
  // treats the first non-1xx head as the final one.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // TLS: verification always on; the store comes from the client's
  // material, so libcurl's own default bundle is not loaded.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // A reset handle gets back the CA paths libcurl was built with, so they have to be cleared for
  // each transfer.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  if (curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx) != CURLE_OK) return false;
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, tls.get());
  curl_easy_setopt(e, CURLOPT_SSLVERSION, tls->CurlSslVersion());
  // Proxy: set explicitly, so libcurl never consults the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, plan.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // Keeps a proxy's reply to CONNECT away from OnHeader, which would otherwise take its 200 for
  // the final response and run the hook too early.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (opts.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  }
  if (plan.timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, plan.timeout_ms);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Progress reporting is off by default, and without it OnProgress would not be called.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  SetMethodAndBody(e, req, t);
  return true;
}

// Drives the transfer until libcurl finishes it, the caller cancels it or
// it stays idle too long; then takes it off the slot's multi handle.
RunEnd Client::Impl::Run(const Slot& slot, Transfer& t, char* errbuf) const {
  RunEnd end;
  // Runs on the thread that requests the stop. The flag is set before the wakeup so that the loop
  // finds it when the poll returns; curl_multi_wakeup is a multi call that libcurl allows from
  // another thread.
  auto on_stop = [&t, multi = slot.multi] {
    t.canceled.store(true);
    curl_multi_wakeup(multi);
  };
  std::optional<std::stop_callback<decltype(on_stop)>> stop_cb;
  // If the stop was requested already, the callback runs right here, and the loop sees the flag on
  // its first pass.
  if (t.req->cancel.stop_possible()) stop_cb.emplace(t.req->cancel, on_stop);

  curl_multi_add_handle(slot.multi, slot.easy);
  t.Touch();
  const auto idle = opts.idle_timeout;
  while (!end.done) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot.multi, &running);
    if (mc != CURLM_OK) {
      // done stays false, so no status is read. Outcome reports kind Other with the text written
      // to errbuf.
      end.result = CURLE_FAILED_INIT;
      snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot.easy) {
        end.result = msg->data.result;
        end.done = true;
      }
    }
    // Tested before cancellation, so a transfer that has just finished keeps its result even if a
    // stop arrived meanwhile.
    if (end.done) break;
    if (t.canceled.load()) {
      end.stopped = RunEnd::Stop::Canceled;
      break;
    }
    int wait_ms = 1000;
    if (idle.count() > 0) {
      auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.last_activity);
      if (quiet >= idle) {
        end.stopped = RunEnd::Stop::Idle;
        break;
      }
      // Sleeps until the idle limit is due, at most a second. With a limit of 1500 ms and 600 ms
      // quiet, the wait is 901 ms; the extra millisecond makes up for the fraction cut from quiet,
      // so the loop does not wake just short of the limit.
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, (idle - quiet).count() + 1));
    }
    curl_multi_poll(slot.multi, nullptr, 0, wait_ms, nullptr);
  }
  // Removing an unfinished transfer closes its connection; a finished one
  // leaves it in the slot's cache for the next request.
  curl_multi_remove_handle(slot.multi, slot.easy);
  // Waits for a callback that is running on another thread. It has to finish before the slot goes
  // back to the pool and before t goes out of scope, as it uses both.
  stop_cb.reset();
  if (end.done) t.resp.status = static_cast<int>(ResponseCode(slot.easy));
  return end;
}

// The response, or the error that names why the transfer failed.
platform::Result<Response> Client::Impl::Outcome(const Request& req, Transfer& t,
                                                 const RunEnd& end, const char* errbuf) const {
  if (end.stopped == RunEnd::Stop::Canceled) {
    return Fail(req, ErrorKind::Canceled, 0, "request canceled");
  }
  if (end.stopped == RunEnd::Stop::Idle) {
    return Fail(req, ErrorKind::Timeout, 0,
                Sprintf("idle timeout: no data moved for %v", std::chrono::nanoseconds(opts.idle_timeout)));
  }
  const CURLcode result = end.result;
  if (result == CURLE_OK) return std::move(t.resp);

  // The error buffer has the detailed text when libcurl wrote one; otherwise the generic text for
  // the code is used.
  std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  msg = Scrub(std::move(msg), req.url);
  if (t.sink_stopped) return Fail(req, ErrorKind::Aborted, result, "body sink stopped the transfer");
  if (t.headers_stopped) {
    return Fail(req, ErrorKind::Aborted, result, "headers hook stopped the transfer");
  }
  // Has to come before the cancellation test, since a failing reader also ends in
  // CURLE_ABORTED_BY_CALLBACK.
  if (t.reader_err) {
    return Fail(req, ErrorKind::Aborted, result,
                Sprintf("reading the request body: %v", t.reader_err), t.reader_err);
  }
  if (result == CURLE_ABORTED_BY_CALLBACK && t.canceled.load()) {
    return Fail(req, ErrorKind::Canceled, result, "request canceled");
  }
  if (result == CURLE_OPERATION_TIMEDOUT && req.deadline &&
      Clock::now() + std::chrono::milliseconds(20) >= *req.deadline) {
    return Fail(req, ErrorKind::DeadlineExceeded, result, "deadline exceeded: " + msg);
  }
  return Fail(req, KindOf(result), result, msg);
}

platform::Result<std::shared_ptr<Client>> Client::New(ClientOptions opts) {
  GlobalInit();
  // The trust store is installed through OpenSSL's context; a libcurl
  // built on another TLS library would quietly use its own roots instead.
  {
    CURL* probe = curl_easy_init();
    CURLcode rc = probe ? curl_easy_setopt(probe, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx) : CURLE_FAILED_INIT;
    if (probe) curl_easy_cleanup(probe);
    if (rc != CURLE_OK) {
      return platform::NewError("http: libcurl is not built on OpenSSL (no TLS context hook)");
    }
  }
  auto tls = internal::TlsMaterial::Load(opts.tls);
  if (!tls) return tls.err();
  auto impl = std::make_unique<Impl>();
  impl->tls = std::move(*tls);
  if (opts.proxy == ProxyMode::FromEnvironment) {
    std::function<std::string(std::string_view)> env = opts.env;
    if (!env) {
      env = [](std::string_view name) {
        // The view need not end in a NUL, so it is copied before getenv. An unset variable is
        // recorded as an empty string.
        const char* v = std::getenv(std::string(name).c_str());
        return std::string(v ? v : "");
      };
    }
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      // Both spellings are captured because ProxyFor looks up either one. Later changes to the
      // environment do not affect this client.
      impl->proxy_env.emplace_back(name, env(name));
    }
  }
  // Comes last because opts.tls, opts.proxy and opts.env are read above and the move empties them.
  impl->opts = std::move(opts);
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Client::~Client() = default;

platform::Result<Response> Client::Do(const Request& req) const { return impl_->Do(req); }

}  // namespace platform::http
