// The search-engine client: index checks, creation and deletion, a
// server-side reindex with progress reports, and document deletion, over
// REST. One process-wide client, OSInstance, configured by Init from the
// configuration store (osuri, ossecuremode) or the environment (OS_URI,
// OS_SECURE_MODE). Before every request the client makes sure it has a
// host that answers, probing the configured hosts in order; a host that
// answered is trusted for 60 seconds after the last successful request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/chan.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/http.h"

namespace analytics {

class OpenSearch;

// ---- requests -------------------------------------------------------------------

// A request: its method, its body, and the path (and query) it sets on the
// client's base URL. Path parts are percent-encoded one segment each, and
// a part that is "." or ".." is refused: a name taken from a reply can
// never point a request elsewhere.
class OSRequest {
 public:
  virtual ~OSRequest() = default;
  virtual std::string Body() const = 0;
  virtual std::string Method() const = 0;
  // Called with the client's pathMu held.
  virtual platform::Error SetURIPath(OpenSearch& os) const = 0;
};

struct OSIndexExistsRequest : OSRequest {
  std::string Index;
  explicit OSIndexExistsRequest(std::string index) : Index(std::move(index)) {}
  std::string Body() const override { return ""; }
  std::string Method() const override { return "HEAD"; }
  platform::Error SetURIPath(OpenSearch& os) const override;
};

struct OSIndexCreateRequest : OSRequest {
  std::string Index;
  std::string Mapping;
  OSIndexCreateRequest(std::string index, std::string mapping)
      : Index(std::move(index)), Mapping(std::move(mapping)) {}
  std::string Body() const override { return Mapping; }
  std::string Method() const override { return "PUT"; }
  platform::Error SetURIPath(OpenSearch& os) const override;
};

struct OSIndexDeleteRequest : OSRequest {
  std::string Index;
  explicit OSIndexDeleteRequest(std::string index) : Index(std::move(index)) {}
  std::string Body() const override { return ""; }
  std::string Method() const override { return "DELETE"; }
  platform::Error SetURIPath(OpenSearch& os) const override;
};

struct OSDeleteRequest : OSRequest {
  std::string Index;
  std::string ID;
  OSDeleteRequest(std::string index, std::string id) : Index(std::move(index)), ID(std::move(id)) {}
  std::string Body() const override { return ""; }
  std::string Method() const override { return "DELETE"; }
  platform::Error SetURIPath(OpenSearch& os) const override;
};

struct OSReindexRequest : OSRequest {
  std::string Source;
  std::string Dest;
  bool ProceedOnConflicts = false;
  bool CreateNewOnly = false;
  bool RunAsync = false;
  // {"conflicts":"proceed","source":{"index":..},"dest":{"index":..,"op_type":"create"}},
  // the optional parts as the flags say; written by the JSON writer.
  std::string Body() const override;
  std::string Method() const override { return "POST"; }
  platform::Error SetURIPath(OpenSearch& os) const override;
};

struct OSTaskGetRequest : OSRequest {
  std::string ID;
  std::string Filterpath;
  OSTaskGetRequest(std::string id, std::string filter) : ID(std::move(id)), Filterpath(std::move(filter)) {}
  std::string Body() const override { return ""; }
  std::string Method() const override { return "GET"; }
  platform::Error SetURIPath(OpenSearch& os) const override;
};

// ---- replies --------------------------------------------------------------------

struct Task {
  std::string ID;
};

struct OSReindexResponse {
  double Total = 0;
  double Updated = 0;
  double Created = 0;
  double Deleted = 0;
};

struct TaskResponse {
  bool Completed = false;
  OSReindexResponse Response;
};

struct OSShards {
  int64_t Total = 0;
  int64_t Successful = 0;
  int64_t Failed = 0;
};

struct InternalResponse {
  std::string Index;
  std::string DocType;
  std::string ID;
  int64_t Version = 0;
  std::string Result;
  int64_t Status = 0;
  OSShards Shards;
};

struct OSRootCause {
  std::string Type;
  std::string Reason;
};

struct OSError {
  std::vector<OSRootCause> RootCause;
  std::string Type;
  std::string Reason;
  // {RootCause:[{Type:.. Reason:..}] Type:.. Reason:..}
  std::string String() const;
};

struct MaybeInternalResponse {
  std::optional<InternalResponse> Internal;  // absent when none of its keys is present
  std::optional<OSError> Error;              // absent when the reply has no "error"
};

// Decodes a reply body (a JSON object).
platform::Result<MaybeInternalResponse> DecodeMaybeInternalResponse(const std::string& body);

// ---- errors ---------------------------------------------------------------------

// A reply whose status is outside 200..299.
class UnsuccessfulStatusCodeError : public platform::ErrorBase {
 public:
  explicit UnsuccessfulStatusCodeError(int code) : code_(code) {}
  int code() const { return code_; }
  // "Request to open search failed with status: Not Found and code: 404 "
  std::string Error() const override;

