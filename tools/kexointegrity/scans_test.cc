// The scan commands of the real kexointegrity binary in a sandbox
// installation with s3rver: orphans in the cloud and their deletion,
// journal objects missing from their buckets, the size comparison, the
// validation of entries, and runs whose journal or store goes away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/base/fmt.h"
#include "testsupport/sandbox/sandbox.h"
#include "tools/kexointegrity/testing/runs.h"

namespace kexointegrity {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using testing::kHostLine;
using testing::kLog;
using testing::kReports;
using testing::kRunInfo;
using testing::Statuses;

constexpr const char* kBucket = "scan-bucket";
constexpr const char* kOtherBucket = "other-bucket";

// Object ids of a group: group 1 journaled and stored, 2 stored only, 3
// journaled only, 4 and 5 for single files.
std::string Uuid(int group, int i) { return platform::Sprintf("%08x-0000-4000-8000-%012x", group, i); }
// The same in SQL, over a sequence table's seq.
std::string UuidSql(int group) {
  return platform::Sprintf("LOWER(CONCAT(LPAD(HEX(%d), 8, '0'), '-0000-4000-8000-', LPAD(HEX(seq), 12, '0')))",
                           group);
}

std::vector<std::string> Uuids(int group, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(Uuid(group, i));
  return out;
}

// Journals objects of a group 1..n in a bucket, each in a chunk of a file
// of its own below the directory `parent` (files <prefix>-<i>).
std::string JournalGroupSql(int group, int n, uint32_t tier, uint32_t account, const std::string& bucket,
                            const std::string& parent, const std::string& prefix) {
  const std::string range = " FROM seq_1_to_" + std::to_string(n) + ";\n";
  const std::string chunk = "CONCAT('chunk-" + std::to_string(group) + "-', seq)";
  const std::string file = "CONCAT('" + prefix + "-', seq)";
  return "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, usecount) SELECT " +
         UuidSql(group) + ", " + std::to_string(tier) + ", " + std::to_string(account) + ", '" + bucket +
         "', 100, REPEAT('0', 64), 1" + range +
         "INSERT INTO core_chunk_journal (chunkid, objectid) SELECT " + chunk + ", " + UuidSql(group) + range +
         "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) SELECT " + file + ", " + chunk + ", 0" +
         range + "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) SELECT " +
         file + ", " + std::to_string(tier) + ", '" + parent + "', " + file + ", 1, '{}'" + range;
}

// Holds the object journal under a write lock until a lookup statement of
// the program waits for it (a minute at most), interrupts the first one
// waiting on the server and lets the lock go. Returns the ids of the
// statements that were waiting, one a line; empty when none came.
std::string InterruptFirstLookup(sandbox::Sandbox& sb) {
  using namespace std::chrono_literals;
  testsupport::Process lock({"mariadb", "--no-defaults", "--socket=" + sb.mariadb().socket(), "-uroot", "KEXOCore",
                             "-e", "LOCK TABLES core_object_journal WRITE; DO SLEEP(600);"});
  const std::string waiting =
      "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT target,bucket,objectid%' ORDER BY ID";
  std::string ids;
  for (auto until = std::chrono::steady_clock::now() + 60s; ids.empty() && std::chrono::steady_clock::now() < until;) {
    ids = sb.Sql(waiting);
    if (ids.empty()) std::this_thread::sleep_for(10ms);
  }
  if (!ids.empty()) sb.Sql("KILL QUERY " + ids.substr(0, ids.find('\n')));
  std::string sleeper = sb.Sql("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'DO SLEEP%'");
  if (!sleeper.empty()) sb.Sql("KILL " + sleeper);
  lock.Stop(0);
  return ids;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The report directory named by the location line of a run's output.
std::string LocationOf(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("Reports can be found at location (\\S+)\n"))) return "";
  return m[1];
}

std::vector<std::string> FilesIn(sandbox::Sandbox& sb, const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(sb.HostPath(dir))) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

nlohmann::ordered_json ReadJson(sandbox::Sandbox& sb, const std::string& path) {
  return nlohmann::ordered_json::parse(sb.ReadFile(path));
}

// The statements the sandbox's journal server has run so far (its
// Questions counter), the two of this count itself included.
int64_t Questions(sandbox::Sandbox& sb) {
  std::string out = sb.Sql("SHOW GLOBAL STATUS LIKE 'Questions'");
  return std::stoll(out.substr(out.find('\t') + 1));
}

// How often text occurs in s.
size_t Occurrences(const std::string& s, const std::string& text) {
  size_t n = 0;
  for (size_t at = 0; (at = s.find(text, at)) != std::string::npos; at += text.size()) ++n;
  return n;
}

