// The infrarebind flow with the store replaced, on files in a temporary
// directory.
#include "tools/infrarebind/infrarebind.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "platform/base/files.h"
#include "testsupport/signalend/signalend.h"
#include "testsupport/testsupport.h"

namespace {

// A file that cannot be read gives an empty text, so a comparison with non-empty text fails
// instead of ending the test program.
std::string Read(const std::string& path) { return platform::ReadFile(path).value_or(""); }
void Write(const std::string& path, const std::string& data) {
  ASSERT_EQ(platform::WriteFileAtomic(path, data, 0644), nullptr) << path;
}

// Chosen to show what a rewrite changes: the keys are unsorted at both levels, esURI is to be
// dropped, "<1>" needs escaping and 1.50 has a digit the encoder leaves out.
const char* kStatus =
    R"({"zkURI":"h1:2282,h2:2282","kexoConfigSuccess":true,"configType":"core",)"
    R"("services":"both","esURI":"h1:9500","osURI":"x","dbURI":"db<1>:3306","n":10,"z":{"b":[1.50],"a":null}})";

// Main runs in the test's own process on temporary files, with the two store functions replaced by
// ones that log to calls_. The log gives the order of the store calls and their values;
// init_error_ and fail_key_ make a chosen call fail.
class InfrarebindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A ZK_URI from the caller's environment would make the checks that it is unset after a run
    // fail.
    unsetenv("ZK_URI");
    settings_.config_file = tmp_.File("config");
    settings_.status_file = tmp_.File("configurationStatus.json");
    // Logs ZK_URI as it stands during the call, which is the only moment a test can see it, since
    // the update unsets it again.
    settings_.store_init = [this]() -> platform::Error {
      const char* uri = getenv("ZK_URI");
      calls_ += std::string("init ") + (uri ? uri : "<unset>") + "\n";
      return init_error_;
    };
    settings_.store_set = [this](const std::string& key, std::string_view value) -> platform::Error {
      calls_ += "set " + key + " " + std::string(value) + "\n";
      // The call is logged before it fails, so calls_ also shows the refused write. With fail_key_
      // empty no write of a real parameter is refused.
      return key == fail_key_ ? platform::NewError("write refused") : nullptr;
    };
    Write(settings_.config_file, "CLOUD_CA_BUNDLE_NAME=ca.pem\nZK_URI = h1:2282,h2:2282\nZK_PASSWORD=secret\n");
    Write(settings_.status_file, kStatus);
  }

  // Puts a program path in front as argv[0] and clears the output and the call log, so each check
  // sees the last run alone. The files and settings_ are not reset: a second Run in a test starts
  // from what the first one wrote.
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "/opt/tolvar/kexo/bin/infrarebind");
    out_.str("");
    err_.str("");
    calls_.clear();
    return infrarebind::Main(args, settings_, out_, err_);
  }

  // An empty log means that not even store_init was called, so the request was refused before the
  // update began.
  void ExpectUnchanged() {
    EXPECT_EQ(calls_, "");
    EXPECT_EQ(Read(settings_.config_file),
              "CLOUD_CA_BUNDLE_NAME=ca.pem\nZK_URI = h1:2282,h2:2282\nZK_PASSWORD=secret\n");
    EXPECT_EQ(Read(settings_.status_file), kStatus);
  }

  testsupport::TempDir tmp_;
  infrarebind::Settings settings_;
  std::string calls_;
  // A null error means success, so the store works unless a test sets this.
  platform::Error init_error_;
  std::string fail_key_;
  std::ostringstream out_, err_;
};

