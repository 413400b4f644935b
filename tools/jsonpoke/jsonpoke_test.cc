// jsonpoke run as a program on files in a temporary directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include "platform/json/json.h"
#include "platform/base/files.h"
#include "testsupport/testsupport.h"

namespace {

using testsupport::RunResult;

// A missing file reads as an empty text, the same as an empty file, so a test that cares about the
// difference has to check that the file exists.
std::string Read(const std::string& path) { return platform::ReadFile(path).value_or(""); }
void Write(const std::string& path, const std::string& data) {
  ASSERT_EQ(platform::WriteFileAtomic(path, data, 0644), nullptr) << path;
}

// Starts the built program, so exit status and both outputs are those a caller would see.
RunResult Jsonpoke(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {JSONPOKE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::Run(argv);
}

class JsonpokeTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
};

// The file starts as b, a and gets c; the result is in the order a, b, c, with the number 1 still
// a number and no line end after the last brace.
TEST_F(JsonpokeTest, AddsTextMemberSortsKeysAndIndentsByFourBlanks) {
  std::string f = tmp_.File("status.json");
  Write(f, R"({"b":1,"a":"x"})");
  RunResult r = Jsonpoke({"-file", f, "-field", "c", "-value", "5"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Read(f), "{\n    \"a\": \"x\",\n    \"b\": 1,\n    \"c\": \"5\"\n}");
  // What the other tools read back: c is a text, not a number.
  auto back = platform::json::Parse(Read(f));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)["c"], "5");
}

// Poking one member rewrites the whole file, so the others change their spelling. Numbers pass
// through a double: 12345678901234567891 comes back as 12345678901234567000, 1.50 as 1.5 and
// 0.0000001 as 1e-7. "<", ">" and "&" are escaped, and empty lists and objects stay on one line.
// The poked member itself turns from the boolean true into the text "true".
TEST_F(JsonpokeTest, OtherValuesComeBackInTheInstallationByteFormat) {
  std::string f = tmp_.File("other.json");
  Write(f, R"({"z":{"y":[1.50,true,null,{}],"x":"<a&b>"},"big":12345678901234567891,)"
           R"("kexoConfigSuccess":true,"tiny":0.0000001,"e":[]})");
  // Narrower than the 0644 that Write gives, to show that the rewrite keeps the mode.
  chmod(f.c_str(), 0600);
  RunResult r = Jsonpoke({"-file", f, "-field", "kexoConfigSuccess", "-value", "true"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Read(f),
            "{\n"
            "    \"big\": 12345678901234567000,\n"
            "    \"e\": [],\n"
            "    \"kexoConfigSuccess\": \"true\",\n"
            "    \"tiny\": 1e-7,\n"
            "    \"z\": {\n"
            "        \"x\": \"\\u003ca\\u0026b\\u003e\",\n"
            "        \"y\": [\n"
            "            1.5,\n"
            "            true,\n"
            "            null,\n"
            "            {}\n"
            "        ]\n"
            "    }\n"
            "}");
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A list, a cut-off text and a missing file all end with the same message and status 0; the
// missing file has the read error in front of it.
TEST_F(JsonpokeTest, InputThatIsNotAnObjectIsLeftAlone) {
  std::string list = tmp_.File("list.json");
  Write(list, "[1,2]");
  std::string bad = tmp_.File("bad.json");
  Write(bad, "{\"a\":");
  std::string missing = tmp_.File("missing.json");
  const struct {
    std::string file, out;
  } cases[] = {
      {list, "Unable to unmarshal configuration file\n"},
      {bad, "Unable to unmarshal configuration file\n"},
      {missing, "open " + missing +
                    ": No such file or directory\nUnable to unmarshal configuration file\n"},
  };
  for (const auto& c : cases) {
    std::string before = Read(c.file);
    RunResult r = Jsonpoke({"-file", c.file, "-field", "a", "-value", "1"});
    EXPECT_EQ(r.status, 0) << c.file;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(Read(c.file), before) << c.file;
  }
  // Read gives an empty text before and after for the missing file, so only this shows that the
  // run did not create it.
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

TEST_F(JsonpokeTest, FailedWriteKeepsTheOldFileAndEndsWithStatusOne) {
  // A read-only bind mount over the directory, in a mount namespace of the
  // run's own (root writes anywhere else).
  std::string d = tmp_.File("ro");
  mkdir(d.c_str(), 0755);
  std::string f = d + "/status.json";
  Write(f, R"({"a":1})");
  // Inside the script $1 is the directory, $2 the program and $3 the file. The directory is first
  // bound to itself because a read-only remount needs a mount point. With exec the status is the
  // program's own.
  RunResult r = testsupport::Run(
      {"unshare", "-m", "--propagation", "private", "sh", "-c",
       "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && exec \"$2\" -file \"$3\" "
       "-field b -value 2",
       "sh", d, JSONPOKE_BIN, f});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // One line: the local date and time, then the error.
  EXPECT_THAT(r.err, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                             ".*status.json.*: Read-only file system\n"));
  EXPECT_EQ(Read(f), R"({"a":1})");
}

// Needs root, for the change of owner and because the victim directory is one that root could
// write to; the refusal therefore comes from the link check and not from missing permission.
TEST_F(JsonpokeTest, AnotherUsersDirectoryLinkInASharedDirectoryIsNotFollowed) {
  // As root: a shared sticky directory holds another user's link to a
  // directory only root may write in.
  const std::string shared = tmp_.File("shared"), victim = tmp_.File("victim");
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  // Set by chmod because the mode given to mkdir is cut by the umask.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
  Write(victim + "/conf.json", R"({"a":1})");
  ASSERT_EQ(symlink(victim.c_str(), (shared + "/dir").c_str()), 0);
  // lchown changes the link itself, not the directory it points to. The owner 12345 is neither the
  // user running the program nor the owner of the shared directory.
  ASSERT_EQ(lchown((shared + "/dir").c_str(), 12345, 12345), 0);
  // Root's own link to that path.
  ASSERT_EQ(symlink((shared + "/dir/conf.json").c_str(), tmp_.File("own.json").c_str()), 0);
  // The file is named directly and then through root's own link, so the check must also hold for
  // links met while another link is being followed.
  for (const std::string& file : {shared + "/dir/conf.json", tmp_.File("own.json")}) {
    RunResult r = Jsonpoke({"-file", file, "-field", "k", "-value", "v"});
    EXPECT_EQ(r.status, 1) << file;
    EXPECT_THAT(r.err, ::testing::HasSubstr(" open " + shared + "/dir: a link in a sticky world-writable "
                                            "directory, owned by neither this user nor the directory's "
                                            "owner, is not followed\n"))
        << file;
    EXPECT_EQ(Read(victim + "/conf.json"), R"({"a":1})");
  }
}

TEST_F(JsonpokeTest, OptionErrorsAndHelp) {
  // An unknown option gives status 2 and lists the options on err, while asking for help counts as
  // success.
  RunResult bad = Jsonpoke({"-nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("json field to edit"), std::string::npos) << bad.err;
  EXPECT_EQ(Jsonpoke({"-help"}).status, 0);
}

}  // namespace