// One installation for the suite: account acc1 (tier 1: agent1's vol1 on
// scan-bucket) and acc2 (tier 2: agent1's vol2 on other-bucket), both on
// the sandbox's s3rver.
//
// scan-bucket holds 1,499 journaled objects (group 1, one per file of
// /vol1/bigdir) and 1,001 the journal does not know (group 2 and one key
// that is no object id); 1,001 more journaled objects of bigdir's files
// (group 3) are in no bucket. The files "two" (objects in both buckets,
// of both accounts) and "gone" (one object missing) lie in /vol2. agent1's
// vol4 holds no file; agent2 has no tier.
class Scans : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sb_ = new sandbox::Sandbox();
    sandbox::Sandbox& sb = *sb_;
    sb.SeedInstallation();
    sb.StartS3rver();
    policy_ = &sb.AddPolicyService();
    agent_ = &sb.AddAgent("agent1", "127.0.0.2");

    acc1_ = sb.AddCloudAccount(sb.S3rverAccount("acc1"));
    acc2_ = sb.AddCloudAccount(sb.S3rverAccount("acc2"));
    sb.AddAgentRow(sandbox::AgentRow{});
    sandbox::Tier tier;
    tier.policy_id = sb.AddPolicy("p1");
    tier.account_id = acc1_;
    tier.bucket = kBucket;
    tier1_ = sb.AddTier(tier);
    tier.account_id = acc2_;
    tier.bucket = kOtherBucket;
    tier.primary_volume = "vol2";
    tier2_ = sb.AddTier(tier);
    tier.primary_volume = "vol3";
    tier3_ = sb.AddTier(tier);
    tier.primary_volume = "vol4";
    sb.AddTier(tier);
    sandbox::AgentRow agent2;
    agent2.id = agent2.name = agent2.host = agent2.fdn = "agent2";
    sb.AddAgentRow(agent2);

    auto entry = [&](const char* id, uint32_t t, const char* parent, const char* name, bool isfile) {
      sandbox::Metadata m;
      m.fileid = id;
      m.source = t;
      m.parentid = parent;
      m.name = name;
      m.isfile = isfile;
      sb.AddMetadata(m);
    };
    auto dir = [&](const char* id, uint32_t t, const char* parent, const char* name) {
      entry(id, t, parent, name, false);
    };
    dir("v1", tier1_, "root", "vol1");
    dir("bigdir", tier1_, "v1", "bigdir");
    dir("v2", tier2_, "root", "vol2");
    sb.Sql(JournalGroupSql(1, 1499, tier1_, acc1_, kBucket, "bigdir", "file-1") +
           JournalGroupSql(3, 1001, tier1_, acc1_, kBucket, "bigdir", "file-3"));
    auto object = [&](const std::string& id, uint32_t account, const char* bucket, int64_t size) {
      sb.AddObject({id, tier2_, account, bucket, size});
    };
    auto file = [&](const char* id, uint32_t t, const char* parent,
                    std::vector<std::pair<std::string, std::string>> chunks) {
      entry(id, t, parent, id, true);
      int64_t offset = 0;
      for (const auto& [chunk, objectid] : chunks) {
        if (!objectid.empty()) sb.AddChunk(chunk, objectid);
        sb.AddFileChunk(id, chunk, offset++);
      }
    };
    object(Uuid(4, 1), acc1_, kBucket, 1024);
    object(Uuid(5, 1), acc2_, kOtherBucket, 1024);
    object(Uuid(4, 2), acc1_, kBucket, 10);
    object(Uuid(4, 3), acc1_, kBucket, 10);
    object(Uuid(4, 4), acc1_, kBucket, 1024);
    file("two", tier2_, "v2", {{"chunk-two-a", Uuid(4, 1)}, {"chunk-two-b", Uuid(5, 1)}});
    file("gone", tier2_, "v2", {{"chunk-gone-a", Uuid(4, 2)}, {"chunk-gone-b", Uuid(4, 3)}});
    // In vol3: one chunk in an object of its own, one whose object the
    // object journal does not hold.
    dir("v3", tier3_, "root", "vol3");
    sb.Sql("SET FOREIGN_KEY_CHECKS=0; INSERT INTO core_chunk_journal (chunkid, objectid) VALUES "
           "('chunk-lost', 'no-such-object'); SET FOREIGN_KEY_CHECKS=1;");
    file("partly", tier3_, "v3", {{"chunk-partly", Uuid(4, 4)}, {"chunk-lost", ""}});
    // Also in vol3, for the walk: /walk with a.txt, a directory ".." (with
    // etc below it), sub (with b.txt and "../../../../etc/shadow") and a
    // directory with an empty name (with a.txt below it).
    entry("walk", tier3_, "v3", "walk", false);
    entry("walk-1", tier3_, "walk", "a.txt", true);
    entry("walk-2", tier3_, "walk", "..", false);
    entry("walk-2-1", tier3_, "walk-2", "etc", false);
    entry("walk-3", tier3_, "walk", "sub", false);
    entry("walk-3-1", tier3_, "walk-3", "../../../../etc/shadow", true);
    entry("walk-3-2", tier3_, "walk-3", "b.txt", true);
    entry("walk-4", tier3_, "walk", "", false);
    entry("walk-4-1", tier3_, "walk-4", "a.txt", true);

    std::vector<std::string> stored = Uuids(1, 1499);
    for (auto& k : Uuids(2, 1000)) stored.push_back(k);
    stored.push_back("not-an-object-id.tmp");
    stored.push_back(Uuid(4, 1));
    stored.push_back(Uuid(4, 2));
    stored.push_back(Uuid(4, 4));
    sb.S3Put(kBucket, stored);
    sb.S3Put(kOtherBucket, {Uuid(5, 1)});
  }
  static void TearDownTestSuite() {
    delete sb_;
    sb_ = nullptr;
  }

  struct Ran {
    testsupport::RunResult r;
    std::vector<std::string> statuses;
  };
  static Ran Run(const std::vector<std::string>& args) {
    size_t before = policy_->Requests().size();
    Ran ran{sb_->Run("kexointegrity", args), {}};
    ran.statuses = Statuses(*policy_, before);
    return ran;
  }
  static Ran FindInCloud(const char* bucket = kBucket) {
    return Run({"--find-orphan-objects-in-cloud", "-account-name", "acc1", "-resource-name", bucket});
  }

  static sandbox::Sandbox* sb_;
  static sandbox::FakeService* policy_;
  static sandbox::FakeService* agent_;
  static uint32_t acc1_, acc2_, tier1_, tier2_, tier3_;
};
sandbox::Sandbox* Scans::sb_ = nullptr;
sandbox::FakeService* Scans::policy_ = nullptr;
sandbox::FakeService* Scans::agent_ = nullptr;
uint32_t Scans::acc1_ = 0, Scans::acc2_ = 0, Scans::tier1_ = 0, Scans::tier2_ = 0, Scans::tier3_ = 0;

