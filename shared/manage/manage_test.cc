// Command-file exchanges against the FUSE test file system: the real open,
// write, seek and read path of a service's command file.
#include "shared/manage/manage.h"

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/files.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "testsupport/cmdfs/cmdfs.h"
#include "testsupport/testsupport.h"

namespace manage {
namespace {

using ::testing::HasSubstr;

constexpr const char* kDuvFile = "/_admin/Manage_DUV/manage.cmd";
constexpr const char* kKlrConfig = "/admin/Tolvar/Cluster/ClusterConfig.cmd";
constexpr const char* kKlrManage = "/admin/Tolvar/Cluster/ClusterManage.cmd";

// Each test gets a new file system with one pool of two volumes and one cluster resource, and the
// root prefix sends the fixed command paths into it. The log file is opened once for the suite and
// grows from test to test, so Log returns the lines of earlier tests too.
class ManageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log_dir_ = new testsupport::TempDir();
    log_file_ = std::fopen(log_dir_->File("manage.log").c_str(), "a");
    kxlog::KxlogInit({log_file_, "Debug", "manage_test"});
  }
  void SetUp() override {
    cmdfs::Cluster c;
    c.pools["POOL1"] = {"VOL1", "VOL2"};
    c.resources.push_back(cmdfs::PoolResource("RES1", "cn=RES1,o=org", "POOL1", "Running", "srv1"));
    fs_ = std::make_unique<cmdfs::CmdFs>(c);
    testing::SetRoot(fs_->Root());
  }
  // Clears the prefix before fs_ is destroyed with the fixture, so no path still leads into the
  // removed file system.
  void TearDown() override { testing::SetRoot(""); }

  std::string Log() {
    // The log is read by name through another handle, so lines still in the stream's buffer must
    // be flushed first.
    std::fflush(log_file_);
    return platform::ReadFile(log_dir_->File("manage.log")).value_or("");
  }

  std::unique_ptr<cmdfs::CmdFs> fs_;
  static inline testsupport::TempDir* log_dir_ = nullptr;
  static inline std::FILE* log_file_ = nullptr;
};

// Checks the calls the service sees as well as the result, because the service depends on how the
// request arrives.
TEST_F(ManageTest, RequestIsOneWriteAtOffsetZeroAndTheReplyIsReadBack) {
  auto reply = DoDUVRequest("LISTVOL", "<pool><getPoolInfo><poolName>POOL1</poolName><volumes/></getPoolInfo></pool>");
  ASSERT_TRUE(reply.ok()) << platform::ErrorText(reply.err());
  EXPECT_EQ(*reply,
            "<pool><getPoolInfo><poolName>POOL1</poolName><volumeInfo><volumeName>VOL1</volumeName>"
            "<volumeName>VOL2</volumeName></volumeInfo></getPoolInfo></pool>");

  auto opens = fs_->Ops("open");
  // One open means the reply came through the same descriptor that carried the request.
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].path, kDuvFile);
  EXPECT_EQ(opens[0].flags & O_ACCMODE, O_RDWR);
  EXPECT_EQ(opens[0].flags & (O_CREAT | O_TRUNC), 0);
  auto writes = fs_->Ops("write");
  // Header and document must arrive joined; two writes would count as two commands.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].offset, 0);
  EXPECT_EQ(writes[0].data,
            std::string(kCommandHeader) +
                "<duvRequest><pool><getPoolInfo><poolName>POOL1</poolName><volumes/></getPoolInfo></pool></duvRequest>");
  ASSERT_FALSE(fs_->Ops("read").empty());
  // The write leaves the position behind the request, so a first read at 0 shows that the code
  // seeks back.
  EXPECT_EQ(fs_->Ops("read").front().offset, 0);
  EXPECT_THAT(Log(), HasSubstr("Sending request <duvRequest>"));
}

// The path given by the caller is the one written to, and the request element is klrRequest
// instead of duvRequest.
TEST_F(ManageTest, ClusterRequestGoesToTheGivenFile) {
  auto reply = DoKLRRequest(kKlrConfig, "LISTVOL", "<clusterConfig><listClusterResources/></clusterConfig>");
  ASSERT_TRUE(reply.ok()) << platform::ErrorText(reply.err());
  EXPECT_THAT(*reply, HasSubstr("<distinguishedName>cn=RES1,o=org</distinguishedName>"));
  auto writes = fs_->Ops("write");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].path, kKlrConfig);
  EXPECT_EQ(writes[0].data, std::string(kCommandHeader) +
                                "<klrRequest><clusterConfig><listClusterResources/></clusterConfig></klrRequest>");
}

