// The tree walks against a real MariaDB journal (a database of its own per
// test) and a scripted agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "platform/sql/errors.h"
#include "shared/kxlog/kxlog.h"
#include "testsupport/journal/journal.h"
#include "testsupport/testsupport.h"
#include "tools/kexointegrity/common/httpclient.h"
#include "tools/kexointegrity/processor/tree.h"
#include "tools/kexointegrity/testing/fake_peer.h"

namespace kexointegrity::processor {
namespace {

using ::testing::HasSubstr;

const bool kLogSetUp = [] {
  kxlog::KxlogInit({stderr, "error", "kexointegrity_processor_test"});
  return true;
}();

class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = std::make_unique<testsupport::TestJournal>("kexotree");
    sources_.journal = &journal_->db();
    sources_.config_param = [this](const std::string& key) -> platform::Result<std::string> {
      EXPECT_EQ(key, "cbvprefix");
      if (!suffix_) return platform::NewError("store unreachable");
      return *suffix_;
    };
    // One agent with one tier; the volume VOL1 with a directory and files.
    Sql("INSERT INTO policy_cloudaccounts (id, name, type, uri, region, seckey, serviceAccountInfo, projectId) "
        "VALUES (1, 'acc1', 'AWSS3', 'u', 'r', 0x01, '', '');"
        "INSERT INTO policy_agents (id, name, iscluster, host, fdn) VALUES ('a1', 'agent1', 0, '" +
        agent_.host() +
        "', 'f1');"
        "INSERT INTO policy_policies (id, name, version, rules) VALUES (1, 'p1', 1, 'r');"
        "INSERT INTO policy_tiers (id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, "
        "region, policyid, nextrun) VALUES (1, 'a1', 'VOL1', 'vol2', 1, 'b1', 'r', 1, '2024-01-01');"
        "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES "
        "('v1', 1, 'root', 'VOL1', 0, '{}'), ('d1', 1, 'v1', 'dir', 0, '{}'), "
        "('f1', 1, 'd1', 'a.txt', 1, '{}'), ('f2', 1, 'd1', 'b.txt', 1, '{}'), "
        "('lost', 1, 'gone', 'x', 1, '{}'), ('loop1', 1, 'loop2', 'l1', 1, '{}'), "
        "('loop2', 1, 'loop1', 'l2', 0, '{}'), ('self', 1, 'self', 's', 0, '{}')");
  }
  std::string Sql(const std::string& sql) { return journal_->Sql(sql); }

  std::unique_ptr<testsupport::TestJournal> journal_;
  TreeSources sources_;
  std::optional<std::string> suffix_ = "_CBV";
  const testsupport::Pki& pki_ = testsupport::SharedPki();
  testing::FakePeer agent_{pki_.server_cert, pki_.server_key, pki_.ca_cert.c_str()};
};

TEST_F(Tree, VolumePaths) {
  Sql("INSERT INTO file_status_monitor (fileid, ttl) VALUES ('f2', '2030-01-01 00:00:00')");
  struct Case {
    const char* fileid;
    std::optional<std::string> suffix;  // nullopt: the store cannot be read
    std::string want;                   // "" for a failure
  };
  const Case cases[] = {
      {"f1", "_CBV", "/media/duv/VOL1_CBV/dir/a.txt"},
      {"f1", "-cloud", "/media/duv/VOL1-cloud/dir/a.txt"},
      {"f1", std::nullopt, "/media/duv/VOL1_CBV/dir/a.txt"},
      {"f2", "_CBV", "/media/duv/VOL1/dir/b.txt"},  // under TTL watch: no suffix
      {"v1", "_CBV", "/media/duv/VOL1_CBV"},
      {"d1", "_CBV", "/media/duv/VOL1_CBV/dir"},
      {"root", "_CBV", ""},
      {"nosuch", "_CBV", ""},
  };
  for (const auto& c : cases) {
    suffix_ = c.suffix;
    auto path = GetPathfromDB(c.fileid, sources_);
    EXPECT_EQ(path.ok() ? *path : "", c.want) << c.fileid;
  }
}