TEST_F(Scans, OrphansInTheCloudAreFoundAndDeletedButNeverAJournaledObject) {
  // Refused while a migration of the account runs: no listing, no report.
  uint64_t run = sb_->AddRun({tier1_, "running"});
  Ran refused = FindInCloud();
  sb_->Sql("DELETE FROM policy_runhistory WHERE id = " + std::to_string(run));
  EXPECT_EQ(refused.r.status, 0) << refused.r.err;
  EXPECT_EQ(refused.r.out, std::string(kHostLine) + "Migration/Recall job is running for this account \"acc1\", "
                                                    "accountid \"" + std::to_string(acc1_) + "\"\n");

  Ran found = FindInCloud();
  EXPECT_EQ(found.r.status, 0) << found.r.out << found.r.err;
  EXPECT_EQ(found.statuses, (std::vector<std::string>{"Started", "Completed"}));
  const std::string dir = LocationOf(found.r.out);
  EXPECT_THAT(dir, ::testing::MatchesRegex(std::string(kReports) + "orphans-acc1-scan-bucket-[0-9]+"));
  EXPECT_EQ(found.r.out, std::string(kHostLine) + "Reports can be found at location " + dir + "\n");
  ASSERT_EQ(FilesIn(*sb_, dir), (std::vector<std::string>{"orphan1.json", "orphan2.json"}));
  auto first = ReadJson(*sb_, dir + "/orphan1.json");
  auto second = ReadJson(*sb_, dir + "/orphan2.json");
  EXPECT_EQ(first["CloudAccountName"], "acc1");
  EXPECT_EQ(first["BucketName"], kBucket);
  EXPECT_EQ(dir.substr(dir.rfind('-') + 1), first["TimeStamp"]);
  ASSERT_EQ(first["Orphans"].size(), 1000u);
  ASSERT_EQ(second["Orphans"].size(), 1u);
  std::set<std::string> orphans;
  for (const auto* f : {&first, &second}) {
    for (const auto& o : (*f)["Orphans"]) orphans.insert(o["ObjectID"].get<std::string>());
  }
  std::set<std::string> unknown;
  for (auto& k : Uuids(2, 1000)) unknown.insert(k);
  unknown.insert("not-an-object-id.tmp");
  EXPECT_EQ(orphans, unknown);
  EXPECT_EQ(first["Orphans"][0]["Size"], std::string("object " + first["Orphans"][0]["ObjectID"].get<std::string>()).size());
  EXPECT_EQ(sb_->Mode(dir + "/orphan1.json"), 0600);

  // One of them is journaled after the report was written: it stays. The
  // key that is no object id is deleted unchecked. The 1,000 object ids
  // are looked up again in two statements, not one each.
  const std::string late = Uuid(2, 7);
  sb_->AddObject({late, tier1_, acc1_, kBucket, 14});
  const int64_t statements_before = Questions(*sb_);
  Ran deleted = Run({"--delete-orphan-objects", "-folder-path", dir + "/", "-log-level", "info"});
  const int64_t statements = Questions(*sb_) - statements_before;
  EXPECT_LT(statements, 150) << "statements during the deletion, start-up included";
  EXPECT_EQ(deleted.r.status, 0) << deleted.r.out << deleted.r.err;
  EXPECT_EQ(deleted.r.out, std::string(kHostLine) + "Processing " + dir + "/orphan1.json for orphan object deletion \n" +
                               "Processing " + dir + "/orphan2.json for orphan object deletion \n" +
                               "Completed deletion of orphan objects for the run.\n");
  EXPECT_EQ(deleted.statuses, (std::vector<std::string>{"Started", "Completed"}));
  std::vector<std::string> left = sb_->S3List(kBucket);
  std::set<std::string> want;
  for (auto& k : Uuids(1, 1499)) want.insert(k);
  want.insert(late);
  want.insert(Uuid(4, 1));
  want.insert(Uuid(4, 2));
  want.insert(Uuid(4, 4));
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), want);
  EXPECT_THAT(sb_->ReadFile(kLog), HasSubstr("Object " + late + " of bucket scan-bucket is in the object journal now"));

  Ran again = FindInCloud();
  EXPECT_EQ(again.r.status, 0);
  EXPECT_EQ(again.r.out, std::string(kHostLine) + "No orphan object found\n");
}

