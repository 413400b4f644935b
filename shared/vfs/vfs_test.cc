// The cluster and volume listings over the command-file test file system,
// and the mount-table and server-name readers over files of the test.
#include "shared/vfs/vfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/files.h"
#include "shared/kxlog/kxlog.h"
#include "shared/manage/manage.h"
#include "testsupport/cmdfs/cmdfs.h"
#include "testsupport/testsupport.h"

namespace vfs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The initializer runs before main, so logging is set up before any test body starts.
const bool kLogSetUp = [] {
  kxlog::KxlogInit({stderr, "Error", "vfs_test"});
  return true;
}();

// Entries are joined in list order, so comparing the text checks the order as well as the content.
// One entry gives "Cn|Fdn|Name;".
std::string Names(const std::vector<ResourceData>& list) {
  std::string out;
  for (const auto& r : list) out += r.Cn + "|" + r.Fdn + "|" + r.Name + ";";
  return out;
}

// Every test gets its own kexo-cmdfs process and points the library at it, so a test can change
// the cluster or the server name without affecting the next one.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>();
    WriteQvd("server-name=srv1\n");
    testing::SetFiles(dir_->File("mtab"), dir_->File("qvd.conf"));

    cmdfs::Cluster c;
    c.resources = {
        cmdfs::PoolResource("POOL_A_SERVER", "cn=POOL_A,ou=pools,o=org", "POOL_A", "Running", "srv1"),
        cmdfs::PoolResource("POOL_B_SERVER", "cn=POOL_B,ou=pools,o=org", "POOL_B", "Running", "srv2"),
        cmdfs::PoolResource("POOL_C_SERVER", "cn=POOL_C,ou=pools,o=org", "POOL_C", "Offline", "srv2"),
        cmdfs::PoolResource("IP_SERVER", "cn=IP,o=org", "", "Running", "srv1"),
    };
    // PoolResource leaves the type at "pool", so these two lines make the odd cases: "ip address"
    // has to be filtered out, while "cluster pool" has to be kept although it is not exactly
    // "pool".
    c.resources[3].type = "ip address";
    c.resources[2].type = "cluster pool";
    c.pools["POOL_A"] = {"VOL_A1", "VOL_A2"};
    // The constructor returns only once the command file is visible, so Root() can be used right
    // after it.
    fs_ = std::make_unique<cmdfs::CmdFs>(c);
    manage::testing::SetRoot(fs_->Root());
  }
  // The paths are reset before the members are destroyed, so the library does not keep pointing
  // into a directory or process that is gone.
  void TearDown() override {
    manage::testing::SetRoot("");
    testing::SetFiles("", "");
  }
  void WriteQvd(const std::string& text) {
    // ASSERT_FALSE leaves only this helper: a failed write is recorded as a failure, but the
    // calling test runs on.
    ASSERT_FALSE(platform::WriteFileAtomic(dir_->File("qvd.conf"), text, 0644));
  }

  std::unique_ptr<testsupport::TempDir> dir_;
  std::unique_ptr<cmdfs::CmdFs> fs_;
};

TEST_F(ClusterTest, ListsOnlyPoolResources) {
  auto list = GetResourceList();
  ASSERT_TRUE(list.ok()) << platform::ErrorText(list.err());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "POOL_A_SERVER");
  EXPECT_EQ((*list)[0].DistinguishedName, "cn=POOL_A,ou=pools,o=org");
  EXPECT_EQ((*list)[0].PoolName, "POOL_A");
  EXPECT_EQ((*list)[2].Name, "POOL_C_SERVER");

  // True drops POOL_C, which is Offline, taking the count from 3 to 2. POOL_B stays although it
  // runs on srv2, so this filter looks at the state and not at the location.
  auto running = GetResourcesToManageList(true);
  ASSERT_TRUE(running.ok());
  ASSERT_EQ(running->size(), 2u);
  EXPECT_EQ((*running)[1].Location, "srv2");
  auto all = GetResourcesToManageList(false);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
}

