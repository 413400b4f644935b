// A small S3 REST client over platform/http: path-style requests signed
// with Signature Version 4 (x-amz-content-sha256 always sent), the bucket
// and object requests the cloud layer needs, XML replies read with pugixml,
// and errors that carry the S3 error code and the request identifier.
//
// A client is immutable once made and may be used by any number of threads
// at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/http.h"
#include "platform/sigv4/sigv4.h"

namespace s3mapper {

// ---------------------------------------------------------------------------
// Errors

// Codes of the client's own making (the store's codes come from its replies).
inline constexpr std::string_view kCodeRequestCanceled = "RequestCanceled";    // deadline passed or canceled
inline constexpr std::string_view kCodeRequestError = "RequestError";          // the request could not be sent
inline constexpr std::string_view kCodeSerialization = "SerializationError";   // unreadable reply
inline constexpr std::string_view kCodeInvalidParameter = "InvalidParameter";  // refused before sending
inline constexpr std::string_view kCodeMissingRegion = "MissingRegion";
inline constexpr std::string_view kCodeLoadCABundle = "LoadCustomCABundleError";
inline constexpr std::string_view kCodeTruncatedListing = "TruncatedListing";  // truncated page without a token
inline constexpr std::string_view kCodeRequestAborted = "RequestAborted";      // the caller stopped the transfer

// An error of the S3 client: the S3 error code ("NoSuchKey", "NotFound",
// "RequestCanceled", ...), its message, the HTTP status and request
// identifier of the reply (0 and empty when no reply came), and the
// lower-level cause. Its text never holds a secret or a signed URL.
class S3Error : public platform::ErrorBase {
 public:
  S3Error(std::string code, std::string message, int status = 0, std::string request_id = "",
          platform::Error cause = nullptr);
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  int status_code() const { return status_; }
  const std::string& request_id() const { return request_id_; }
  const platform::Error& cause() const { return cause_; }
  // "Code: message, status code: 404, request id: X, caused by: ..." (parts
  // that are empty left out).
  std::string Error() const override;

 private:
  std::string code_, message_;
  int status_;
  std::string request_id_;
  platform::Error cause_;
};

// The S3 error code that err carries ("" when it is not an S3 client error).
std::string ErrorCode(const platform::Error& err);

// ---------------------------------------------------------------------------
// Configuration

struct ClientConfig {
  // "http(s)://host[:port][/base-path]"; a text without a scheme is taken
  // as https. Empty: the AWS endpoint of the region.
  std::string endpoint;
  std::string region;
  platform::sigv4::Credentials credentials;
  std::shared_ptr<const platform::http::Client> http;
  // Failed attempts that may be retried (server errors, throttling,
  // connections refused or reset) are tried again up to this many times.
  int max_retries = 3;
  // Pause before retry number n (0 for the first); unset: exponential from
  // 30 ms (throttling: 500 ms) with jitter, at most 5 s. A pause never runs
  // past the request's deadline.
  std::function<std::chrono::nanoseconds(int n, bool throttled)> backoff;
  // The clock that dates signatures; unset: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Per-request options.
struct RequestOptions {
  // The request, its retries included, must end by then; when it passes
  // the request fails with kCodeRequestCanceled.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Stopping it fails the request with kCodeRequestCanceled.
  std::stop_token cancel;
  // Runs once when the request is complete (after its last attempt, success
  // or failure), with the request identifier of the last reply ("" when no
  // reply came).
  std::function<void(const std::string& request_id)> on_complete;
};

// ---------------------------------------------------------------------------
// Request and reply records

struct BucketEntry {
  std::string Name;
  std::chrono::system_clock::time_point CreationDate{};
};

struct ObjectEntry {
  std::string Key;  // empty when the reply holds none
  std::chrono::system_clock::time_point LastModified{};
  int64_t Size = 0;
};

struct ListObjectsV2Page {
  std::vector<ObjectEntry> Contents;
  bool IsTruncated = false;  // an absent mark counts as not truncated
  std::string NextContinuationToken;
};

struct PutObjectInput {
  std::string Bucket;
  std::string Key;
  std::string_view Body;  // must outlive the call
  // User metadata, sent as x-amz-meta-<name>.
  std::map<std::string, std::string> Metadata;
  std::string ContentMD5;  // base64 MD5 of the body; empty: not sent
};

// What the headers of an object reply tell.
struct ObjectHead {
  std::optional<uint64_t> ContentLength;
  // User metadata by lower-case name (x-amz-meta- taken off).
  std::map<std::string, std::string> Metadata;
  std::string ETag;
  std::string RequestID;
};

struct DeleteError {
  std::string Key;
  std::string Code;
  std::string Message;
};

struct DeleteObjectsResult {
  std::vector<std::string> Deleted;
  std::vector<DeleteError> Errors;
};

// ---------------------------------------------------------------------------

class Client {
 public:
  static platform::Result<std::shared_ptr<Client>> New(ClientConfig config);