TEST_F(Tree, BrokenParentChainsEndWithAnError) {
  // A chain that ends before the root fails with the journal's no-rows
  // error; chains that loop are caught.
  EXPECT_EQ(GetPathfromDB("lost", sources_).err(), platform::sql::ErrNoRows);
  for (const char* id : {"loop1", "self"}) {
    auto path = GetPathfromDB(id, sources_);
    ASSERT_FALSE(path.ok()) << id;
    EXPECT_THAT(path.err()->Error(), HasSubstr("loops back")) << id;
  }
}

TEST_F(Tree, NamesThatWouldLeaveTheVolumeAreRefused) {
  // Below dir: names that climb, hold a NUL or are empty, and odd names
  // that stay put; a volume named ".." with an entry two levels below it.
  // Empty names: a directory of VOL1 with a.txt below it (asked as
  // "VOL1//a.txt" it would be VOL1's own a.txt), and a volume with VOL1
  // below it (with an empty suffix its path would be VOL1's).
  Sql("INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES "
      "('climb', 1, 'd1', '../../../etc/shadow', 1, '{}'), ('up', 1, 'd1', '..', 1, '{}'), "
      "('here', 1, 'd1', '.', 1, '{}'), ('nul', 1, 'd1', CONCAT('a', CHAR(0), 'b'), 1, '{}'), "
      "('dots', 1, 'd1', '...', 1, '{}'), ('dotted', 1, 'd1', '..a..', 1, '{}'), "
      "('vup', 1, 'root', '..', 0, '{}'), ('etc', 1, 'vup', 'etc', 0, '{}'), ('shadow', 1, 'etc', 'shadow', 1, '{}'), "
      "('blank', 1, 'd1', '', 1, '{}'), ('hollow', 1, 'v1', '', 0, '{}'), ('inhollow', 1, 'hollow', 'a.txt', 1, '{}'), "
      "('vblank', 1, 'root', '', 0, '{}'), ('vnext', 1, 'vblank', 'VOL1', 0, '{}'), "
      "('vfile', 1, 'vnext', 'a.txt', 1, '{}');"
      "INSERT INTO file_status_monitor (fileid, ttl) VALUES ('up', '2030-01-01 00:00:00')");
  struct Case {
    const char* fileid;
    std::string suffix;
    std::string want;  // the path, or the refusal's text
  };
  const Case cases[] = {
      {"climb", "_CBV",
       R"(the journal name of fileid climb is "../../../etc/shadow", which cannot go into a volume path (it holds "/"))"},
      {"up", "_CBV", R"(the journal name of fileid up is "..", which cannot go into a volume path)"},  // TTL watch
      {"here", "_CBV", R"(the journal name of fileid here is ".", which cannot go into a volume path)"},
      {"nul", "_CBV", R"(the journal name of fileid nul is "a\x00b", which cannot go into a volume path (it holds a NUL))"},
      // The volume's own name, found on the way up from an entry below it.
      {"shadow", "_CBV", R"(the journal name of fileid vup is "..", which cannot go into a volume path)"},
      {"f1", "/../../../root",
       R"(the configuration parameter cbvprefix is "/../../../root", which cannot go into a volume path (it holds "/"))"},
      {"f1", "..", R"(the configuration parameter cbvprefix is "..", which cannot go into a volume path)"},
      {"f1", ".", R"(the configuration parameter cbvprefix is ".", which cannot go into a volume path)"},
      {"blank", "_CBV", R"(the journal name of fileid blank is "", which cannot go into a volume path)"},
      {"inhollow", "_CBV", R"(the journal name of fileid hollow is "", which cannot go into a volume path)"},
      {"vfile", "", R"(the journal name of fileid vblank is "", which cannot go into a volume path)"},
      {"vfile", "_CBV", R"(the journal name of fileid vblank is "", which cannot go into a volume path)"},
      {"vblank", "", R"(the journal name of fileid vblank is "", which cannot go into a volume path)"},
      {"f1", std::string("_CBV\0", 5),
       R"(the configuration parameter cbvprefix is "_CBV\x00", which cannot go into a volume path (it holds a NUL))"},
      // Names that only look like it.
      {"dots", "_CBV", "/media/duv/VOL1_CBV/dir/..."},
      {"dotted", "_CBV", "/media/duv/VOL1_CBV/dir/..a.."},
      {"f1", "..x", "/media/duv/VOL1..x/dir/a.txt"},
      // An empty suffix: the volume's name alone.
      {"f1", "", "/media/duv/VOL1/dir/a.txt"},
  };
  for (const auto& c : cases) {
    suffix_ = c.suffix;
    auto path = GetPathfromDB(c.fileid, sources_);
    if (path.ok()) {
      EXPECT_EQ(*path, c.want) << c.fileid;
    } else {
      EXPECT_EQ(path.err()->Error(), c.want) << c.fileid;
      EXPECT_NE(platform::As<RefusedPathName>(path.err()), nullptr) << c.fileid;
    }
  }
}

