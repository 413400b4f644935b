// k3sgrow run as a program with a fake kubectl first on PATH and the real sed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/base/files.h"
#include "testsupport/testsupport.h"
#include "tools/k3sgrow/k3sgrow.h"

namespace {

using testsupport::RunResult;

std::string Read(const std::string& path) { return platform::ReadFile(path).value_or(""); }
void Write(const std::string& path, const std::string& data) {
  ASSERT_EQ(platform::WriteFileAtomic(path, data, 0644), nullptr) << path;
}

class K3sgrowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.File("bin");
    work_ = tmp_.File("work");
    mkdir(bin_.c_str(), 0755);
    mkdir(work_.c_str(), 0755);
    // Prints the scripted node list, records its arguments, exits with the
    // scripted status.
    Write(bin_ + "/kubectl",
          "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$d/args\"\n"
          "cat \"$d/nodes\"\nexit $(cat \"$d/status\")\n");
    chmod((bin_ + "/kubectl").c_str(), 0755);
    Kubectl("", 0);
  }

  void Kubectl(const std::string& nodes, int status) {
    Write(bin_ + "/nodes", nodes);
    Write(bin_ + "/status", std::to_string(status));
  }

  // Runs k3sgrow in the work directory, so that file may be a relative name.
  RunResult K3sgrow(const std::string& file) {
    const char* path = getenv("PATH");
    return testsupport::Run(
        {"sh", "-c", "cd \"$1\" && exec \"$2\" -file \"$3\"", "sh", work_, K3SGROW_BIN, file}, "",
        {{"PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin")}});
  }

  testsupport::TempDir tmp_;
  std::string bin_, work_;
};

TEST_F(K3sgrowTest, FillsSortedNamesIntoAFileWithShellCharactersInItsName) {
  const std::string name = "-a b;$(x)";
  Write(work_ + "/" + name,
        "first <label_node_0>\n<label_node_1>,<label_node_2> <label_node_0>\n<label_node_3>\n");
  chmod((work_ + "/" + name).c_str(), 0640);
  Kubectl("node/worker2\nnode/master\nnode/worker1\n", 0);

  RunResult r = K3sgrow(name);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read(work_ + "/" + name),
            "first master\nworker1,worker2 master\n<label_node_3>\n");
  EXPECT_EQ(Read(bin_ + "/args"), "get\nnodes\n-o=name\n");
  struct stat st;
  ASSERT_EQ(stat((work_ + "/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing else appeared in the directory (no file "x", no stray copies).
  EXPECT_EQ(testsupport::Run({"ls", "-A", work_}).out, name + "\n");
}

TEST_F(K3sgrowTest, ReplacementCharactersOfSedAreTakenLiterally) {
  Write(work_ + "/f", "<label_node_0> <label_node_1>");
  Kubectl("node/a&b/c node/z\\1", 0);
  EXPECT_EQ(K3sgrow("f").status, 0);
  EXPECT_EQ(Read(work_ + "/f"), "a&b/c z\\1");
}

TEST_F(K3sgrowTest, AFileReachedThroughALinkIsEditedWhereTheLinkLeads) {
  ASSERT_EQ(mkdir((work_ + "/conf").c_str(), 0755), 0);
  Write(work_ + "/conf/target", "<label_node_0>\n");
  ASSERT_EQ(symlink("conf/target", (work_ + "/link").c_str()), 0);
  Kubectl("node/m\n", 0);
  EXPECT_EQ(K3sgrow("link").status, 0);
  struct stat st;
  ASSERT_EQ(lstat((work_ + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Read(work_ + "/conf/target"), "m\n");
}

TEST_F(K3sgrowTest, FailingOrMissingCommandsChangeNothing) {
  Write(work_ + "/f", "<label_node_0>");
  Kubectl("", 1);
  EXPECT_EQ(K3sgrow("f").status, 0);
  EXPECT_EQ(Read(work_ + "/f"), "<label_node_0>");

  Kubectl("node/m\n", 0);
  EXPECT_EQ(K3sgrow("missing").status, 0);  // sed fails on it; not reported
  EXPECT_EQ(testsupport::Run({"ls", "-A", work_}).out, "f\n");

  unlink((bin_ + "/kubectl").c_str());
  EXPECT_EQ(K3sgrow("f").status, 0);
  EXPECT_EQ(Read(work_ + "/f"), "<label_node_0>");
}

TEST(K3sgrowNames, SplitAndSort) {
  const struct {
    const char* out;
    std::vector<std::string> names;
  } cases[] = {
      {"", {}},
      {"node/b\r\nnode/a\n", {"a", "b"}},
      {"node/b node/B\n\nnode/a-1", {"B", "a-1", "b"}},
      // Line ends are removed before the split: the node/ prefix keeps
      // names of consecutive lines apart.
      {"node/x\nnode/y", {"x", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(k3sgrow::NodeNames(c.out), c.names) << c.out;
}

}  // namespace