TEST_F(Scans, RefusedScansAndDeletions) {
  const std::string acc = std::to_string(acc1_);
  Ran unknown = Run({"--find-orphan-objects-in-cloud", "-account-name", "nobody", "-resource-name", kBucket});
  EXPECT_EQ(unknown.r.status, 1);
  EXPECT_THAT(unknown.r.out, StartsWith(std::string(kHostLine) +
                                        "Cloud account name not found in JORV, Name: \"nobody\", ID: 0\n"
                                        "Error finding orphan objects from the cloud: ErrUnknownClAccount"));
  EXPECT_THAT(unknown.r.out, HasSubstr("Error summary: 1 failure"));

  Ran unused = FindInCloud(kOtherBucket);
  EXPECT_EQ(unused.r.status, 0);
  EXPECT_EQ(unused.r.out, std::string(kHostLine) + "Bucket name \"other-bucket\" not used in KEXO server for this "
                                                   "account name \"acc1\", err <nil>\n");

  // A report of a bucket whose account now runs a recall is not deleted;
  // neither is a folder entry that is no report.
  const std::string folder = "/var/opt/tolvar/log/kexo/integrity/handmade";
  sb_->WriteFile(folder + "/a.json", R"({"cloudaccountname": "acc1", "BUCKETNAME": "scan-bucket",
    "Orphans": [{"ObjectID": ")" + Uuid(1, 1) + R"(", "Size": 3}]})", 0600);
  std::filesystem::create_directories(sb_->HostPath(folder + "/b"));
  uint64_t run = sb_->AddRun({tier1_, "running"});
  Ran refused = Run({"--delete-orphan-objects", "-folder-path", folder});
  sb_->Sql("DELETE FROM policy_runhistory WHERE id = " + std::to_string(run));
  EXPECT_EQ(refused.r.status, 1);
  EXPECT_EQ(refused.r.out.substr(0, refused.r.out.find("Error summary")),
            std::string(kHostLine) + "Processing " + folder + "/a.json for orphan object deletion \n" +
                "Processing " + folder + "/b for orphan object deletion \n");
  EXPECT_THAT(refused.r.out, HasSubstr("report files not read: 1"));
  EXPECT_THAT(refused.r.out, HasSubstr("report files not deleted: 1 (first: Migration/Recall job is running"));
  auto left = sb_->S3List(kBucket);
  EXPECT_NE(std::find(left.begin(), left.end(), Uuid(1, 1)), left.end());

  // A report file given in place of its folder: nothing is deleted, and
  // the run says so rather than claim a completed deletion.
  Ran file = Run({"--delete-orphan-objects", "-folder-path", folder + "/a.json"});
  EXPECT_EQ(file.r.status, 1);
  EXPECT_THAT(file.r.out, StartsWith(std::string(kHostLine) + "Error summary: 1 failure"));
  EXPECT_THAT(file.r.out, HasSubstr("report folder not read: 1 (first: open " + folder + "/a.json: Not a directory)"));
  EXPECT_THAT(file.r.out, Not(HasSubstr("Completed deletion")));
  EXPECT_EQ(file.statuses, (std::vector<std::string>{"Started", "Completed"}));
}

// A crafted report whose keys read as journaled ids followed by what a
// request would cut (a NUL), change (CR, LF) or trim (white space): none
// of them is sent, each counts as a failed deletion, and the journaled
// objects stay. The report's real orphan is still deleted.
TEST_F(Scans, ReportKeysNoRequestCarriesExactlyAreNotDeleted) {
  const std::string folder = "/var/opt/tolvar/log/kexo/integrity/crafted";
  const std::string stray = "stray-orphan.tmp";
  sb_->S3Put(kBucket, {stray});
  const std::vector<std::string> tails = {"\\u0000", "\\u0000junk", "\\n", "\\r", " ", "\\u00a0"};
  std::string orphans;
  for (size_t i = 0; i < tails.size(); ++i) {
    orphans += R"({"ObjectID": ")" + Uuid(1, 11 + i) + tails[i] + R"(", "Size": 3}, )";
  }
  orphans += R"({"ObjectID": ")" + stray + R"(", "Size": 3})";
  sb_->WriteFile(folder + "/orphan1.json",
                 R"({"CloudAccountName": "acc1", "BucketName": "scan-bucket", "TimeStamp": "1", "Orphans": [)" +
                     orphans + "]}",
                 0600);

  Ran ran = Run({"--delete-orphan-objects", "-folder-path", folder});
  EXPECT_EQ(ran.r.status, 1) << ran.r.out << ran.r.err;
  EXPECT_THAT(ran.r.out, StartsWith(std::string(kHostLine) + "Processing " + folder +
                                    "/orphan1.json for orphan object deletion \nError summary: 6 failures"));
  EXPECT_THAT(ran.r.out, HasSubstr("objects not deleted (key cannot be named exactly): 6 (first: object key \"" +
                                   Uuid(1, 11) + "\\x00\" cannot be named exactly: it holds the control character "
                                   "U+0000 at byte 36)"));
  EXPECT_THAT(ran.r.out, Not(HasSubstr("Completed deletion")));
  auto left = sb_->S3List(kBucket);
  for (size_t i = 0; i < tails.size(); ++i) {
    EXPECT_NE(std::find(left.begin(), left.end(), Uuid(1, 11 + i)), left.end()) << Uuid(1, 11 + i);
  }
  EXPECT_EQ(std::find(left.begin(), left.end(), stray), left.end());
  const std::string log = sb_->ReadFile(kLog);
  EXPECT_EQ(Occurrences(log, "Not deleting from bucket scan-bucket: object key"), tails.size());
}

TEST_F(Scans, JournalObjectsMissingFromTheirBuckets) {
  struct Case {
    const char* fileid;
    nlohmann::ordered_json orphans;
  };
  const Case cases[] = {
      // Objects in two buckets of two accounts, all present.
      {"two", nullptr},
      {"gone", nlohmann::ordered_json::array({{{"ObjectId", Uuid(4, 3)}, {"ChunkId", "chunk-gone-b"}}})},
      {"bigdir", nullptr},  // no chunks
  };
  for (const auto& c : cases) {
    Ran ran = Run({"--find-orphan-objects-in-db", "-file-id", c.fileid});
    EXPECT_EQ(ran.r.status, 0) << c.fileid << ran.r.out << ran.r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ran.r.out, m,
                                  std::regex("Reports can be found at location (" + std::string(kReports) +
                                             "orphans-in-db-for-file/orphans([0-9]+)\\.json)\n$")))
        << ran.r.out;
    auto report = ReadJson(*sb_, m[1]);
    EXPECT_EQ(report, (nlohmann::ordered_json{{"FileId", c.fileid}, {"TimeStamp", m[2]}, {"Orphans", c.orphans}}))
        << c.fileid;
  }

  // Every file of agent1's vol1: 1,001 of the 2,500 lost their object.
  Ran volume = Run({"--find-orphan-objects-in-db-for-volume", "-host-name", "agent1", "-volume-name", "vol1",
                    "-concurrency", "8"});
  EXPECT_EQ(volume.r.status, 0) << volume.r.out << volume.r.err;
  const std::string dir = LocationOf(volume.r.out);
  EXPECT_THAT(dir, ::testing::MatchesRegex(std::string(kReports) + "orphans-in-db-for-tier-agent1-vol1-[0-9]+"));
  ASSERT_EQ(FilesIn(*sb_, dir), (std::vector<std::string>{"orphans1.json", "orphans2.json"}));
  auto first = ReadJson(*sb_, dir + "/orphans1.json");
  EXPECT_EQ(first["HostName"], "agent1");
  EXPECT_EQ(first["VolumeName"], "vol1");
  std::set<std::string> files, objects;
  for (const char* name : {"/orphans1.json", "/orphans2.json"}) {
    auto report = ReadJson(*sb_, dir + name);
    for (const auto& rec : report["Orphans"]) {
      files.insert(rec["FileId"].get<std::string>());
      for (const auto& o : rec["ObjectId"]) objects.insert(o.get<std::string>());
    }
  }
  EXPECT_EQ(first["Orphans"].size(), 1000u);
  EXPECT_EQ(files.size(), 1001u);
  EXPECT_EQ(files.count("file-3-1001"), 1u);
  auto missing = Uuids(3, 1001);
  EXPECT_EQ(objects, std::set<std::string>(missing.begin(), missing.end()));

  Ran clean = Run({"--find-orphan-objects-in-db-for-volume", "-host-name", "agent1", "-volume-name", "vol2"});
  EXPECT_EQ(clean.r.status, 0);
  EXPECT_EQ(clean.r.out, std::string(kHostLine) + "Reports can be found at location " + LocationOf(clean.r.out) +
                             "\n");
}

