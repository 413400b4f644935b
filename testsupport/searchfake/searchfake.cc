/*
 * Answers the search engine's REST calls from maps held in memory. The constructor sets up the
 * HTTP or HTTPS server, binds it on a helper thread and then serves on thread_. Each request is
 * copied into a Recorded and goes to Handle, which takes mu_, logs it, tries the scripted replies
 * and otherwise lets HandleLocked work on the indices and tasks. The setters and getters take the
 * same mutex, so a test can call them while requests are being served. A reindex has no thread of
 * its own: its Task advances only when its status is requested.
 */
#include "testsupport/searchfake/searchfake.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <unistd.h>

#include <stdexcept>

#include <httplib.h>

namespace searchfake {

namespace {

// The type and reason appear twice, at the top of "error" and in its root_cause list, and the HTTP
// status is repeated in the body, so a client may read either place.
Reply Error(int status, const std::string& type, const std::string& reason) {
  Json cause = {{"type", type}, {"reason", reason}};
  Json body = {{"error", {{"root_cause", Json::array({cause})}, {"type", type}, {"reason", reason}}},
               {"status", status}};
  return {status, body.dump()};
}

// Cuts at the slashes before decoding, so an encoded slash stays inside its segment:
// "/a%2Fb/_count" gives "a/b" and "_count". Position 1 skips the leading slash.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(httplib::detail::decode_url(path.substr(pos, slash - pos), false));
    pos = slash + 1;
  }
  // "/" produces one empty segment and "/x/" ends in one. Dropping it makes the root path an empty
  // list and lets one trailing slash go unnoticed.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The first pair with this key wins. A key that is absent and a key without a value both give "",
// so callers cannot tell them apart.
std::string QueryValue(const std::string& query, const std::string& key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    if (httplib::detail::decode_url(pair.substr(0, eq), true) == key) {
      return eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true);
    }
    pos = amp + 1;
  }
  return "";
}

// Empty pieces are kept: "a,,b" gives three parts, and an empty string gives one empty part, so
// the result has at least one element.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

Json Acknowledged(const std::string& index) {
  return {{"acknowledged", true}, {"shards_acknowledged", true}, {"index", index}};
}

}  // namespace

SearchFake::SearchFake(Options opts) : opts_(std::move(opts)) {
  if (opts_.cert_file.empty()) {
    srv_ = std::make_unique<httplib::Server>();
  } else {
    auto ssl = std::make_unique<httplib::SSLServer>(opts_.cert_file.c_str(), opts_.key_file.c_str(),
                                                    opts_.client_ca_file.empty() ? nullptr : opts_.client_ca_file.c_str());
    if (!ssl->is_valid()) throw std::runtime_error("searchfake: cannot load the server certificate");
    // Clients resume sessions on new connections; with client certificates
    // verified, OpenSSL resumes only sessions of a named context.
    static const unsigned char kContext[] = "searchfake";
    SSL_CTX_set_session_id_context(ssl->ssl_context(), kContext, sizeof kContext - 1);
    srv_ = std::move(ssl);
  }
  // Runs on the server's own threads and uses this object through the captured pointer, which is
  // why Stop() has to end the serving before the members go away.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Recorded r;
    r.method = req.method;
    r.target = req.target;
    size_t q = req.target.find('?');
    r.path = req.target.substr(0, q);
    r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    r.body = req.body;
    r.content_type = req.get_header_value("Content-Type");
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    if (req.ssl) {
      // The call hands over a reference that must be released here. It is null when the client
      // sent no certificate, which X509_free accepts.
      X509* peer = SSL_get1_peer_certificate(req.ssl);
      r.client_cert = peer != nullptr;
      X509_free(peer);
    }
#endif
    Reply reply = Handle(r);
    res.status = reply.status;
    if (!reply.body.empty()) res.set_content(reply.body, "application/json; charset=UTF-8");
  };
  // One request per connection: Stop() then leaves no idle connection
  // that would keep answering (or keep Stop() waiting).
  srv_->set_keep_alive_max_count(1);
  srv_->Get(".*", handler);  // GET and HEAD
  srv_->Put(".*", handler);
  srv_->Post(".*", handler);
  srv_->Delete(".*", handler);

  std::string error;
  // setns moves only the calling thread, so a short-lived thread enters the namespace and creates
  // the socket there. The socket stays in that namespace, and the rest of the process never leaves
  // its own. Failures travel back in a string, because an exception leaving the thread would end
  // the process.
  std::thread binder([&] {
    if (!opts_.netns.empty()) {
      int fd = open(opts_.netns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        error = "cannot enter network namespace " + opts_.netns;
        if (fd >= 0) close(fd);
        return;
      }
      close(fd);
    }
    if (opts_.port == 0) {
      port_ = srv_->bind_to_any_port(opts_.host);
      if (port_ <= 0) error = "cannot bind";
    } else if (srv_->bind_to_port(opts_.host, opts_.port)) {
      port_ = opts_.port;
    } else {
      error = "cannot bind port " + std::to_string(opts_.port);
    }
  });
  // Only after the join may error and port_ be read, since the other thread writes them.
  binder.join();
  // Thrown before thread_ is started; unwinding past a thread that is still joinable would
  // terminate the process.
  if (!error.empty()) throw std::runtime_error("searchfake: " + error);
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  // stop() only takes effect once the server runs.
  while (!srv_->is_running()) std::this_thread::yield();
}

