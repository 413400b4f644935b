// The flows in process: --update and --opensearch against a real ZooKeeper
// (TLS), the search-engine fake (plain HTTP), the recording Kafka
// administration and the command-file FUSE file system; the settings-file
// readers of --moveswarmtok3s and the Java version rule.
#include <sys/stat.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "microservices/common/analytics/analytics.h"
#include "microservices/common/crypt/crypt.h"
#include "platform/base/files.h"
#include "shared/kxlog/kxlog.h"
#include "shared/kxzk/kxzk.h"
#include "shared/kxzk/kxzk_testenv.h"
#include "shared/manage/manage.h"
#include "shared/vfs/vfs.h"
#include "testsupport/cmdfs/cmdfs.h"
#include "testsupport/kafkaadmin/kafkaadmin.h"
#include "testsupport/searchfake/searchfake.h"
#include "testsupport/testsupport.h"
#include "tools/kexomigrate/internal.h"

namespace kexomigrate {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using kxzk_testenv::RawDeleteTree;
using kxzk_testenv::RawGet;
using kxzk_testenv::RawPut;

// Runs kexomigrate's commands inside the test process and compares exit status, exact output and
// what is left in the store, the search engine and Kafka. Command tests go through Call to
// Dispatch; the helper tests call the settings readers and the Java rule directly. UpdateTest
// rebuilds the shared state before each of its tests, because paths, output, pauses and clock are
// process-wide overrides. This constant is initialized before main, so logging and the ZooKeeper
// environment are ready first, and the four variables inherited from the caller's shell are gone.
const bool kSetUp = [] {
  kxlog::KxlogInit({stderr, "Error", "flows_test"});
  kxzk_testenv::Get();
  for (const char* v : {"OS_URI", "OS_SECURE_MODE", "KAFKA_URI", "KAFKA_SECURE_MODE"}) unsetenv(v);
  return true;
}();

constexpr const char* kConfig = "/dransel/kexo/config";

// Holds the handler's output only; what Dispatch writes to its error stream is not kept here.
struct Outcome {
  int status;
  std::string out;
};

// Puts the program name in front, since Dispatch expects the command in args[1] and its options
// from args[2] on. Usage text and parse errors go to err, which is dropped, so a mistyped option
// shows up only as status 2.
Outcome Call(std::vector<std::string> args) {
  std::ostringstream out, err;
  testing::SetOutput(&out);
  args.insert(args.begin(), "kexomigrate");
  // Keys loaded by an earlier call would otherwise still be in memory; after the reset each run
  // has to load them itself, as a fresh process would.
  crypt::testing::ResetState();
  int status = Dispatch(args, err);
  // The override points at the local stream, so it must be cleared before this function returns;
  // later messages would otherwise go to a destroyed object.
  testing::SetOutput(nullptr);
  return {status, out.str()};
}

// Tells a missing node from an empty one. The tests need both: the rsa marker is written with an
// empty value, so "" means written and "<absent>" means not written.
std::string Param(const std::string& key) { return RawGet(std::string(kConfig) + "/" + key).value_or("<absent>"); }

// An installation after the upgrade of its core services: the RSA pair on
// disk, the KEXO key wrapped with it in the store, the search engine, Kafka
// (three brokers), a cluster whose POOL_A runs here with VOL_A1 mounted at
// /media/vol1, and the server's own name srv1.
class UpdateTest : public ::testing::Test {
 protected:
  // Paths are set first, then the store is cleaned, the keys are stored, and last the cluster and
  // its files are faked. The assertions end only SetUp, but a fatal failure here also makes
  // GoogleTest skip the test body.
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>();
    Paths p;
    p.key_dir = dir_->File("certs") + "/";
    ASSERT_EQ(mkdir(dir_->File("certs").c_str(), 0755), 0);
    testing::SetPaths(p);
    kxzk_testenv::Restore();
    // Clears what earlier tests or runs may have left. A remaining agentconfig record matters
    // most: with it, --update reports that ZooKeeper is already updated and skips its work.
    for (const char* node : {"agentconfig", "mediavolume", "rsa", "osuri", "esuri", "essecuremode", "ossecuremode"}) {
      RawDeleteTree(std::string(kConfig) + "/" + node);
    }
    crypt::testing::ResetState();
    // The order is fixed: the pair must exist on disk before InitKeys can load it, and it must be
    // loaded before the KEXO key can be wrapped with it.
    ASSERT_FALSE(crypt::GenerateAndWriteKeyPair(p.key_dir));
    ASSERT_FALSE(crypt::InitKeys(p.key_dir));
    auto wrapped = crypt::WrapKEXOKey(std::string(32, '\x11'));
    ASSERT_TRUE(wrapped.ok());
    ASSERT_FALSE(kxzk::SetConfigParam("kexokey", *wrapped));
    // Forgets the pair just loaded, so that the code under test has to read it from key_dir again.
    crypt::testing::ResetState();