TEST_F(ManageTest, ReplyLongerThanOneReadIsReturnedWhole) {
  std::string names;
  // Each entry takes 32 bytes plus the digits of its number, 13,890 bytes for the 400. At 4096
  // bytes a read, that needs at least four reads with data.
  for (int i = 0; i < 400; i++) names += "<volumeName>VOLUME_" + std::to_string(i) + "</volumeName>";
  const std::string inner = "<pool><getPoolInfo><volumeInfo>" + names + "</volumeInfo></getPoolInfo></pool>";
  ASSERT_GT(inner.size(), 3 * 4096u);
  cmdfs::Cluster c;
  // A fixed reply for this path takes the place of the one computed from the cluster's pools.
  c.replies[kDuvFile] = "<duvReply>" + inner + "</duvReply>";
  fs_->Set(c);

  auto reply = DoDUVRequest("LISTVOL", "<pool/>");
  ASSERT_TRUE(reply.ok()) << platform::ErrorText(reply.err());
  EXPECT_EQ(*reply, inner);
  EXPECT_GE(fs_->Ops("read").size(), 4u);
}

// The expected texts are the repaired tree written out again, not slices of the reply. That is why
// missing end tags appear and why the ampersand of an unknown entity returns as &amp;. The last
// case shows that an XML declaration is skipped and that an empty root is a success with an empty
// payload.
TEST_F(ManageTest, RepliesAreDecodedTolerantly) {
  struct Case {
    const char* reply;
    const char* inner;
  } cases[] = {
      // A broken end tag: what came before it is kept.
      {"<duvReply><pool><volumeName>v1</volumeName><volumeName>v2</volumeNa",
       "<pool><volumeName>v1</volumeName><volumeName>v2</volumeName></pool>"},
      // Missing end tags are supplied.
      {"<duvReply><pool><volumeName>v1", "<pool><volumeName>v1</volumeName></pool>"},
      // Unknown and malformed entities stay as written.
      {"<duvReply><name>a&foo;b &amp; &#xZZ;</name></duvReply>", "<name>a&amp;foo;b &amp; &amp;#xZZ;</name>"},
      {"<?xml version=\"1.0\"?>\n<duvReply/>", ""},
  };
  for (const auto& c : cases) {
    cmdfs::Cluster cl;
    cl.replies[kDuvFile] = c.reply;
    fs_->Set(cl);
    auto reply = DoDUVRequest("LISTVOL", "<pool/>");
    ASSERT_TRUE(reply.ok()) << c.reply << ": " << platform::ErrorText(reply.err());
    EXPECT_EQ(*reply, c.inner) << c.reply;
  }
}

TEST_F(ManageTest, ReplyWithoutTheExpectedRootIsADecodingError) {
  // Three ways to fail: an element of another name, no bytes, and text without an element. The log
  // check below covers the first and shows that the message quotes the raw reply.
  for (const char* text : {"<duvReply/>", "", "not xml at all"}) {
    cmdfs::Cluster cl;
    cl.replies[kKlrConfig] = text;
    fs_->Set(cl);
    auto reply = DoKLRRequest(kKlrConfig, "LISTVOL", "<clusterConfig/>");
    EXPECT_FALSE(reply.ok()) << text;
  }
  EXPECT_THAT(Log(), HasSubstr("Error decoding klr reply, err: expected element type <klrReply> but have <duvReply>, data: <duvReply/>"));
}

// Covers a failed open and a partial write. Each must reach the caller as an error, not as an
// empty reply.
TEST_F(ManageTest, FileFailuresAreReturned) {
  cmdfs::Cluster cl;
  // With the cluster switched off its command files are absent, and since the code opens without
  // O_CREAT the open fails.
  cl.cluster = false;
  fs_->Set(cl);
  auto missing = DoKLRRequest(kKlrManage, "LISTVOL", "<clusterManage/>");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(platform::ErrorText(missing.err()), HasSubstr("No such file or directory"));
  EXPECT_THAT(Log(), HasSubstr("Open file "));

  // The cluster is still off in this setup, but the volume command file does not depend on it: the
  // open succeeds and the failure comes from the write.
  cl.short_writes = true;
  fs_->Set(cl);
  auto short_write = DoDUVRequest("LISTVOL", "<pool/>");
  ASSERT_FALSE(short_write.ok());
  // No errno exists for a short write, so the error carries a code of its own, which also begins
  // its text.
  EXPECT_TRUE(jorverr::HasCode(short_write.err(), jorverr::ErrInternalError));
  EXPECT_EQ(platform::ErrorText(short_write.err()), "ErrInternalError: Error writing request to file");
}

}  // namespace
}  // namespace manage
