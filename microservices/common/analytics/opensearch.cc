/*
 * Sends requests to one of several configured search hosts and turns replies into results or typed
 * errors. Init takes the settings from the store or else the environment and builds the HTTP
 * client; it has to finish before requests start, because Config is read without a lock. Each Exec
 * first goes through SetOSURIHost, which probes the hosts unless one succeeded within the last
 * sixty seconds. Send adds the decoding of the reply body, and CheckAndCreateIndex combines two
 * Exec calls. The shared state is split over clientMu_ for the client, pathMu for the URI and
 * timeMu for the health cache.
 */
#include <cmath>
#include <cstdlib>

#include "microservices/common/analytics/analytics.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/pause.h"
#include "platform/base/text.h"
#include "platform/json/json.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "shared/kxzk/kxzk.h"
#include "shared/tlscipher/tlscipher.h"

namespace analytics {

namespace http = platform::http;
namespace json = platform::json;
using Clock = std::chrono::steady_clock;

// The instance that Init without arguments configures.
OpenSearch OSInstance;

namespace {

// Every request, the probe included, must end within this time.
constexpr auto kRequestLimit = std::chrono::seconds(300);
// How long a host that answered is trusted without probing it again.
constexpr auto kHealthCacheTTL = std::chrono::seconds(60);
// Applied after each failed read, so a setting that cannot be read at all holds up Init for three
// minutes.
constexpr auto kRetryPause = std::chrono::minutes(1);

const kxlog::LogFields kInitLog{"ELASTICSEARCH", "INIT", nullptr};
const kxlog::LogFields kExecLog{"REPORT-AGGREGATOR", "ESHANDLER", nullptr};

// Lets tests replace the time and the waiting. mu guards the clock; pause is used without it.
struct Seams {
  std::mutex mu;
  std::function<Clock::time_point()> clock;
  platform::PauseSeam pause;
};
// A function-local static is built on first use, so code that runs during static initialization
// can already call this.
Seams& seams() {
  static Seams s;
  return s;
}

// The function is copied under the lock and called outside it, so a clock that blocks or calls
// SetClock cannot deadlock. The health cache uses this time, while request deadlines use the real
// clock.
Clock::time_point Now() {
  std::function<Clock::time_point()> c;
  {
    std::lock_guard lk(seams().mu);
    c = seams().clock;
  }
  return c ? c() : Clock::now();
}

// ---- decoding

platform::Error DecodeRootCauses(const json::Json& obj, std::vector<OSRootCause>& out) {
  const json::Json* list = json::Find(obj, "root_cause");
  // A missing or null list means no causes; another type is an error.
  if (!list || list->is_null()) return nullptr;
  if (!list->is_array()) {
    return platform::Errorf("json: cannot unmarshal %s into field root_cause of type list", json::TypeWord(*list));
  }
  for (const auto& item : *list) {
    if (!item.is_object()) {
      return platform::Errorf("json: cannot unmarshal %s into field root_cause of type object", json::TypeWord(item));
    }
    OSRootCause c;
    if (auto err = json::GetString(item, "type", c.Type)) return err;
    if (auto err = json::GetString(item, "reason", c.Reason)) return err;
    // Causes read before a bad entry stay in out when an error is returned, so the caller must
    // discard it then.
    out.push_back(std::move(c));
  }
  return nullptr;
}

// Writes the counts into an existing record or creates one for them. Without a _shards object,
// internal is left as it is.
platform::Error DecodeShards(const json::Json& obj, std::optional<InternalResponse>& internal) {
  const json::Json* shards = nullptr;
  if (auto err = json::GetObject(obj, "_shards", shards)) return err;
  if (!shards) return nullptr;
  if (!internal) internal.emplace();
  if (auto err = json::GetInt64(*shards, "total", internal->Shards.Total)) return err;
  if (auto err = json::GetInt64(*shards, "successful", internal->Shards.Successful)) return err;
  return json::GetInt64(*shards, "failed", internal->Shards.Failed);
}

}  // namespace

// The two halves of the result are independent. A body with only an error object gives Error and
// no Internal, and one with only _id gives Internal and no Error. A field of the wrong type fails
// the whole decoding.
platform::Result<MaybeInternalResponse> DecodeMaybeInternalResponse(const std::string& body) {
  auto doc = json::Parse(body);
  if (!doc.ok()) return doc.err();
  if (!doc->is_object()) {
    return platform::Errorf("json: cannot unmarshal %s into a reply record", json::TypeWord(*doc));
  }
  MaybeInternalResponse out;
  const json::Json& o = *doc;
  // Tracks whether a known key is present, not its value, so a version of 0 still produces an
  // Internal record.
  bool any = false;
  InternalResponse r;
  struct TextField {
    const char* key;
    std::string* out;
  } texts[] = {{"_index", &r.Index}, {"_type", &r.DocType}, {"_id", &r.ID}, {"result", &r.Result}};
  for (const auto& f : texts) {
    if (json::Find(o, f.key)) any = true;
    if (auto err = json::GetString(o, f.key, *f.out)) return err;
  }
  for (const char* key : {"_version", "status", "_shards"}) {
    if (json::Find(o, key)) any = true;
  }
  if (auto err = json::GetInt64(o, "_version", r.Version)) return err;
  if (auto err = json::GetInt64(o, "status", r.Status)) return err;
  // The copy must come before DecodeShards, which writes into out.Internal; assigning r afterwards
  // would erase the shard counts.
  if (any) out.Internal = r;
  if (auto err = DecodeShards(o, out.Internal)) return err;

  const json::Json* e = nullptr;
  if (auto err = json::GetObject(o, "error", e)) return err;
  if (e) {
    OSError oe;
    if (auto err = DecodeRootCauses(*e, oe.RootCause)) return err;
    if (auto err = json::GetString(*e, "type", oe.Type)) return err;
    if (auto err = json::GetString(*e, "reason", oe.Reason)) return err;
    out.Error = std::move(oe);
  }
  return out;
}

// Causes are separated by one blank, as in "{RootCause:[{Type:a Reason:b} {Type:c Reason:d}]
// Type:a Reason:b}".
std::string OSError::String() const {
  std::string causes = "[";
  for (size_t i = 0; i < RootCause.size(); i++) {
    if (i) causes += " ";
    causes += "{Type:" + RootCause[i].Type + " Reason:" + RootCause[i].Reason + "}";
  }
  causes += "]";
  return "{RootCause:" + causes + " Type:" + Type + " Reason:" + Reason + "}";
}

std::string UnsuccessfulStatusCodeError::Error() const {
  return platform::Sprintf("Request to open search failed with status: %s and code: %d ", http::StatusText(code_), code_);
}

// An error of another type, such as a network failure, gives false for every code.
bool IsStatus(const platform::Error& err, int code) {
  const auto* e = platform::As<UnsuccessfulStatusCodeError>(err);
  return e && e->code() == code;
}

std::string SendFailedError::Error() const {
  return platform::Sprintf("ES Send Failed on %d shard(s)\nES Send Failed  : %s ", failed_, error_.String());
}

// Nothing is escaped here, so Path and RawQuery must already be encoded.
std::string URL::String() const {
  std::string out = Scheme + "://" + Host + Path;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

// ---- settings

platform::Result<std::string> GetConfigParamWithRetry(const std::string& key) {
  platform::Result<std::string> last = platform::NewError("no try made");
  // Returns at the first successful read, and an empty value counts as one. The pause also follows
  // the third failure, before the last error is returned.
  for (int attempt = 0; attempt < 3; attempt++) {
    last = kxzk::GetConfigParam(key);
    if (last.ok()) return last;
    kInitLog.Errorf("%s, retrying in %v for the %d time", last.err(), kRetryPause, attempt);
    seams().pause(kRetryPause);
  }
  return last;
}

platform::Error Init() { return Init(OSInstance); }

platform::Error Init(OpenSearch& os) {
  // TLS is the default, and only a mode of "no" turns it off below. An unreadable or misspelt mode
  // therefore stays secure.
  os.Config.IsSecure = true;
  std::string uris, secure;
  platform::Error read_err;
  auto osuri = GetConfigParamWithRetry("osuri");
  // Address and mode come from the same source. Once osuri is empty or unreadable, a mode in the
  // store is ignored.
  if (!osuri.ok() || osuri.value_or("").empty()) {
    // Carries the store's error into the message below if the environment has no address either.
    read_err = osuri.err();
    const char* u = std::getenv("OS_URI");
    const char* m = std::getenv("OS_SECURE_MODE");
    uris = u ? u : "";
    secure = m ? m : "";
  } else {
    uris = *osuri;
    auto mode = GetConfigParamWithRetry("ossecuremode");
    secure = mode.ok() ? *mode : "";
  }
  if (uris.empty()) {
    kInitLog.Errorf("Invalid Opensearch details\n");
    return jorverr::New(jorverr::ErrOSInitFailed, "Invalid Opensearch details", read_err);
  }
  os.Config.URIs = uris;
  if (platform::AsciiLower(secure) == "no") os.Config.IsSecure = false;
  if (auto err = os.initClient()) {
    kInitLog.Errorf("Error while initializing http client\n");
    return err;
  }
  kInitLog.Debugf("Successfully configured open search params\n");
  return nullptr;
}

// ---- the client

OpenSearch::~OpenSearch() {
  // The pollers are ended here, before the members are destroyed. The lock is held while they are
  // joined, so a poller must not take pollersMu_ itself.
  std::lock_guard lk(pollersMu_);
  pollers_.clear();  // stops and joins them
}

platform::Error OpenSearch::initClient() {
  std::lock_guard lk(clientMu_);
  // The client is built once; later calls keep it and its scheme even if Config has changed. After
  // a failure it stays null, so the next SetOSURIHost tries again.
  if (Client) return nullptr;
  http::ClientOptions opts;
  std::string scheme;
  if (Config.IsSecure) {
    const kxzk::TLSFiles files = kxzk::ChooseTLSFiles();
    auto ca = platform::ReadFile(files.ca_file);
    if (!ca.ok()) {
      kInitLog.Errorf("Error while reading CA cert file, %v\n", ca.err());
      return ca.err();
    }
    tlscipher::TLSConfigT policy = tlscipher::readTLSConfig("server");
    // Only the configured CA bundle can vouch for the server, not the certificates installed on
    // the machine.
    opts.tls.system_roots = false;
    opts.tls.ca_pem = *ca;
    opts.tls.client_cert_file = files.cert_file;
    opts.tls.client_key_file = files.key_file;
    opts.tls.min_version = policy.MinVersion;
    opts.tls.max_version = policy.MaxVersion;
    opts.proxy = http::ProxyMode::None;
    scheme = "https";
  } else {
    // The plain client behaves as a default one: system roots, proxy from
    // the environment.
    opts.proxy = http::ProxyMode::FromEnvironment;
    scheme = "http";
  }
  auto client = http::Client::New(opts);
  if (!client.ok()) {
    kInitLog.Errorf("Error while loading certificate and key pair, %v\n", client.err());
    return client.err();
  }
  {
    // pathMu is taken while clientMu_ is held. Taking them in the opposite order elsewhere could
    // deadlock.
    std::lock_guard plk(pathMu);
    URI.Scheme = scheme;
  }
  // Set last, so a client that others can see already has its scheme.
  Client = *client;
  return nullptr;
}

// Hands out a shared pointer, so a request can run without holding the lock.
std::shared_ptr<http::Client> OpenSearch::CurrentClient() {
  std::lock_guard lk(clientMu_);
  return Client;
}

platform::Error OpenSearch::SetOSURIHost() {
  bool chosen;
  {
    std::lock_guard lk(pathMu);
    chosen = !URI.Host.empty();
  }
  // Before the first successful probe there is no host, so the cache is not consulted.
  if (chosen) {
    std::lock_guard lk(timeMu);
    // The limit is exclusive: at 59 seconds the host is still used, at 60 it is probed again.
    if (LastSuccessfulReq && Now() - *LastSuccessfulReq < kHealthCacheTTL) return IsHealthy;
  }
  if (auto err = initClient()) return err;
  auto client = CurrentClient();

  std::string scheme;
  {
    std::lock_guard lk(pathMu);
    scheme = URI.Scheme;
  }
  platform::Error last;
  // A probe starts at the head of the list, so an earlier host that has recovered is chosen again.
  for (const auto& piece : platform::SplitAll(Config.URIs, ',')) {
    const std::string entry(platform::TrimBlanks(piece));
    http::Request req;
    req.method = "HEAD";
    req.url = scheme + "://" + entry;
    // The limit applies per host, so two silent hosts can hold the caller for up to ten minutes.
    req.deadline = Clock::now() + kRequestLimit;
    auto resp = client->Do(req);
    if (!resp.ok()) {
      last = resp.err();
      continue;
    }
    // An answer, even a bad one, clears the network error of an earlier host; the final error
    // wraps only what happened at the last one.
    last = nullptr;
    if (resp->status != 200) continue;
    {
      std::lock_guard lk(pathMu);
      URI.Host = entry;
    }
    std::lock_guard lk(timeMu);
    LastSuccessfulReq = Now();
    IsHealthy = nullptr;
    return nullptr;
  }
  auto err = jorverr::New(jorverr::ErrOSInitFailed, "Opensearch validate request failed.", last);
  std::lock_guard lk(timeMu);
  // LastSuccessfulReq is left alone, so a failed probe is not cached and the next request probes
  // again.
  IsHealthy = err;
  return err;
}

platform::Result<std::string> OpenSearch::Exec(const OSRequest& r) {
  if (auto err = SetOSURIHost()) {
    kExecLog.Errorf("Unable to get opensearch host URI: %s", err);
    return err;
  }
  std::string url, content_type;
  {
    std::lock_guard lk(pathMu);
    // The request writes its path and query into the shared URI. Writing and reading happen under
    // one lock, or two threads could send each other's paths.
    platform::Error path_err = r.SetURIPath(*this);
    if (!path_err) url = URI.String();
    // The bulk endpoint takes newline-delimited JSON and needs its own content type.
    content_type = URI.Path == "/_bulk" ? "application/x-ndjson" : "application/json";
    // Cleared even when the path was refused, so that the next request does not inherit this
    // query.
    URI.RawQuery.clear();
    if (path_err) {
      kExecLog.Errorf("Error while creating request to opensearch...  %s ", path_err);
      return path_err;
    }
  }
  const std::string method = r.Method();
  const std::string body = r.Body();
  kExecLog.Debugf("Open search request to handle : %s", http::RedactUrl(url));
  kExecLog.Debugf("Request method type : %s", method);
  kExecLog.Debugf("Request body : %s", body);

  http::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.headers.Set("Content-Type", content_type);
  req.deadline = Clock::now() + kRequestLimit;
  kExecLog.Debugf("Final request is %v ", method + " " + http::RedactUrl(url));
  // The client cannot be null here, since SetOSURIHost succeeds only after initClient has.
  auto resp = CurrentClient()->Do(req);
  if (!resp.ok()) {
    if (http::IsKind(resp.err(), http::ErrorKind::InvalidRequest)) {
      kExecLog.Errorf("Error while creating request to opensearch...  %s ", resp.err());
    } else {
      kExecLog.Errorf("Request to open search failed...  %s ", resp.err());
    }
    return resp.err();
  }
  if (resp->status < 200 || resp->status > 299) {
    auto err = std::make_shared<UnsuccessfulStatusCodeError>(resp->status);
    // Callers use a 404 to learn that an index is absent, so it is not logged as an error.
    if (resp->status == 404) {
      kExecLog.Debugf("%s, response: %s", err->Error(), resp->body);
    } else {
      kExecLog.Errorf("%s, response: %s", err->Error(), resp->body);
    }
    // The body travels with the error for callers that want the details. It is moved, so the
    // logging above has to come first.
    return platform::Result<std::string>(std::move(resp->body), err);
  }
  {
    std::lock_guard lk(timeMu);
    // A 2xx reply restarts the sixty seconds, so steady traffic needs no probes. Other statuses do
    // not, although the host answered.
    LastSuccessfulReq = Now();
  }
  kExecLog.Debugf("Response From Open Search : %s", resp->body);
  return std::move(resp->body);
}

platform::Error OpenSearch::Send(const OSRequest& r) {
  auto body = Exec(r);
  if (!body.ok()) return body.err();
  auto reply = DecodeMaybeInternalResponse(*body);
  if (!reply.ok()) return reply.err();
  // The server can report an error inside a 2xx reply, which Exec lets through.
  if (reply->Error) {
    int64_t failed = reply->Internal ? reply->Internal->Shards.Failed : 0;
    return std::make_shared<SendFailedError>(failed, *reply->Error);
  }
  return nullptr;
}

// Calling this again is harmless: an existing index is left alone, and its mapping is not
// compared.
platform::Error OpenSearch::CheckAndCreateIndex(const std::string& index, const std::string& mapping) {
  auto exists = Exec(OSIndexExistsRequest(index));
  if (exists.ok()) {
    kInitLog.Debugf("Index %s already exists", index);
    return nullptr;
  }
  // A 503 or a network failure does not show that the index is absent, so nothing is created then.
  if (!IsStatus(exists.err(), 404)) {
    kInitLog.Errorf("Failed to check if index %s exists: %v", index, exists.err());
    return jorverr::New(jorverr::ErrOSInitFailed, "Failed to check if index exists", exists.err());
  }
  auto created = Exec(OSIndexCreateRequest(index, mapping));
  if (!created.ok()) {
    kInitLog.Errorf("Failed to create mapping %s for index %s with err %v", mapping, index, created.err());
    return jorverr::New(jorverr::ErrOSInitFailed, "Failed to create mapping for index ", created.err());
  }
  return nullptr;
}

namespace testing {
void SetClock(std::function<Clock::time_point()> clock) {
  std::lock_guard lk(seams().mu);
  seams().clock = std::move(clock);
}
void SetPause(std::function<void(std::chrono::milliseconds)> pause) { seams().pause.Set(std::move(pause)); }
void Reset() {
  // Without a clock, Now falls back to the real steady clock.
  SetClock(nullptr);
  SetPause(nullptr);
}
}  // namespace testing

}  // namespace analytics