    ASSERT_FALSE(kxzk::SetConfigParam("osuri", search_.address()));
    ASSERT_FALSE(kxzk::SetConfigParam("ossecuremode", "no"));
    ASSERT_FALSE(kxzk::SetConfigParam("kafkauri", "k1:9094,k2:9094,k3:9094"));
    ASSERT_FALSE(kxzk::SetConfigParam("kafkasecuremode", "no"));
    // Every test starts past the health cache of the one before.
    static Clock::time_point now = Clock::now();
    // The static value outlives the fixture, so each SetUp moves it two minutes further: the third
    // test starts six minutes after the first reading. The lambda copies it, which makes time
    // stand still within a test.
    now += std::chrono::minutes(2);
    analytics::testing::SetClock([t = now] { return t; });
    // Waits are recorded instead of slept, so the retry test can check their number and length
    // without taking that time.
    testing::SetPause([this](std::chrono::milliseconds d) { pauses_.push_back(d); });

    cmdfs::Cluster c;
    // The last argument is the node a pool runs on. srv1 equals the server-name written to
    // qvd.conf below, which makes POOL_A local and POOL_B remote.
    c.resources = {cmdfs::PoolResource("POOL_A_SERVER", "cn=POOL_A,o=org", "POOL_A", "Running", "srv1"),
                   cmdfs::PoolResource("POOL_B_SERVER", "cn=POOL_B,o=org", "POOL_B", "Running", "srv2")};
    c.pools["POOL_A"] = {"VOL_A1"};
    fs_ = std::make_unique<cmdfs::CmdFs>(c);
    manage::testing::SetRoot(fs_->Root());
    // Both volumes are listed as mounted, so a missing mount cannot be the reason why /media/vol2
    // finds no owner.
    WriteFile("mtab", "VOL_A1 /media/vol1 duvvol rw 0 0\nVOL_B1 /media/vol2 duvvol rw 0 0\n");
    WriteFile("qvd.conf", "server-name=srv1\n");
    vfs::testing::SetFiles(dir_->File("mtab"), dir_->File("qvd.conf"));
  }
  // GoogleTest calls this before the fixture's members are destroyed. The overrides refer to those
  // members: the pause lambda captures this, and the root and file paths lie in fs_ and dir_, so
  // they must be withdrawn here.
  void TearDown() override {
    manage::testing::SetRoot("");
    vfs::testing::SetFiles("", "");
    analytics::testing::Reset();
    testing::SetPause(nullptr);
    testing::SetPaths(Paths());
    crypt::testing::ResetState();
  }
  // A failed assertion in this helper leaves only the helper; the calling test is marked as failed
  // but goes on.
  void WriteFile(const std::string& name, const std::string& text) {
    ASSERT_FALSE(platform::WriteFileAtomic(dir_->File(name), text, 0644));
  }
  Outcome Update(const std::string& prefix_path) {
    return Call({"--update", "-zk_uri", kxzk_testenv::Get().uri, "-prefix_path", prefix_path});
  }

