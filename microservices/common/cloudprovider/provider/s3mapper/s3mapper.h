// The S3 provider: S3 and S3-compatible stores (accounts of type "AWSS3"
// and "S3OTH").
//
// S3Object is the account-level provider: one session signed for the
// account's region and a table of per-bucket connectors. S3Connecter is the
// per-bucket connector: a session of its own signed for the region of the
// tier that uses the bucket. Every session has its own HTTP client
// (customHttpClient) and addresses buckets path-style.
//
// Every operation with a time limit has a form without one that uses 180
// seconds. Log lines go through kxlog with the labels "DATA" and
// "S3OPERATION"; secrets never appear in them or in errors.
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

#include "microservices/common/cloudprovider/pool/kxpool.h"
#include "microservices/common/cloudprovider/provider/connectorcache.h"
#include "microservices/common/cloudprovider/provider/provider.h"
#include "microservices/common/cloudprovider/provider/s3mapper/s3client.h"
#include "microservices/common/kxalmsg/kxalmsg.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/http.h"

namespace s3mapper {

using provider::CloudCredentials;
using provider::ObjectInfo;
using provider::ObjectQueue;
using Duration = std::chrono::nanoseconds;

// Extra roots every S3 session trusts besides the system's.
inline constexpr const char* kSSCertPath = "/certs/rootCAs/SSCert.pem";

// A request that moves no byte for this long fails, so that a stalled peer
// cannot hold a listing (which has no deadline) forever; a long listing
// that keeps moving is never cut.
inline constexpr std::chrono::seconds kIdleTimeout{120};

// A bucket's buffer and checksum after a download.
using DownloadResult = provider::Downloaded;

// ---------------------------------------------------------------------------

class S3Connecter {
 public:
  std::string BucketName;          // the bucket it was made for; operations take theirs as an argument
  std::shared_ptr<const Client> S3;

  // Bucket operations. Ping and ListBuckets return their value together
  // with the error on failure (false, an empty list).
  platform::Result<bool> PingWithTimeOut(Duration limit) const;
  platform::Result<bool> Ping() const;
  platform::Result<std::vector<std::string>> ListBucketsWithTimeOut(Duration limit) const;
  platform::Result<std::vector<std::string>> ListBuckets() const;
  // The flag alone: false wherever the account-level form fails.
  bool ValidateBucketWithTimeOut(Duration limit, const std::string& bucket, const std::string& region) const;
  bool ValidateBucket(const std::string& bucket, const std::string& region) const;
  platform::Error CreateBucketWithTimeOut(Duration limit, const std::string& bucket, const std::string& region) const;
  platform::Error CreateBucket(const std::string& bucket, const std::string& region) const;
  platform::Error DeleteBucketsWithTimeOut(Duration limit, const std::string& bucket) const;
  platform::Error DeleteBuckets(const std::string& bucket) const;

  // Object operations.
  // Hands every object of the bucket over on the queue, in the store's
  // order, waiting for the caller's consumer each time; the limit is not
  // applied (a listing lasts as long as the bucket and the consumer need).
  // The list returned is always empty.
  platform::Result<std::vector<ObjectInfo>> ListObjectsWithTimeOut(Duration limit, const std::string& bucket,
                                                                   ObjectQueue& queue) const;
  platform::Result<std::vector<ObjectInfo>> ListObjects(const std::string& bucket, ObjectQueue& queue) const;
  // Stores data with the md5chksum metadata and Content-MD5.
  platform::Error UploadObjectWithTimeOut(Duration limit, const std::string& bucket, const std::string& key,
                                          std::string_view data) const;
  platform::Error UploadObject(const std::string& bucket, const std::string& key, std::string_view data) const;
  // The object's bytes in a pool buffer (the caller gives it back) and its
  // stored checksum.
  platform::Result<DownloadResult> DownloadObjectWithTimeOut(Duration limit, const std::string& bucket,
                                                             const std::string& key, const std::string& chunk_id,
                                                             uint64_t size) const;
  platform::Result<DownloadResult> DownloadObject(const std::string& bucket, const std::string& key,
                                                  const std::string& chunk_id, uint64_t size) const;
  platform::Error DeleteObjectWithTimeOut(Duration limit, const std::string& bucket, const std::string& key) const;
  platform::Error DeleteObject(const std::string& bucket, const std::string& key) const;
  // One request for all keys; a key the store did not delete is logged
  // and makes the call fail. An empty list sends nothing.
  platform::Error DeleteObjectsWithTimeOut(Duration limit, const std::string& bucket,
                                           const std::vector<std::string>& keys) const;
  platform::Error DeleteObjects(const std::string& bucket, const std::vector<std::string>& keys) const;
  // "Found"; else the S3 error code ("NotFound" for a missing object, ""
  // when the error carries none) together with the error.
  platform::Result<std::string> IsObjectExistsWithTimeOut(Duration limit, const std::string& bucket,
                                                          const std::string& key) const;
  platform::Result<std::string> IsObjectExists(const std::string& bucket, const std::string& key) const;
};

using S3ConnecterPtr = std::shared_ptr<S3Connecter>;

class S3Object {
 public:
  std::shared_ptr<const Client> S3;
  // Bucket name to connector; absent until first needed. Read and written
  // only under provider::cloudObjectsLock (see connectorcache.h).
  provider::ConnectorTable<S3ConnecterPtr> BucketMap;

