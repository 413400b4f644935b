// The Azure Blob provider: the account-level object AzureBlob (one per
// cloud account of type "Azure") and the per-container connector
// AzblobConnecter, over the Blob service's REST interface with Shared Key.
//
// Every operation of the connector's object set has a form whose name ends
// in WithTimeOut and takes a time limit first; the plain form calls it with
// 180 seconds. Both objects are shared by all threads; the connector table
// of an AzureBlob is read and written only under cloudObjectsLock.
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

#include "microservices/common/cloudprovider/provider/azblobmapper/blobclient.h"
#include "microservices/common/cloudprovider/provider/connectorcache.h"
#include "microservices/common/cloudprovider/provider/provider.h"
#include "microservices/common/kxalmsg/kxalmsg.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace azblobmapper {

using Duration = std::chrono::nanoseconds;

// The deadline of one operation: the limit counted from now.
std::chrono::steady_clock::time_point getAzblobContext(Duration limit);

// What the container checks share: the AzureBlob and its connectors both
// have them, each through its own client.
class AzblobStore {
 public:
  virtual ~AzblobStore() = default;
  // Whether the storage account has the container (listing with 180 s).
  virtual platform::Result<bool> ValidateContainer(const std::string& container) const = 0;
};

// The per-container connector: its container's name and a client pair of
// its own. Its operations act on the container named by their argument.
class AzblobConnecter : public AzblobStore {
 public:
  std::string ContainerName;
  std::shared_ptr<const BlobClient> Client;
  // Used by ValidateObject of AzureBlob only.
  std::shared_ptr<const BlobClient> StorageClient;

  platform::Result<std::vector<std::string>> ListContainers() const;
  platform::Result<std::vector<std::string>> ListContainersWithTimeOut(Duration limit) const;
  // Lists the containers with 180 s, whatever limit it is given.
  platform::Result<bool> Ping() const;
  platform::Result<bool> PingWithTimeOut(Duration limit) const;
  platform::Result<bool> ValidateContainer(const std::string& container) const override;

  platform::Error UploadObject(const std::string& container, const std::string& key, std::string_view data) const;
  platform::Error UploadObjectWithTimeOut(Duration limit, const std::string& container, const std::string& key,
                                          std::string_view data) const;
  // The object's bytes in a pool buffer (its length cut to the count read)
  // and the stored checksum; the buffer belongs to the caller.
  platform::Result<provider::Downloaded> DownloadObject(const std::string& container, const std::string& key,
                                                        const std::string& chunk_id, uint64_t size) const;
  platform::Result<provider::Downloaded> DownloadObjectWithTimeOut(Duration limit, const std::string& container,
                                                                   const std::string& key,
                                                                   const std::string& chunk_id,
                                                                   uint64_t size) const;
  platform::Error DeleteObject(const std::string& container, const std::string& key) const;
  platform::Error DeleteObjectWithTimeOut(Duration limit, const std::string& container,
                                          const std::string& key) const;
  // One key after another; stops at the first failure. A key that no
  // request can name exactly (UncarriedBlobName) fails the call before
  // any blob is deleted.
  platform::Error DeleteObjects(const std::string& container, const std::vector<std::string>& keys) const;
  platform::Error DeleteObjectsWithTimeOut(Duration limit, const std::string& container,
                                           const std::vector<std::string>& keys) const;
  // Hands every blob, snapshot and version of the container over on the
  // queue (no time limit applies).
  platform::Error ListObjects(const std::string& container, provider::ObjectQueue& queue) const;
  platform::Error ListObjectsWithTimeOut(Duration limit, const std::string& container,
                                         provider::ObjectQueue& queue) const;
};

using ConnecterPtr = std::shared_ptr<const AzblobConnecter>;

// The account-level provider.
class AzureBlob : public AzblobStore {
 public:
  std::shared_ptr<const BlobClient> Client;
  // Container name to connector; absent until first needed. Guarded by
  // provider::cloudObjectsLock (see connectorcache.h).
  provider::ConnectorTable<ConnecterPtr> ContainerMap;
  // Made and kept; no operation of the account sends through it.
  std::shared_ptr<const BlobClient> StorageClient;

  platform::Result<std::vector<std::string>> ListContainers() const;
  platform::Result<std::vector<std::string>> ListContainersWithTimeOut(Duration limit) const;
  platform::Result<bool> Ping() const;
  platform::Result<bool> PingWithTimeOut(Duration limit) const;
  platform::Result<bool> ValidateContainer(const std::string& container) const override;

  // The container's connector, rebuilt from the journal when missing.
  // Takes cloudObjectsLock: never call it while holding the lock.
  std::pair<ConnecterPtr, bool> InitializeAndGetAzblobConnector(kxalmsg::CloudAccountIDT id,
                                                                const std::string& container);

  platform::Error DeleteObject(kxalmsg::CloudAccountIDT id, const std::string& container, const std::string& key);
  platform::Error DeleteObjects(kxalmsg::CloudAccountIDT id, const std::string& container,
                                const std::vector<std::string>& keys);
  platform::Error PutObject(kxalmsg::CloudAccountIDT id, const std::string& container, const std::string& key,
                            std::string_view data);
  platform::Result<provider::DownloadObjectOutput> GetObject(kxalmsg::CloudAccountIDT id,
                                                             const std::string& container, uint64_t size,
                                                             const std::string& key, const std::string& chunk_id);
  platform::Error ListObjects(kxalmsg::CloudAccountIDT id, const std::string& container,
                              provider::ObjectQueue& queue);
  // true: the blob exists (status 200); false and no error: it does not
  // (404); any other status, or no answer: false and an error.
  platform::Result<bool> ValidateObject(kxalmsg::CloudAccountIDT id, const std::string& container,
                                        const std::string& blob);
};

using AzureBlobPtr = std::shared_ptr<AzureBlob>;

// Opens the clients of the storage account. The result is an AzureBlob
// without a connector table.
class ReceiverWrapper {
 public:
  platform::Result<AzureBlobPtr> Initialize(const std::string& account,
                                            const provider::CloudCredentials* creds) const;
};

// Opens a connector's clients for the container.
platform::Result<ConnecterPtr> InitializeAzblobConnector(const std::string& account, const std::string& container,
                                                         const provider::CloudCredentials* creds);

// Opens the connector of the tier's container from the account's row (its
// storage account name) and its opened account key.
platform::Result<ConnecterPtr> OpenAzblobConnector(const kxalmsg::DbCloudAccount& account,
                                                   const kxalmsg::DbTier& tier, const std::string& key);

// The credentials check of both constructors: absent credentials or an
// empty key fail.
platform::Error checkNotNilCredentials(const provider::CloudCredentials* creds);

}  // namespace azblobmapper
