// The frame's pieces that the end-to-end runs cannot reach cheaply: the
// config file's bundle line, configurationStatus.json, the run-status
// reporter with a short interval, and the option sets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "shared/kxlog/kxlog.h"
#include "testsupport/testsupport.h"
#include "tools/kexointegrity/kexointegrity.h"
#include "tools/kexointegrity/runstatus.h"

namespace kexointegrity {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Initialising this constant at namespace scope sets up the logger before main runs any test.
const bool kLogSetUp = [] {
  kxlog::KxlogInit({stderr, "error", "kexointegrity_frame_test"});
  return true;
}();

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a test reads it. An existing file is overwritten.
void Put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(CloudBundle, ConfigFileLines) {
  testsupport::TempDir tmp;
  // The trailing slash matters: VerifyS3Certificate appends the bundle name directly to this
  // string.
  const std::string cas = tmp.File("rootCAs/");
  std::filesystem::create_directory(cas);
  Put(cas + "cloud.pem", "x");
  Put(cas + "second.pem", "x");
  struct Case {
    const char* what;
    std::string text;
    bool error;
    bool found;
    std::string path;  // under cas
  };
  // An empty path goes with three different outcomes: an error, a refusal without one, and a file
  // read to its end that names no bundle. That is why error and found are listed separately. In
  // the last case the 70000 characters exceed the 65536 limit, which also discards the valid
  // bundle on the line before.
  const Case cases[] = {
      {"no bundle line", "ZK_URI=h:2282\n", false, true, ""},
      {"blanks and quotes", "ZK_URI=h\n CLOUD_CA_BUNDLE_NAME = \"cloud.pem\" \r\n", false, true, "cloud.pem"},
      {"the last line wins", "CLOUD_CA_BUNDLE_NAME=cloud.pem\nCLOUD_CA_BUNDLE_NAME=second.pem\n", false, true,
       "second.pem"},
      {"a value ends at the next =", "CLOUD_CA_BUNDLE_NAME=cloud.pem=junk", false, true, "cloud.pem"},
      {"a commented line after", "CLOUD_CA_BUNDLE_NAME=cloud.pem\n#CLOUD_CA_BUNDLE_NAME=second.pem\n", false, false,
       ""},
      {"a commented line before", "# CLOUD_CA_BUNDLE_NAME=x\nCLOUD_CA_BUNDLE_NAME=cloud.pem\n", false, false, ""},
      {"an empty value", "CLOUD_CA_BUNDLE_NAME=\nCLOUD_CA_BUNDLE_NAME=cloud.pem\n", false, false, ""},
      {"no = on the line", "CLOUD_CA_BUNDLE_NAME cloud.pem\n", false, true, ""},
      {"a bundle that is not there", "CLOUD_CA_BUNDLE_NAME=absent.pem\n", true, false, ""},
      {"a name that leaves the directory", "CLOUD_CA_BUNDLE_NAME=../certs/cloud.pem\n", true, false, ""},
      {"a name that is the directory's parent", "CLOUD_CA_BUNDLE_NAME=..\n", true, false, ""},
      {"a line too long", "CLOUD_CA_BUNDLE_NAME=cloud.pem\n" + std::string(70000, 'x') + "\n", true, false, ""},
  };
  for (const auto& c : cases) {
    Put(tmp.File("config"), c.text);
    BundleLookup b = VerifyS3Certificate(tmp.File("config"), cas);
    EXPECT_EQ(b.err != nullptr, c.error) << c.what;
    EXPECT_EQ(b.found, c.found) << c.what;
    EXPECT_EQ(b.path, c.path.empty() ? "" : cas + c.path) << c.what;
  }
  BundleLookup absent = VerifyS3Certificate(tmp.File("absent"), cas);
  EXPECT_NE(absent.err, nullptr);
  EXPECT_FALSE(absent.found);
}

TEST(ConfigurationStatus, ZooKeeperAddress) {
  testsupport::TempDir tmp;
  struct Case {
    const char* text;  // nullptr: no file
    const char* want;
    const char* failure;  // in the reason given, "" for none
  };
  // The second case shows that the key is matched without regard to case. Failures are given as
  // fragments, since the rest of the message depends on the temporary path or on the parser's
  // wording.
  const Case cases[] = {
      {R"({"zkURI": "zk1:2282,zk2:2282", "configType": "standalone", "kexoConfigSuccess": true})",
       "zk1:2282,zk2:2282", ""},
      {R"({"ZKURI": "zk1:2282"})", "zk1:2282", ""},
      {R"({"configType": "core"})", "", ""},
      {R"({"zkURI": 2282})", "", "status.json: json: cannot unmarshal number"},
      {"[]", "", "status.json: json: cannot unmarshal array"},
      {"", "", "status.json: "},
      {"{", "", "status.json: "},
      {nullptr, "", "open " /* the path */},
  };
  for (const auto& c : cases) {
    // Without this the case with no file would find the one left by the case before it.
    std::filesystem::remove(tmp.File("status.json"));
    if (c.text) Put(tmp.File("status.json"), c.text);
    // Starting from a non-null error proves that a successful read clears the reason itself,
    // rather than leaving it untouched.
    platform::Error why = platform::NewError("not set");
    EXPECT_EQ(ReadZkURI(tmp.File("status.json"), &why), c.want) << (c.text ? c.text : "(absent)");
    if (*c.failure) {
      ASSERT_NE(why, nullptr) << (c.text ? c.text : "(absent)");
      EXPECT_THAT(why->Error(), HasSubstr(c.failure));
      EXPECT_THAT(why->Error(), HasSubstr(tmp.File("status.json")));
    } else {
      EXPECT_EQ(why, nullptr) << c.text;
    }
  }
}

// A policy service stand-in that records the posts.
class Posts {
 public:
  // The status is recorded and announced before any blocking, so a test can see "Started" arrive
  // while the call that posted it is still held. Waiting on cv_ releases mu_, which lets Seen,
  // WaitFor and HoldStarted work meanwhile.
  platform::Error Post(std::string_view status) {
    std::unique_lock lk(mu_);
    seen_.emplace_back(status);
    cv_.notify_all();
    if (status == "Started" && hold_started_) cv_.wait(lk, [&] { return !hold_started_; });
    return fail_ ? platform::NewError("refused") : nullptr;
  }
  // The returned function keeps a plain pointer to this object, so a Posts must outlive the
  // RunStatus that uses it. The tests declare it first for that reason.
  RunStatus::Poster Poster() {
    return [this](std::string_view s) { return Post(s); };
  }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // This counts on a copy taken by Seen, which locks mu_ itself. Calling it with mu_ already held
  // would deadlock.
  size_t Count(const std::string& s) {
    auto seen = Seen();
    return static_cast<size_t>(std::count(seen.begin(), seen.end(), s));
  }
  // At least n rather than exactly n, because periodic posts may pass the count before the waiter
  // wakes. The 60 seconds only bound a failing run. A failed ASSERT leaves this function but not
  // the test that called it.
  void WaitFor(const std::string& s, size_t n) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 60s, [&] { return std::count(seen_.begin(), seen_.end(), s) >= (long)n; }));
  }
  // The notification is what wakes a Post held on "Started" once the flag is cleared.
  void HoldStarted(bool hold) {
    std::lock_guard lk(mu_);
    hold_started_ = hold;
    cv_.notify_all();
  }
  // Post reads this under mu_ but tests write it without the lock, so it has to be set before the
  // first post can happen.
  bool fail_ = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  bool hold_started_ = false;
};