  // Members are destroyed in reverse order, so the fake file system goes before the directory that
  // holds the certificates, mtab and qvd.conf.
  std::unique_ptr<testsupport::TempDir> dir_;
  searchfake::SearchFake search_;
  kafkaadmin::RecordingAdmin kafka_;
  std::unique_ptr<cmdfs::CmdFs> fs_;
  // One entry per Pause call, collected over the whole test and not cleared between runs.
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(UpdateTest, UpdatesOnceAndRegistersTheClusterResourceOfThePath) {
  // Three documents make the progress output move in thirds: 33.33, 66.67 and 100.00 percent. The
  // single job document below goes straight to 100.00. No cloudstat_fileinfo is created, so that
  // copy takes its "Not Found" branch.
  for (int i = 1; i <= 3; i++) search_.PutDoc("cloudstat_cache", "c" + std::to_string(i), {{"FullPath", i}});
  search_.PutDoc("cloudstat_jobinfo", "j1", {{"ID", 1}});
  for (const char* old : {"status_summary", "fernwhisk_md", "vol1_tierinfo", "vol_1"}) search_.PutIndex(old);

  // The trailing slash is deliberate input: the path is expected in the store as /media/vol1,
  // without it.
  Outcome r = Update("/media/vol1/");
  ASSERT_EQ(r.status, 0) << r.out;
  // Compared as a whole, so the order of the three copies and the exact line feeds count. Some
  // messages end without one, and the next text follows on the same line.
  EXPECT_EQ(r.out,
            "\nReindexing cloudstat_cache to reporting_cache :\n"
            "\nCreated new index reporting_cache\n"
            "\rCompleted 33.33%...\rCompleted 66.67%...\rCompleted 100.00%...\n"
            "\nReindexing cloudstat_fileinfo to reporting_fileinfo :\n"
            "Index cloudstat_fileinfo Not Found, Reindexing not necessary"
            "\nReindexing cloudstat_jobinfo to reporting_jobinfo :\n"
            "\nCreated new index reporting_jobinfo\n"
            "\rCompleted 100.00%...\n"
            "Deleting old insights indices"
            "Getting server name for server as a cluster res\n");

  // The copied source indices and the four old insights indices are gone, and no
  // reporting_fileinfo was created for the source that did not exist.
  EXPECT_THAT(search_.Indices(), ElementsAre("reporting_cache", "reporting_jobinfo"));
  EXPECT_EQ(search_.Docs("reporting_cache").size(), 3u);
  // The mapping is compared as text, so the order of its fields counts as well as their types.
  EXPECT_EQ(search_.Mapping("reporting_cache")->dump(),
            R"({"mappings":{"_doc":{"properties":{"Type":{"type":"keyword"},"AccessCount":{"type":"long"},)"
            R"("ChunkInfo":{"properties":{"chunkid":{"type":"keyword"},"objectid":{"type":"keyword"},)"
            R"("targetid":{"type":"keyword"},"targetname":{"type":"keyword"},"bucketname":{"type":"keyword"},)"
            R"("size":{"type":"long"},"usecount":{"type":"long"},"isupload":{"type":"boolean"},)"
            R"("timestamp":{"type":"text"}}},"FullPath":{"type":"keyword"}}}}})");
  EXPECT_EQ(search_.Mapping("reporting_jobinfo")->dump(),
            R"({"mappings":{"job":{"properties":{"ID":{"type":"long"},"Instance":{"type":"long"},)"
            R"("ClTierID":{"type":"keyword"},"StartTime":{"type":"text"},"EndTime":{"type":"text"},)"
            R"("Status":{"type":"text"},"ErrorDetails":{"type":"text"},"TriggerSource":{"type":"text"},)"
            R"("FilesMigrated":{"type":"long"},"DataSize":{"type":"long"},"LastUpdateTime":{"type":"text"}}}}})");
  ASSERT_EQ(kafka_.Topics().size(), 1u);
  EXPECT_EQ(kafka_.Topics()[0].topic, "InsightsEvents");
  EXPECT_EQ(kafka_.Topics()[0].partitions, 1);
  // Equals the number of brokers SetUp lists in kafkauri.
  EXPECT_EQ(kafka_.Topics()[0].replication_factor, 3);
  EXPECT_EQ(Param("rsa"), "");
  EXPECT_EQ(Param("agentconfig/scnrdefaultinfo"),
            R"({"version":1,"fdn":"","is_incremental":"no","schedule":{"type":"none","startdate":"","starttime":"","duration":""}})");
  // List values start with a comma because an entry is added as a comma plus its text, even to an
  // empty list. A second entry would give ",a,b".
  EXPECT_EQ(Param("mediavolume/mediavolpath"), ",/media/vol1");
  // The pool's cn is registered, not srv1, because /media/vol1 belongs to a cluster resource
  // running on this node.
  EXPECT_EQ(Param("mediavolume/servername"), ",POOL_A");

  // Done once: the next run only writes the marker again.
  RawDeleteTree(std::string(kConfig) + "/rsa");
  // Without this the requests of the first run would still be counted, and the check for an empty
  // list below could not show that the second run left the search engine alone.
  search_.ClearRequests();
  r = Update("/media/vol2");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Update: ZooKeeper is already updated. Skipping. \n");
  EXPECT_EQ(Param("rsa"), "");
  EXPECT_TRUE(search_.Requests().empty());
  EXPECT_EQ(kafka_.Topics().size(), 1u);
  // The second run was given /media/vol2; the unchanged list shows that a skipped update registers
  // no path.
  EXPECT_EQ(Param("mediavolume/mediavolpath"), ",/media/vol1");

  // A record that does not decode counts as present, and fails the run.
  RawPut(std::string(kConfig) + "/agentconfig/scnrdefaultinfo", "{");
  r = Update("/media/vol2");
  EXPECT_EQ(r.status, 1);
  // The text is the same as for a successful skip; only the status tells the two apart.
  EXPECT_EQ(r.out, "Update: ZooKeeper is already updated. Skipping. \n");
}

TEST_F(UpdateTest, FileinfoMappingCarriesItsNormalizer) {
  // One document is enough to make the source index exist. Without the index the copy is skipped
  // and there would be no mapping to look at.
  search_.PutDoc("cloudstat_fileinfo", "f1", {{"fileid", "f1"}});
  Outcome r = Update("/");
  ASSERT_EQ(r.status, 0) << r.out;
  // This index also needs settings: fullpath refers to lowercase_normalizer by name, and a custom
  // normalizer has to be defined in the analysis settings of the same index.
  EXPECT_EQ(
      search_.Mapping("reporting_fileinfo")->dump(),
      R"({"settings":{"analysis":{"normalizer":{"lowercase_normalizer":{"type":"custom","char_filter":[],"filter":["lowercase"]}}}},)"
      R"("mappings":{"file":{"properties":{"fileid":{"type":"keyword"},)"
      R"("chunkids":{"properties":{"chunkid":{"type":"keyword"},"offset":{"type":"long"}}},)"
      R"("targetid":{"type":"long"},"targetname":{"type":"keyword"},"bucketname":{"type":"keyword"},)"
      R"("tierid":{"type":"long"},"agentname":{"type":"keyword"},"vol_name":{"type":"keyword"},)"
      R"("job_id":{"type":"long"},"down_job_id":{"type":"long"},"jobstarttime":{"type":"keyword"},)"
      R"("jobendtime":{"type":"keyword"},"size":{"type":"long"},"uptimestamp":{"type":"date","format":"epoch_second"},)"
      R"("downtimestamp":{"type":"date","format":"epoch_second"},)"
      R"("fullpath":{"type":"keyword","doc_values":true,"normalizer":"lowercase_normalizer"},)"
      R"("isdelete":{"type":"boolean"},"candisplay":{"type":"boolean"},"up_progress":{"type":"boolean"}}}}})");
  // The old insights indices were gone already: the path "/" is registered
  // with the server's own name, without asking the cluster.
  EXPECT_THAT(r.out, HasSubstr("Deleting old insights indicesOld insight indices not found, they should have "
                               "already been deleted"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("cluster res")));
  EXPECT_EQ(Param("mediavolume/mediavolpath"), ",/");
  // The name comes from server-name in qvd.conf.
  EXPECT_EQ(Param("mediavolume/servername"), ",srv1");
}

TEST_F(UpdateTest, ClusterVolumeOfAPath) {
  // Empty cn and mount stand for a path without a local owner, which is a normal result and not an
  // error.
  struct Case {
    const char* path;
    const char* cn;
    const char* mount;
  } cases[] = {
      {"/media/vol1", "POOL_A", "/media/vol1"},
      {"/media/vol1/sub", "POOL_A", "/media/vol1"},
      {"/media/vol10", "", ""},
      {"/media/vol2", "", ""},  // POOL_B runs on another node
  };
  // The subdirectory resolves to the mount above it, while /media/vol10 must not match /media/vol1
  // although the text begins the same: the match has to end at a path separator.
  for (const auto& c : cases) {
    auto found = GetServerNameCluster(c.path);
    ASSERT_TRUE(found.ok()) << c.path << ": " << platform::ErrorText(found.err());
    EXPECT_EQ(found->cn, c.cn) << c.path;
    EXPECT_EQ(found->mount, c.mount) << c.path;
  }

  // A path no resource owns takes the server's own name.
  Outcome r = Update("/media/vol10");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Param("mediavolume/servername"), ",srv1");

