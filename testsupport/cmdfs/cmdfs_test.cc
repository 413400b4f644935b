// The launcher form of the command-file test file system: a program run
// inside a private mount namespace finds the command files at their fixed
// paths, and its exit status is passed on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/cmdfs/cmdfs.h"
#include "testsupport/testsupport.h"

namespace cmdfs {
namespace {

using ::testing::HasSubstr;

TEST(CmdFsLauncherTest, ProgramSeesTheCommandFilesAtTheirPaths) {
  testsupport::TempDir dir;
  Cluster c;
  c.pools["P1"] = {"V1"};
  WriteConfig(dir.File("cluster.json"), c);
  // One exchange on the open command file, as the services expect it.
  const std::string script =
      "import os, sys\n"
      "fd = os.open('/_admin/Manage_DUV/manage.cmd', os.O_RDWR)\n"
      "os.write(fd, b'<virtualIO><datastream name=\"command\"/></virtualIO>'\n"
      "         b'<duvRequest><pool><getPoolInfo><poolName>P1</poolName></getPoolInfo></pool></duvRequest>')\n"
      "os.lseek(fd, 0, 0)\n"
      "sys.stdout.write(os.read(fd, 65536).decode())\n"
      "sys.exit(7 if os.path.exists('/admin/Tolvar/Cluster/ClusterManage.cmd') else 0)\n";
  auto r = testsupport::RunInPrivateRoots(
      dir.File("root"),
      LauncherArgv(dir.File("cluster.json"), dir.File("ops.log"), dir.File("mnt"), {"/usr/bin/python3", "-c", script}));
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_THAT(r.out, HasSubstr("<volumeName>V1</volumeName>"));
  auto ops = ReadLog(dir.File("ops.log"));
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops[0].path, "/_admin/Manage_DUV/manage.cmd");
}

}  // namespace
}  // namespace cmdfs
