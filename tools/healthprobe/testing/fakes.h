// Scripted stand-ins for what the probes reach outside the process: host
// commands, service replies, the configuration store and the checks, plus a
// console that keeps what was printed. For unit tests of the toolkit and
// of the two programs' flows.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/healthprobe/healthprobe.h"

namespace healthprobe::testing {

// One scripted command run.
struct Script {
  Script(std::string o = "", std::string e = "", int status = 0) : out(std::move(o)), err(std::move(e)), exit_status(status) {}
  static Script Hangs() {
    Script s;
    s.hangs = true;
    return s;
  }
  std::string out;
  std::string err;
  int exit_status = 0;
  bool missing = false;  // the command cannot be started
  bool hangs = false;    // killed at the time limit
};

// Host commands answered from a script keyed by the argv joined with
// blanks; an argv without a script is a missing command. Records every run.
class FakeHost {
 public:
  void Set(const std::string& argv, Script s);
  CommandRunner Runner();
  std::vector<std::string> Calls() const;
  int Count(const std::string& argv) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::vector<std::string> calls_;
};

// Service replies keyed by scheme and target ("https://host:8343/path"),
// optionally by method too; an unscripted target gets no reply. Records
// every call.
class FakeServices {
 public:
  void Reply(const std::string& url, int status, std::string body = "");
  // A reply to one method only; it takes precedence over Reply.
  void ReplyTo(const std::string& method, const std::string& url, int status, std::string body = "");
  // A reply whose body breaks off after body.
  void Broken(const std::string& url, int status, std::string body);
  void Fail(const std::string& url, HttpOutcome::Stage stage, const std::string& error = "refused");
  healthprobe::Transport MakeTransport();
  std::vector<HttpCall> Calls() const;
  int Count(const std::string& url) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, HttpOutcome> replies_;
  std::vector<HttpCall> calls_;
};

// Standard output and error kept in memory.
struct Captured {
  std::shared_ptr<Console> console;
  std::shared_ptr<std::string> out = std::make_shared<std::string>();
  std::shared_ptr<std::string> err = std::make_shared<std::string>();
  Captured();
};

// Parameters of the store; an absent key, or one marked failing, fails.
// A credential opens as it is stored, unless "decrypt" is marked failing.
class FakeStore {
 public:
  void Set(const std::string& key, const std::string& value) { values_[key] = value; }
  void Fail(const std::string& key) { failing_.push_back(key); }
  Store Make() const;

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> failing_;
};

// Everything scripted: host, services, store, checks that pass unless
// told otherwise, a clock at 1,700,000,000 and an environment map.
struct FakeWorld {
  FakeHost host;
  FakeServices services;
  FakeStore store;
  Captured captured;
  std::string kafka_error, search_error, database_error;  // "" passes
  std::shared_ptr<std::map<std::string, std::string>> env = std::make_shared<std::map<std::string, std::string>>();
  std::shared_ptr<std::vector<std::string>> checks = std::make_shared<std::vector<std::string>>();

  Deps MakeDeps(const Paths& paths = {});
  std::string Out() const { return *captured.out; }
  std::string Err() const { return *captured.err; }
};

}  // namespace healthprobe::testing
