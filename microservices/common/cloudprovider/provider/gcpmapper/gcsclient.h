// A small client of the Google Cloud Storage JSON API, authorised with a
// service account: an RS256-signed assertion is exchanged at the
// credentials' token_uri for a bearer token, which is kept until shortly
// before it expires and fetched again lazily, on the first request that
// needs it (never when the client is made).
//
// Neither the credentials document (it holds a private key), nor the
// assertion, nor a token ever appears in an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "microservices/common/cloudprovider/provider/retry.h"
#include "platform/http/http.h"

namespace gcpmapper {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

inline constexpr const char* kDefaultTokenURI = "https://oauth2.googleapis.com/token";
inline constexpr const char* kStorageEndpoint = "https://storage.googleapis.com";
inline constexpr const char* kScope = "https://www.googleapis.com/auth/devstorage.full_control";

// The fields of a service-account document the client uses.
struct ServiceAccount {
  std::string ProjectID;
  std::string ClientEmail;
  std::string PrivateKeyID;
  std::string TokenURI;
  std::shared_ptr<EVP_PKEY> PrivateKey;
};

// Reads a service-account document. The errors say what is wrong without
// quoting the document.
platform::Result<ServiceAccount> ParseServiceAccount(std::string_view json);

// A failed reply of the service: its status, the first error reason
// ("notFound", "conditionNotMet"...) and message. For requests on one
// object, a 404 reads as the object-not-found error.
class GcsError : public platform::ErrorBase {
 public:
  GcsError(int status, std::string reason, std::string message, bool object_request);
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const std::string& message() const { return message_; }
  // Whether this says that the object does not exist.
  bool ObjectNotExist() const { return object_request_ && status_ == 404; }
  // "googleapi: Error 412: Precondition Failed, conditionNotMet", or for a
  // missing object "storage: object doesn't exist: googleapi: Error 404:
  // No such object: b/o, notFound".
  std::string Error() const override;

 private:
  int status_;
  std::string reason_, message_;
  bool object_request_;
};

// Whether err is the object-not-found error.
bool IsObjectNotExist(const platform::Error& err);

// The status of a GcsError behind err, or 0.
int StatusOf(const platform::Error& err);

// A failure to get a token: the token endpoint's answer, or the transport's.
class TokenError : public platform::ErrorBase {
 public:
  TokenError(std::string text, platform::Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Error() const override;
  const platform::Error& cause() const { return cause_; }

 private:
  std::string text_;
  platform::Error cause_;
};

struct ObjectAttrs {
  std::string Bucket;
  std::string Name;
  int64_t Size = 0;
  int64_t Generation = 0;
  std::chrono::system_clock::time_point Updated{};
  std::map<std::string, std::string> Metadata;
};

struct BucketPage {
  std::vector<std::string> Names;
  std::string NextPageToken;
};

struct ObjectPage {
  std::vector<ObjectAttrs> Items;
  std::string NextPageToken;
};

class StorageClient {
 public:
  // A client authorised by the service-account document; sends nothing.
  static platform::Result<std::shared_ptr<StorageClient>> New(std::string_view json);

  const std::string& project_id() const { return account_.ProjectID; }

  platform::Result<BucketPage> ListBuckets(const std::string& project, const std::string& page_token,
                                           Deadline deadline) const;
  platform::Result<ObjectAttrs> GetObjectAttrs(const std::string& bucket, const std::string& object,
                                               Deadline deadline) const;
  // The media of the object's generation (0: the current one) into sink.
  // When the sink stops the transfer the result is the transfer's error
  // (kind Aborted).
  platform::Error ReadObject(const std::string& bucket, const std::string& object, int64_t generation,
                             const platform::http::BodySink& sink, Deadline deadline) const;
  // A multipart upload of the object with its user metadata; the object
  // exists once the call succeeds.
  platform::Result<ObjectAttrs> InsertObject(const std::string& bucket, const std::string& object,
                                             std::string_view data,
                                             const std::map<std::string, std::string>& metadata,
                                             Deadline deadline) const;
  // Deletes the object when its generation is still if_generation_match
  // (0: unconditionally).
  platform::Error DeleteObject(const std::string& bucket, const std::string& object, int64_t if_generation_match,
                               Deadline deadline) const;
  // A page of the bucket's current objects; page_size 0 leaves the
  // service's default.
  platform::Result<ObjectPage> ListObjects(const std::string& bucket, const std::string& page_token,
                                           int page_size, Deadline deadline) const;

  // The page size listings use (the service's default unless a test set
  // one).
  int page_size() const { return page_size_; }

 private:
  StorageClient() = default;
  platform::Result<std::string> Token(Deadline deadline) const;
  // Sends the request with the bearer token, retried as the store clients'
  // policy says; a reply outside 2xx is a GcsError.
  platform::Result<platform::http::Response> Send(platform::http::Request req, Deadline deadline,
                                                  bool object_request) const;
  platform::Error ReplyError(const platform::http::Response& reply, const std::string& token,
                             bool object_request) const;

  ServiceAccount account_;
  std::string endpoint_;
  int page_size_ = 0;
  provider::StoreTransport transport_;
  std::function<std::chrono::system_clock::time_point()> now_;

  // The bearer token and when it stops being used. The mutex is held
  // while a token is fetched, so that concurrent callers share one fetch.
  mutable std::mutex token_mu_;
  mutable std::string token_;
  mutable std::chrono::system_clock::time_point token_until_{};
};

// Escapes one path segment (an object name's "/" included).
std::string EscapeSegment(std::string_view s);

// Why a request could not name the object exactly, byte for byte, or ""
// when it can: the rule of keys in a URL path (provider::UncarriedKey).
std::string UncarriedObjectName(std::string_view name);

// The signed assertion of the account for the token endpoint (exposed for
// tests).
platform::Result<std::string> MakeAssertion(const ServiceAccount& account, std::chrono::system_clock::time_point now);

namespace testing {
struct Endpoint {
  std::string storage;  // replaces https://storage.googleapis.com
  std::string ca_file;  // trusted besides the system roots
  int page_size = 0;    // object listings ask for pages of this size
  // The clock that dates assertions and expiries.
  std::function<std::chrono::system_clock::time_point()> now;
};
// Applies to clients made afterwards; an empty storage address restores the
// public service.
void SetEndpoint(Endpoint endpoint);
}  // namespace testing

}  // namespace gcpmapper
