// The retry policy of the store clients (S3, Azure Blob, Cloud Storage): a
// failed attempt that may succeed when made again (the connection was
// refused or reset, a server error, throttling) is tried again up to
// max_retries times, with a growing pause between attempts that never runs
// past the request's deadline. An attempt whose successful reply already
// reached the caller (the reply's head given to the caller's hook, or any
// byte of its body to the caller's sink) is never made again. Also the
// transport (HTTP client and retry policy) of the Azure and Cloud Storage
// clients.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <stop_token>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/http.h"

namespace provider {

struct RetryPolicy {
  // Attempts after the first.
  int max_retries = 3;
  // Pause before retry number n (0 for the first); unset: exponential from
  // 30 ms (throttling: 500 ms) with jitter, at most 5 s.
  std::function<std::chrono::nanoseconds(int n, bool throttled)> backoff;
};

// Whether a request that got no reply may be tried again: the connection
// was refused or reset, or the reply broke off (kinds Connect and Other).
// Time-outs, the deadline, cancellation, TLS failures and transfers that
// the caller stopped are final.
bool RetryableTransport(const platform::Error& err);

// Whether a reply status may be tried again: 408, 429, 500, 502, 503, 504.
bool RetryableStatus(int status);

// The attempts of one request.
class Attempts {
 public:
  Attempts(RetryPolicy policy, std::optional<std::chrono::steady_clock::time_point> deadline,
           std::stop_token cancel = {});

  // Wraps the request's body sink and headers hook (those the caller set)
  // to notice when a successful reply reaches the caller. Call it on the
  // request of every attempt.
  void Watch(platform::http::Request& req);
  // Whether a successful reply of an attempt reached the caller.
  bool handed_over() const { return handed_over_; }

  // After a failed attempt: false when it must not be made again (not
  // retryable, a reply already handed over, or the retries used up);
  // otherwise pauses and returns true. The pause ends early at the
  // deadline or when cancel is stopped.
  bool Again(bool retryable, bool throttled);
  // The number of the attempt about to be made or just made (0 first).
  int attempt() const { return attempt_; }

 private:
  RetryPolicy policy_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::stop_token cancel_;
  int attempt_ = 0;
  bool handed_over_ = false;
};

// Sends req (its deadline and stop token bound every attempt and pause) and
// returns the 2xx reply, trying again as the policy says. Each attempt
// sends a copy of req, so a body reader starts again from its first byte.
// reply_error turns a reply outside 2xx into the error to return and sets
// throttled for the store's throttling answers, which are tried again
// whatever their status.
platform::Result<platform::http::Response> SendWithRetries(
    const platform::http::Client& client, const platform::http::Request& req, const RetryPolicy& policy,
    const std::function<platform::Error(const platform::http::Response&, bool& throttled)>& reply_error);

// The transport of the Azure and Cloud Storage clients: an HTTP client with
// proxies from the environment, a 30 s connect limit and a 120 s idle limit
// (a peer that stalls, no byte either way, fails the request instead of
// holding it forever; a slow transfer that keeps moving is never cut), and
// the retry policy (the S3 client's: 3 retries, pauses from 30 ms). An
// extra CA file is trusted beside the system roots when given.
struct StoreTransport {
  std::shared_ptr<platform::http::Client> http;
  RetryPolicy retry;
};
platform::Result<StoreTransport> NewStoreTransport(const std::string& extra_ca_file);

namespace testing {
// Settings of the Azure and Cloud Storage clients made afterwards: the idle
// limit (zero: 120 s) and the retry policy. An empty argument restores both.
struct StoreSettings {
  std::chrono::milliseconds idle_timeout{0};
  RetryPolicy retry;
};
void SetStoreSettings(StoreSettings settings);
}  // namespace testing

}  // namespace provider
