// The entry to the cloud layer: the process-wide registry of providers by
// cloud account, the build of a provider from an account's journal row, and
// the dispatchers that run one operation on the provider of the kind the
// account's type names.
//
//   auto p = cloudprovider::GetCloudObjectByID(account.ID);
//   if (!p) p = cloudprovider::AddToCloudObjects(account.ID, account.Name, ...);
//   if (p) err = cloudprovider::DeleteObjectsFromCloud(*p, account.ID, bucket, keys, account);
//
// Threads: every function here may be called from any thread at once. The
// registry is guarded by cloudObjectsLock, the one lock of the cloud layer
// (it guards the providers' connector tables too; see connectorcache.h):
// GetCloudObjectByID holds it for its look-up, AddToCloudObjects for its
// look-up and its insertion. An account's provider is built once; a caller
// that asks while another builds it waits for that build, and callers for
// other accounts do not wait (the build, its ping included, runs outside
// the lock). Providers are kept until the process ends and shared by every
// thread; the dispatchers take no lock of their own, their store requests
// run outside it, and several may run on one provider at once. None of
// these may be called while holding cloudObjectsLock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "microservices/common/cloudprovider/provider/azblobmapper/azblob.h"
#include "microservices/common/cloudprovider/provider/connectorcache.h"
#include "microservices/common/cloudprovider/provider/gcpmapper/gcs.h"
#include "microservices/common/cloudprovider/provider/provider.h"
#include "microservices/common/cloudprovider/provider/s3mapper/s3mapper.h"
#include "microservices/common/kxalmsg/corejournal.h"
#include "microservices/common/kxalmsg/kxalmsg.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace cloudprovider {

// The lock of the cloud layer, kept with the connector tables it guards.
using provider::cloudObjectsLock;

// A provider of one of the three kinds; never holds a null pointer.
using CloudProvider = std::variant<s3mapper::S3ObjectPtr, azblobmapper::AzureBlobPtr, gcpmapper::GcsObjectPtr>;

// Account types.
inline constexpr const char* kTypeAWSS3 = "AWSS3";
inline constexpr const char* kTypeS3Other = "S3OTH";
inline constexpr const char* kTypeAzure = "Azure";
inline constexpr const char* kTypeGCS = "GCS";

// Builds the provider of an account row by its type: "AWSS3" and "S3OTH"
// an S3 provider, "Azure" an Azure provider, any other text a Google Cloud
// Storage provider. The stored secret is decrypted first; the provider is
// pinged, and when it answers, a connector is made for every tier bucket
// of the account.
platform::Result<CloudProvider> GetCloudProvider(const kxalmsg::DbCloudAccount& account);

platform::Result<CloudProvider> initializeS3Object(kxalmsg::CloudAccountIDT id, const std::string& uri,
                                                   const std::string& region, const std::string& seckeyid,
                                                   const std::string& seckey);
platform::Result<CloudProvider> initializeAzureBlob(kxalmsg::CloudAccountIDT id, const std::string& storage_account,
                                                    const std::string& seckey);
platform::Result<CloudProvider> initializeGCSObject(kxalmsg::CloudAccountIDT id,
                                                    const std::string& service_account_info);

// The account's provider: the one in the registry, else a new one built
// from the fields and kept. An account's provider is built once, even when
// several threads ask at the same time (the others wait for that build);
// other accounts' look-ups are not held up by it. A build that fails keeps
// nothing and returns its error.
platform::Result<CloudProvider> AddToCloudObjects(kxalmsg::CloudAccountIDT ID, const std::string& Name,
                                                  const std::string& Type, const std::string& URI,
                                                  const std::string& Region, const std::string& StorageAccountName,
                                                  const std::string& SecKeyID, const std::string& SecKey,
                                                  const std::string& ServiceAccountInfo, const std::string& ProjectID);

// The registry's provider of the account, or the plain error "Cloud Object
// not found".
platform::Result<CloudProvider> GetCloudObjectByID(kxalmsg::CloudAccountIDT id);

// Deletes the keys from the bucket with the provider of the row's type.
// A type other than the four known ones does nothing. The store is sent
// exactly the keys given: a key that its request could not name byte for
// byte (UncarriedKey) fails the call before anything is deleted.
platform::Error DeleteObjectsFromCloud(const CloudProvider& provider, kxalmsg::CloudAccountIDT id,
                                       const std::string& bucket, const std::vector<std::string>& keys,
                                       const kxalmsg::DbCloudAccount& account);

// Why DeleteObjectsFromCloud could not name the key exactly, byte for byte,
// in a request to the store of the row's type, or "" when it can (also for
// a type it does not delete from): the provider's rule
// (provider::UncarriedKey, and for Azure azblobmapper::UncarriedBlobName).
std::string UncarriedKey(const kxalmsg::DbCloudAccount& account, std::string_view key);

// Hands every object of the bucket over on the queue (the caller drains it
// from another thread and closes it afterwards). The list is always empty.
platform::Result<std::vector<provider::ObjectInfo>> ListObjectsFromCloud(const std::string& bucket,
                                                                         const CloudProvider& provider,
                                                                         provider::ObjectQueue& queue,
                                                                         const kxalmsg::DbCloudAccount& account);

// The journal objects that are missing from their bucket, each with the
// chunk the table gives for it ("" when none). On a failed check the
// objects found missing so far come with the error.
platform::Result<std::map<std::string, std::string>> OrphanObjectsinDB(
    const std::vector<kxalmsg::ObjectDetail>& objects, const std::map<std::string, std::string>& chunks,
    const CloudProvider& provider, const kxalmsg::DbCloudAccount& account);

}  // namespace cloudprovider