TEST_F(InfrarebindTest, AddWritesStoreConfigLineAndStatusRecord) {
  // Write creates the file with 0644; the narrower mode set here must survive the rewrite, as
  // checked at the end.
  chmod(settings_.config_file.c_str(), 0600);
  ASSERT_EQ(Run({"-add", "-infra", "h3", "-infra", "h4"}), 0) << out_.str();
  EXPECT_EQ(out_.str(), "Infra nodes added successfully\n");
  EXPECT_EQ(calls_,
            "init h1:2282,h2:2282,h3:2282,h4:2282\n"
            "set osuri h1:9400,h2:9400,h3:9400,h4:9400\n"
            "set kafkauri h1:9094,h2:9094,h3:9094,h4:9094\n");
  EXPECT_EQ(Read(settings_.config_file),
            "CLOUD_CA_BUNDLE_NAME=ca.pem\nZK_URI = h1:2282,h2:2282,h3:2282,h4:2282\n"
            "ZK_PASSWORD=secret\n");
  // The whole record is compared as bytes: esURI is gone, kafkaURI is new, the keys are sorted
  // inside z too, "<" and ">" are escaped and 1.50 has become 1.5. Members the tool does not set
  // keep their values.
  EXPECT_EQ(Read(settings_.status_file),
            R"({"configType":"core","dbURI":"db\u003c1\u003e:3306",)"
            R"("kafkaURI":"h1:9094,h2:9094,h3:9094,h4:9094","kexoConfigSuccess":true,"n":10,)"
            R"("osURI":"h1:9400,h2:9400,h3:9400,h4:9400","services":"both",)"
            R"("z":{"a":null,"b":[1.5]},"zkURI":"h1:2282,h2:2282,h3:2282,h4:2282"})");
  EXPECT_EQ(getenv("ZK_URI"), nullptr);
  struct stat st;
  ASSERT_EQ(stat(settings_.config_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A replacement that succeeds prints nothing, unlike an add.
TEST_F(InfrarebindTest, ReplaceSwapsOneHostEverywhere) {
  ASSERT_EQ(Run({"-replace", "-old", "h2", "-new", "h5"}), 0) << out_.str();
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(calls_, "init h1:2282,h5:2282\nset osuri h1:9400,h5:9400\nset kafkauri h1:9094,h5:9094\n");
  EXPECT_NE(Read(settings_.config_file).find("\nZK_URI = h1:2282,h5:2282\n"), std::string::npos);
  EXPECT_NE(Read(settings_.status_file).find(R"("zkURI":"h1:2282,h5:2282")"), std::string::npos);
}

// Blanks are trimmed from the option values before they are checked: " h3\t" is added as h3, and
// the entry of blanks alone is dropped rather than refused. The second run finds the h3 of the
// first although it is asked for as " h3".
TEST_F(InfrarebindTest, BlanksAroundHostsAreDropped) {
  ASSERT_EQ(Run({"-add", "-infra", " h3\t", "-infra", "  "}), 0) << out_.str();
  EXPECT_EQ(calls_, "init h1:2282,h2:2282,h3:2282\nset osuri h1:9400,h2:9400,h3:9400\n"
                    "set kafkauri h1:9094,h2:9094,h3:9094\n");
  EXPECT_NE(Read(settings_.config_file).find("\nZK_URI = h1:2282,h2:2282,h3:2282\n"), std::string::npos);
  ASSERT_EQ(Run({"-replace", "-old", " h3", "-new", "h5 "}), 0) << out_.str();
  EXPECT_NE(Read(settings_.status_file).find(R"("zkURI":"h1:2282,h2:2282,h5:2282")"), std::string::npos);
}

// The refused characters are those that would change how the line is read back: a comma splits one
// host into two, "=" ends the list and a line break starts a new line. One bad name refuses the
// whole request, even when a good one such as h3 comes before it. Only the add puts its own words
// in front of the error.
TEST_F(InfrarebindTest, RefusedRequestsChangeNothing) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-replace", "-old", "H2", "-new", "h5"}, "Old infra node not found in config file\n"},
      {{"-add", "-infra", "h5\nX=1"}, "Failed to add new infra nodes invalid hostname: \"h5\\nX=1\"\n"},
      {{"-add", "-infra", "h3", "-infra", "a,b"}, "Failed to add new infra nodes invalid hostname: \"a,b\"\n"},
      {{"-add", "-infra", "h 3"}, "Failed to add new infra nodes invalid hostname: \"h 3\"\n"},
      {{"-replace", "-old", "h2", "-new", "h5=x"}, "invalid hostname: \"h5=x\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), 1) << c.out;
    EXPECT_EQ(out_.str(), c.out);
    ExpectUnchanged();
  }
}

// Each case gives a config text, the list handed to the store and the file after the run. In the
// second case only ":2282" is removed, so h1:2181 counts as a host name and comes out as
// h1:2181:2282. In the third there is no line to rewrite, so the file stays as it is although the
// store gets h9. In the last one the "# ZK_URI" line counts as a ZK_URI line too and is rewritten.
TEST_F(InfrarebindTest, CurrentListFromTheConfigFile) {
  const struct {
    std::string config;
    std::string zk_list;  // after -add -infra h9
    std::string rewritten;
  } cases[] = {
      // The last ZK_URI line decides; both are rewritten.
      {"ZK_URI=a1\nX=1\nZK_URI = h1:2282, h2:2282\n", "h1:2282,h2:2282,h9:2282",
       "ZK_URI = h1:2282,h2:2282,h9:2282\nX=1\nZK_URI = h1:2282,h2:2282,h9:2282\n"},
      // Another port stays; text after a second "=" is not part of the list.
      {"ZK_URI=h1:2181,h2=junk", "h1:2181:2282,h2:2282,h9:2282",
       "ZK_URI = h1:2181:2282,h2:2282,h9:2282"},
      // No ZK_URI line: the added hosts alone.
      {"OTHER=1\n", "h9:2282", "OTHER=1\n"},
      // A ZK_URI line without "=" gives nothing; empty entries are dropped.
      {"# ZK_URI\nZK_URI=,,h1,\n", "h1:2282,h9:2282",
       "ZK_URI = h1:2282,h9:2282\nZK_URI = h1:2282,h9:2282\n"},
  };
  for (const auto& c : cases) {
    Write(settings_.config_file, c.config);
    // The empty -infra value is dropped, so h9 is the only host added.
    ASSERT_EQ(Run({"-add", "-infra", "h9", "-infra", ""}), 0) << c.config << out_.str();
    // Only the first log line is compared, the one that holds the ZK_URI list.
    EXPECT_EQ(calls_.substr(0, calls_.find('\n')), "init " + c.zk_list) << c.config;
    EXPECT_EQ(Read(settings_.config_file), c.rewritten) << c.config;
  }
}

// The steps run in the order store, config file, status record, and a failure stops the ones after
// it without undoing those before. The cases fail one step later each time, and the last one fails
// before the update, on reading the config file.
TEST_F(InfrarebindTest, FailuresStopTheUpdateWhereTheyHappen) {
  // The store cannot be reached: nothing written, ZK_URI gone again.
  init_error_ = platform::NewError("ErrConfigReadFailed: Invalid ZK details");
  EXPECT_EQ(Run({"-add", "-infra", "h3"}), 1);
  // The error is printed twice: by the step that failed, and by the program with its own words in
  // front.
  EXPECT_EQ(out_.str(),
            "Error initialising zk client ErrConfigReadFailed: Invalid ZK details\n"
            "Failed to add new infra nodes ErrConfigReadFailed: Invalid ZK details\n");
  EXPECT_EQ(getenv("ZK_URI"), nullptr);
  init_error_ = nullptr;

  // osuri is set before kafkauri, so the store has already taken one new value when the second is
  // refused. The files come after the store and are not reached.
  fail_key_ = "kafkauri";
  EXPECT_EQ(Run({"-replace", "-old", "h1", "-new", "h7"}), 1);
  EXPECT_EQ(out_.str(), "Error while setting kafkaURI in zk write refused\nwrite refused\n");
  EXPECT_EQ(Read(settings_.status_file), kStatus);
  fail_key_.clear();

  // A status record that is not an object: the store and the config file
  // are written, the record is left as it was.
  Write(settings_.status_file, "[1]");
  EXPECT_EQ(Run({"-add", "-infra", "h3"}), 1);
  EXPECT_EQ(out_.str(),
            "Failed to add new infra nodes json: cannot unmarshal array into value of type object\n");
  EXPECT_EQ(Read(settings_.status_file), "[1]");
  // The list has h1 and h3 but no h7, which also shows that the refused replacement above never
  // got to the config file.
  EXPECT_NE(Read(settings_.config_file).find("ZK_URI = h1:2282,h2:2282,h3:2282\n"), std::string::npos);

  settings_.config_file = tmp_.File("missing");
  EXPECT_EQ(Run({"-add", "-infra", "h3"}), 1);
  std::string open_err = "open " + settings_.config_file + ": No such file or directory";
  EXPECT_EQ(out_.str(), "Error reading config file " + open_err + "\nFailed to add new infra nodes " +
                            open_err + "\n");
}

// A SIGTERM that comes once the config file is written (delivered from the
// write hook) ends the process only after the status record is written
// too: both name the new nodes. With the watcher and with the default
// action.
TEST_F(InfrarebindTest, SignalAfterTheConfigFileLeavesTheStatusRecordInStep) {
  // Both files are written anew for each round, as the round before has changed them.
  for (bool watcher : {true, false}) {
    const std::string name = watcher ? "watcher: " : "default action: ";
    Write(settings_.config_file, "ZK_URI = h1:2282,h2:2282\n");
    Write(settings_.status_file, kStatus);
    auto ended = testsupport::signalend::RunInChild(watcher, [&](const testsupport::signalend::Say& say) {
      platform::testing::SetAfterWriteHook([&](const std::string& path) {
        // The hook is called with the path of the written file; only the config file matters here,
        // since the signal has to fall between the two writes.
        if (path != settings_.config_file) return;
        say("config file written\n");
        testsupport::signalend::SignalAndWaitForTheEnd(SIGTERM);
      });
      // The process ends as the update lets its hold go.
      (void)Run({"-add", "-infra", "h3"});
    });
    // The line is said just before the signal, so finding it once shows that the signal came at
    // the intended point.
    EXPECT_EQ(ended.said, "config file written\n") << name;
    // The process must still end by SIGTERM: the hold delays the signal and does not swallow it.
    EXPECT_TRUE(ended.ByTerm()) << name << "wait status " << ended.wstatus;
    EXPECT_EQ(Read(settings_.config_file), "ZK_URI = h1:2282,h2:2282,h3:2282\n") << name;
    EXPECT_NE(Read(settings_.status_file).find(R"("zkURI":"h1:2282,h2:2282,h3:2282")"), std::string::npos)
        << name << Read(settings_.status_file);
  }
}

// Asking for nothing or for help gives status 0, a switch without the hosts it needs gives 1, and
// an unknown option gives 2. In each case the usage goes to out, the option defaults to err, and
// the store is not touched.
TEST_F(InfrarebindTest, UsageAndOptions) {
  const std::string usage =
      "Adds new nodes to the existing infrastructure server. This utility must be run on the "
      "KEXO server.\nUsage of infrarebind:\n"
      "    infrarebind -add -infra <FQDN of new infra node> -infra <FQDN of new infra node> ...\n"
      "    infrarebind -replace -new <FQDN of new infra node> -old <FQDN of old infra node>\n";
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 0}, {{"-h"}, 0}, {{"-add"}, 1}, {{"-add", "-infra", ""}, 1},
      {{"-replace", "-old", "h1"}, 1}, {{"-bogus"}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), c.status) << c.args.size();
    EXPECT_EQ(out_.str(), usage);
    EXPECT_NE(err_.str().find("Enter the new server which need to be added as part of infra"),
              std::string::npos);
    EXPECT_EQ(calls_, "");
  }
  // err_ still holds the output of the last case, -bogus. The 36 characters compared are the 31 of
  // the message up to its last blank and the first 5 of the option.
  EXPECT_EQ(err_.str().substr(0, 36), "flag provided but not defined: -bogu");

  // Both switches: the add is carried out.
  ASSERT_EQ(Run({"-add", "-replace", "-infra", "h3", "-old", "h1", "-new", "h7"}), 0);
  EXPECT_EQ(out_.str(), "Infra nodes added successfully\n");
  EXPECT_NE(calls_.find("init h1:2282,h2:2282,h3:2282\n"), std::string::npos);
}

}  // namespace