  // A volume of the pool that is not mounted ends the search with its
  // error; the name falls back all the same.
  fs_->Set([] {
    cmdfs::Cluster c;
    c.resources = {cmdfs::PoolResource("POOL_A_SERVER", "cn=POOL_A,o=org", "POOL_A", "Running", "srv1")};
    // VOL_GONE is not in mtab and stands before VOL_A1, so the search fails before it reaches the
    // volume that would have matched.
    c.pools["POOL_A"] = {"VOL_GONE", "VOL_A1"};
    return c;
  }());
  auto found = GetServerNameCluster("/media/vol1");
  EXPECT_THAT(platform::ErrorText(found.err()), HasSubstr("\"VOL_GONE\" is not a valid DUV volume"));
  // Removing this record is what lets the next --update do its work again; the mediavolume lists
  // from the run before are kept.
  RawDeleteTree(std::string(kConfig) + "/agentconfig");
  r = Update("/media/vol1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Getting server name for server as a cluster res\nError while getting the server "
                               "name: \"VOL_GONE\" is not a valid DUV volume"));
  // Two entries: the first from the run for /media/vol10, the second from this run, where the
  // failed cluster search fell back to the server's own name.
  EXPECT_EQ(Param("mediavolume/servername"), ",srv1,srv1");
}