// A volume scan of names the journal does not know checked nothing, and
// says so; a known volume without files is clean.
TEST_F(Scans, VolumeScanOfAnUnknownAgentOrVolume) {
  struct Case {
    const char* host;
    const char* volume;
    const char* line;
  } cases[] = {
      {"agent9", "vol1", "Agent name \"agent9\" not found in JORV, volume \"vol1\" not checked\n"},
      {"agent1", "vol9", "Volume name \"vol9\" not found in JORV for agent name \"agent1\"\n"},
      // agent1's volume, not agent2's.
      {"agent2", "vol1", "Volume name \"vol1\" not found in JORV for agent name \"agent2\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.volume);
    Ran ran = Run({"--find-orphan-objects-in-db-for-volume", "-host-name", c.host, "-volume-name", c.volume});
    EXPECT_EQ(ran.r.status, 1);
    EXPECT_THAT(ran.r.out, StartsWith(std::string(kHostLine) + c.line + "Error summary: 1 failure"));
    EXPECT_THAT(ran.r.out, HasSubstr("scan not started: 1 (first: ErrUnknown"));
    EXPECT_THAT(ran.r.out, Not(HasSubstr("No Dangling object found")));
    EXPECT_EQ(ran.statuses, (std::vector<std::string>{"Started", "Completed"}));
  }

  Ran empty = Run({"--find-orphan-objects-in-db-for-volume", "-host-name", "agent1", "-volume-name", "vol4"});
  EXPECT_EQ(empty.r.status, 0) << empty.r.out << empty.r.err;
  EXPECT_EQ(empty.r.out, std::string(kHostLine) + "No Dangling object found\n");
}

TEST_F(Scans, SizeComparison) {
  struct Case {
    const char* fileid;
    int64_t volume_size;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"two", 2048, 0,
       "Successfully matched total size of file and corresponding object ids, and size of file is 2.00 KB\n"},
      {"two", 2048 + 1500000, 0,
       "There is mismatch in total size of file and corresponding object ids 1.5e+06 \n"
       "Size of file on cloud is 2.00 KB \nSize of file on volume is 1.43 MB \n"},
      {"bigdir", 0, 0, "file-id points to a directory, Size on cloud is 0.\n"},
      // A chunk whose object is unknown: the comparison of what is known,
      // then the failure.
      {"partly", 1024, 1,
       "Successfully matched total size of file and corresponding object ids, and size of file is 1.00 KB\n"
       "Error summary: 1 failure"},
  };
  for (const auto& c : cases) {
    agent_->On("POST", "/api/v1/getfileinfo", sandbox::Reply(200, R"({"Size":)" + std::to_string(c.volume_size) + "}"));
    Ran ran = Run({"--compare-size", "-file-id", c.fileid});
    EXPECT_EQ(ran.r.status, c.status) << c.fileid << ran.r.err;
    EXPECT_THAT(ran.r.out, StartsWith(kHostLine + c.out)) << c.fileid;
  }
  agent_->On("POST", "/api/v1/getfileinfo", sandbox::Reply(400, "not here"));
  Ran missing = Run({"--compare-size", "-file-id", "two"});
  EXPECT_EQ(missing.r.status, 1);
  EXPECT_THAT(missing.r.out, StartsWith(std::string(kHostLine) + "Error while comparing size of file and "
                                                                 "corresponding object ids: Bad Request\n"));
}

