/*
 * Sends a request until it succeeds, fails for good or runs out of retries, and builds the HTTP
 * client and policy for such sending. In each round SendWithRetries copies the request, lets Watch
 * wrap its hooks, sends it, and asks Again, which decides and also does the waiting. The wrapped
 * hooks set handed_over_ during the send and Again reads it afterwards, so Watch must come before
 * Do.
 */
#include "microservices/common/cloudprovider/provider/retry.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>

namespace provider {

namespace http = platform::http;

bool RetryableTransport(const platform::Error& err) {
  const auto* he = platform::As<http::HttpError>(err);
  // An error that is not an HttpError gives a null pointer here and counts as final.
  return he && (he->kind() == http::ErrorKind::Connect || he->kind() == http::ErrorKind::Other);
}

bool RetryableStatus(int status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

Attempts::Attempts(RetryPolicy policy, std::optional<std::chrono::steady_clock::time_point> deadline,
                   std::stop_token cancel)
    : policy_(std::move(policy)), deadline_(deadline), cancel_(std::move(cancel)) {}

// The wrappers keep a pointer to this object, so it must outlive the request.
void Attempts::Watch(http::Request& req) {
  if (req.body_sink) {
    req.body_sink = [this, sink = std::move(req.body_sink)](std::string_view chunk) {
      // Set before the sink runs, so a chunk counts even if the sink then refuses it; an empty
      // chunk gives the caller nothing and doesn't count.
      if (!chunk.empty()) handed_over_ = true;
      return sink(chunk);
    };
  }
  if (req.on_headers) {
    req.on_headers = [this, hook = std::move(req.on_headers)](int status, const http::Headers& headers) {
      // A 503 head may reach the hook and the attempt still be repeated; a 2xx head rules that
      // out.
      if (status >= 200 && status < 300) handed_over_ = true;
      return hook(status, headers);
    };
  }
}

bool Attempts::Again(bool retryable, bool throttled) {
  // attempt_ starts at 0, so with max_retries 3 the fourth failure ends it: four attempts in all.
  if (!retryable || handed_over_ || attempt_ >= policy_.max_retries) return false;
  std::chrono::nanoseconds pause;
  if (policy_.backoff) {
    pause = policy_.backoff(attempt_, throttled);
  } else {
    const auto base = throttled ? std::chrono::milliseconds(500) : std::chrono::milliseconds(30);
    // Gives 30, 60, 120 ms and so on, or 500, 1000, 2000 ms when throttled. The shift stops at 8
    // so a large retry count can't overflow; 30 ms times 256 is already above the 5 s cap.
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(base) * (int64_t{1} << std::min(attempt_, 8));
    d = std::min<std::chrono::nanoseconds>(d, std::chrono::seconds(5));
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // Draws between half and all of the pause, 15 to 30 ms at first, so clients that failed
    // together don't all return together.
    std::uniform_int_distribution<int64_t> jitter(d.count() / 2, d.count());
    pause = std::chrono::nanoseconds(jitter(rng));
  }
  attempt_++;
  if (pause > std::chrono::nanoseconds::zero()) {
    auto until = std::chrono::steady_clock::now() + pause;
    if (deadline_ && *deadline_ < until) until = *deadline_;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // Nothing notifies cv and the predicate stays false, so only the time limit or a stop request
    // ends the wait, not a spurious wake-up.
    cv.wait_until(lk, cancel_, until, [] { return false; });
  }
  return true;
}

platform::Result<http::Response> SendWithRetries(
    const http::Client& client, const http::Request& req, const RetryPolicy& policy,
    const std::function<platform::Error(const http::Response&, bool& throttled)>& reply_error) {
  Attempts attempts(policy, req.deadline, req.cancel);
  for (;;) {
    // A fresh copy also keeps the hooks from being wrapped once more in each round.
    http::Request attempt = req;
    attempts.Watch(attempt);
    auto resp = client.Do(attempt);
    if (!resp) {
      if (attempts.Again(RetryableTransport(resp.err()), false)) continue;
      return resp.err();
    }
    if (resp->status >= 200 && resp->status < 300) return resp;
    bool throttled = false;
    // Must run before Again, which needs throttled; when no retry follows, this last reply's error
    // is returned.
    platform::Error err = reply_error(*resp, throttled);
    if (attempts.Again(RetryableStatus(resp->status) || throttled, throttled)) continue;
    return err;
  }
}

namespace {

std::mutex g_store_mu;
testing::StoreSettings& StoreSeam() {
  static testing::StoreSettings* s = new testing::StoreSettings();
  return *s;
}

}  // namespace

namespace testing {

void SetStoreSettings(StoreSettings settings) {
  std::lock_guard lk(g_store_mu);
  StoreSeam() = std::move(settings);
}

}  // namespace testing

platform::Result<StoreTransport> NewStoreTransport(const std::string& extra_ca_file) {
  platform::http::ClientOptions opts;
  opts.proxy = platform::http::ProxyMode::FromEnvironment;
  opts.connect_timeout = std::chrono::seconds(30);
  StoreTransport t;
  {
    // One lock covers both reads, so the idle limit and the policy come from the same
    // SetStoreSettings call.
    std::lock_guard lk(g_store_mu);
    auto idle = StoreSeam().idle_timeout;
    opts.idle_timeout = idle.count() > 0 ? idle : std::chrono::milliseconds(std::chrono::seconds(120));
    t.retry = StoreSeam().retry;
  }
  if (!extra_ca_file.empty()) opts.tls.ca_files.push_back(extra_ca_file);
  auto client = platform::http::Client::New(std::move(opts));
  if (!client) return client.err();
  t.http = std::move(*client);
  return t;
}

}  // namespace provider
