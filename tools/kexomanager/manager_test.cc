// kexomanager's actions over fake installation services: the command line,
// the confirmation, and what each outcome prints and returns.
#include "tools/kexomanager/manager.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/files.h"
#include "platform/sql/errors.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "testsupport/testsupport.h"

namespace kexomanager {
namespace {

using ::testing::HasSubstr;

// Calls Main in this process with fakes that record their calls, so a test can check which
// services ran and in what order. A test makes a service fail by putting an error in failures_
// under the service's name.
class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.status = dir_.File("configurationStatus.json");
    paths_.log_dir = dir_.path();
    // A valid record by default, so that tests get past the start-up steps unless they replace it.
    ASSERT_EQ(platform::WriteFileAtomic(paths_.status, R"({"zkURI":"zk1:2282,zk2:2282"})", 0644), nullptr);

    // Only records the call; the test process's own environment stays unchanged.
    s_.setenv = [this](const std::string& k, const std::string& v) { Call("setenv " + k + "=" + v); };
    s_.init_keys = [this] { return Call("init_keys"); };
    s_.dashboard_init = [this] { return Call("dashboard_init"); };
    s_.dashboard_lookup = [this](const std::string& n) { return Call("dashboard_lookup " + n); };
    s_.dashboard_deregister = [this](const std::string& n) -> platform::Result<int64_t> {
      // An error set in failures_ wins over the row count.
      if (auto err = Call("dashboard_deregister " + n)) return err;
      return dashboard_removed_;
    };
    s_.journal_init = [this] { return Call("journal_init"); };
    s_.find_agent = [this](const std::string& n) -> platform::Result<kxalmsg::DbAgent> {
      if (auto err = Call("find_agent " + n)) return err;
      // The id is made to differ from the name ("id-agent1" for "agent1"), so a test can see which
      // of the two reaches delete_agent.
      return kxalmsg::DbAgent{"id-" + n, n, false, "h", "f", {}};
    };
    s_.delete_agent = [this](const std::string& id) { return Call("delete_agent " + id); };
    s_.remove_datascale = [this](const std::string& gw, const kxzk::DataserverInfo& ds) {
      return Call("remove_datascale " + gw + " " + ds.ServerUri);
    };
    // The clock stands still, so Log() can work out the file name Main used, and all runs within a
    // test append to one file.
    s_.now = [] { return std::chrono::system_clock::from_time_t(1700000000); };
  }
  void TearDown() override { kxlog::testing::Reset(); }

  // Records the call; fails it when failures_ names it.
  platform::Error Call(const std::string& call) {
    calls_.push_back(call);
    // The text before the first space is the service's name: "find_agent agent1" gives
    // "find_agent". Without a space, as in "init_keys", find returns npos and the whole string is
    // used.
    std::string op = call.substr(0, call.find(' '));
    auto it = failures_.find(op);
    return it == failures_.end() ? nullptr : it->second;
  }

  // Clears the output and the recorded calls of the previous run, but not failures_ or
  // dashboard_removed_: those stay in force until the test changes them.
  int Run(const std::vector<std::string>& args, const std::string& input = "") {
    out_.str("");
    err_.str("");
    calls_.clear();
    std::istringstream in(input);
    return Main(args, paths_, s_, in, out_, err_);
  }
  // Holds the text of every run of the test so far, as the file is only appended to.
  std::string Log() const {
    auto log = platform::ReadFile(LogFilePath(paths_.log_dir, s_.now()));
    return log.ok() ? *log : "";
  }
  // The calls after the store and key set-up.
  std::vector<std::string> ActionCalls() const {
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      if (c.rfind("setenv ", 0) != 0 && c != "init_keys") out.push_back(c);
    }
    return out;
  }

  testsupport::TempDir dir_;
  Paths paths_;
  Services s_;
  std::ostringstream out_, err_;
  std::vector<std::string> calls_;
  // Keyed by the service's name without arguments, so an entry fails every call of that service.
  std::map<std::string, platform::Error> failures_;
  int64_t dashboard_removed_ = 1;
};

TEST_F(Manager, UsageForMissingOrUnknownAction) {
  // No arguments, an unknown action, and a known action without its two dashes. All three end
  // before a service is called.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--deregister-agent"}, {"deregister-policy-agent"}}) {
    EXPECT_EQ(Run(args), 1);
    EXPECT_EQ(out_.str(), std::string(kUsage) + "\n");
    EXPECT_TRUE(calls_.empty());
  }
  // Compares lengths only, because the digits depend on the local time zone while their number
  // does not.
  EXPECT_EQ(LogFilePath("/d", s_.now()).size(), std::string("/d/kexomanager_20231114_221320.log").size());
  EXPECT_TRUE(platform::FileExists(LogFilePath(paths_.log_dir, s_.now())));
}