TEST_F(UpdateTest, FailuresEndTheRunWithTheirMessage) {
  // A comma would split a list entry in two: refused before anything is
  // written.
  Outcome r = Update("/media/a,b");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Invalid configuration path \"/media/a,b\": it must not contain \",\".\n");
  // The server name goes into a comma-separated list too, so it falls under the same rule as the
  // path.
  WriteFile("qvd.conf", "server-name=srv1,srv2\n");
  r = Update("/media/vol1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Invalid server name \"srv1,srv2\": it must not contain \",\".\n");
  // Both refused runs came to an end before the rsa marker or the agentconfig record was written.
  EXPECT_EQ(Param("rsa"), "<absent>");
  EXPECT_EQ(Param("agentconfig/scnrdefaultinfo"), "<absent>");
  WriteFile("qvd.conf", "server-name=srv1\n");

  // A copy that fails on the way keeps the old index.
  search_.PutDoc("cloudstat_cache", "c1", {{"a", 1}});
  // The copy runs as a task in the search engine whose state is asked for by id. Fixing the id
  // lets the next line script a 500 as the answer to that request.
  search_.SetNextTaskId("t1");
  search_.Script("GET", "/_tasks/t1", {500, R"({"error":{"type":"x","reason":"y"}})"});
  r = Update("/media/vol1");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("\nEncountered an error while reindexing cloudstat_cache to reporting_cache : "
                               "Request to open search failed with status: Internal Server Error and code: 500 \n"
                               "\nReporting_cache index creation failed\n"));
  // The source index is the only full copy of the data at this point, so it may be deleted only
  // after a completed copy.
  EXPECT_TRUE(search_.HasIndex("cloudstat_cache"));
  // The node exists but is empty: the failed run registered no path.
  EXPECT_EQ(Param("mediavolume/mediavolpath"), "");

  // Without search-engine settings, after three tries 3 s apart.
  RawDeleteTree(std::string(kConfig) + "/agentconfig");
  // The record is removed first, as before each further full run in this test; otherwise the run
  // could stop at the "already updated" check and miss the failure being tested.
  ASSERT_FALSE(kxzk::SetConfigParam("osuri", ""));
  r = Update("/media/vol1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "OpenSearch Initialization failed\n");
  // The recorder was not cleared, so this also shows that the earlier runs of this test did not
  // pause.
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(3)));

  // Without Kafka settings.
  RawDeleteTree(std::string(kConfig) + "/agentconfig");
  ASSERT_FALSE(kxzk::SetConfigParam("kafkauri", ""));
  r = Update("/media/vol1");
  EXPECT_EQ(r.status, 1);
  // osuri is still empty from the step before, yet the Kafka message appears: the topic is created
  // before the search engine is set up.
  EXPECT_EQ(r.out, "Failed to create InsightsEvents topic in kafka\n");

  // Keys that do not load.
  ASSERT_EQ(unlink((dir_->File("certs") + "/epublickey.pem").c_str()), 0);
  r = Update("/media/vol1");
  EXPECT_EQ(r.status, 1);
  // The Kafka and search-engine settings are still empty here, so this message shows that the keys
  // are loaded before either is needed.
  EXPECT_EQ(r.out, "Failed to read certificates for initializing KEXO encryption keys.\n");
}