TEST(RunStatus, StartedRunningCompleted) {
  Posts posts;
  {
    RunStatus status(posts.Poster(), 10ms);
    ASSERT_EQ(status.Start(), nullptr);
    // Two periodic posts show that the reporter repeats and does not fire just once.
    posts.WaitFor("Running", 2);
    status.Finish();
    // The second call must add nothing; the count of "Completed" below checks that.
    status.Finish();
  }
  auto seen = posts.Seen();
  // Four is the least possible: "Started", the two "Running" waited for, and "Completed". More
  // "Running" posts may slip in before Finish, so the total is not fixed.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), "Started");
  EXPECT_EQ(seen.back(), "Completed");
  EXPECT_EQ(posts.Count("Completed"), 1u);
  EXPECT_EQ(posts.Count("Started"), 1u);

  // A long interval: only the two ends.
  Posts quick;
  // With an hour between posts no "Running" can fall due, which makes the exact list predictable.
  // A Finish that waited out the interval would also hang here.
  RunStatus status(quick.Poster(), 1h);
  ASSERT_EQ(status.Start(), nullptr);
  status.Finish();
  EXPECT_THAT(quick.Seen(), ElementsAre("Started", "Completed"));
}

TEST(RunStatus, CompletedOnceWhoeverFinishes) {
  Posts posts;
  RunStatus status(posts.Poster(), 1h);
  ASSERT_EQ(status.Start(), nullptr);
  std::vector<std::thread> enders;
  // The four calls race, and whichever comes first, a single "Completed" may follow.
  for (int i = 0; i < 4; ++i) enders.emplace_back([&] { status.Finish(); });
  for (auto& t : enders) t.join();
  EXPECT_THAT(posts.Seen(), ElementsAre("Started", "Completed"));
}