// With the server name srv1, POOL_A is kept because it runs here and POOL_B is dropped because it
// runs on srv2. POOL_C is kept although its location is also srv2, because it is Offline.
TEST_F(ClusterTest, RegistersResourcesRunningHereOrNowhere) {
  std::vector<ResourceData> list;
  ASSERT_EQ(GetResourcesToRegister(list, false), 0);
  // POOL_B runs on another node.
  EXPECT_EQ(Names(list),
            "POOL_A|cn=POOL_A,ou=pools,o=org|POOL_A_SERVER;POOL_C|cn=POOL_C,ou=pools,o=org|POOL_C_SERVER;");

  list.clear();
  // True asks for running resources only, so the Offline POOL_C goes as well.
  ASSERT_EQ(GetResourcesToRegister(list, true), 0);
  EXPECT_EQ(Names(list), "POOL_A|cn=POOL_A,ou=pools,o=org|POOL_A_SERVER;");

  // A server name with a blank before it matches no location.
  WriteQvd("server-name= srv1\n");
  // The new name takes effect without a restart, since the file is read again at the next call.
  // POOL_A now counts as running elsewhere, and only the Offline POOL_C is left.
  list.clear();
  ASSERT_EQ(GetResourcesToRegister(list, false), 0);
  EXPECT_EQ(Names(list), "POOL_C|cn=POOL_C,ou=pools,o=org|POOL_C_SERVER;");
}

TEST_F(ClusterTest, ServerOutsideAClusterHasNothingToManage) {
  cmdfs::Cluster c;
  c.cluster = false;
  // Set replaces the whole description, so the fixture's resources and pools are gone too;
  // manage.cmd is still served.
  fs_->Set(c);
  auto list = GetResourcesToManageList(true);
  ASSERT_TRUE(list.ok()) << platform::ErrorText(list.err());
  EXPECT_THAT(*list, IsEmpty());
  // The file system refuses to open an absent command file before it logs anything, so this shows
  // that no open succeeded, manage.cmd included.
  EXPECT_THAT(fs_->Ops("open"), IsEmpty());

  std::vector<ResourceData> reg;
  EXPECT_EQ(GetResourcesToRegister(reg, true), 0);
  EXPECT_THAT(reg, IsEmpty());
  // The configuration list is a command file too: without it, no pool.
  EXPECT_EQ(GetPoolNameFromResourceName("POOL_A"), "");
}

TEST_F(ClusterTest, PoolAndVolumesOfAResource) {
  EXPECT_EQ(GetPoolNameFromResourceName("POOL_A"), "POOL_A");
  // The lookup goes by the name without the _SERVER suffix; the full resource name finds nothing.
  EXPECT_EQ(GetPoolNameFromResourceName("POOL_A_SERVER"), "");
  EXPECT_THAT(GetVolumeList("POOL_A"), ElementsAre("VOL_A1", "VOL_A2"));
  // The file system answers an unknown pool with an error result, which the caller sees as an
  // empty list.
  EXPECT_THAT(GetVolumeList("NO_SUCH_POOL"), IsEmpty());
}

TEST_F(ClusterTest, PoolNameIsEscapedInTheRequest) {
  cmdfs::Cluster c;
  c.pools["P<&>\"Q"] = {"V1"};
  fs_->Set(c);
  EXPECT_THAT(GetVolumeList("P<&>\"Q"), ElementsAre("V1"));
  auto writes = fs_->Ops("write");
  // The file system treats each write as a complete request, so the request has to arrive in a
  // single write.
  ASSERT_EQ(writes.size(), 1u);
  // The quote is expected as the numeric reference &#34;, which an XML parser reads the same as
  // &quot;.
  EXPECT_THAT(writes[0].data, HasSubstr("<poolName>P&lt;&amp;&gt;&#34;Q</poolName>"));
}

TEST_F(ClusterTest, EmptyVolumeNamesAreSkipped) {
  cmdfs::Cluster c;
  // A fixed reply is returned before the request is even parsed, so the pool name asked for below
  // need not exist.
  c.replies[manage::kDUVCommandFile] =
      "<duvReply><pool><getPoolInfo><volumeInfo><volumeName>V1</volumeName><volumeName></volumeName>"
      "<volumeName>V2</volumeName></volumeInfo></getPoolInfo></pool></duvReply>";
  fs_->Set(c);
  EXPECT_THAT(GetVolumeList("ANY"), ElementsAre("V1", "V2"));
}