SearchFake::~SearchFake() { Stop(); }

// Can be called again, as the destructor does after an explicit Stop(): the second time there is
// no thread left to join.
void SearchFake::Stop() {
  if (srv_) srv_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string SearchFake::address() const { return opts_.host + ":" + std::to_string(port_); }

// Replaces the mapping but keeps the documents of an index that already exists.
void SearchFake::PutIndex(const std::string& name, const Json& mapping) {
  std::lock_guard lk(mu_);
  indices_[name].mapping = mapping;
}

// Creates the index when needed. Its mapping is then JSON null, so Mapping() returns a null value
// and not nullopt.
void SearchFake::PutDoc(const std::string& index, const std::string& id, const Json& doc) {
  std::lock_guard lk(mu_);
  indices_[index].docs[id] = doc;
}

bool SearchFake::HasIndex(const std::string& name) const {
  std::lock_guard lk(mu_);
  return indices_.count(name) > 0;
}

std::optional<Json> SearchFake::Mapping(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = indices_.find(name);
  if (it == indices_.end()) return std::nullopt;
  return it->second.mapping;
}

// Returns a copy taken under the lock. An unknown index looks like an empty one here; HasIndex
// tells them apart.
std::map<std::string, Json> SearchFake::Docs(const std::string& index) const {
  std::lock_guard lk(mu_);
  auto it = indices_.find(index);
  return it == indices_.end() ? std::map<std::string, Json>{} : it->second.docs;
}

std::vector<std::string> SearchFake::Indices() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [name, idx] : indices_) out.push_back(name);
  return out;
}

void SearchFake::SetHealthStatus(int status) {
  std::lock_guard lk(mu_);
  health_status_ = status;
}

// Entries are tried in the order they were added, so two entries for one path with times 1 play
// one after the other. An earlier entry with -1 hides later ones for the same method and path.
void SearchFake::Script(const std::string& method, const std::string& path, Reply reply, int times) {
  std::lock_guard lk(mu_);
  scripts_.push_back({method, path, std::move(reply), times});
}

void SearchFake::SetNextTaskId(const std::string& id) {
  std::lock_guard lk(mu_);
  next_task_id_ = id;
}

// With 0 a task that has documents to copy stays incomplete, however often it is polled.
void SearchFake::SetDocsPerPoll(int n) {
  std::lock_guard lk(mu_);
  docs_per_poll_ = n;
}

std::vector<std::string> SearchFake::Tasks() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, t] : tasks_) out.push_back(id);
  return out;
}

std::vector<Recorded> SearchFake::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void SearchFake::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