TEST(RunStatus, AFinishDuringStartedWaitsForItsOutcome) {
  Posts posts;
  RunStatus status(posts.Poster(), 1h);
  // The hold has to be in place before Start runs, or "Started" could return before the test gets
  // to interfere.
  posts.HoldStarted(true);
  std::thread starter([&] { EXPECT_EQ(status.Start(), nullptr); });
  // From here Start is known to be inside its post, with the outcome still open.
  posts.WaitFor("Started", 1);
  // Finish may reach the reporter before or after the hold is lifted on the next line. The
  // expected order is the same either way, so the test does not depend on the timing.
  std::thread ender([&] { status.Finish(); });
  posts.HoldStarted(false);
  starter.join();
  ender.join();
  EXPECT_THAT(posts.Seen(), ElementsAre("Started", "Completed"));

  // Nothing follows a "Started" that failed.
  Posts refused;
  refused.fail_ = true;
  RunStatus failed(refused.Poster(), 10ms);
  // A failed Start returns the poster's error, and the later Finish must stay silent, so neither
  // "Running" nor "Completed" appears despite the short interval.
  EXPECT_NE(failed.Start(), nullptr);
  failed.Finish();
  EXPECT_THAT(refused.Seen(), ElementsAre("Started"));
}

TEST(CommandLine, CommandsAreExactNames) {
  EXPECT_EQ(Commands().size(), 10u);
  ASSERT_NE(FindCommand("--get-path"), nullptr);
  EXPECT_EQ(FindCommand("--get-path")->name, "get-path");
  // One dash, other letter case, no dashes, an unknown name and an empty name are each rejected;
  // there is no prefix or loose matching.
  for (const char* bad : {"-get-path", "--Get-Path", "get-path", "--bogus", "--"}) EXPECT_EQ(FindCommand(bad), nullptr) << bad;
}

struct Parsed {
  platform::Error err;
  std::string output;
  CommandOptions values;
  std::string missing;
};

// Takes a command's arguments through the option steps: define, parse, look for a missing required
// option, print the defaults. Sending the set's output to a string lets tests compare messages and
// usage text. The parser writes into p.values through the reference given to DefineOptions.
Parsed Parse(const std::string& command, const std::vector<std::string>& args) {
  const CommandSpec* spec = FindCommand("--" + command);
  EXPECT_NE(spec, nullptr) << command;
  platform::flags::FlagSet fs(spec->name);
  std::ostringstream out;
  fs.SetOutput(&out);
  Parsed p;
  DefineOptions(*spec, fs, p.values);
  p.err = fs.Parse(args);
  // Required options are looked at only after a clean parse, so missing stays empty whenever err
  // is set.
  if (!p.err) p.missing = MissingRequired(*spec, fs);
  if (!p.missing.empty()) fs.PrintDefaults();
  p.output = out.str();
  return p;
}

