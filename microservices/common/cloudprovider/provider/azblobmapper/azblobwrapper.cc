// Opening an Azure storage account's clients, finding a container's
// connector (rebuilt from the journal when missing) and the account-level
// object operations, which hand their work to the container's connector.

#include "microservices/common/cloudprovider/provider/azblobmapper/azblob.h"
#include "microservices/common/cloudprovider/provider/azblobmapper/internal.h"
#include "shared/kxlog/kxlog.h"

namespace azblobmapper {

using internal::Log;

namespace {

// Most calls here report this text when the lookup finds no connector; DeleteObjects reports
// kNoBucket instead.
constexpr const char* kNoContainer = "Error validating Container information with cloud account.";
constexpr const char* kNoBucket = "Error validating Bucket information with cloud account.";

struct ClientPair {
  std::shared_ptr<const BlobClient> client;
  std::shared_ptr<const BlobClient> storage;
};

// Steps shared by both constructors: the log line, the credentials check,
// then both clients (each signs with the decoded account key).
platform::Result<ClientPair> OpenClients(const std::string& account, const provider::CloudCredentials* creds) {
  Log().Debugf("Initializing Azure session for %s. ", account);
  // This must come before the key is read below: a null creds returns as an error here and is
  // never dereferenced.
  if (auto err = checkNotNilCredentials(creds)) return err;
  auto client = BlobClient::New(account, creds->SecretKey);
  if (!client) return client.err();
  // The second client is built from scratch, so the two share neither decoded key nor transport.
  // If it fails, the first is released on return and the caller gets no half-filled pair.
  auto storage = BlobClient::New(account, creds->SecretKey);
  if (!storage) return storage.err();
  Log().Debugf("Azure session initialized. ");
  return ClientPair{std::move(*client), std::move(*storage)};
}

}  // namespace

platform::Error checkNotNilCredentials(const provider::CloudCredentials* creds) {
  // Only the pointer and SecretKey are tested, so a caller may leave the other fields empty, as
  // OpenAzblobConnector does. Whether the key is valid base64 is found out later, in
  // BlobClient::New.
  if (creds == nullptr || creds->SecretKey.empty()) {
    return platform::NewError("Invalid Cloud Account credentials.  Access Key ID can't be NIL or Empty");
  }
  return nullptr;
}

// Opens the account's two clients but puts nothing in ContainerMap; connectors are looked up when
// an object operation first names a container.
platform::Result<AzureBlobPtr> ReceiverWrapper::Initialize(const std::string& account,
                                                           const provider::CloudCredentials* creds) const {
  auto clients = OpenClients(account, creds);
  if (!clients) return clients.err();
  auto blob = std::make_shared<AzureBlob>();
  blob->Client = std::move(clients->client);
  blob->StorageClient = std::move(clients->storage);
  return blob;
}

// Builds a connector bound to one container, with clients of its own and not those of an
// AzureBlob. creds need only live until the return, because each client keeps its own decoded copy
// of the key.
platform::Result<ConnecterPtr> InitializeAzblobConnector(const std::string& account, const std::string& container,
                                                         const provider::CloudCredentials* creds) {
  auto clients = OpenClients(account, creds);
  if (!clients) return clients.err();
  auto c = std::make_shared<AzblobConnecter>();
  c->ContainerName = container;
  c->Client = std::move(clients->client);
  c->StorageClient = std::move(clients->storage);
  return ConnecterPtr(std::move(c));
}

// Adapts two database records to the call above: the account record gives the storage account name
// and the tier record gives the container name. The key arrives separately as a string, so creds
// can be a local that ends with this call.
platform::Result<ConnecterPtr> OpenAzblobConnector(const kxalmsg::DbCloudAccount& account,
                                                   const kxalmsg::DbTier& tier, const std::string& key) {
  provider::CloudCredentials creds{"", key, ""};
  return InitializeAzblobConnector(account.StorageAccountName, tier.CloudStorageResrcName, &creds);
}

namespace {

// What the shared connector lookup needs to know about this provider: the logger, the message for
// a missing entry, the account field that holds the key, and the function that opens a connector.
const provider::ConnectorKind<ConnecterPtr> kConnectors{
    Log, "ContainerName %v not found in ContainerMap. Re-creating the Map now.", &kxalmsg::DbCloudAccount::SecKey,
    OpenAzblobConnector};

}  // namespace

// The bool tells whether a connector was found; use the pointer only when it is true, as
// ValidateObject does.
std::pair<ConnecterPtr, bool> AzureBlob::InitializeAndGetAzblobConnector(kxalmsg::CloudAccountIDT id,
                                                                         const std::string& container) {
  return provider::GetConnector(ContainerMap, kConnectors, id, container);
}

platform::Error AzureBlob::DeleteObject(kxalmsg::CloudAccountIDT id, const std::string& container,
                                        const std::string& key) {
  const char* label = "DeleteObject";
  Log().Debugf("%s Container= %v\n", label, container);
  Log().Debugf("%s ObjectID= %v\n", label, key);
  // The container name serves the lookup only. The connector's method receives just the key, since
  // the connector already holds its ContainerName.
  return provider::CallConnector(ContainerMap, kConnectors, id, container, kNoContainer,
                                 &AzblobConnecter::DeleteObjectWithTimeOut, key);
}

platform::Error AzureBlob::DeleteObjects(kxalmsg::CloudAccountIDT id, const std::string& container,
                                         const std::vector<std::string>& keys) {
  const char* label = "DeleteObjects";
  Log().Debugf("%s Container= %v\n", label, container);
  Log().Debugf("%s ObjectsID= %v\n", label, keys);
  // The whole list goes to the connector in a single call, so any splitting or partial failure is
  // handled there and comes back as one error.
  return provider::CallConnector(ContainerMap, kConnectors, id, container, kNoBucket,
                                 &AzblobConnecter::DeleteObjectsWithTimeOut, keys);
}

platform::Error AzureBlob::PutObject(kxalmsg::CloudAccountIDT id, const std::string& container,
                                     const std::string& key, std::string_view data) {
  const char* label = "PutObject";
  Log().Debugf("%s Container=%v\n", label, container);
  Log().Debugf("%s Key=%v\n", label, key);
  // data is a view that is passed on without a copy here, so the caller's bytes must stay
  // unchanged until the call returns.
  return provider::CallConnector(ContainerMap, kConnectors, id, container, kNoContainer,
                                 &AzblobConnecter::UploadObjectWithTimeOut, key, data);
}

platform::Result<provider::DownloadObjectOutput> AzureBlob::GetObject(kxalmsg::CloudAccountIDT id,
                                                                      const std::string& container, uint64_t size,
                                                                      const std::string& key,
                                                                      const std::string& chunk_id) {
  const char* label = "opGetObject";
  Log().Debugf("%s Container= %v\n", label, container);
  Log().Debugf("%s ObjectID= %v\n", label, key);
  // The argument order changes on the way: this method takes size before key, while the connector
  // takes key, chunk_id, then size. DownloadOutput turns the connector's result into the output
  // type.
  return provider::DownloadOutput(provider::CallConnector(ContainerMap, kConnectors, id, container, kNoContainer,
                                                          &AzblobConnecter::DownloadObjectWithTimeOut, key,
                                                          chunk_id, size));
}

platform::Error AzureBlob::ListObjects(kxalmsg::CloudAccountIDT id, const std::string& container,
                                       provider::ObjectQueue& queue) {
  Log().Debugf("%s AccountID - %v Container - %v, \n", "opListObjects", id, container);
  // The return value carries only an error, so the objects found reach the caller through queue.
  return provider::CallConnector(ContainerMap, kConnectors, id, container, kNoContainer,
                                 &AzblobConnecter::ListObjectsWithTimeOut, queue);
}

// Calls the storage client directly instead of going through CallConnector, because it must tell
// "not there" from "could not find out". True and plain false are answers; false with an error
// means the question stayed open.
platform::Result<bool> AzureBlob::ValidateObject(kxalmsg::CloudAccountIDT id, const std::string& container,
                                                 const std::string& blob) {
  auto [conn, found] = InitializeAndGetAzblobConnector(id, container);
  if (!found) return platform::Result<bool>(false, provider::NoConnector(kNoContainer));
  auto props = conn->StorageClient->GetBlobProperties(container, blob, std::nullopt);
  if (props) {
    if (props->Status == 200) return true;
    // Any other success status is not a plain answer to "does it exist".
    return platform::Result<bool>(
        false, platform::Errorf("Get Blob Properties of %q in container %q: unexpected status %d", blob, container,
                                props->Status));
  }
  // A 404 is the answer "no", so its error is dropped; a missing container also answers 404 and
  // reads as false. StatusOf gives 0 for an error that is not a service reply, so such a failure
  // goes to the line below and is reported.
  if (StatusOf(props.err()) == 404) return false;
  return platform::Result<bool>(false, props.err());
}

}  // namespace azblobmapper