// Requests are recorded before they are answered, so scripted and refused ones show up in
// Requests() too. mu_ is held to the end and is not recursive: code reached from here must not
// call the public methods that lock it.
Reply SearchFake::Handle(const Recorded& r) {
  std::lock_guard lk(mu_);
  requests_.push_back(r);
  for (auto& s : scripts_) {
    if (s.times != 0 && s.method == r.method && s.path == r.path) {
      // Only positive counts go down: 2 becomes 1, then 0, and is skipped from then on, while -1
      // stays in force.
      if (s.times > 0) s.times--;
      return s.reply;
    }
  }
  return HandleLocked(r);
}

// The indices an expression names; an explicit name that does not exist
// is reported in *missing.
std::vector<std::string> SearchFake::Resolve(const std::string& expr, std::string* missing) const {
  // Names follow the order of the parts, sorted within a wildcard, and a name matched by two parts
  // is listed twice. Only the first missing name is reported.
  std::vector<std::string> out;
  for (const auto& part : Split(expr, ',')) {
    if (part == "_all") {
      for (const auto& [name, idx] : indices_) out.push_back(name);
    } else if (part.find('*') != std::string::npos) {
      for (const auto& [name, idx] : indices_) {
        // Wildcards pass over names that begin with a dot, while "_all" includes them. A pattern
        // that matches nothing is not reported as missing.
        if (!name.empty() && name[0] != '.' && fnmatch(part.c_str(), name.c_str(), 0) == 0) out.push_back(name);
      }
    } else if (indices_.count(part)) {
      out.push_back(part);
    } else if (missing && missing->empty()) {
      *missing = part;
    }
  }
  return out;
}

