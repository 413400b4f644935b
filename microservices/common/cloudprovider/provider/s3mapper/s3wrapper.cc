// Sessions of the S3 provider: the HTTP client every session gets, the
// constructors, the connector look-up on demand and the account-level
// object operations.

#include <cstdlib>
#include <mutex>

#include "microservices/common/cloudprovider/provider/s3mapper/internal.h"
#include "microservices/common/cloudprovider/provider/s3mapper/s3mapper.h"
#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/pem.h"
#include "shared/tlscipher/tlscipher.h"

namespace s3mapper {

using platform::Error;
using platform::Result;

// ---------------------------------------------------------------------------
// Settings and test seams

namespace {

// Opens S3 sessions and routes account-level object calls to per-bucket connectors. Both kinds of
// session go through OpenSession, which checks the credentials, builds the HTTP options, applies a
// custom CA bundle and creates the client. The object operations resolve an account and bucket to
// a connector through BucketMap and kConnectors, then invoke the matching S3Connecter method on
// it. Process-wide settings guarded by one mutex supply the certificate path, environment look-up,
// idle timeout, retry backoff and clock; they are copied while a session is opened, so overrides
// must be set before that.
struct Settings {
  std::string sscert_path = kSSCertPath;
  std::function<std::string(std::string_view)> env;
  std::chrono::milliseconds idle = kIdleTimeout;
  std::function<std::chrono::nanoseconds(int, bool)> backoff;
  std::function<std::chrono::system_clock::time_point()> now;
};

std::mutex g_settings_mu;
// Callers must hold g_settings_mu for as long as they use the returned reference. The object is
// allocated once and never deleted, so it stays valid even while other statics are being destroyed
// at exit.
Settings& TheSettings() {
  static Settings* s = new Settings;
  return *s;
}

// Returns a copy so that the lock is released before anything uses the values. The callbacks in it
// therefore run without the mutex held and may call the setters themselves without deadlocking.
Settings CurrentSettings() {
  std::lock_guard lk(g_settings_mu);
  return TheSettings();
}

// An installed look-up replaces the process environment completely: when it returns an empty
// string, the real variable is not consulted. An unset variable and one set to nothing both come
// back as "".
std::string Getenv(const Settings& s, std::string_view name) {
  if (s.env) return s.env(name);
  // A string_view need not end in a null byte, which getenv requires, hence the temporary string.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

}  // namespace

namespace internal {

const kxlog::LogFields& Log() {
  static const kxlog::LogFields* f = new kxlog::LogFields{"DATA", "S3OPERATION", nullptr};
  return *f;
}

// Fills in only the retry backoff and the clock. OpenSession adds the endpoint, region,
// credentials and HTTP client before the config is used.
ClientConfig SessionConfig() {
  Settings s = CurrentSettings();
  ClientConfig c;
  c.backoff = s.backoff;
  c.now = s.now;
  return c;
}

}  // namespace internal

namespace testing {

void SetSSCertPath(const std::string& path) {
  std::lock_guard lk(g_settings_mu);
  // An empty path restores the default rather than turning the certificate file off.
  TheSettings().sscert_path = path.empty() ? kSSCertPath : path;
}
void SetEnvLookup(std::function<std::string(std::string_view)> env) {
  std::lock_guard lk(g_settings_mu);
  TheSettings().env = std::move(env);
}
void SetIdleTimeout(std::chrono::milliseconds idle) {
  std::lock_guard lk(g_settings_mu);
  // Zero and negative values restore the default: -5 ms gives kIdleTimeout, 20 ms is kept as it
  // is.
  TheSettings().idle = idle.count() > 0 ? idle : std::chrono::milliseconds(kIdleTimeout);
}
void SetRetryBackoff(std::function<std::chrono::nanoseconds(int, bool)> backoff) {
  std::lock_guard lk(g_settings_mu);
  TheSettings().backoff = std::move(backoff);
}
void SetSigningClock(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lk(g_settings_mu);
  TheSettings().now = std::move(now);
}
void Reset() {
  std::lock_guard lk(g_settings_mu);
  // Assigning a fresh Settings restores the default path and timeout and clears all three
  // callbacks in one step under the lock.
  TheSettings() = Settings{};
}

}  // namespace testing

using internal::Log;

// ---------------------------------------------------------------------------
// The HTTP client of a session

platform::http::ClientOptions customHttpClient() {
  const Settings s = CurrentSettings();
  platform::http::ClientOptions opts;
  // The system's roots (OpenSSL's default locations)...
  opts.tls.system_roots = true;
  // ...plus the installation's own.
  auto pem = platform::ReadFile(s.sscert_path);
  // An unreadable certificate file is logged and otherwise ignored, so the session still opens
  // with the system's roots alone.
  if (!pem) {
    Log().Errorf("Failed to append %q to RootCAs: %v", s.sscert_path, pem.err());
  } else {
    platform::PemBundle certs = platform::PemCertificates(*pem);
    // With no certificate in the file, ca_pem is left untouched and the system's roots remain in
    // use.
    if (certs.count == 0) {
      Log().Debug("No RootCA certificates found to be appended.");
    } else {
      opts.tls.ca_pem = std::move(certs.pem);
    }
  }
  // The TLS version limits come from the policy read under the name "server", although these
  // options are for a client.
  const tlscipher::TLSConfigT policy = tlscipher::readTLSConfig("server");
  opts.tls.min_version = policy.MinVersion;
  opts.tls.max_version = policy.MaxVersion;
  opts.proxy = platform::http::ProxyMode::FromEnvironment;
  // Set only when a look-up is installed; otherwise the options keep their own default.
  if (s.env) opts.env = s.env;
  opts.idle_timeout = s.idle;
  return opts;
}

// Must run after customHttpClient, because it overrides the roots chosen there. Options are
// changed only once the bundle has been read and found to hold a certificate, so an error leaves
// them as they were.
Error ApplyCABundle(platform::http::ClientOptions& opts) {
  const Settings s = CurrentSettings();
  const std::string path = Getenv(s, "AWS_CA_BUNDLE");
  // Without the variable the roots from customHttpClient stand, and this counts as success.
  if (path.empty()) return nullptr;
  auto pem = platform::ReadFile(path);
  if (!pem) {
    // Unlike the installation's certificate file, a bundle that was asked for but can't be read
    // fails the whole session. The read error is passed along as the cause.
    return std::make_shared<S3Error>(std::string(kCodeLoadCABundle), "failed to load custom CA bundle PEM file", 0,
                                     "", pem.err());
  }
  // Only whether it holds a certificate is checked here: the HTTP client
  // takes the certificates that parse, and only once it speaks TLS.
  if (!platform::HasCertificate(*pem)) {
    return std::make_shared<S3Error>(std::string(kCodeLoadCABundle),
                                     platform::Sprintf("failed to load custom CA bundle PEM file %q: no certificate",
                                                       path));
  }
  // The bundle replaces the other roots instead of adding to them: the system's roots are switched
  // off, and the assignment to ca_pem drops whatever customHttpClient put there.
  opts.tls.system_roots = false;
  opts.tls.ca_files.clear();
  opts.tls.ca_pem = std::move(*pem);
  return nullptr;
}

// A null pointer, an empty key ID and an empty secret all give the same error. The session token
// is not checked, since long-term credentials have none.
Error checkNotNilCredentials(const CloudCredentials* creds) {
  if (creds == nullptr || creds->AccessKeyID.empty() || creds->SecretKey.empty()) {
    return platform::NewError(
        "Invalid Cloud Account credentials. Neither Access Key ID or Secret Key can't be NIL or Empty");
  }
  return nullptr;
}

namespace {

Result<std::shared_ptr<const Client>> OpenSession(const std::string& endpoint, const std::string& region,
                                                  const CloudCredentials& creds) {
  Log().Debugf("Initializing S3 session for %s @ region %s. ", endpoint, region);
  // Comes first so that bad credentials are rejected before any certificate file is read or client
  // built.
  if (auto err = checkNotNilCredentials(&creds)) return err;
  platform::sigv4::Credentials static_creds{creds.AccessKeyID, creds.SecretKey, creds.SessionToken};
  platform::http::ClientOptions opts = customHttpClient();
  if (auto err = ApplyCABundle(opts)) return err;
  auto http = platform::http::Client::New(std::move(opts));
  if (!http) return http.err();
  // Start from the shared settings, then add what belongs to this session.
  ClientConfig config = internal::SessionConfig();
  config.endpoint = endpoint;
  config.region = region;
  config.credentials = std::move(static_creds);
  config.http = *http;
  auto client = Client::New(std::move(config));
  if (!client) return client.err();
  Log().Debugf("S3 session initialized. ");
  return std::shared_ptr<const Client>(*client);
}

}  // namespace

// Binds the session to no bucket: only the client is set, and BucketMap keeps its initial state
// for the later connector look-ups.
Result<S3ObjectPtr> Initialize(const std::string& endpoint, const std::string& region, const CloudCredentials& creds) {
  auto client = OpenSession(endpoint, region, creds);
  if (!client) return client.err();
  auto obj = std::make_shared<S3Object>();
  obj->S3 = *client;
  return obj;
}

// Opens a client of its own for the connector instead of sharing the one held by an S3Object. The
// bucket name is only stored; nothing here checks that the bucket exists.
Result<S3ConnecterPtr> InitializeS3Connector(const std::string& endpoint, const std::string& region,
                                             const std::string& bucket, const CloudCredentials& creds) {
  auto client = OpenSession(endpoint, region, creds);
  if (!client) return client.err();
  auto conn = std::make_shared<S3Connecter>();
  conn->BucketName = bucket;
  conn->S3 = *client;
  return conn;
}

// ---------------------------------------------------------------------------
// Connectors

Result<S3ConnecterPtr> OpenS3Connector(const kxalmsg::DbCloudAccount& account, const kxalmsg::DbTier& tier,
                                       const std::string& secret) {
  // The endpoint comes from the account, while region and bucket come from the tier. The secret is
  // the separate argument, not a field read from the account here, and the session token stays
  // empty.
  return InitializeS3Connector(account.URI, tier.Region, tier.CloudStorageResrcName,
                               CloudCredentials{account.SecKeyID, secret, ""});
}

namespace {

// Tells the shared provider templates how to log a miss, which account member holds the secret and
// how to open a connector. SecKey is given as a member pointer, so it can be applied to whichever
// account is looked up.
const provider::ConnectorKind<S3ConnecterPtr> kConnectors{
    Log, "BucketName %v not found in BucketMap. Re-creating the Map now.", &kxalmsg::DbCloudAccount::SecKey,
    OpenS3Connector};

constexpr const char* kNoBucket = "Error validating Bucket information with cloud account.";

}  // namespace

// Gives callers the bare look-up result as a pair with a flag, where the operations below report
// failures as errors.
std::pair<S3ConnecterPtr, bool> S3Object::InitializeAndGetS3Connector(kxalmsg::CloudAccountIDT account_id,
                                                                      const std::string& bucket) {
  return provider::GetConnector(BucketMap, kConnectors, account_id, bucket);
}

// ---------------------------------------------------------------------------
// Account-level object operations

Error S3Object::DeleteObject(kxalmsg::CloudAccountIDT account_id, const std::string& bucket, const std::string& key) {
  Log().Debugf("%s Bucket= %v\n", "DeleteObject", bucket);
  Log().Debugf("%s ObjectID= %v\n", "DeleteObject", key);
  // The arguments after the method pointer are those of the connector method, so their order must
  // follow its signature and not that of this function.
  return provider::CallConnector(BucketMap, kConnectors, account_id, bucket, kNoBucket,
                                 &S3Connecter::DeleteObjectWithTimeOut, key);
}

Error S3Object::DeleteObjects(kxalmsg::CloudAccountIDT account_id, const std::string& bucket,
                              const std::vector<std::string>& keys) {
  Log().Debugf("%s Bucket= %v\n", "DeleteObjects", bucket);
  Log().Debugf("%s ObjectsID= %v\n", "DeleteObjects", keys);
  return provider::CallConnector(BucketMap, kConnectors, account_id, bucket, kNoBucket,
                                 &S3Connecter::DeleteObjectsWithTimeOut, keys);
}

Error S3Object::PutObject(kxalmsg::CloudAccountIDT account_id, const std::string& bucket, const std::string& key,
                          std::string_view data) {
  Log().Debugf("%s Bucket=%v\n", "PutObject", bucket);
  Log().Debugf("%s Key=%v\n", "PutObject", key);
  return provider::CallConnector(BucketMap, kConnectors, account_id, bucket, kNoBucket,
                                 &S3Connecter::UploadObjectWithTimeOut, key, data);
}

Result<provider::DownloadObjectOutput> S3Object::GetObject(kxalmsg::CloudAccountIDT account_id,
                                                           const std::string& bucket, uint64_t size,
                                                           const std::string& key, const std::string& chunk_id) {
  Log().Debugf("%s Bucket= %v\n", "GetObject", bucket);
  Log().Debugf("%s ObjectID= %v\n", "GetObject", key);
  // The order changes here: size comes before the key in this function but last in the connector
  // call. A size of 4096 with key "k" and chunk "c" is passed on as "k", "c", 4096. DownloadOutput
  // then converts the outcome to this function's result type.
  return provider::DownloadOutput(provider::CallConnector(BucketMap, kConnectors, account_id, bucket, kNoBucket,
                                                          &S3Connecter::DownloadObjectWithTimeOut, key, chunk_id,
                                                          size));
}

Result<std::vector<ObjectInfo>> S3Object::ListObjects(kxalmsg::CloudAccountIDT account_id, const std::string& bucket,
                                                      ObjectQueue& queue) {
  Log().Debugf("%s Bucket= %v\n", "ListObjects", bucket);
  return provider::CallConnector(BucketMap, kConnectors, account_id, bucket, kNoBucket,
                                 &S3Connecter::ListObjectsWithTimeOut, queue);
}

Result<std::string> S3Object::IsObjectExists(kxalmsg::CloudAccountIDT account_id, const std::string& bucket,
                                             const std::string& key) {
  Log().Debugf("%s Bucket= %v\n", "opIsObjectExists", bucket);
  // The answer is a string rather than a bool, so callers must inspect its value as well as the
  // error.
  return provider::CallConnector(BucketMap, kConnectors, account_id, bucket, kNoBucket,
                                 &S3Connecter::IsObjectExistsWithTimeOut, key);
}

}  // namespace s3mapper