// Status 2 for an unknown option, 0 for -help; both texts go to the error stream.
TEST_F(Manager, OptionParserExits) {
  EXPECT_EQ(Run({"--deregister-policy-agent", "-bogus", "x"}), 2);
  EXPECT_THAT(err_.str(), HasSubstr("flag provided but not defined: -bogus"));
  EXPECT_THAT(err_.str(), HasSubstr("Usage of deregister-policy-agent:"));
  EXPECT_EQ(Run({"--deregister-datascale-server", "-help"}), 0);
  EXPECT_THAT(err_.str(), HasSubstr("Usage of deregister-datascale-server:"));
  EXPECT_THAT(err_.str(), HasSubstr("-gateway-server"));
  // Run clears calls_, so this covers the -help run.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(Manager, StatusRecordSetsZkURIBeforeTheKeyIsLoaded) {
  // The key is written in capitals to show that its letter case does not matter.
  ASSERT_EQ(platform::WriteFileAtomic(paths_.status, R"({"ZKURI":"zk9:2282"})", 0644), nullptr);
  EXPECT_EQ(Run({"--deregister-policy-agent"}), 1);
  // The parser accepts the missing -server-name. The action rejects it later, which is why both
  // start-up calls are recorded here.
  EXPECT_EQ(calls_, (std::vector<std::string>{"setenv ZK_URI=zk9:2282", "init_keys"}));
  // A required option left empty: the defaults, after the key was loaded.
  EXPECT_THAT(err_.str(), HasSubstr("-server-name string"));
  // The action prints the bare defaults; the "Usage of" heading belongs to the parser's own
  // failures.
  EXPECT_THAT(err_.str(), ::testing::Not(HasSubstr("Usage of")));

  // Text that does not parse, JSON that is not an object, and an address that is not a string. In
  // each case the run stops before ZK_URI is set.
  for (const char* bad : {"", "[1]", R"({"zkURI":5})"}) {
    ASSERT_EQ(platform::WriteFileAtomic(paths_.status, bad, 0644), nullptr);
    EXPECT_EQ(Run({"--deregister-policy-agent", "-server-name", "a1"}), 1) << bad;
    EXPECT_THAT(out_.str(), ::testing::StartsWith("Failed to unmarshal config.json file, error: ")) << bad;
    EXPECT_TRUE(calls_.empty()) << bad;
  }
  // A missing file ends in the same message as an empty one.
  unlink(paths_.status.c_str());
  EXPECT_EQ(Run({"--deregister-policy-agent", "-server-name", "a1"}), 1);
  EXPECT_EQ(out_.str(), "Failed to unmarshal config.json file, error: unexpected end of JSON input\n");
  EXPECT_THAT(Log(), HasSubstr("Error while opening config.json %s open " + paths_.status));
}

TEST_F(Manager, OnlyALowerCaseYRemoves) {
  const struct {
    const char* input;
    bool removes;
  } cases[] = {
      {"y\n", true}, {"\n\n  y\n", true}, {"y", true}, {"Y\n", false}, {"yes\n", false}, {"n\n", false},
  };
  for (const auto& c : cases) {
    int status = Run({"--deregister-datascale-server", "-data-server", "ds1", "-gateway-server", "gw1"}, c.input);
    // Status 0 whether or not the server is removed, so only the output and the recorded calls
    // tell the cases apart.
    EXPECT_EQ(status, 0) << c.input;
    std::string question = "Do you want to remove the DataScale server? (y/n): ";
    if (c.removes) {
      EXPECT_EQ(out_.str(), question +
                                "Successfully deregistered data scale server \"ds1\".\n"
                                "Please restart the \"zaro-kexo-gatewayforscale.service\" on the gateway server.\n");
      // Shows the ports added to the bare names: 8346 for the gateway, 8347 for the data server.
      EXPECT_EQ(ActionCalls(), std::vector<std::string>{"remove_datascale gw1:8346 ds1:8347"});
    } else {
      EXPECT_EQ(out_.str(), question) << c.input;
      EXPECT_TRUE(ActionCalls().empty()) << c.input;
    }
  }
  // A lone newline holds no word, so reading goes on to the end of input. A failed read removes
  // nothing and still returns 0.
  EXPECT_EQ(Run({"--deregister-datascale-server", "-data-server", "ds1", "-gateway-server", "gw1"}, "\n"), 0);
  EXPECT_THAT(out_.str(), ::testing::EndsWith("Error reading input: EOF\n"));
  EXPECT_EQ(Run({"--deregister-dashboard-agent", "-server-name", "srv1"}, ""), 0);
  EXPECT_THAT(out_.str(), ::testing::EndsWith("Failed to read input, error:  EOF\n"));
  // The dashboard action looks the server up before it asks, so two calls are recorded even though
  // no answer came; the removal is absent.
  EXPECT_EQ(ActionCalls(), (std::vector<std::string>{"dashboard_init", "dashboard_lookup srv1"}));
}

TEST_F(Manager, DatascaleRemovalFailureIsWrapped) {
  // The text matches what a name typed with its port leads to: "ds1:8347" gets a second ":8347"
  // and is not found.
  failures_["remove_datascale"] =
      jorverr::New(jorverr::ErrConfigReadFailed, "Provided server name \"ds1:8347:8347\" not found in datascale server list");
  EXPECT_EQ(Run({"--deregister-datascale-server", "-data-server", "ds1:8347", "-gateway-server", "gw1"}, "y\n"), 1);
  EXPECT_THAT(out_.str(), ::testing::EndsWith(
                              "ErrConfigReadFailed: Fail to remove server from datascale, ErrConfigReadFailed: Provided "
                              "server name \"ds1:8347:8347\" not found in datascale server list\n"));
  // The failure set above is still active but plays no part, as the missing gateway ends the run
  // before the question.
  EXPECT_EQ(Run({"--deregister-datascale-server", "-data-server", "ds1"}, "y\n"), 1);
  EXPECT_THAT(err_.str(), HasSubstr("-gateway-server string"));
}