TEST_F(UpdateTest, OpenSearchCopiesTheOlderSettings) {
  auto run = [] { return Call({"--opensearch", "-zk_uri", kxzk_testenv::Get().uri}); };
  // Set already: nothing to do.
  ASSERT_FALSE(kxzk::SetConfigParam("esuri", "es1:9200"));
  // SetUp has already stored an osuri, and it wins over the esuri set above: the run succeeds
  // silently and leaves it as it was.
  Outcome r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Param("osuri"), search_.address());

  // Copied as they stand, blanks included.
  ASSERT_FALSE(kxzk::SetConfigParam("osuri", ""));
  ASSERT_FALSE(kxzk::SetConfigParam("esuri", " es1:9200 "));
  ASSERT_FALSE(kxzk::SetConfigParam("essecuremode", "no"));
  r = run();
  EXPECT_EQ(r.status, 0);
  // Of the three blanks before es1:9200, two belong to the message and the third is the value's
  // own; its trailing blank stands before the line feed. The secure mode has no blanks and shows
  // just two.
  EXPECT_EQ(r.out,
            "ElasticSearch uri is   es1:9200 \n"
            "Set OpenSearch uri in ZooKeeper to   es1:9200 \n"
            "OpenSearch uri is   es1:9200 \n"
            "ElasticSearch secure mode value is  no\n"
            "Set OpenSearch secure mode in ZooKeeper to  no\n"
            "OpenSearch secure mode is  no\n"
            "OpenSearch configuration is updated in ZooKeeper.\n");
  EXPECT_EQ(Param("osuri"), " es1:9200 ");
  EXPECT_EQ(Param("ossecuremode"), "no");

  // Blank values are skipped.
  ASSERT_FALSE(kxzk::SetConfigParam("osuri", ""));
  ASSERT_FALSE(kxzk::SetConfigParam("esuri", "   "));
  r = run();
  EXPECT_EQ(r.status, 0);
  // Five blanks: two from the message and three from the value. The output ends with the skipped
  // uri, so a blank uri also ends the run before the secure mode is looked at.
  EXPECT_EQ(r.out,
            "ElasticSearch uri is     \n"
            "Skipping setting OpenSearch uri in ZooKeeper since ElasticSearch uri was empty.\n");
  EXPECT_EQ(Param("osuri"), "");
  ASSERT_FALSE(kxzk::SetConfigParam("esuri", "es2:9200"));
  ASSERT_FALSE(kxzk::SetConfigParam("essecuremode", " "));
  r = run();
  EXPECT_THAT(r.out, HasSubstr("Skipping setting OpenSearch secure mode in ZooKeeper since ElasticSearch secure "
                               "mode was empty.\n"));
  // The uri is copied even though the secure mode was blank; skipping the second does not undo the
  // first.
  EXPECT_EQ(Param("osuri"), "es2:9200");
}

// ---- the settings file of --moveswarmtok3s -----------------------------------------

