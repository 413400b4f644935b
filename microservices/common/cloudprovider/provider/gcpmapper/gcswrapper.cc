// Opening a Google Cloud Storage account's clients, finding a bucket's
// connector (rebuilt from the journal when missing) and the account-level
// object operations, which hand their work to the bucket's connector.

#include "microservices/common/cloudprovider/provider/gcpmapper/gcs.h"
#include "microservices/common/cloudprovider/provider/gcpmapper/internal.h"
#include "platform/json/json.h"
#include "shared/kxlog/kxlog.h"

namespace gcpmapper {

using internal::Log;

namespace {

// Opens storage clients from a service-account document and routes account-level object operations
// to the connector of the bucket concerned. Both ways of opening go through Open, which makes the
// client and reads the project. The operations of GcsObject pass ContainerMap and kConnectors to
// shared provider helpers, which find the connector, or have OpenGCSConnector make it again, and
// then call the given connector method. The Google requests themselves are made by that connector.
constexpr const char* kNoContainer = "Error validating Container information with cloud account.";
// Used by DeleteObjects and IsObjectExists; the other operations pass kNoContainer.
constexpr const char* kNoBucket = "Error validating Bucket information with cloud account.";

// What a successful Open hands to its caller. The client is const from here on, which suffices
// because its request methods are const and its token cache is mutable.
struct Opened {
  std::shared_ptr<const StorageClient> client;
  std::string project;
};

// Steps shared by both constructors: the client, then the project of the
// document (a project_id that is not a text is logged and left empty).
platform::Result<Opened> Open(std::string_view json_text) {
  // Sends nothing: an unusable document fails here, but credentials the service rejects show up
  // only at the first request.
  auto client = StorageClient::New(json_text);
  if (!client) {
    Log().Errorf("Failed to connect to Google cloud storage %v", client.err());
    return client.err();
  }
  ProjectInfo info;
  // The document was read by the client already: it is a JSON object.
  if (auto doc = platform::json::Parse(json_text)) {
    // A bad project_id does not stop the opening. The field is cleared so that nothing of a failed
    // read remains, and the project then matters only where ProjectId is used, as in bucket
    // listing.
    if (auto err = platform::json::GetString(*doc, "project_id", info.ProjId)) {
      Log().Errorf("Failed to unmarshal %v", err);
      info.ProjId.clear();
    }
  }
  return Opened{std::move(*client), std::move(info.ProjId)};
}

}  // namespace

// Makes the account object with its own client and project. No connector is opened here;
// operations obtain theirs through ContainerMap.
platform::Result<GcsObjectPtr> Initialize(std::string_view json_text) {
  auto opened = Open(json_text);
  if (!opened) return opened.err();
  auto gcs = std::make_shared<GcsObject>();
  gcs->Client = std::move(opened->client);
  gcs->ProjectId = std::move(opened->project);
  return gcs;
}

// Builds a connector bound to one bucket. It opens a client of its own, so its bearer token is
// fetched and kept apart from that of the account object. The bucket's existence is not checked,
// and a wrong name surfaces at the first operation.
platform::Result<ConnecterPtr> InitializeGCSConnector(std::string_view json_text, const std::string& bucket) {
  Log().Debugf("Initializing GCS session.");
  auto opened = Open(json_text);
  if (!opened) return opened.err();
  auto c = std::make_shared<GcsConnecter>();
  c->ContainerName = bucket;
  c->Client = std::move(opened->client);
  c->ProjectId = std::move(opened->project);
  Log().Debugf("GCS session initialized. ");
  return ConnecterPtr(std::move(c));
}

// Adapts InitializeGCSConnector to the signature kConnectors needs. The bucket name comes from the
// tier, and the credentials arrive as the document argument, so the account record itself is not
// consulted.
platform::Result<ConnecterPtr> OpenGCSConnector(const kxalmsg::DbCloudAccount&, const kxalmsg::DbTier& tier,
                                                const std::string& document) {
  return InitializeGCSConnector(document, tier.CloudStorageResrcName);
}

namespace {

// Holds what the shared helpers need for this provider: the log, the text for a missing connector,
// the account field with the credentials, the function that opens a connector and the text for a
// failed opening. Every lookup below uses it, so they all rebuild connectors in the same way.
const provider::ConnectorKind<ConnecterPtr> kConnectors{
    Log, "ContainerName %v not found in ContainerMap. Re-creating the Map now.",
    &kxalmsg::DbCloudAccount::ServiceAccountInfo, OpenGCSConnector, "Failed to connect to Google cloud storage %v"};

}  // namespace

// Takes the same map and connector kind as the operations below, so a connector obtained here is
// looked up by the same account id and bucket as theirs.
std::pair<ConnecterPtr, bool> GcsObject::InitializeAndGetGCSConnector(kxalmsg::CloudAccountIDT id,
                                                                      const std::string& bucket) {
  return provider::GetConnector(ContainerMap, kConnectors, id, bucket);
}

platform::Error GcsObject::DeleteObject(kxalmsg::CloudAccountIDT id, const std::string& bucket,
                                       const std::string& key) {
  const char* label = "DeleteObject";
  Log().Debugf("%s Container= %v\n", label, bucket);
  Log().Debugf("%s ObjectID= %v\n", label, key);
  // The connector method also takes a time limit, which is not among the arguments here:
  // CallConnector has to supply it. The arguments after the method pointer must follow the order
  // of that method's parameters.
  return provider::CallConnector(ContainerMap, kConnectors, id, bucket, kNoContainer,
                                 &GcsConnecter::DeleteObjectWithTimeOut, key);
}

platform::Error GcsObject::DeleteObjects(kxalmsg::CloudAccountIDT id, const std::string& bucket,
                                        const std::vector<std::string>& keys) {
  const char* label = "DeleteObjects";
  Log().Debugf("%s Container= %v\n", label, bucket);
  Log().Debugf("%s ObjectsID= %v\n", label, keys);
  // Stops at the first key that fails, so after an error some of the keys may already be deleted.
  return provider::CallConnector(ContainerMap, kConnectors, id, bucket, kNoBucket,
                                 &GcsConnecter::DeleteObjectsWithTimeOut, keys);
}

platform::Error GcsObject::PutObject(kxalmsg::CloudAccountIDT id, const std::string& bucket, const std::string& key,
                                    std::string_view data) {
  const char* label = "PutObject";
  Log().Debugf("%s Container=%v\n", label, bucket);
  Log().Debugf("%s Key=%v\n", label, key);
  // The data is passed as a view, so the caller's buffer must stay alive and unchanged until this
  // returns.
  return provider::CallConnector(ContainerMap, kConnectors, id, bucket, kNoContainer,
                                 &GcsConnecter::UploadObjectWithTimeOut, key, data);
}

platform::Result<provider::DownloadObjectOutput> GcsObject::GetObject(kxalmsg::CloudAccountIDT id,
                                                                      const std::string& bucket, uint64_t size,
                                                                      const std::string& key,
                                                                      const std::string& chunk_id) {
  const char* label = "opGetObject";
  Log().Debugf("%s Container=%v\n", label, bucket);
  Log().Debugf("%s Key=%v\n", label, key);
  // The order changes on the way: size precedes key and chunk_id in this method but comes last in
  // the connector's. DownloadOutput then turns the connector's result, or its error, into this
  // method's return type.
  return provider::DownloadOutput(provider::CallConnector(ContainerMap, kConnectors, id, bucket, kNoContainer,
                                                          &GcsConnecter::DownloadObjectWithTimeOut, key, chunk_id,
                                                          size));
}

platform::Result<std::string> GcsObject::IsObjectExists(kxalmsg::CloudAccountIDT id, const std::string& bucket,
                                                        const std::string& key) {
  Log().Debugf("%s Bucket= %v\n", "opIsObjectExists", bucket);
  // A missing object comes back from the connector as a status text together with an error, so the
  // error alone does not mean that the check failed.
  return provider::CallConnector(ContainerMap, kConnectors, id, bucket, kNoBucket,
                                 &GcsConnecter::IsObjectExistsWithTimeOut, key);
}

platform::Error GcsObject::ListObjects(kxalmsg::CloudAccountIDT id, const std::string& bucket,
                                      provider::ObjectQueue& queue) {
  Log().Debugf("%s AccountId %d, Container %v", "opListObjects", id, bucket);
  // The connector sends objects to the queue page by page, so the consumer may already have
  // received some when an error is returned.
  return provider::CallConnector(ContainerMap, kConnectors, id, bucket, kNoContainer,
                                 &GcsConnecter::ListObjectsWithTimeOut, queue);
}

}  // namespace gcpmapper