// The caller must hold mu_. A method and path that no branch takes ends in the 400 at the bottom,
// so a call the fake lacks is noticed.
Reply SearchFake::HandleLocked(const Recorded& r) {
  const auto seg = SplitPath(r.path);
  const std::string& m = r.method;

  if (seg.empty()) {
    if (m == "HEAD" || m == "GET") return {health_status_, m == "HEAD" ? "" : R"({"cluster_name":"fake"})"};
    return Error(405, "method_not_allowed", "not allowed");
  }

  if (seg.size() == 1 && seg[0] == "_reindex" && m == "POST") {
    Json body = Json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Error(400, "parse_exception", "request body is required");
    std::string source = body["source"].value("index", "");
    std::string dest = body["dest"].value("index", "");
    if (!indices_.count(source)) return Error(404, "index_not_found_exception", "no such index [" + source + "]");
    Task t;
    t.source = source;
    t.dest = dest;
    t.create_only = body["dest"].value("op_type", "") == "create";
    // The ids are fixed now: documents added to the source later are not copied, and total does
    // not change.
    for (const auto& [id, doc] : indices_[source].docs) t.pending.push_back(id);
    t.total = static_cast<double>(t.pending.size());
    indices_[dest];  // created on first use, as the engine does
    // The counter moves only when no identifier was set, so default names run on as "fakenode:1",
    // "fakenode:2" around a chosen one.
    std::string id = next_task_id_.empty() ? "fakenode:" + std::to_string(++task_counter_) : next_task_id_;
    next_task_id_.clear();
    tasks_[id] = std::move(t);
    if (QueryValue(r.query, "wait_for_completion") != "false") {
      return Error(400, "illegal_argument_exception", "the fake runs reindex tasks asynchronously only");
    }
    return {200, Json{{"task", id}}.dump()};
  }

  if (seg.size() == 2 && seg[0] == "_tasks" && m == "GET") {
    auto it = tasks_.find(seg[1]);
    if (it == tasks_.end()) {
      return Error(404, "resource_not_found_exception", "task [" + seg[1] + "] isn't running and hasn't stored its results");
    }
    Task& t = it->second;
    // With the default of 1, three documents need three polls, and the third reports completed. A
    // document that has left the source since the start uses up its turn without being counted.
    for (int i = 0; i < docs_per_poll_ && !t.pending.empty(); i++) {
      std::string id = t.pending.front();
      t.pending.pop_front();
      auto& dest = indices_[t.dest].docs;
      auto src = indices_[t.source].docs.find(id);
      if (src == indices_[t.source].docs.end()) continue;
      if (dest.count(id)) {
        // A create-only task leaves the existing document alone, counts a conflict and goes on;
        // otherwise the document is overwritten and counted as updated.
        if (t.create_only) {
          t.conflicts++;
          continue;
        }
        t.updated++;
      } else {
        t.created++;
      }
      dest[id] = src->second;
    }
    t.completed = t.pending.empty();
    // The counts are doubles, so they are written with a decimal point: three documents give
    // "total":3.0.
    Json full = {{"completed", t.completed},
                 {"task", {{"node", "fakenode"}, {"id", 1}, {"action", "indices:data/write/reindex"}}},
                 {"response",
                  {{"took", 1},
                   {"timed_out", false},
                   {"total", t.total},
                   {"updated", t.updated},
                   {"created", t.created},
                   {"deleted", 0},
                   {"batches", 1},
                   {"version_conflicts", t.conflicts},
                   {"failures", Json::array()}}}};
    std::string filter = QueryValue(r.query, "filter_path");
    if (filter.empty()) return {200, full.dump()};
    // Starts as an object so that a filter matching nothing gives {} and not null.
    // "completed,response.total" returns completed alone, because dotted paths are not followed.
    Json out = Json::object();
    for (const auto& key : Split(filter, ',')) {
      if (full.contains(key)) out[key] = full[key];
    }
    return {200, out.dump()};
  }

  if (seg.size() == 2 && seg[0] == ".tasks" && m == "DELETE") {
    if (!tasks_.erase(seg[1])) return Error(404, "document_missing_exception", "[" + seg[1] + "]: document missing");
    Json out = {{"_index", ".tasks"}, {"_id", seg[1]}, {"_version", 2}, {"result", "deleted"},
                {"_shards", {{"total", 1}, {"successful", 1}, {"failed", 0}}}};
    return {200, out.dump()};
  }

  if (seg.size() == 2 && seg[1] == "_count" && (m == "GET" || m == "POST")) {
    std::string missing;
    auto names = Resolve(seg[0], &missing);
    // An explicit name must exist, but a wildcard without matches gives a count of 0 with status
    // 200.
    if (!missing.empty()) return Error(404, "index_not_found_exception", "no such index [" + missing + "]");
    size_t count = 0;
    for (const auto& n : names) count += indices_.at(n).docs.size();
    Json out = {{"count", count}, {"_shards", {{"total", names.size()}, {"successful", names.size()}, {"skipped", 0}, {"failed", 0}}}};
    return {200, out.dump()};
  }

  if (seg.size() == 1) {
    const std::string& expr = seg[0];
    if (m == "HEAD") {
      std::string missing;
      auto names = Resolve(expr, &missing);
      // Unlike _count, a wildcard that matches nothing is answered with 404 here.
      return {missing.empty() && !names.empty() ? 200 : 404, ""};
    }
    if (m == "PUT") {
      if (indices_.count(expr)) {
        return Error(400, "resource_already_exists_exception", "index [" + expr + "] already exists");
      }
      Json mapping = Json::object();
      if (!r.body.empty()) {
        mapping = Json::parse(r.body, nullptr, false);
        // Checked before the index is created, so a refused body leaves no index behind.
        if (mapping.is_discarded()) return Error(400, "mapper_parsing_exception", "failed to parse mapping");
      }
      indices_[expr].mapping = mapping;
      return {200, Acknowledged(expr).dump()};
    }
    if (m == "DELETE") {
      std::string missing;
      auto names = Resolve(expr, &missing);
      // Checked before anything is erased: "a,nosuch" deletes neither. The names are copies, so
      // erasing does not disturb the loop.
      if (!missing.empty()) return Error(404, "index_not_found_exception", "no such index [" + missing + "]");
      for (const auto& n : names) indices_.erase(n);
      return {200, Json{{"acknowledged", true}}.dump()};
    }
  }
  return Error(400, "illegal_argument_exception", "the fake does not serve " + m + " " + r.path);
}

}  // namespace searchfake
