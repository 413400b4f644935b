// A small client of the Blob service's REST interface, authorised with
// Shared Key: the requests the Azure provider sends (List Containers, List
// Blobs, Put Blob, Get Blob, Get Blob Properties, Delete Blob) and the
// service's error replies.
//
// The account key signs every request (HMAC-SHA256 over the request's
// string to sign); it is never sent, logged or put into an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "microservices/common/cloudprovider/provider/retry.h"
#include "platform/http/http.h"

namespace azblobmapper {

// The service version every request names: recent enough for listings that
// include snapshots and versions.
inline constexpr const char* kServiceVersion = "2021-12-02";

// The public Blob service domain: an account's service address is
// "https://<account>.<domain>/".
inline constexpr const char* kPublicBlobDomain = "blob.core.windows.net";

// A storage account name is 3 to 24 digits and lower-case letters.
bool ValidAccountName(std::string_view name);

// The raw bytes of an account key given in standard base64. The error names
// the offending position, never the key.
platform::Result<std::string> DecodeAccountKey(std::string_view text);

// A reply of the Blob service with a status outside 2xx.
class StorageError : public platform::ErrorBase {
 public:
  StorageError(std::string method, std::string url, int status, std::string error_code,
               std::string message);
  int status() const { return status_; }
  // The service's error code (x-ms-error-code, else the <Code> of the
  // reply's document); empty when the reply gave none.
  const std::string& error_code() const { return code_; }
  const std::string& message() const { return message_; }
  // `GET "https://acc.../c/b": 404 The specified blob does not exist.
  // (ErrorCode: BlobNotFound)`.
  std::string Error() const override;

 private:
  std::string method_, url_;
  int status_;
  std::string code_, message_;
};

// The status of a StorageError behind err, or 0.
int StatusOf(const platform::Error& err);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

struct ContainerPage {
  std::vector<std::string> Names;
  std::string NextMarker;  // empty on the last page
};

struct BlobItem {
  std::string Name;
  std::string Snapshot;   // empty for a current blob
  std::string VersionId;  // empty when versioning is off
  std::chrono::system_clock::time_point LastModified{};
  int64_t ContentLength = 0;
};

struct BlobPage {
  std::vector<BlobItem> Items;
  std::string NextMarker;
};

// What a Get Blob or Get Blob Properties reply says of the blob.
struct BlobProperties {
  int Status = 0;              // the reply's status (2xx)
  int64_t ContentLength = -1;  // -1 when the reply named none
  // User metadata, the names in lower case (x-ms-meta-<name>).
  std::map<std::string, std::string> Metadata;
};

class BlobClient {
 public:
  // A client of the account's Blob service, signing with the decoded key.
  // Fails on a key that is not standard base64 or an account name that is
  // not 3 to 24 digits and lower-case letters; sends nothing.
  static platform::Result<std::shared_ptr<BlobClient>> New(const std::string& account,
                                                          const std::string& key_text);

  const std::string& account() const { return account_; }
  // The service address, ending in "/".
  const std::string& service_url() const { return base_url_; }

  platform::Result<ContainerPage> ListContainers(const std::string& marker, Deadline deadline) const;
  // A flat listing page of the container; include is the include option's
  // value ("snapshots,versions"), empty for none.
  platform::Result<BlobPage> ListBlobs(const std::string& container, const std::string& marker,
                                       const std::string& include, Deadline deadline) const;
  // Put Blob of a block blob with the given user metadata.
  platform::Error PutBlockBlob(const std::string& container, const std::string& blob,
                               std::string_view data,
                               const std::vector<std::pair<std::string, std::string>>& metadata,
                               Deadline deadline) const;
  // Get Blob of the whole blob: the body goes to sink; the properties come
  // from the reply's headers. When the sink stops the transfer the result is
  // the transfer's error (kind Aborted).
  platform::Result<BlobProperties> GetBlob(const std::string& container, const std::string& blob,
                                           const platform::http::BodySink& sink,
                                           Deadline deadline) const;
  // As above, and on_properties (when set) is called with what the headers
  // of a successful reply tell, once they are in and before the first byte
  // of the body reaches sink. Its returning false stops the transfer (the
  // result is then the transfer's error, kind Aborted). A failure after
  // on_properties was called means that the body broke off.
  platform::Result<BlobProperties> GetBlob(const std::string& container, const std::string& blob,
                                           const std::function<bool(const BlobProperties&)>& on_properties,
                                           const platform::http::BodySink& sink,
                                           Deadline deadline) const;
  platform::Result<BlobProperties> GetBlobProperties(const std::string& container,
                                                     const std::string& blob, Deadline deadline) const;
  platform::Error DeleteBlob(const std::string& container, const std::string& blob,
                             Deadline deadline) const;

  // The signed request of an operation (for tests of the signature).
  // path_rest is appended to the service address's path, already encoded.
  platform::http::Request Signed(std::string method, const std::string& path_rest,
                                 const std::vector<std::pair<std::string, std::string>>& query,
                                 platform::http::Headers headers, int64_t content_length,
                                 std::chrono::system_clock::time_point now) const;

 private:
  BlobClient() = default;
  // Sends the request, retried as the store clients' policy says; a reply
  // outside 2xx is a StorageError.
  platform::Result<platform::http::Response> Send(platform::http::Request req, Deadline deadline) const;
  static platform::Error ReplyError(const platform::http::Request& req, const platform::http::Response& reply);

  std::string account_;
  std::string key_;        // raw key bytes
  std::string base_url_;   // scheme://host[:port]/path/
  std::string base_path_;  // /path/
  provider::StoreTransport transport_;
};

// The Shared Key string to sign of a request whose URL path (encoded, as
// sent) and query are given; exposed for tests.
std::string StringToSign(const std::string& method, const std::string& account,
                         const std::string& url_path,
                         const std::vector<std::pair<std::string, std::string>>& query,
                         const platform::http::Headers& headers, int64_t content_length);

// Percent-encodes a blob name for a URL path: every byte but letters,
// digits, "-", "_", ".", "~" and "/".
std::string EscapePath(std::string_view name);

// Why a request could not name the blob exactly, byte for byte, or "" when
// it can: what no URL path carries (provider::UncarriedKey), and what the
// service does not keep as sent: a backslash, which it reads as a slash, a
// dot at the end of a segment, and a slash at the end of the name.
std::string UncarriedBlobName(std::string_view name);

namespace testing {
// Points every client made afterwards at another service address: pattern
// with "{account}" replaced by the account name (for the path-style
// addresses of a local emulator, "http://127.0.0.1:10000/{account}/"), and
// ca_file trusted besides the system roots. An empty pattern restores the
// public service.
void SetServiceAddress(std::string pattern, std::string ca_file = "");
}  // namespace testing

}  // namespace azblobmapper