TEST_F(Scans, ValidationOfEntries) {
  // The agent walks a directory itself; a file is only looked up.
  agent_->On("POST", "/api/v1/integritydiriterate", sandbox::Reply(200, "{}"));
  size_t before = agent_->Requests().size();
  Ran dir = Run({"--validate-entries-in-db", "-file-id", "bigdir", "-concurrency", "7"});
  EXPECT_EQ(dir.r.status, 0) << dir.r.err;
  EXPECT_EQ(dir.r.out, std::string(kHostLine) + "Fileid bigdir is  present in database \n"
                                                "Report available at server agent1 at location "
                                                "/var/opt/tolvar/log/kexoagent/integrity/\n");
  auto reqs = agent_->Requests();
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(reqs.back().path, "/api/v1/integritydiriterate");
  EXPECT_EQ(reqs.back().body, R"({"file":"/media/duv/vol1_CBV/bigdir","concurrency":7})");
  Ran file = Run({"--validate-entries-in-db", "-file-id", "file-1-1"});
  EXPECT_EQ(file.r.out, std::string(kHostLine) + "Fileid file-1-1 is  present in database \n");
  Ran absent = Run({"--validate-entries-in-db", "-file-id", "nosuch"});
  EXPECT_EQ(absent.r.status, 1);
  EXPECT_EQ(absent.r.out, std::string(kHostLine) + "Fileid nosuch is not present in database \n");

  // The walk of bigdir: every entry exists, every one is a file but bigdir.
  const std::string reports = std::string(kReports) + "bigdir";
  struct Case {
    sandbox::Reply reply;
    int status;
    std::vector<std::string> files;
    std::string last_status;
  };
  const Case cases[] = {
      {sandbox::Reply(200, R"({"Size":1})"), 0, {"1000.json", "2000.json", "2501.json"}, "exists"},
      // bigdir is not on the volume: its children are not looked at.
      {sandbox::Reply(400, ""), 0, {"1.json"}, "not exists"},
      {sandbox::Reply(500, ""), 1, {"1.json"}, "unknown"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(sb_->HostPath(reports));
    agent_->On("POST", "/api/v1/getfileinfo", c.reply);
    Ran ran = Run({"--validate-entries-in-volume", "-file-id", "bigdir"});
    EXPECT_EQ(ran.r.status, c.status) << ran.r.out << ran.r.err;
    EXPECT_THAT(ran.r.out, StartsWith(std::string(kHostLine) + "Report available at server at location " + reports +
                                      "/\n"));
    ASSERT_EQ(FilesIn(*sb_, reports), c.files) << c.last_status;
    auto last = ReadJson(*sb_, reports + "/" + c.files.back());
    EXPECT_EQ(last["entries"].back()["status"], c.last_status);
    if (c.files.size() == 1) {
      EXPECT_EQ(last["entries"].size(), 1u);
      EXPECT_EQ(last["entries"][0]["filename"], "/media/duv/vol1_CBV/bigdir");
    } else {
      std::set<std::string> ids;
      for (const auto& f : c.files) {
        auto report = ReadJson(*sb_, reports + "/" + f);
        for (const auto& e : report["entries"]) ids.insert(e["fileid"].get<std::string>());
      }
      EXPECT_EQ(ids.size(), 2501u);
      EXPECT_EQ(ids.count("file-3-17"), 1u);
    }
  }
}

TEST_F(Scans, TheWalkSkipsNamesThatWouldLeaveTheVolume) {
  // Each such entry is a failure, never asked of the agent and not
  // reported; the walk goes on with the others.
  agent_->On("POST", "/api/v1/getfileinfo", sandbox::Reply(200, R"({"Size":1})"));
  const std::string reports = std::string(kReports) + "walk";
  size_t asked = agent_->Requests().size();
  Ran ran = Run({"--validate-entries-in-volume", "-file-id", "walk", "-concurrency", "2"});
  EXPECT_EQ(ran.r.status, 1) << ran.r.err;
  EXPECT_THAT(ran.r.out, StartsWith(std::string(kHostLine) + "Report available at server at location " + reports +
                                    "/\nError summary: 3 failures"));
  EXPECT_THAT(ran.r.out, HasSubstr("  entries not validated (name refused in a volume path): 3 (first: the journal "
                                   "name of fileid walk-"));
  EXPECT_EQ(ran.statuses, (std::vector<std::string>{"Started", "Completed"}));

  // Four entries reported, the four asked of the agent.
  EXPECT_EQ(FilesIn(*sb_, reports), std::vector<std::string>{"4.json"});
  auto reqs = agent_->Requests();
  std::vector<std::string> asked_paths;
  for (size_t i = asked; i < reqs.size(); ++i) asked_paths.push_back(reqs[i].body);
  std::sort(asked_paths.begin(), asked_paths.end());
  EXPECT_EQ(asked_paths,
            (std::vector<std::string>{R"("/media/duv/vol3_CBV/walk")", R"("/media/duv/vol3_CBV/walk/a.txt")",
                                      R"("/media/duv/vol3_CBV/walk/sub")", R"("/media/duv/vol3_CBV/walk/sub/b.txt")"}));

  // The other commands that build an entry's path refuse one below the
  // empty name, asking the agent nothing: the walk's start, the
  // directory handed to the agent and the size comparison.
  agent_->On("POST", "/api/v1/integritydiriterate", sandbox::Reply(200, "{}"));
  asked = agent_->Requests().size();
  const std::string refusal = "the journal name of fileid walk-4 is \"\", which cannot go into a volume path\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--validate-entries-in-volume", "-file-id", "walk-4-1"}, "Error while checking fileid in volume: " + refusal},
      {{"--validate-entries-in-db", "-file-id", "walk-4"}, "Error while checking fileid in database: " + refusal},
      {{"--compare-size", "-file-id", "walk-4-1"},
       "Error while comparing size of file and corresponding object ids: " + refusal + "Error summary: 1 failure"},
  };
  for (const auto& c : cases) {
    Ran refused = Run(c.args);
    EXPECT_EQ(refused.r.status, 1) << c.args[0] << refused.r.err;
    EXPECT_THAT(refused.r.out, StartsWith(std::string(kHostLine) + c.out)) << c.args[0];
  }
  EXPECT_EQ(agent_->Requests().size(), asked);
}