  const std::string& endpoint() const { return base_; }
  const std::string& region() const { return config_.region; }

  platform::Result<std::vector<BucketEntry>> ListBuckets(const RequestOptions& o) const;
  // The bucket's location constraint ("" when the reply holds none).
  platform::Result<std::string> GetBucketLocation(const std::string& bucket, const RequestOptions& o) const;
  // location empty: no configuration body (the store's default region).
  platform::Error CreateBucket(const std::string& bucket, const std::string& location,
                               const RequestOptions& o) const;
  platform::Error DeleteBucket(const std::string& bucket, const RequestOptions& o) const;

  // One page of ListObjectsV2 (no prefix, no delimiter, the store's page
  // size); token empty for the first page.
  platform::Result<ListObjectsV2Page> ListObjectsV2(const std::string& bucket, const std::string& token,
                                                   const RequestOptions& o) const;

  platform::Error PutObject(const PutObjectInput& in, const RequestOptions& o) const;
  // The body of a successful reply goes to sink chunk by chunk; the sink
  // returning false stops the transfer (the call then fails). A failed
  // attempt is retried only when the sink has taken no byte yet.
  platform::Result<ObjectHead> GetObject(const std::string& bucket, const std::string& key,
                                         const platform::http::BodySink& sink, const RequestOptions& o) const;
  // As above, and on_head (when set) is called with what the headers of a
  // successful reply tell, once they are in and before the first byte of
  // the body reaches sink. Its returning false stops the transfer: the call
  // then fails with kCodeRequestAborted. Once on_head has been called the
  // request is not tried again, so a failure of the call after it means
  // that the body broke off.
  platform::Result<ObjectHead> GetObject(const std::string& bucket, const std::string& key,
                                         const std::function<bool(const ObjectHead&)>& on_head,
                                         const platform::http::BodySink& sink, const RequestOptions& o) const;
  platform::Result<ObjectHead> HeadObject(const std::string& bucket, const std::string& key,
                                          const RequestOptions& o) const;
  // The deletes send exactly the keys they are given: a key that its
  // request could not name byte for byte (provider::UncarriedKey: in the
  // URL path for DeleteObject, in the XML body for DeleteObjects) fails
  // the call with InvalidParameter, and nothing is sent.
  platform::Error DeleteObject(const std::string& bucket, const std::string& key, const RequestOptions& o) const;
  // One POST ?delete with the keys in order (no versions); quiet off
  // reports every key, deleted or not.
  platform::Result<DeleteObjectsResult> DeleteObjects(const std::string& bucket,
                                                      const std::vector<std::string>& keys, bool quiet,
                                                      const RequestOptions& o) const;

  // The URL of a bucket or object request (path-style, percent-encoded).
  std::string Url(const std::string& bucket, const std::string& key, const std::string& query) const;

 private:
  struct Call;
  Client(ClientConfig config, std::string base);
  platform::Result<platform::http::Response> Send(Call& call, const RequestOptions& o) const;

  ClientConfig config_;
  std::string base_;  // endpoint without a trailing "/"
};

// The endpoint a session uses: the given one (https:// added when it has no
// scheme), or AWS's for the region when empty.
std::string ResolveEndpoint(const std::string& endpoint, const std::string& region);

}  // namespace s3mapper
