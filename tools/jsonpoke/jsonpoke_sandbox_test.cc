// jsonpoke in the sandbox installation, on configurationStatus.json as
// installations lay it out: reached through a symbolic link, or a file
// mounted on its own (as containers mount it), or on a file system without
// room left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/base/files.h"
#include "testsupport/sandbox/sandbox.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kStatus = sandbox::kStatusFile;
const std::string kOld = R"({"configType":"standalone"})";
const std::string kPoked = "{\n    \"configType\": \"standalone\",\n    \"kexoConfigSuccess\": \"true\"\n}";

class JsonpokeSandboxTest : public ::testing::Test {
 protected:
  // jsonpoke run by a shell script inside the sandbox's namespaces, as
  // "$@" (for mounts of its own).
  testsupport::RunResult Jsonpoke(const std::vector<std::string>& args, const std::string& script = "\"$@\"") {
    std::vector<std::string> argv = {"-c", script, "sh", sb_.ProgramPath("jsonpoke"), "-file", kStatus};
    argv.insert(argv.end(), args.begin(), args.end());
    return sb_.Run("/bin/sh", argv);
  }
  sandbox::Sandbox sb_;
};

TEST_F(JsonpokeSandboxTest, FileReachedThroughALinkStaysALink) {
  sb_.WriteFile("/etc/opt/tolvar/shared/status.json", kOld, 0640);
  sb_.WriteFile(kStatus, "");
  const std::string link = sb_.HostPath(kStatus);
  fs::remove(link);
  ASSERT_EQ(symlink("../shared/status.json", link.c_str()), 0);

  auto r = Jsonpoke({"-field", "kexoConfigSuccess", "-value", "true"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(fs::read_symlink(link), "../shared/status.json");
  EXPECT_EQ(sb_.ReadFile("/etc/opt/tolvar/shared/status.json"), kPoked);
  EXPECT_EQ(sb_.Mode("/etc/opt/tolvar/shared/status.json"), 0640);
  EXPECT_EQ(fs::directory_iterator(sb_.HostPath("/etc/opt/tolvar/shared"))->path().filename(), "status.json");
}

TEST_F(JsonpokeSandboxTest, FileMountedOnItsOwnIsWrittenInPlace) {
  sb_.WriteFile(kStatus, "under the mount");
  const std::string mounted = sb_.ScratchDir() + "/status.json";
  ASSERT_EQ(platform::WriteFileAtomic(mounted, kOld, 0644), nullptr);
  auto r = Jsonpoke({"-field", "kexoConfigSuccess", "-value", "true"},
                    std::string("mount --bind ") + mounted + " " + kStatus + " && \"$@\"");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(*platform::ReadFile(mounted), kPoked);
  EXPECT_EQ(sb_.ReadFile(kStatus), "under the mount");
}

TEST_F(JsonpokeSandboxTest, FailedWriteLeavesTheOldContent) {
  // The file lies on a small file system without room left, mounted on
  // its own: the longer content cannot be written in place.
  sb_.WriteFile(kStatus, kOld);
  const std::string after = sb_.ScratchDir() + "/after.json";
  const std::string script =
      "set -e\n"
      "mkdir -p /var/opt/tolvar/full\n"
      "mount -t tmpfs -o size=64k kexotest /var/opt/tolvar/full\n"
      "cp " + std::string(kStatus) + " /var/opt/tolvar/full/status.json\n"
      "dd if=/dev/zero of=/var/opt/tolvar/full/fill bs=4k 2>/dev/null || true\n"
      "mount --bind /var/opt/tolvar/full/status.json " + kStatus + "\n"
      "set +e\n"
      "\"$@\"\n"
      "status=$?\n"
      "cp " + kStatus + " " + after + "\n"
      "exit $status\n";
  auto r = Jsonpoke({"-field", "note", "-value", std::string(8192, 'n')}, script);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(": No space left on device\n"), std::string::npos) << r.err;
  EXPECT_EQ(*platform::ReadFile(after), kOld);
}

}  // namespace