  // Bucket operations through the account's session.
  platform::Result<bool> PingWithTimeOut(Duration limit) const;
  platform::Result<bool> Ping() const;
  platform::Result<std::vector<std::string>> ListBucketsWithTimeOut(Duration limit) const;
  platform::Result<std::vector<std::string>> ListBuckets() const;
  // The flag with an error (the flag false) when the bucket cannot be
  // validated; a bucket in another region gives false with no error.
  platform::Result<bool> ValidateBucketWithTimeOut(Duration limit, const std::string& bucket,
                                                   const std::string& region) const;
  platform::Result<bool> ValidateBucket(const std::string& bucket, const std::string& region) const;
  platform::Error CreateBucketWithTimeOut(Duration limit, const std::string& bucket, const std::string& region) const;
  platform::Error CreateBucket(const std::string& bucket, const std::string& region) const;
  platform::Error DeleteBucketsWithTimeOut(Duration limit, const std::string& bucket) const;
  platform::Error DeleteBuckets(const std::string& bucket) const;

  // The bucket's connector; a missing one is built from the account's
  // tiers in the journal. Takes cloudObjectsLock: the caller must not hold
  // it.
  std::pair<S3ConnecterPtr, bool> InitializeAndGetS3Connector(kxalmsg::CloudAccountIDT account_id,
                                                              const std::string& bucket);

  // Account-level object operations: the bucket's connector with 180 s.
  // A bucket without a connector fails with ErrInvalidCloudStorageResrcName.
  platform::Error DeleteObject(kxalmsg::CloudAccountIDT account_id, const std::string& bucket,
                               const std::string& key);
  platform::Error DeleteObjects(kxalmsg::CloudAccountIDT account_id, const std::string& bucket,
                                const std::vector<std::string>& keys);
  platform::Error PutObject(kxalmsg::CloudAccountIDT account_id, const std::string& bucket, const std::string& key,
                            std::string_view data);
  platform::Result<provider::DownloadObjectOutput> GetObject(kxalmsg::CloudAccountIDT account_id,
                                                             const std::string& bucket, uint64_t size,
                                                             const std::string& key, const std::string& chunk_id);
  platform::Result<std::vector<ObjectInfo>> ListObjects(kxalmsg::CloudAccountIDT account_id, const std::string& bucket,
                                                        ObjectQueue& queue);
  platform::Result<std::string> IsObjectExists(kxalmsg::CloudAccountIDT account_id, const std::string& bucket,
                                               const std::string& key);
};

using S3ObjectPtr = std::shared_ptr<S3Object>;

// ---------------------------------------------------------------------------
// Sessions

// Opens the account's session; BucketMap is absent in the result.
platform::Result<S3ObjectPtr> Initialize(const std::string& endpoint, const std::string& region,
                                         const CloudCredentials& creds);

// Opens a connector's session for one bucket.
platform::Result<S3ConnecterPtr> InitializeS3Connector(const std::string& endpoint, const std::string& region,
                                                       const std::string& bucket, const CloudCredentials& creds);

// Opens the connector of the tier's bucket (signed for the tier's region)
// from the account's row and its opened secret key.
platform::Result<S3ConnecterPtr> OpenS3Connector(const kxalmsg::DbCloudAccount& account,
                                                 const kxalmsg::DbTier& tier, const std::string& secret);

// Fails when the credentials are absent or lack the key identifier or the
// secret.
platform::Error checkNotNilCredentials(const CloudCredentials* creds);

// The settings of the HTTP client every session gets: system roots plus
// the certificates of SSCert.pem, TLS versions from the policy file, the
// environment's proxy, HTTP/1.1, the idle time-out. Never fails (problems
// with SSCert.pem are logged).
platform::http::ClientOptions customHttpClient();

// The trust of a session opened now: AWS_CA_BUNDLE, when set, replaces the
// roots of opts by the certificates of that file alone; an unusable file
// is an error (code LoadCustomCABundleError).
platform::Error ApplyCABundle(platform::http::ClientOptions& opts);

namespace testing {
// Test seams; each restores the installation's behaviour when given an
// empty value. Set them before any session is opened.
void SetSSCertPath(const std::string& path);
// Environment look-up for AWS_CA_BUNDLE and the proxy variables.
void SetEnvLookup(std::function<std::string(std::string_view)> env);
void SetIdleTimeout(std::chrono::milliseconds idle);
void SetRetryBackoff(std::function<std::chrono::nanoseconds(int, bool)> backoff);
void SetSigningClock(std::function<std::chrono::system_clock::time_point()> now);
void Reset();
}  // namespace testing

}  // namespace s3mapper