TEST_F(Manager, DashboardOutcomes) {
  const std::vector<std::string> args = {"--deregister-dashboard-agent", "-server-name", "srv1"};
  const std::string question = "Do you want to remove the server from ZARO Health? (y/n): ";

  EXPECT_EQ(Run(args, "y\n"), 0);
  EXPECT_EQ(out_.str(), question + "Successfully removed agent 'srv1' from the dashboard agent list.\n");
  EXPECT_EQ(ActionCalls(),
            (std::vector<std::string>{"dashboard_init", "dashboard_lookup srv1", "dashboard_deregister srv1"}));
  EXPECT_THAT(Log(), HasSubstr("Successfully removed agent 'srv1' from the dashboard agent list."));

  // A cluster entry (or a row gone since the lookup) removes nothing.
  dashboard_removed_ = 0;
  EXPECT_EQ(Run(args, "y\n"), 1);
  EXPECT_THAT(out_.str(), HasSubstr("Agent 'srv1' was not removed"));
  EXPECT_THAT(out_.str(), ::testing::Not(HasSubstr("Successfully")));

  failures_["dashboard_lookup"] = platform::sql::ErrNoRows;
  EXPECT_EQ(Run(args, "y\n"), 1);
  // Comparing the whole output also proves that the question was not asked.
  EXPECT_EQ(out_.str(),
            "Failed to find agent in database srv1, error: sql: no rows in result set\n"
            "Agent 'srv1' was not removed: it is not in the dashboard agent list.\n");

  // Needed before the next case: the lookup failure would otherwise end the run before the removal
  // is tried.
  failures_.clear();
  failures_["dashboard_deregister"] = jorverr::New(jorverr::ErrDBDeleteFailed, "Error while deleting agent with err: x");
  EXPECT_EQ(Run(args, "y\n"), 1);
  EXPECT_THAT(out_.str(), HasSubstr("Failed to remove agent srv1 from dashboard agent list, error: ErrDBDeleteFailed"));

  failures_.clear();
  failures_["dashboard_init"] = platform::NewError("no server");
  EXPECT_EQ(Run(args, "y\n"), 1);
  // Nothing follows this line, so neither the lookup nor the question was reached.
  EXPECT_EQ(out_.str(), "Failed to initailze database, error: no server\n");
}

TEST_F(Manager, PolicyOutcomes) {
  const std::vector<std::string> args = {"--deregister-policy-agent", "-server-name", "agent1"};
  const std::string question = "Do you want to remove the server from Policy Agent list? (y/n): ";

  EXPECT_EQ(Run(args, "y\n"), 0);
  EXPECT_EQ(out_.str(), question + "Successfully removed agent 'agent1' from the policy agent list.\n");
  // The removal receives the id that find_agent returned, not the name from the command line.
  EXPECT_EQ(ActionCalls(),
            (std::vector<std::string>{"journal_init", "find_agent agent1", "delete_agent id-agent1"}));

  failures_["find_agent"] = jorverr::New(jorverr::ErrUnknownAgent, "Queried agent not found in JORV");
  EXPECT_EQ(Run(args, "y\n"), 1);
  EXPECT_EQ(out_.str(),
            "Failed to find agent in database agent1, error: ErrUnknownAgent: Queried agent not found in JORV\n"
            "Agent 'agent1' was not removed: it is not in the policy agent list.\n");

  failures_.clear();
  // The same code as above, but from the deletion. The output has to end with the error itself, so
  // the "was not removed" line belongs to a failed lookup only.
  failures_["delete_agent"] = jorverr::New(jorverr::ErrUnknownAgent, "Requested agent not found in JORV");
  EXPECT_EQ(Run(args, "y\n"), 1);
  EXPECT_THAT(out_.str(), ::testing::EndsWith("Failed to delete entry for agent: \"agent1\", error: ErrUnknownAgent: "
                                              "Requested agent not found in JORV\n"));
}

TEST_F(Manager, FailedStartUpOfKeyOrJournalIsFatal) {
  failures_["init_keys"] = platform::NewError("no key");
  // EXPECT_EXIT runs the call in a child process and demands a real exit: a Main that merely
  // returned 1 would fail here. The action's options are left out on purpose, since the key is
  // loaded before they are checked.
  EXPECT_EXIT(Run({"--deregister-datascale-server"}), ::testing::ExitedWithCode(1), "");
  // The key has to load again, or the run would end before it reaches the journal.
  failures_.clear();
  failures_["journal_init"] = platform::NewError("no db");
  EXPECT_EXIT(Run({"--deregister-policy-agent", "-server-name", "a"}), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace kexomanager