// The table holds VOL1 twice to show that the first line wins. Volume names match without regard
// to letter case, so VOL4 finds Vol4, and the \040 in its mount path is returned undecoded.
TEST(MountPathTest, FindsDuvVolumesInTheMountTable) {
  testsupport::TempDir dir;
  ASSERT_FALSE(platform::WriteFileAtomic(dir.File("mtab"),
                                         "proc /proc proc rw 0 0\n"
                                         "VOL1 /media/vol1 duvvol rw 0 0\n"
                                         "VOL2 /media/vol2 DUVVOL rw 0 0\n"
                                         "VOL3 /media/vol3 duvvol\n"
                                         "Vol4 /media/my\\040vol duvvol rw 0 0\n"
                                         "VOL1 /media/later duvvol rw 0 0\n",
                                         0644));
  testing::SetFiles(dir.File("mtab"), "");
  struct Case {
    const char* volume;
    const char* mount;  // nullptr: not a DUV volume
  } cases[] = {
      {"VOL1", "/media/vol1"},
      {"  /media/vol1//  ", "/media/vol1"},
      {"vol1", "/media/vol1"},
      {"VOL4", "/media/my\\040vol"},
      {"VOL2", nullptr},  // the type is compared with letter case
      {"VOL3", nullptr},  // three fields only
      {"proc", nullptr},
  };
  for (const auto& c : cases) {
    auto got = GetMountPathFromVolumeName(c.volume);
    if (c.mount) {
      ASSERT_TRUE(got.ok()) << c.volume << ": " << platform::ErrorText(got.err());
      EXPECT_EQ(*got, c.mount) << c.volume;
    } else {
      ASSERT_FALSE(got.ok()) << c.volume;
    }
  }
  // The argument is cut down to its last path component before the search, so "/x/VOL2/" is
  // reported as VOL2.
  EXPECT_EQ(platform::ErrorText(GetMountPathFromVolumeName("/x/VOL2/").err()), "\"VOL2\" is not a valid DUV volume");

  testing::SetFiles(dir.File("missing"), "");
  EXPECT_THAT(platform::ErrorText(GetMountPathFromVolumeName("VOL1").err()),
              HasSubstr("Failed to open /etc/mtab file with error"));
  testing::SetFiles("", "");
}

// Lines without the name or without an equals sign are passed over. The value ends at a second
// equals sign, so "srv1=x" gives "srv1"; a trailing carriage return is dropped, but a leading
// blank is kept.
TEST(ServerNameTest, TakesTheTextAfterTheFirstEquals) {
  testsupport::TempDir dir;
  testing::SetFiles("", dir.File("qvd.conf"));
  struct Case {
    const char* conf;
    const char* name;
  } cases[] = {
      {"a=b\nserver-name=srv1\n", "srv1"},
      {"server-name = srv1\r\n", " srv1"},
      {"server-name=srv1=x\n", "srv1"},
      {"server-name\nserver-name=second", "second"},
      {"no name here\n", ""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(platform::WriteFileAtomic(dir.File("qvd.conf"), c.conf, 0644));
    EXPECT_EQ(GetServerName(), c.name) << c.conf;
  }
  // A missing file gives an empty name, the same result as a file without the setting.
  testing::SetFiles("", dir.File("missing"));
  EXPECT_EQ(GetServerName(), "");
  testing::SetFiles("", "");
}

// Only the first component counts: "POOL,ou=x" gives nothing because its first component has no
// equals sign, even though a later one does. In "cn=a=b" the value stops at the second equals
// sign.
TEST(CnFromDnTest, FirstComponentValue) {
  EXPECT_EQ(GetCnFromDn("cn=POOL,ou=x,o=org"), "POOL");
  EXPECT_EQ(GetCnFromDn("POOL,ou=x"), "");
  EXPECT_EQ(GetCnFromDn(""), "");
  EXPECT_EQ(GetCnFromDn("cn=a=b"), "a");
}

}  // namespace
}  // namespace vfs
