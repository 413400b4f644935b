// kexo-demo: the tool set's main job on a throw-away installation, for
// scripts/demo.sh. It builds a sandbox installation (MariaDB journal,
// ZooKeeper with TLS, s3rver holding a bucket of which some objects are
// unknown to the journal, a policy service), runs
// kexointegrity --find-orphan-objects-in-cloud on it with a progress line,
// shows the report and a summary, and takes everything down again.
//
//   kexo-demo [-objects 3000] [-unknown 250] [-concurrency 8]
//
// Exit status 0 when the scan reported exactly the unknown objects.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/fmt.h"
#include "platform/flags/flags.h"
#include "testsupport/sandbox/sandbox.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kLog = "/var/opt/tolvar/log/kexo/kexointegrity.log";
constexpr const char* kReports = "/var/opt/tolvar/log/kexo/integrity";
constexpr const char* kAccount = "demo-account";
constexpr const char* kBucket = "demo-bucket";

void Step(const std::string& what) { std::cout << "==> " << what << std::endl; }

// Object i of the bucket; the journal knows the first `known` of them.
std::string Key(int i) { return platform::Sprintf("00000d00-0000-4000-8000-%012x", i); }

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Everything runs inside this call: the sandbox's servers, fakes and tree
// are gone when it returns (or throws).
int RunDemo(int64_t objects, int64_t unknown, int64_t concurrency) {
  const int known = static_cast<int>(objects - unknown);
  const auto began = std::chrono::steady_clock::now();
  Step("setting up a sandbox installation: MariaDB journal, ZooKeeper with TLS, s3rver, policy service");
  sandbox::Sandbox sb;
  sb.SeedInstallation();
  sandbox::FakeService& policy = sb.AddPolicyService();
  sb.StartS3rver();
  // Its secret is stored sealed with the installation's key.
  uint32_t account_id = sb.AddCloudAccount(sb.S3rverAccount(kAccount));
  sb.AddAgentRow(sandbox::AgentRow{});
  sandbox::Tier tier;
  tier.account_id = account_id;
  tier.policy_id = sb.AddPolicy("demo-policy");
  tier.bucket = kBucket;
  uint32_t tier_id = sb.AddTier(tier);

  Step(platform::Sprintf("filling bucket %s with %d objects, %d of them in the journal", kBucket, objects, known));
  std::vector<std::string> keys;
  for (int i = 1; i <= objects - 1; ++i) keys.push_back(Key(i));
  keys.push_back("upload-left-behind.tmp");  // not an object id: always an orphan
  if (known > 0) {
    sb.Sql(platform::Sprintf(
        "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, usecount) SELECT "
        "LOWER(CONCAT('00000d00-0000-4000-8000-', LPAD(HEX(seq), 12, '0'))), %d, %d, '%s', 100, REPEAT('0', 64), "
        "1 FROM seq_1_to_%d",
        tier_id, account_id, kBucket, known));
  }
  sb.S3Put(kBucket, keys);
  std::set<std::string> expected(keys.begin() + known, keys.end());

  Step(platform::Sprintf(
      "running: kexointegrity --find-orphan-objects-in-cloud -account-name %s -resource-name %s -concurrency %d",
      kAccount, kBucket, concurrency));
  const std::string out = sb.ScratchDir() + "/scan.out";
  const std::string err = sb.ScratchDir() + "/scan.err";
  // At debug level the log shows every object as the scan takes it in and
  // every orphan as it is reported: the progress line counts them.
  auto scan = sb.Start("kexointegrity",
                       {"--find-orphan-objects-in-cloud", "-account-name", kAccount, "-resource-name", kBucket,
                        "-concurrency", std::to_string(concurrency), "-log-level", "debug"},
                       {}, out, err);
  const std::string log_path = sb.HostPath(kLog);
  size_t listed = 0, orphans = 0;
  std::string pending;
  std::ifstream log;
  auto progress = [&] {
    if (!log.is_open()) log.open(log_path);  // the program makes the log when it starts
    if (log.is_open()) {
      std::string chunk(std::istreambuf_iterator<char>(log), {});
      log.clear();
      pending += chunk;
      size_t cut = pending.rfind('\n');
      if (cut != std::string::npos) {
        std::string lines = pending.substr(0, cut + 1);
        pending.erase(0, cut + 1);
        listed += Count(lines, "CheckForDanglingInDB: obj ");
        orphans += Count(lines, "ReportDanglingOject: obj ");
      }
    }
    std::cout << "\r    " << listed << " of " << objects << " objects taken in, " << orphans << " orphans reported"
              << std::flush;
  };
  while (!scan->Wait(200)) progress();
  progress();
  std::cout << "\n";

  Step(platform::Sprintf("kexointegrity ended with status %d; its output:", scan->status()));
  std::cout << Slurp(out);
  std::string errors = Slurp(err);
  if (!errors.empty()) std::cout << "(standard error)\n" << errors;

  // The report files.
  std::set<std::string> reported;
  std::vector<std::string> files;
  for (const auto& dir : std::filesystem::directory_iterator(sb.HostPath(kReports))) {
    if (!dir.is_directory() || dir.path().filename().string().rfind("orphans-", 0) != 0) continue;
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) files.push_back(f.path().string());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto report = nlohmann::ordered_json::parse(Slurp(f));
    for (const auto& o : report["Orphans"]) reported.insert(o["ObjectID"].get<std::string>());
  }
  if (!files.empty()) {
    std::string first = Slurp(files.front());
    Step(platform::Sprintf("the first report file, %s (%d bytes), begins:",
                           files.front().substr(files.front().find(kReports)), first.size()));
    size_t at = 0;
    for (int line = 0; line < 24 && at < first.size(); ++line) {
      size_t end = first.find('\n', at);
      if (end == std::string::npos) end = first.size();
      std::cout << "    " << first.substr(at, end - at) << "\n";
      at = end + 1;
    }
    if (at < first.size()) std::cout << "    ...\n";
  }

  std::vector<std::string> statuses;
  for (const auto& r : policy.Requests()) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    statuses.push_back(body.is_object() ? body.value("runningstatus", "?") : "?");
  }
  const bool right = scan->status() == 0 && reported == expected;
  Step("summary");
  std::cout << platform::Sprintf(
      "    bucket %s: %d objects, %d known to the journal, %d unknown\n"
      "    reported as orphans: %d objects in %d report file%s under %s\n"
      "    run status posted to the policy service: %v\n"
      "    the report names exactly the unknown objects: %s\n"
      "    time taken, set-up included: %.1f s\n",
      kBucket, objects, known, unknown, reported.size(), files.size(), files.size() == 1 ? "" : "s", kReports, statuses,
      right ? "yes" : "NO", std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  Step("stopping the sandbox installation");
  return right ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::flags::FlagSet fs("kexo-demo", platform::flags::ErrorHandling::ExitOnError);
  int64_t* objects = fs.Int("objects", 3000, "objects in the bucket");
  int64_t* unknown = fs.Int("unknown", 250, "of them unknown to the journal (one with a key that is no object id)");
  int64_t* concurrency = fs.Int("concurrency", 8, "the scan's workers");
  fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (*objects < 1 || *unknown < 1 || *unknown > *objects || *concurrency < 1) {
    std::cerr << "kexo-demo: need 1 <= -unknown <= -objects and -concurrency >= 1\n";
    return 2;
  }
  int status = 1;
  try {
    status = RunDemo(*objects, *unknown, *concurrency);
  } catch (const std::exception& e) {
    std::cerr << "kexo-demo: " << e.what() << "\n";
    return 1;
  }
  Step("stopped: nothing of the demo is left running");
  return status;
}
