/*
 * Answers host commands, HTTP calls, store reads and validation checks from what a test has
 * scripted, and records what was asked. The runner and the transport keep a pointer to their fake
 * and look the script up at call time, so later scripting still takes effect and the fake must
 * outlive them. The store works the other way: Make() copies its tables, and later Set or Fail
 * calls do not reach a Store already made. MakeDeps() joins all of these into one Deps, so a test
 * scripts the store first, then makes the Deps, runs the code and reads the records.
 */
#include "tools/healthprobe/testing/fakes.h"

#include <algorithm>

#include "platform/base/fmt.h"

namespace healthprobe::testing {

namespace {
std::string Join(const std::vector<std::string>& argv) {
  std::string s;
  // The blank goes in only once s has text, so {"ps", "-p", "1"} gives "ps -p 1". Argument borders
  // are lost: {"a b"} and {"a", "b"} share one key.
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}
}  // namespace

void FakeHost::Set(const std::string& argv, Script s) {
  std::lock_guard lk(mu_);
  scripts_[argv] = std::move(s);
}

CommandRunner FakeHost::Runner() {
  return [this](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    platform::process::RunResult r;
    const std::string key = Join(argv);
    // Copied out under the lock, so the result is built without holding it.
    Script s;
    {
      std::lock_guard lk(mu_);
      // Recorded before the lookup, so a run of a missing command counts too.
      calls_.push_back(key);
      auto it = scripts_.find(key);
      if (it == scripts_.end()) {
        s.missing = true;
      } else {
        s = it->second;
      }
    }
    if (s.missing) {
      // argv needs at least one element here, as the message quotes argv[0].
      r.error = platform::Errorf("exec: %q: executable file not found in $PATH", argv[0]);
      return r;
    }
    r.started = true;
    r.out = s.out;
    r.err = s.err;
    // A hanging command still hands over its scripted output, but its scripted exit status is not
    // passed on.
    if (s.hangs) {
      r.timed_out = true;
      r.error = platform::Errorf("exec: %q: killed after the time limit of %s", argv[0],
                                 platform::FormatDuration(limit));
      return r;
    }
    r.exit_status = s.exit_status;
    // A non-zero status is reported twice: status 3 sets exit_status to 3 and error to "exit
    // status 3", with started true.
    if (s.exit_status != 0) r.error = platform::Errorf("exit status %d", s.exit_status);
    return r;
  };
}

std::vector<std::string> FakeHost::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

int FakeHost::Count(const std::string& argv) const {
  std::lock_guard lk(mu_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), argv));
}

void FakeServices::Reply(const std::string& url, int status, std::string body) {
  std::lock_guard lk(mu_);
  HttpOutcome o;
  o.stage = HttpOutcome::Stage::Replied;
  o.status = status;
  o.body = std::move(body);
  replies_[url] = o;
}

void FakeServices::ReplyTo(const std::string& method, const std::string& url, int status, std::string body) {
  Reply(method + " " + url, status, std::move(body));
}

void FakeServices::Broken(const std::string& url, int status, std::string body) {
  std::lock_guard lk(mu_);
  HttpOutcome o;
  o.stage = HttpOutcome::Stage::Replied;
  o.status = status;
  o.body = std::move(body);
  // Stage Replied together with an error marks a reply that began and then broke off; status and
  // partial body stay readable.
  o.err = platform::NewError("unexpected EOF");
  replies_[url] = o;
}

void FakeServices::Fail(const std::string& url, HttpOutcome::Stage stage, const std::string& error) {
  std::lock_guard lk(mu_);
  HttpOutcome o;
  o.stage = stage;
  o.err = platform::NewError(error);
  replies_[url] = o;
}

healthprobe::Transport FakeServices::MakeTransport() {
  return [this](const HttpCall& call) {
    std::lock_guard lk(mu_);
    calls_.push_back(call);
    const std::string url = (call.tls ? "https://" : "http://") + call.target;
    // The key with the method is tried first, then the bare URL. A scripted reply is returned as a
    // copy and stays in the map, so repeated calls get the same answer.
    auto it = replies_.find(call.method + " " + url);
    if (it == replies_.end()) it = replies_.find(url);
    if (it != replies_.end()) return it->second;
    HttpOutcome o;
    o.stage = HttpOutcome::Stage::NoReply;
    o.err = platform::NewError("connection refused");
    return o;
  };
}

std::vector<HttpCall> FakeServices::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

int FakeServices::Count(const std::string& url) const {
  std::lock_guard lk(mu_);
  int n = 0;
  // The sum binds tighter than ==, so the whole URL is compared and each match adds 1, whatever
  // the method.
  for (const auto& c : calls_) n += (c.tls ? "https://" : "http://") + c.target == url;
  return n;
}

Captured::Captured() {
  // The lambdas hold the strings by shared pointer and not through this, so the console keeps
  // working after the Captured is copied or gone.
  auto out = this->out;
  auto err = this->err;
  console = std::make_shared<Console>([out](std::string_view t) { out->append(t); },
                                      [err](std::string_view t) { err->append(t); });
}

Store FakeStore::Make() const {
  auto values = values_;
  auto failing = failing_;
  auto get = [values, failing](const std::string& key) -> platform::Result<std::string> {
    // A failing mark wins over a stored value.
    if (std::find(failing.begin(), failing.end(), key) != failing.end() || !values.count(key)) {
      return platform::Errorf("zk: cannot read %s", key);
    }
    return values.at(key);
  };
  auto decrypt = [failing](const std::string& sealed) -> platform::Result<std::string> {
    if (std::find(failing.begin(), failing.end(), "decrypt") != failing.end()) {
      return platform::NewError("ErrInternalError: Failed to decrypt the cred");
    }
    return sealed;
  };
  return Store{get, decrypt};
}

// The FakeWorld must outlive the Deps, whose runner, transport and checks point back into it. The
// error strings are read when a check runs, so a test may change them after this call.
Deps FakeWorld::MakeDeps(const Paths& paths) {
  Deps d;
  d.paths = paths;
  d.console = captured.console;
  d.run = host.Runner();
  d.transport = services.MakeTransport();
  d.store = store.Make();
  auto result = [](const std::string& e) { return e.empty() ? platform::Error() : platform::NewError(e); };
  auto checks = this->checks;
  // One mutex for all three checks, as they append to the same list. It sits behind a shared
  // pointer because a std::mutex cannot be copied into a lambda.
  auto mu = std::make_shared<std::mutex>();
  d.validate.kafka = [=, this](const std::string& brokers, const std::string& secure, const std::string&,
                               const std::string&, const std::string&) {
    std::lock_guard lk(*mu);
    checks->push_back("kafka " + brokers + " " + secure);
    return result(kafka_error);
  };
  d.validate.search = [=, this](const std::string& uri, const std::string& secure, const std::string&,
                                const std::string&, const std::string&) {
    std::lock_guard lk(*mu);
    checks->push_back("search " + uri + " " + secure);
    return result(search_error);
  };
  d.validate.database = [=, this](const std::string& uri, const std::string& user, const std::string& password,
                                  const std::string& secure, const std::string&, const std::string&,
                                  const std::string&) {
    std::lock_guard lk(*mu);
    checks->push_back("database " + uri + " " + user + " " + password + " " + secure);
    return result(database_error);
  };
  d.now = [] { return int64_t{1700000000}; };
  auto env = this->env;
  d.set_env = [env](const std::string& name, const std::string& value) { (*env)[name] = value; };
  return d;
}

}  // namespace healthprobe::testing
