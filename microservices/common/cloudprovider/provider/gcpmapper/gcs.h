// The Google Cloud Storage provider: the account-level object GcsObject
// and the per-bucket connector GcsConnecter, each with a client of its own
// made from the account's service-account document.
//
// Every operation of the connector's object set has a form whose name ends
// in WithTimeOut and takes a time limit first; the plain form calls it with
// 180 seconds. Both objects are shared by all threads; the connector table
// of a GcsObject is read and written only under cloudObjectsLock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "microservices/common/cloudprovider/provider/connectorcache.h"
#include "microservices/common/cloudprovider/provider/gcpmapper/gcsclient.h"
#include "microservices/common/cloudprovider/provider/provider.h"
#include "microservices/common/kxalmsg/kxalmsg.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace gcpmapper {

using Duration = std::chrono::nanoseconds;

// The deadline of one operation: the limit counted from now.
std::chrono::steady_clock::time_point GetGcsContext(Duration limit);

// The part of the service-account document the provider reads itself.
struct ProjectInfo {
  std::string ProjId;  // "project_id"
};

// An error that adds a text before another error and keeps it (the
// listing's "Bucket(%q).Objects: %w").
class WrapError : public platform::ErrorBase {
 public:
  WrapError(std::string prefix, platform::Error cause) : prefix_(std::move(prefix)), cause_(std::move(cause)) {}
  std::string Error() const override { return prefix_ + platform::ErrorText(cause_); }
  const platform::Error& cause() const { return cause_; }

 private:
  std::string prefix_;
  platform::Error cause_;
};

// The bucket-level operations both objects have.
class GcsBuckets {
 public:
  virtual ~GcsBuckets() = default;
  std::shared_ptr<const StorageClient> Client;
  std::string ProjectId;

  platform::Result<std::vector<std::string>> ListBuckets() const;
  platform::Result<std::vector<std::string>> ListBucketsWithTimeOut(Duration limit) const;
  // Lists the buckets with 180 s, whatever limit it is given.
  platform::Result<bool> Ping() const;
  platform::Result<bool> PingWithTimeOut(Duration limit) const;
  platform::Result<bool> ValidateBucket(const std::string& bucket) const;
};

class GcsConnecter : public GcsBuckets {
 public:
  std::string ContainerName;

  platform::Error UploadObject(const std::string& bucket, const std::string& key, std::string_view data) const;
  platform::Error UploadObjectWithTimeOut(Duration limit, const std::string& bucket, const std::string& key,
                                          std::string_view data) const;
  platform::Result<provider::Downloaded> DownloadObject(const std::string& bucket, const std::string& key,
                                                        const std::string& chunk_id, uint64_t size) const;
  platform::Result<provider::Downloaded> DownloadObjectWithTimeOut(Duration limit, const std::string& bucket,
                                                                   const std::string& key,
                                                                   const std::string& chunk_id,
                                                                   uint64_t size) const;
  // Deletes the object only while it is the generation its attributes gave.
  platform::Error DeleteObject(const std::string& bucket, const std::string& key) const;
  platform::Error DeleteObjectWithTimeOut(Duration limit, const std::string& bucket, const std::string& key) const;
  // One key after another; stops at the first failure. A key that no
  // request can name exactly (UncarriedObjectName) fails the call before
  // any object is deleted.
  platform::Error DeleteObjects(const std::string& bucket, const std::vector<std::string>& keys) const;
  platform::Error DeleteObjectsWithTimeOut(Duration limit, const std::string& bucket,
                                           const std::vector<std::string>& keys) const;
  // "Found" and no error; "NotFound" with the object-not-found error; ""
  // with any other error.
  platform::Result<std::string> IsObjectExists(const std::string& bucket, const std::string& key) const;
  platform::Result<std::string> IsObjectExistsWithTimeOut(Duration limit, const std::string& bucket,
                                                          const std::string& key) const;
  platform::Error ListObjects(const std::string& bucket, provider::ObjectQueue& queue) const;
  platform::Error ListObjectsWithTimeOut(Duration limit, const std::string& bucket,
                                         provider::ObjectQueue& queue) const;
};

using ConnecterPtr = std::shared_ptr<const GcsConnecter>;

class GcsObject : public GcsBuckets {
 public:
  // Bucket name to connector; absent until first needed. Guarded by
  // provider::cloudObjectsLock (see connectorcache.h).
  provider::ConnectorTable<ConnecterPtr> ContainerMap;

  // The bucket's connector, rebuilt from the journal when missing. Takes
  // cloudObjectsLock: never call it while holding the lock.
  std::pair<ConnecterPtr, bool> InitializeAndGetGCSConnector(kxalmsg::CloudAccountIDT id, const std::string& bucket);

  platform::Error DeleteObject(kxalmsg::CloudAccountIDT id, const std::string& bucket, const std::string& key);
  platform::Error DeleteObjects(kxalmsg::CloudAccountIDT id, const std::string& bucket,
                                const std::vector<std::string>& keys);
  platform::Error PutObject(kxalmsg::CloudAccountIDT id, const std::string& bucket, const std::string& key,
                            std::string_view data);
  platform::Result<provider::DownloadObjectOutput> GetObject(kxalmsg::CloudAccountIDT id, const std::string& bucket,
                                                             uint64_t size, const std::string& key,
                                                             const std::string& chunk_id);
  platform::Result<std::string> IsObjectExists(kxalmsg::CloudAccountIDT id, const std::string& bucket,
                                               const std::string& key);
  platform::Error ListObjects(kxalmsg::CloudAccountIDT id, const std::string& bucket, provider::ObjectQueue& queue);
};

using GcsObjectPtr = std::shared_ptr<GcsObject>;

// Opens the account's client from the service-account document; sends
// nothing (the first request fetches the token).
platform::Result<GcsObjectPtr> Initialize(std::string_view json);
platform::Result<ConnecterPtr> InitializeGCSConnector(std::string_view json, const std::string& bucket);

// Opens the connector of the tier's bucket from the account's opened
// service-account document.
platform::Result<ConnecterPtr> OpenGCSConnector(const kxalmsg::DbCloudAccount& account, const kxalmsg::DbTier& tier,
                                                const std::string& document);

}  // namespace gcpmapper
