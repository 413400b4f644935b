// The request records and the reindex with its progress poller.
#include "microservices/common/analytics/analytics.h"
#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/json/json.h"
#include "shared/kxlog/kxlog.h"

namespace analytics {

namespace json = platform::json;

namespace {

// One path segment, percent-encoded: letters, digits, "-._~", the
// sub-delimiters (so index lists and wildcards read as written) and ":@"
// stay; "/", "?", "#", "%", blanks and everything else are encoded.
platform::Result<std::string> Segment(const std::string& part) {
  if (part == "." || part == "..") return platform::Errorf("refused path segment %q", part);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : part) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "/" and the non-empty parts, each one segment.
platform::Error SetPath(OpenSearch& os, std::initializer_list<const std::string*> parts, std::string query = "") {
  std::string path;
  for (const std::string* p : parts) {
    if (p->empty()) continue;
    auto seg = Segment(*p);
    if (!seg.ok()) return seg.err();
    path += "/" + *seg;
  }
  os.URI.Path = path.empty() ? "/" : path;
  os.URI.RawQuery = std::move(query);
  return nullptr;
}

const kxlog::LogFields kLog{"REPORT-AGGREGATOR", "ESHANDLER", nullptr};

}  // namespace

platform::Error OSIndexExistsRequest::SetURIPath(OpenSearch& os) const { return SetPath(os, {&Index}); }
platform::Error OSIndexCreateRequest::SetURIPath(OpenSearch& os) const { return SetPath(os, {&Index}); }
platform::Error OSIndexDeleteRequest::SetURIPath(OpenSearch& os) const { return SetPath(os, {&Index}); }
platform::Error OSDeleteRequest::SetURIPath(OpenSearch& os) const { return SetPath(os, {&Index, &ID}); }

platform::Error OSReindexRequest::SetURIPath(OpenSearch& os) const {
  static const std::string kReindex = "_reindex";
  return SetPath(os, {&kReindex}, RunAsync ? "wait_for_completion=false" : "");
}

platform::Error OSTaskGetRequest::SetURIPath(OpenSearch& os) const {
  static const std::string kTasks = "_tasks";
  std::string query;
  if (!Filterpath.empty()) query = "filter_path=" + platform::PercentEncode(Filterpath, false);
  return SetPath(os, {&kTasks, &ID}, query);
}

std::string OSReindexRequest::Body() const {
  json::Json body = json::Json::object();
  if (ProceedOnConflicts) body["conflicts"] = "proceed";
  body["source"] = {{"index", Source}};
  json::Json dest = {{"index", Dest}};
  if (CreateNewOnly) dest["op_type"] = "create";
  body["dest"] = std::move(dest);
  return json::Marshal(body).value_or("{}");
}

ReindexQueues OpenSearch::ReindexandSendProgress(const std::string& source, const std::string& dest,
                                                 std::chrono::milliseconds interval) {
  ReindexQueues q;
  q.progress = std::make_shared<ProgressQueue>(1);
  q.errors = std::make_shared<ErrorQueue>(1);

  OSReindexRequest req;
  req.Source = source;
  req.Dest = dest;
  req.ProceedOnConflicts = true;
  req.CreateNewOnly = true;
  req.RunAsync = true;
  auto reply = Exec(req);
  if (!reply.ok()) {
    q.errors->Send(reply.err());
    return q;
  }
  auto doc = json::Parse(*reply);
  Task task;
  platform::Error err = doc.err();
  if (!err && !doc->is_object()) err = platform::Errorf("json: cannot unmarshal %s into a task record", json::TypeWord(*doc));
  if (!err) err = json::GetString(*doc, "task", task.ID);
  // Without a task there is nothing to follow (or to delete afterwards).
  if (!err && task.ID.empty()) err = platform::NewError("the reindex reply names no task");
  if (err) {
    q.errors->Send(err);
    return q;
  }
  q.polling = true;
  std::lock_guard lk(pollersMu_);
  pollers_.emplace_back([this, id = task.ID, interval, progress = q.progress, errors = q.errors](std::stop_token stop) {
    Poll(stop, id, interval, progress, errors);
  });
  return q;
}

void OpenSearch::Poll(std::stop_token stop, std::string id, std::chrono::milliseconds interval,
                      std::shared_ptr<ProgressQueue> progress, std::shared_ptr<ErrorQueue> errors) {
  // A poller stopped while it waits to hand over progress gives up.
  std::stop_callback on_stop(stop, [&] { progress->Close(); });
  std::mutex mu;
  std::condition_variable_any cv;
  TaskResponse state;  // one record: keys missing from a reply keep their values
  auto next = std::chrono::steady_clock::now() + interval;
  const OSTaskGetRequest status_req(id, "completed,response");
  while (true) {
    {
      std::unique_lock lk(mu);
      if (!cv.wait_until(lk, stop, next, [] { return false; }) && stop.stop_requested()) break;
    }
    next += interval;
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now + interval;

    auto reply = Exec(status_req);
    platform::Error err = reply.err();
    if (!err) {
      auto doc = json::Parse(*reply);
      err = doc.err();
      if (!err && !doc->is_object()) {
        err = platform::Errorf("json: cannot unmarshal %s into a task status", json::TypeWord(*doc));
      }
      const json::Json* resp = nullptr;
      if (!err) err = json::GetBool(*doc, "completed", state.Completed);
      if (!err) err = json::GetObject(*doc, "response", resp);
      if (!err && resp) {
        for (auto [key, field] : {std::pair{"total", &state.Response.Total},
                                  std::pair{"updated", &state.Response.Updated},
                                  std::pair{"created", &state.Response.Created},
                                  std::pair{"deleted", &state.Response.Deleted}}) {
          if (!err) err = json::GetFloat64(*resp, key, *field);
        }
      }
    }
    if (err) {
      errors->Send(err);
      break;
    }
    if (!progress->Send(state.Response)) break;
    if (state.Completed) {
      // The finished task's record is of no further use; a failure to
      // delete it changes nothing for the copy.
      if (auto del = Send(OSDeleteRequest(".tasks", id))) {
        kLog.Debugf("Deleting the record of task %s: %v", id, del);
      }
      break;
    }
  }
  errors->Close();
  progress->Close();
}

ReindexQueues::Event ReindexQueues::Next() {
  Event ev;
  if (!polling) {
    ev.kind = Event::Failed;
    ev.err = errors->Recv().value_or(platform::NewError("reindex failed"));
    return ev;
  }
  if (auto p = progress->Recv()) {
    ev.kind = Event::Progress;
    ev.progress = *p;
    return ev;
  }
  // The poller closes the error queue before the progress queue and puts a
  // failure there before closing either: one more look tells a failure
  // from the end of a completed copy.
  if (auto e = errors->Recv()) {
    ev.kind = Event::Failed;
    ev.err = *e;
    return ev;
  }
  ev.kind = Event::Done;
  return ev;
}

}  // namespace analytics