 private:
  int code_;
};

// Whether err is an UnsuccessfulStatusCodeError with that status.
bool IsStatus(const platform::Error& err, int code);

// A reply that carried an error object.
class SendFailedError : public platform::ErrorBase {
 public:
  SendFailedError(int64_t failed_shards, OSError error) : failed_(failed_shards), error_(std::move(error)) {}
  int64_t failed_shards() const { return failed_; }
  const OSError& error() const { return error_; }
  // "ES Send Failed on %d shard(s)\nES Send Failed  : %+v "
  std::string Error() const override;

 private:
  int64_t failed_;
  OSError error_;
};

// ---- the client -----------------------------------------------------------------

struct OSConfig {
  std::string URIs;  // host[:port] entries, comma-separated, no scheme
  bool IsSecure = true;
};

struct URL {
  std::string Scheme;
  std::string Host;
  std::string Path;      // percent-encoded
  std::string RawQuery;  // encoded, without "?"
  std::string String() const;
};

using ProgressQueue = platform::Chan<OSReindexResponse>;
using ErrorQueue = platform::Chan<platform::Error>;

// The two queues of a running reindex. The poller puts progress records on
// the progress queue and a failure on the error queue; when it ends it
// closes the error queue, then the progress queue. When the reindex request
// itself failed, no poller runs: the error queue holds the error and
// neither queue is closed.
struct ReindexQueues {
  std::shared_ptr<ProgressQueue> progress;
  std::shared_ptr<ErrorQueue> errors;
  bool polling = false;

  // The next event: a progress record, the failure, or the end of a copy
  // that completed.
  struct Event {
    enum Kind { Progress, Failed, Done } kind = Done;
    OSReindexResponse progress;
    platform::Error err;
  };
  Event Next();
};

class OpenSearch {
 public:
  OpenSearch() = default;
  ~OpenSearch();
  OpenSearch(const OpenSearch&) = delete;
  OpenSearch& operator=(const OpenSearch&) = delete;

  std::shared_ptr<platform::http::Client> Client;  // set once, under the client lock
  OSConfig Config;
  URL URI;  // guarded by pathMu
  std::mutex timeMu;
  std::mutex pathMu;
  std::optional<std::chrono::steady_clock::time_point> LastSuccessfulReq;  // guarded by timeMu
  platform::Error IsHealthy;                                               // guarded by timeMu

  // Builds the HTTP client once (a failed build is tried again next time).
  platform::Error initClient();
  // Makes sure a host that answers is chosen.
  platform::Error SetOSURIHost();
  // Sends a request; returns the reply body, and for a status outside
  // 200..299 the body together with an UnsuccessfulStatusCodeError.
  platform::Result<std::string> Exec(const OSRequest& req);
  // Exec, then decodes the reply and reports an error object in it.
  platform::Error Send(const OSRequest& req);
  // Creates the index with the mapping unless it exists.
  platform::Error CheckAndCreateIndex(const std::string& index, const std::string& mapping);
  // Starts an asynchronous copy of source into dest (existing documents
  // left alone, version conflicts passed over) and a poller that reports
  // its progress every interval.
  ReindexQueues ReindexandSendProgress(const std::string& source, const std::string& dest,
                                       std::chrono::milliseconds interval);

 private:
  std::shared_ptr<platform::http::Client> CurrentClient();
  void Poll(std::stop_token stop, std::string id, std::chrono::milliseconds interval,
            std::shared_ptr<ProgressQueue> progress, std::shared_ptr<ErrorQueue> errors);

  std::mutex clientMu_;  // serialises initClient
  std::mutex pollersMu_;
  std::vector<std::jthread> pollers_;
};

// The process-wide client.
extern OpenSearch OSInstance;

// Loads the settings into OSInstance and builds its client.
platform::Error Init();
// The same for another client value.
platform::Error Init(OpenSearch& os);

// A configuration parameter read with up to three tries, a minute apart.
platform::Result<std::string> GetConfigParamWithRetry(const std::string& key);

namespace testing {
// The clock of the health cache (steady clock by default).
void SetClock(std::function<std::chrono::steady_clock::time_point()> clock);
// The pause between tries of GetConfigParamWithRetry (sleeping by default).
void SetPause(std::function<void(std::chrono::milliseconds)> pause);
// Both back to their defaults.
void Reset();
}  // namespace testing

}  // namespace analytics