TEST(MoveSettingsTest, NodesFromTheZkUriLine) {
  testsupport::TempDir dir;
  // There is no fixture here, so this test sets the paths itself and has to restore them at its
  // end.
  Paths p;
  p.config_file = dir.File("config");
  p.config_status = dir.File("configurationStatus.json");
  testing::SetPaths(p);
  // An empty hosts with no nodes is a success that found no list; nullptr stands for a rejected
  // line.
  struct Case {
    const char* text;
    const char* hosts;  // nullptr: an error
    std::vector<std::string> nodes;
  } cases[] = {
      {"ZK_PASSWORD=x\nZK_URI = h1:2282,h2:2282,h3:2282\n", "h1:2282,h2:2282,h3:2282", {"h1", "h2", "h3"}},
      {"ZK_URI=a:1,b:1\nZK_URI=c:2282,d:2282=x\nZK_URI=e:2282\n", "c:2282,d:2282", {"c", "d"}},
      {"ZK_URI= h1 , h2:2282\n", "h1:2282,h2:2282", {"h1", "h2"}},
      {"ZK_URI=10.0.0.1:2282\n", "", {}},
      {"ZK_URI=h1:2282,h/2:2282\n", nullptr, {}},
      {"ZK_URI=h1:2282,,h2:2282\n", nullptr, {}},
  };
  // In the second row the c,d line replaces the a,b line, the text from its second equals sign is
  // dropped, and the single host e changes nothing, just as the lone address in row four gives an
  // empty result. In row three blanks are trimmed and h1 gets the port 2282. A slash in a host or
  // an empty entry is an error.
  for (const auto& c : cases) {
    ASSERT_FALSE(platform::WriteFileAtomic(p.config_file, c.text, 0644));
    auto got = GetZkUriFromConfig();
    if (!c.hosts) {
      EXPECT_FALSE(got.ok()) << c.text;
      // A failed result has no value to compare, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << platform::ErrorText(got.err());
    EXPECT_EQ(got->hosts, c.hosts) << c.text;
    EXPECT_EQ(got->nodes, c.nodes) << c.text;
  }

  std::ostringstream out;
  testing::SetOutput(&out);
  // The first element spells out std::pair because the list's type is deduced from it; the braced
  // ones after it are converted to that type. The rows cover a string, a number returned as text,
  // JSON of the wrong shape and text that is not JSON.
  for (auto [text, type] : {std::pair{R"({"configType":"core"})", "core"}, {R"({"configType":5})", "5"},
                            {R"(["core"])", ""}, {"{", ""}}) {
    ASSERT_FALSE(platform::WriteFileAtomic(p.config_status, text, 0644));
    EXPECT_EQ(GetConfigurationType(), type) << text;
  }
  // One message for four inputs: the array is valid JSON and gives an empty type silently, and
  // only the lone brace fails to parse.
  EXPECT_EQ(out.str(), "Unable to unmarshal configuration file\n");
  // The stream and the directory are local to this test, so both overrides are withdrawn before
  // they are destroyed.
  testing::SetOutput(nullptr);
  testing::SetPaths(Paths());
}

TEST(JavaVersionTest, NewEnoughVersions) {
  // Status 0 means new enough and 1 means too old or not readable as a version.
  struct Case {
    const char* banner;
    int status;
  } cases[] = {
      {"openjdk 17.0.2 2022-01-18\nOpenJDK Runtime Environment (build 17.0.2+8)\n", 0},
      {"java 21.0.1 2023-10-17 LTS\n", 0},
      {"openjdk 11.0.17 2022-10-18\n", 0},
      {"openjdk 11.0.20.1 2023-08-24\n", 0},
      {"openjdk 11.0.16 2022-07-19\n", 1},
      {"openjdk 11.0.9 2020-10-20\n", 1},
      {"openjdk 10.0.2 2018-07-17\n", 1},
      {"openjdk 9.0.4\n", 1},
      {"openjdk\n17.0.2 x", 1},  // line feeds do not split
      {"", 1},
      {"openjdk 1", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(JavaVersionStatus(c.banner), c.status) << c.banner;
}

}  // namespace
}  // namespace kexomigrate
