// The volume listing at the installation's fixed paths: a helper program
// inside the sandbox, with the command files served by the FUSE test file
// system at /_admin and /admin, /etc/mtab replaced inside the mount
// namespace, and qvd.conf at its place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/files.h"
#include "testsupport/cmdfs/cmdfs.h"
#include "testsupport/sandbox/sandbox.h"
#include "testsupport/testsupport.h"

namespace vfs {
namespace {

TEST(VfsE2eTest, ListingAtTheFixedPaths) {
  sandbox::Sandbox sb;
  sb.WriteFile("/etc/opt/tolvar/Lumora/conf/qvd.conf", "ldap-server=ldap1\nserver-name=srv1\n");
  testsupport::TempDir dir;
  cmdfs::Cluster c;
  c.resources = {cmdfs::PoolResource("POOL_A_SERVER", "cn=POOL_A,o=org", "POOL_A", "Running", "srv1"),
                 cmdfs::PoolResource("POOL_B_SERVER", "cn=POOL_B,o=org", "POOL_B", "Running", "srv2")};
  c.pools["POOL_A"] = {"VOL_A1", "VOL_A2"};
  cmdfs::WriteConfig(dir.File("cluster.json"), c);
  ASSERT_FALSE(platform::WriteFileAtomic(dir.File("mtab"),
                                         "proc /proc proc rw 0 0\n"
                                         "VOL_A1 /media/vol1 duvvol rw 0 0\n"
                                         "VOL_A2 /media/vol2 nss rw 0 0\n",
                                         0644));

  auto argv = cmdfs::WrapperArgv(dir.File("cluster.json"), dir.File("ops.log"), dir.File("mnt"), dir.File("mtab"),
                                 sb.Argv({KEXO_VFS_PROBE, "POOL_A", "VOL_A1", "/media/vol2/"}));
  auto r = testsupport::Run(argv, "", sb.Env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "server:srv1\n"
            "register:0 POOL_A|cn=POOL_A,o=org|POOL_A_SERVER\n"
            "pool POOL_A:POOL_A\n"
            "volumes: VOL_A1 VOL_A2\n"
            "mount VOL_A1:/media/vol1\n"
            "mount /media/vol2/:error \"vol2\" is not a valid DUV volume\n");
  // Nothing of the replacement reaches the machine's own mount table.
  EXPECT_THAT(platform::ReadFile("/etc/mtab").value_or(""), ::testing::Not(::testing::HasSubstr("duvvol")));
}

}  // namespace
}  // namespace vfs