// A sandbox of its own for a scan that fails in the middle: the
// installation, s3rver, the policy service and account acc1 with a tier
// on kBucket.
struct FailureSandbox {
  FailureSandbox() {
    sb.SeedInstallation();
    sb.StartS3rver();
    policy = &sb.AddPolicyService();
    account = sb.AddCloudAccount(sb.S3rverAccount("acc1"));
    sb.AddAgentRow(sandbox::AgentRow{});
    sandbox::Tier tier;
    tier.policy_id = sb.AddPolicy("p1");
    tier.account_id = account;
    tier.bucket = kBucket;
    tier_id = sb.AddTier(tier);
  }
  sandbox::Sandbox sb;
  sandbox::FakeService* policy = nullptr;
  uint32_t account = 0, tier_id = 0;
};

// A scan whose journal, or whose store, goes away in the middle: a sandbox
// of its own. Holding a write lock on the object journal stalls the checks,
// and with them the listing once the feeder's bound is reached, so that
// either can be taken away at a known point.
TEST(ScanFailures, JournalOrStoreGoneInTheMiddle) {
  FailureSandbox f;
  sandbox::Sandbox& sb = f.sb;
  auto& policy = *f.policy;
  // More objects than the listing can run ahead of stalled checks: 4,096
  // unfinished checks, 8,192 listed objects waiting for the feeder and the
  // page in hand, with pages to spare.
  const int n = 15000;
  sb.S3Put(kBucket, Uuids(2, n));

  // The scan, started with its "Started" post held back long enough for
  // the lock to be taken after the program opened its journal (which
  // needs the table) and before its first lookup.
  auto scan = [&](const std::string& name) {
    policy.On("POST", kRunInfo, {sandbox::Reply(200, "{}").Delay(3s), sandbox::Reply(200, "{}")});
    size_t posted = policy.Requests().size();
    const std::string out = sb.ScratchDir() + "/" + name + ".out";
    auto p = sb.Start("kexointegrity",
                      {"--find-orphan-objects-in-cloud", "-account-name", "acc1", "-resource-name", kBucket,
                       "-log-level", "debug"},
                      {}, out, out);
    EXPECT_TRUE(policy.WaitForRequests(posted + 1, 60s));
    return std::make_pair(std::move(p), out);
  };
  // A write lock on the object journal, held by a client of its own.
  auto lock = [&] {
    auto p = std::make_unique<testsupport::Process>(std::vector<std::string>{
        "mariadb", "--no-defaults", "--socket=" + sb.mariadb().socket(), "-uroot", "KEXOCore", "-e",
        "LOCK TABLES core_object_journal WRITE; DO SLEEP(600);"});
    for (int i = 0; i < 3000; ++i) {
      if (sb.Sql("SHOW OPEN TABLES WHERE `Table` = 'core_object_journal' AND In_use > 0").find("core_object_journal") !=
          std::string::npos) {
        return p;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the lock was not taken";
    return p;
  };
  auto unlock = [&](testsupport::Process& p) {
    std::string id = sb.Sql("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'DO SLEEP%'");
    if (!id.empty()) sb.Sql("KILL " + id);
    p.Stop(0);
  };
  // Waits until the feeder has taken `count` objects.
  auto wait_for_feeder = [&](size_t log_from, int count) {
    const std::string line = "CheckForDanglingInDB: obj ";
    const std::string mark = ", count " + std::to_string(count - 1) + "\"";
    for (int i = 0; i < 6000; ++i) {
      std::string log = sb.ReadFile(kLog).substr(log_from);
      if (log.find(mark) != std::string::npos) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the feeder did not take " << count << " objects";
  };
  auto expect_failed = [&](testsupport::Process& p, const std::string& out, const std::string& kind) {
    ASSERT_TRUE(p.Wait(120000));
    EXPECT_EQ(p.status(), 1);
    std::string text = Slurp(out);
    EXPECT_THAT(text, HasSubstr("Error summary: "));
    EXPECT_THAT(text, HasSubstr(kind));
    EXPECT_THAT(text, Not(HasSubstr("No orphan object found")));
  };

  // The journal is killed while the checks wait for it.
  {
    size_t posted = policy.Requests().size();
    size_t log_from = sb.Exists(kLog) ? sb.ReadFile(kLog).size() : 0;
    auto [p, out] = scan("journal");
    auto held = lock();
    wait_for_feeder(log_from, 4096);
    sb.KillMariaDb();
    expect_failed(*p, out, "objects not checked (journal lookup failed): ");
    EXPECT_EQ(Statuses(policy, posted), (std::vector<std::string>{"Started", "Completed"}));
    held->Stop(0);
    sb.RestartMariaDb();
  }
  // The store goes away while the listing waits for the checks.
  {
    size_t log_from = sb.ReadFile(kLog).size();
    auto [p, out] = scan("store");
    auto held = lock();
    wait_for_feeder(log_from, 4096);
    sb.StopS3rver();
    unlock(*held);
    expect_failed(*p, out, "bucket listing failed: 1");
    // What was listed before is reported: all of it unknown to the journal.
    std::string text = Slurp(out);
    EXPECT_THAT(text, HasSubstr("Reports can be found at location "));
  }
}

// A scan one of whose journal statements fails while the others succeed:
// the objects of that batch are failures, none of them is reported, and
// every other unknown object is. The statements are held up by a write
// lock on the object journal; one of them is then interrupted on the
// server.
TEST(ScanFailures, OneBatchStatementFailsPartWay) {
  FailureSandbox f;
  sandbox::Sandbox& sb = f.sb;
  auto& policy = *f.policy;
  const uint32_t account = f.account, tier_id = f.tier_id;
  // 1,400 unknown objects listed first, then 100 journaled ones: every
  // batch of the scan holds unknown objects.
  sb.Sql(JournalGroupSql(3, 100, tier_id, account, kBucket, "root", "file-3"));
  std::vector<std::string> unknown = Uuids(2, 1400), journaled = Uuids(3, 100);
  std::vector<std::string> stored = unknown;
  stored.insert(stored.end(), journaled.begin(), journaled.end());
  sb.S3Put(kBucket, stored);

  // The "Started" post is held back so that the lock is taken after the
  // program opened its journal and before its first lookup.
  policy.On("POST", kRunInfo, {sandbox::Reply(200, "{}").Delay(3s), sandbox::Reply(200, "{}")});
  const std::string out = sb.ScratchDir() + "/scan.out";
  auto scan = sb.Start("kexointegrity",
                       {"--find-orphan-objects-in-cloud", "-account-name", "acc1", "-resource-name", kBucket},
                       {}, out, out);
  ASSERT_TRUE(policy.WaitForRequests(1, 60s));
  ASSERT_FALSE(InterruptFirstLookup(sb).empty()) << "no lookup waits for the journal";

  ASSERT_TRUE(scan->Wait(120000));
  EXPECT_EQ(scan->status(), 1);
  const std::string text = Slurp(out);

  // The failed batch's objects, from their lines in the log.
  std::set<std::string> failed;
  const std::string log = sb.ReadFile(kLog);
  std::regex line("Error while getting object details\\(([0-9a-f-]{36})\\) from object journal failed");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) failed.insert((*it)[1]);
  ASSERT_FALSE(failed.empty());
  EXPECT_LE(failed.size(), jorvsql::kObjectBatch);
  EXPECT_THAT(text, HasSubstr("objects not checked (journal lookup failed): " + std::to_string(failed.size()) +
                              " (first: "));
  EXPECT_THAT(text, HasSubstr(platform::Sprintf("Error summary: %d failures", failed.size())));

  const std::string dir = LocationOf(text);
  ASSERT_FALSE(dir.empty()) << text;
  std::set<std::string> reported;
  for (const auto& name : FilesIn(sb, dir)) {
    auto report = ReadJson(sb, dir + "/" + name);
    for (const auto& o : report["Orphans"]) reported.insert(o["ObjectID"].get<std::string>());
  }
  std::set<std::string> want;
  for (const auto& k : unknown) {
    if (!failed.count(k)) want.insert(k);
  }
  EXPECT_LT(want.size(), unknown.size());
  EXPECT_EQ(reported, want);
}

// The deletion's re-check of a report, one of whose two journal statements
// fails: the keys of that statement are failures and stay in the bucket,
// while the other statement's keys meet the gate as usual (the journaled
// one kept, the unknown ones deleted) and the key that is no object id is
// deleted unchecked. The lookups are held up by a write lock on the object
// journal; the first one is then interrupted on the server.
TEST(ScanFailures, DeletionLookupFailsForOneStatement) {
  FailureSandbox f;
  sandbox::Sandbox& sb = f.sb;
  auto& policy = *f.policy;
  // The report: 512 unknown ids (the first statement), a key that is no
  // object id, 88 more unknown ids and one the journal names now (the
  // second statement).
  const std::vector<std::string> unknown = Uuids(2, 600);
  const std::string journaled = Uuid(3, 1), plain = "not-an-object-id.tmp";
  sb.AddObject({journaled, f.tier_id, f.account, kBucket, 14});
  std::vector<std::string> keys(unknown.begin(), unknown.begin() + 512);
  keys.push_back(plain);
  keys.insert(keys.end(), unknown.begin() + 512, unknown.end());
  keys.push_back(journaled);
  sb.S3Put(kBucket, keys);
  std::string orphans;
  for (const auto& k : keys) {
    orphans += std::string(orphans.empty() ? "" : ", ") + R"({"ObjectID": ")" + k + R"(", "Size": 3})";
  }
  const std::string folder = "/var/opt/tolvar/log/kexo/integrity/orphans-acc1-scan-bucket-1";
  sb.WriteFile(folder + "/orphan1.json",
               R"({"CloudAccountName": "acc1", "BucketName": "scan-bucket", "TimeStamp": "1", "Orphans": [)" +
                   orphans + "]}",
               0600);

  // The "Started" post is held back so that the lock is taken after the
  // program opened its journal and before its first lookup.
  policy.On("POST", kRunInfo, {sandbox::Reply(200, "{}").Delay(3s), sandbox::Reply(200, "{}")});
  const std::string out = sb.ScratchDir() + "/delete.out";
  auto run = sb.Start("kexointegrity", {"--delete-orphan-objects", "-folder-path", folder, "-log-level", "info"}, {},
                      out, out);
  ASSERT_TRUE(policy.WaitForRequests(1, 60s));
  const std::string ids = InterruptFirstLookup(sb);
  ASSERT_FALSE(ids.empty()) << "no batched lookup waits for the journal";
  EXPECT_LE(std::count(ids.begin(), ids.end(), '\n'), 1) << "one lookup at a time: " << ids;

  ASSERT_TRUE(run->Wait(120000));
  EXPECT_EQ(run->status(), 1);
  const std::string text = Slurp(out);
  EXPECT_THAT(text, HasSubstr("Error summary: 512 failures"));
  EXPECT_THAT(text, HasSubstr("objects not deleted (journal lookup failed): 512 (first: "));
  EXPECT_THAT(text, Not(HasSubstr("Completed deletion")));

  const std::string log = sb.ReadFile(kLog);
  for (size_t i = 0; i < 600; ++i) {
    EXPECT_EQ(Occurrences(log, "Object " + unknown[i] + " of bucket scan-bucket not deleted: its journal lookup "
                                                        "failed, Err: "),
              i < 512 ? 1u : 0u)
        << unknown[i];
  }
  EXPECT_THAT(log, HasSubstr("Object " + journaled + " of bucket scan-bucket is in the object journal now: not "
                                                     "deleted"));
  std::vector<std::string> left = sb.S3List(kBucket);
  std::set<std::string> want(unknown.begin(), unknown.begin() + 512);
  want.insert(journaled);
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), want);
}

}  // namespace
}  // namespace kexointegrity