TEST(CommandLine, OptionSets) {
  // Each command's own defaults.
  Parsed volume = Parse("validate-entries-in-volume", {});
  EXPECT_EQ(volume.missing, "file-id");
  // The options are listed by name, not by the order in which they are registered or required. A
  // text default is quoted, a number is not, and an empty default such as that of file-id is left
  // out.
  EXPECT_EQ(volume.output,
            "  -concurrency int\n"
            "    \tSet the number of worker threads to validate file id on volume. Default is 25 worker routines. "
            "(default 25)\n"
            "  -file-id string\n"
            "    \tSpecify the file-id\n"
            "  -log-level string\n"
            "    \tSet the log level for this run (default \"error\")\n");

  // Both spellings are accepted, a value as the next argument and a value after =. The plain
  // argument x ends the parsing, so the unknown -y behind it is not refused.
  Parsed ok = Parse("find-orphan-objects-in-cloud", {"-account-name", "acct", "--resource-name=bkt", "x", "-y"});
  EXPECT_EQ(ok.err, nullptr);
  EXPECT_EQ(ok.missing, "");
  EXPECT_EQ(ok.values.account_name, "acct");
  EXPECT_EQ(ok.values.resource_name, "bkt");
  EXPECT_EQ(ok.values.concurrency, 25);
  EXPECT_EQ(ok.values.log_level, "error");

  // With account-name given, the next required option is the one reported. The line after shows
  // that an option passed with an empty value counts as missing too.
  EXPECT_EQ(Parse("find-orphan-objects-in-cloud", {"-account-name", "acct"}).missing, "resource-name");
  EXPECT_EQ(Parse("get-path", {"-file-id", ""}).missing, "file-id");
  // Worker defaults belong to the command: 5 here, against 25 for the search above.
  EXPECT_EQ(Parse("delete-orphan-objects", {"-folder-path", "/r"}).values.concurrency, 5);

  // Refused by the parser: an option of another set, a worker count below 1.
  Parsed foreign = Parse("get-path", {"-concurrency", "3"});
  EXPECT_NE(foreign.err, nullptr);
  EXPECT_THAT(foreign.output, HasSubstr("Usage of get-path:\n"));
  // Zero and a negative number cover both sides of the lower bound; the smallest accepted count is
  // 1.
  for (const char* workers : {"0", "-1"}) {
    Parsed p = Parse("validate-entries-in-db", {"-file-id", "f", "-concurrency", workers});
    ASSERT_NE(p.err, nullptr) << workers;
    EXPECT_THAT(p.output, HasSubstr("value below 1"));
  }
  // A request for help comes back from the parser as an error of its own, which callers must tell
  // apart from a refused option.
  EXPECT_EQ(Parse("get-parent", {"-h"}).err, platform::flags::ErrHelp);
}

TEST(CommandLine, HelpIsAskedOnlyWhereTheParserWouldTakeIt) {
  struct Case {
    std::vector<std::string> args;
    bool help;
  };
  const Case cases[] = {
      {{"-h"}, true},
      {{"--help"}, true},
      {{"-file-id", "f1", "-help"}, true},
      {{}, false},
      {{"-file-id", "-h"}, false},           // the option's value
      {{"f1", "-h"}, false},                 // parsing stopped before it
      {{"-concurrency", "3", "-h"}, false},  // refused before it
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    // The scan has to follow the parser's own rules to know whether -h is an option, a value or a
    // leftover argument. Here get-path has file-id but no concurrency, so the last case stops at a
    // refused option.
    EXPECT_EQ(HelpAsked(*FindCommand("--get-path"), c.args, out), c.help) << ::testing::PrintToString(c.args);
    if (c.help) {
      EXPECT_THAT(out.str(), ::testing::StartsWith("Usage of get-path:\n  -file-id string\n"));
    }
  }
}

TEST(CommandLine, TheDeletionFolderMustExist) {
  testsupport::TempDir tmp;
  Put(tmp.File("plain"), "x");
  const CommandSpec* del = FindCommand("--delete-orphan-objects");
  // A command without a check of its own leaves this pointer null, so it is tested before the
  // calls below.
  ASSERT_NE(del->check, nullptr);
  CommandOptions o;
  o.folder_path = tmp.File("absent");
  EXPECT_EQ(del->check(o), "filepath argument value is not a valid directory\n");
  // Any path that exists passes, a plain file as well as a directory, and an empty string means
  // the command may go on.
  for (const std::string& present : {tmp.path(), tmp.File("plain")}) {
    o.folder_path = present;
    EXPECT_EQ(del->check(o), "") << present;
  }
}

}  // namespace
}  // namespace kexointegrity
