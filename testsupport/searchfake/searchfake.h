// A search-engine stand-in for tests: the REST calls the tool set makes of
// the search engine, on indices kept in memory, over plain HTTP or HTTPS
// that requires a client certificate. Every request is recorded; replies
// can be scripted per method and path.
//
// Served: HEAD / (health), HEAD/PUT/DELETE /<indices> (a comma-separated
// list, "*" wildcards), POST /_reindex (asynchronous with
// wait_for_completion=false: a task that copies documents a few per status
// request), GET /_tasks/<id> (filter_path honoured for top-level keys),
// DELETE /.tasks/<id>, GET /<indices>/_count and /_all/_count.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace searchfake {

using Json = nlohmann::ordered_json;

struct Options {
  // HTTPS with this server certificate and key; plain HTTP when empty.
  std::string cert_file;
  std::string key_file;
  // The CA that client certificates must chain to (HTTPS only); empty:
  // no client certificate asked for.
  std::string client_ca_file;
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  // A network namespace (a path such as /proc/<pid>/ns/net or
  // testsupport::PrivateNetwork::path()) to listen in.
  std::string netns;
};

struct Recorded {
  std::string method;
  std::string target;  // path and query as sent, undecoded
  std::string path;    // undecoded path
  std::string query;   // undecoded query
  std::string body;
  std::string content_type;
  bool client_cert = false;  // a TLS client certificate was presented
};

struct Reply {
  int status = 200;
  std::string body;  // sent as application/json
};

class SearchFake {
 public:
  explicit SearchFake(Options opts = {});
  ~SearchFake();
  SearchFake(const SearchFake&) = delete;
  SearchFake& operator=(const SearchFake&) = delete;

  int port() const { return port_; }
  // host:port, as the tool set's settings write it.
  std::string address() const;
  // Stops serving: the port refuses connections from now on.
  void Stop();

  // ---- indices
  void PutIndex(const std::string& name, const Json& mapping = Json::object());
  void PutDoc(const std::string& index, const std::string& id, const Json& doc);
  bool HasIndex(const std::string& name) const;
  std::optional<Json> Mapping(const std::string& name) const;
  std::map<std::string, Json> Docs(const std::string& index) const;
  std::vector<std::string> Indices() const;

  // ---- behaviour
  // The status of HEAD / (200 by default).
  void SetHealthStatus(int status);
  // Replies for the next `times` requests (-1: all) whose method and
  // undecoded path match exactly; scripted replies win over the indices.
  void Script(const std::string& method, const std::string& path, Reply reply, int times = -1);
  // The identifier of the next reindex task (default "fakenode:<n>").
  void SetNextTaskId(const std::string& id);
  // How many documents a reindex task copies per status request (1).
  void SetDocsPerPoll(int n);
  // Tasks whose records exist (not yet deleted through /.tasks/<id>).
  std::vector<std::string> Tasks() const;

  // ---- what was asked
  std::vector<Recorded> Requests() const;
  void ClearRequests();

 private:
  struct Task {
    std::string source, dest;
    bool create_only = false;
    std::deque<std::string> pending;  // document ids still to copy
    double total = 0, created = 0, updated = 0, conflicts = 0;
    bool completed = false;
  };
  struct Scripted {
    std::string method, path;
    Reply reply;
    int times;
  };
  struct Index {
    Json mapping;
    std::map<std::string, Json> docs;
  };

  Reply Handle(const Recorded& r);
  Reply HandleLocked(const Recorded& r);
  std::vector<std::string> Resolve(const std::string& expr, std::string* missing) const;

  Options opts_;
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Index> indices_;
  std::map<std::string, Task> tasks_;
  std::vector<Recorded> requests_;
  std::vector<Scripted> scripts_;
  int health_status_ = 200;
  std::string next_task_id_;
  int task_counter_ = 0;
  int docs_per_poll_ = 1;
};

}  // namespace searchfake