TEST_F(Tree, PathValidatedOnTheAgent) {
  ASSERT_TRUE(agent_.valid());
  testsupport::TempDir tmp;
  std::filesystem::create_directory(tmp.File("cas"));
  std::filesystem::copy_file(pki_.ca_cert, tmp.File("cas/ca.pem"));
  ASSERT_EQ(common::InitHttpClient({tmp.File("cas/"), pki_.client_cert, pki_.client_key, tmp.File("none")}), nullptr);

  agent_.Script([](const testing::SeenRequest&) { return testing::Answer{200, R"({"Size": 1, "IsDir": false})"}; });
  auto ok = GetPathfromDBAndValidate("f1", sources_);
  ASSERT_TRUE(ok.ok()) << ok.err()->Error();
  EXPECT_EQ(ok->agent, "127.0.0.1");  // without the port
  EXPECT_EQ(ok->path, "/media/duv/VOL1_CBV/dir/a.txt");
  EXPECT_EQ(agent_.Seen().back().body, R"("/media/duv/VOL1_CBV/dir/a.txt")");

  agent_.Script([](const testing::SeenRequest&) { return testing::Answer{400, ""}; });
  auto missing = GetPathfromDBAndValidate("f1", sources_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err()->Error(), "Bad Request");
  EXPECT_EQ(missing->agent, agent_.host());  // as the journal records it
  EXPECT_EQ(missing->path, "/media/duv/VOL1_CBV/dir/a.txt");

  // No agent for the entry's tier (only with the journal's checks off): the
  // path, no agent.
  Sql("SET FOREIGN_KEY_CHECKS=0; INSERT INTO policy_tiers (id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
      "policyid, nextrun) VALUES (2, 'a-gone', 'VOL2', 'v', 1, 'b1', 'r', 1, '2024-01-01');"
      "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES "
      "('v2', 2, 'root', 'VOL2', 0, '{}'), ('orphan', 2, 'v2', 'o.txt', 1, '{}')");
  size_t asked = agent_.Seen().size();
  auto no_agent = GetPathfromDBAndValidate("orphan", sources_);
  ASSERT_FALSE(no_agent.ok());
  EXPECT_EQ(no_agent->agent, "");
  EXPECT_EQ(no_agent->path, "/media/duv/VOL2_CBV/o.txt");
  EXPECT_EQ(agent_.Seen().size(), asked);

  auto no_path = GetPathfromDBAndValidate("nosuch", sources_);
  ASSERT_FALSE(no_path.ok());
  EXPECT_EQ(no_path->path, "");
}

TEST_F(Tree, ParentsAndSiblings) {
  EXPECT_EQ(*GetParentID("f1", sources_), (std::vector<std::string>{"d1"}));
  EXPECT_EQ(GetParentID("nosuch", sources_).err(), platform::sql::ErrNoRows);

  // More children than one page holds.
  Sql("INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
      "SELECT CONCAT('many-', seq), 1, 'big', CONCAT('n', seq), 1, '{}' FROM seq_1_to_2500;"
      "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES "
      "('big', 1, 'v1', 'big', 0, '{}'), ('only', 1, 'f1', 'only', 1, '{}')");
  auto many = GetSiblingsInfo("many-7", sources_);
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->parent, "big");
  EXPECT_EQ(many->children.size(), 2500u);
  EXPECT_EQ(std::count(many->children.begin(), many->children.end(), "many-7"), 1);

  auto only = GetSiblingsInfo("only", sources_);
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(only->children, (std::vector<std::string>{"only"}));

  EXPECT_EQ(GetSiblingsInfo("nosuch", sources_).err(), platform::sql::ErrNoRows);
}

}  // namespace
}  // namespace kexointegrity::processor
