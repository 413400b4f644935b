// Line format of the logger, its levels, and the lazy set-up that follows
// the configuration store's log-level node.
#include "shared/kxlog/kxlog.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include "shared/kxzk/kxzk.h"
#include "shared/kxzk/kxzk_testenv.h"
#include "testsupport/testsupport.h"

// Call sites with known names and lines for the source field.
namespace kxlog_site {
// Returns the line number of its log call, so that a test can build the expected source field. It
// sits in a named namespace because the anonymous one would put a different spelling into the
// function name.
int DebugHere() {
  // Adds one because the log call stands on the next line; the two statements must stay adjacent
  // or the returned number no longer matches the source field.
  int line = __LINE__ + 1;
  kxlog::Debugf("n=%d", 5);
  return line;
}
int LabelledEmptyDebugHere() {
  int line = __LINE__ + 1;
  // With an empty format text the line carries no msg field, which leaves level and source. The
  // two labels must not show up either.
  kxlog::LogFields{"ENCRYPT", "CRYPT", nullptr}.Debugf("");
  return line;
}
}  // namespace kxlog_site

namespace {

std::string Slurp(const std::string& path) { return kxzk_testenv::ReadFile(path); }

// Sends standard output to a file while it lives.
class StdoutCapture {
 public:
  // Redirects at descriptor level, so output is caught whether it goes through stdio or straight
  // to descriptor 1. The flush comes first; text still buffered from before would otherwise land
  // in the capture file.
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int fd = open(dir_.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    // Descriptor 1 now refers to the same open file, so this second descriptor is no longer
    // needed.
    close(fd);
  }
  // Gives standard output back even when a failed ASSERT leaves the test before it calls Stop. The
  // members are destroyed after this body, so the directory still exists while Stop reads from it.
  ~StdoutCapture() { Stop(); }
  // Can be called more than once: saved_ is -1 after the first call, so later calls just read the
  // file again.
  std::string Stop() {
    if (saved_ >= 0) {
      // Buffered text has to go out while descriptor 1 still points at the file; after the dup2 it
      // would reach the real standard output.
      std::fflush(stdout);
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
      saved_ = -1;
    }
    return Slurp(dir_.File("out"));
  }

 private:
  testsupport::TempDir dir_;
  int saved_ = -1;
};

// The lines of a log file with the time field checked and cut off.
std::vector<std::string> FileLines(const std::string& text) {
  // Matches the stamp together with the blank after it, so cutting the match off leaves a line
  // that begins with "level=". The zone is either Z or a signed offset such as +05:30.
  static const std::regex kTime(R"re(^time="(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))" )re");
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "unterminated line";
    // A tail without a newline has been reported as a failure by now and is left out of the
    // result; going on would give no next start position.
    if (nl == std::string::npos) break;
    std::string line = text.substr(start, nl - start);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, kTime)) << line;
    // A line without a valid stamp is kept whole, so that the caller's comparison shows it as it
    // was written.
    out.push_back(m.empty() ? line : line.substr(m.length(0)));
    start = nl + 1;
  }
  return out;
}

// Counts how often it is turned into text, which shows whether a dropped call formatted its
// values. The counter sits behind a pointer because String is const and the logger may work on a
// copy.
struct Counting {
  int* calls;
  std::string String() const {
    ++*calls;
    return "counted";
  }
};

// Gives each test an unconfigured logger and an empty log file of its own. The logger is
// process-wide, so the reset runs on both sides of a test to keep its level and output from
// reaching the next one.
class KxlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kxlog::testing::Reset();
    path_ = dir_.File("test.log");
    // Append mode puts output at the current end of the file, also when a death test's child
    // process writes through its inherited copy of this stream.
    file_ = std::fopen(path_.c_str(), "a");
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override {
    // The reset must come before the close, so that the logger has let go of the file when the
    // stream becomes invalid.
    kxlog::testing::Reset();
    std::fclose(file_);
  }
  // May be called again within a test to change the level while keeping the file; the lines
  // written so far stay in it. It also asserts that the set-up reports success.
  void InitFile(const char* level) { ASSERT_EQ(kxlog::KxlogInit({file_, level, "KEXO-TEST"}), nullptr); }
  std::vector<std::string> Lines() { return FileLines(Slurp(path_)); }

  testsupport::TempDir dir_;
  std::string path_;
  std::FILE* file_ = nullptr;
};

// Covers both sides of the level check at error: four calls of lower importance must not format
// their values, and the error calls must appear in call order.
TEST_F(KxlogTest, FileLinesAtErrorLevel) {
  InitFile("Error");
  EXPECT_TRUE(kxlog::testing::IsSetUp());
  int calls = 0;
  kxlog::Debug("not written", Counting{&calls});
  kxlog::Debugf("%v", Counting{&calls});
  kxlog::LogFields{"DATA", "READ", nullptr}.Infof("%v", Counting{&calls});
  kxlog::LogFields{"DATA", "READ", nullptr}.Warnf("%v", Counting{&calls});
  EXPECT_EQ(calls, 0);  // nothing formatted

  kxlog::Error("Opened config.json");
  // A plain call takes its first value as text, not as a format: the %s stays, the newline is
  // escaped inside the quotes, and the other values follow after blanks.
  kxlog::Error("Error while opening config.json %s\n", platform::NewError("open x: no such file"), 42);
  kxlog::LogFields{"DATABASE", "INIT", platform::NewError("e")}.Errorf("Failed %s: %d", "init", 3);
  // Holds the punctuation that may stand in a value without forcing quotes around it, so the
  // expected msg is bare.
  kxlog::Errorf("%s", "a/b-c_d.e@f^g+h");
  kxlog::Errorf("plain");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "level=error msg=\"[Opened config.json]\"",
                         "level=error msg=\"[Error while opening config.json %s\\n open x: no such file 42]\"",
                         "level=error msg=\"Failed init: 3\"",
                         "level=error msg=a/b-c_d.e@f^g+h",
                         "level=error msg=plain",
                     }));
}

// POSIX zone texts count westward, so the signs look reversed: "IST-5:30" is east of Greenwich and
// gives +05:30, while "EST+5" gives -05:00. A zero offset is written as Z.
TEST_F(KxlogTest, TimeIsLocalRFC3339WithOffset) {
  struct Zone {
    const char* tz;
    const char* suffix;
  };
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  for (const Zone& z : {Zone{"IST-5:30", "+05:30\""}, Zone{"UTC0", "Z\""}, Zone{"EST+5", "-05:00\""}}) {
    setenv("TZ", z.tz, 1);
    // Makes the C library take up the changed variable; localtime_r is not required to look at TZ
    // by itself.
    tzset();
    InitFile("info");
    std::time_t before = std::time(nullptr);
    kxlog::Infof("x");
    std::string text = Slurp(path_);
    // The three rounds append to the same file, so the last "time=" belongs to the line just
    // written.
    std::string line = text.substr(text.rfind("time="));
    // Six is the length of the opening time=" text; the stamp runs from there to the closing
    // quote.
    std::string stamp = line.substr(6, line.find('"', 6) - 6);
    EXPECT_NE(line.find(std::string(z.suffix) + " level=info msg=x\n"), std::string::npos) << line;
    // The wall-clock part agrees with the zone.
    std::tm tm{};
    localtime_r(&before, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H", &tm);
    // Compares the first 13 characters, date and hour as in "2006-01-02T15", since minutes and
    // seconds may move on between the two clock readings.
    EXPECT_EQ(stamp.substr(0, 13), date) << stamp;
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// A blank, a colon or a non-ASCII character puts a value in quotes. Inside them valid UTF-8 stays
// as it is, quotes, backslashes and tabs are escaped, and a byte that is not UTF-8 becomes \xff.
// An empty message drops the msg field altogether.
TEST_F(KxlogTest, QuotingInFiles) {
  InitFile("info");
  kxlog::Infof("%s", "a b");
  kxlog::Infof("%s", "key:value");
  kxlog::Infof("%s", "caf\xc3\xa9");
  kxlog::Infof("%s", "say \"hi\"\\\ttab");
  kxlog::Infof("%s", "bad\xff");
  kxlog::Infof("%s", "");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "level=info msg=\"a b\"",
                         "level=info msg=\"key:value\"",
                         "level=info msg=\"caf\xc3\xa9\"",
                         "level=info msg=\"say \\\"hi\\\"\\\\\\ttab\"",
                         "level=info msg=\"bad\\xff\"",
                         "level=info",
                     }));
}

// The source field depends on the logger's level, not on the level of the call: the same debug
// call has it while the logger is at debug and loses it at trace.
TEST_F(KxlogTest, SourceFieldAtExactlyDebugLevel) {
  InitFile("Debug");
  int l1 = kxlog_site::DebugHere();
  int l2 = kxlog_site::LabelledEmptyDebugHere();
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "level=debug msg=\"n=5\" source=\"kxlog_test.cc:kxlog_site::DebugHere:" +
                             std::to_string(l1) + "\"",
                         "level=debug source=\"kxlog_test.cc:kxlog_site::LabelledEmptyDebugHere:" +
                             std::to_string(l2) + "\"",
                     }));

  // Trace: every call is written, none with source.
  ASSERT_EQ(std::remove(path_.c_str()), 0);
  // The old stream still refers to the removed file, so a new one is opened to begin with an empty
  // log. No log call may come before InitFile hands the new stream over, because the logger was
  // last given the closed one.
  std::fclose(file_);
  file_ = std::fopen(path_.c_str(), "a");
  InitFile("TRACE");
  kxlog_site::DebugHere();
  kxlog::Info("i");
  kxlog::LogFields{"M", "O", nullptr}.Warnf("w");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"level=debug msg=\"n=5\"", "level=info msg=\"[i]\"",
                                               "level=warning msg=w"}));
}

TEST_F(KxlogTest, FunctionNamesWithoutReturnTypeOrParameters) {
  struct Case {
    const char* sig;
    const char* name;
  };
  for (const Case& c : {
           Case{"void a::b::C::m(int) const", "a::b::C::m"},
           Case{"static std::vector<std::__cxx11::basic_string<char> > a::b::C::s()", "a::b::C::s"},
           Case{"bool a::b::C::operator()(int)", "a::b::C::operator()"},
           Case{"T a::b::t(T) [with T = int]", "a::b::t"},
           Case{"void a::b::{anonymous}::anon()", "a::b::{anonymous}::anon"},
           Case{"a::b::{anonymous}::anon()::<lambda(int)>", "a::b::{anonymous}::anon()::<lambda(int)>"},
           Case{"int main()", "main"},
           Case{"", "???"},
       }) {
    EXPECT_EQ(kxlog::detail::FunctionName(c.sig), c.name) << c.sig;
  }
}

TEST_F(KxlogTest, LevelTexts) {
  InitFile("error");
  for (const char* warn : {"WARNING", "Warn", "warn"}) {
    ASSERT_EQ(kxlog::SetLogLevel(warn), nullptr) << warn;
    EXPECT_EQ(kxlog::testing::CurrentLevel(), kxlog::Level::Warning);
  }
  kxlog::LogFields{"M", "O", nullptr}.Warnf("careful");
  kxlog::Info("dropped");
  EXPECT_EQ(Lines(), std::vector<std::string>{"level=warning msg=careful"});

  // An unknown text: one error line from SetLogLevel, then level error.
  ASSERT_EQ(kxlog::SetLogLevel("debug"), nullptr);
  // The level is still debug when the error line is written, which is why that line carries a
  // source field; the change to error comes after it.
  platform::Error err = kxlog::SetLogLevel("debgu");
  EXPECT_NE(err, nullptr);
  EXPECT_EQ(kxlog::testing::CurrentLevel(), kxlog::Level::Error);
  // Warning is more detailed than error, so this call adds nothing and the count stays at two: the
  // earlier "careful" and the error line.
  kxlog::LogFields{"M", "O", nullptr}.Warnf("dropped");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(level=error msg="\[Set to default log level Error\]" source="kxlog\.cc:kxlog::SetLogLevel:\d+")")))
      << lines[1];

  // The same at set-up.
  InitFile("Verbose");
  // InitFile has also asserted a null result: an unknown level text does not make the set-up fail.
  // It adds one more error line, which brings the count from two to three.
  EXPECT_EQ(kxlog::testing::CurrentLevel(), kxlog::Level::Error);
  EXPECT_EQ(Lines().size(), 3u);
}

// On standard output even a value that could stand bare in a file is quoted, the level included,
// and there is no time field, so whole lines can be compared without cutting anything off.
TEST_F(KxlogTest, StandardOutputQuotesEveryValueAndHasNoTime) {
  StdoutCapture cap;
  ASSERT_EQ(kxlog::KxlogInit({nullptr, "info", ""}), nullptr);
  kxlog::Info("x", 1);
  kxlog::Infof("%s", "bare-able");
  kxlog::Debug("dropped");
  ASSERT_EQ(kxlog::SetLogLevel("debug"), nullptr);
  int line = kxlog_site::DebugHere();
  EXPECT_EQ(cap.Stop(), "level=\"info\" msg=\"[x 1]\"\n"
                        "level=\"info\" msg=\"bare-able\"\n"
                        "level=\"debug\" msg=\"n=5\" source=\"kxlog_test.cc:kxlog_site::DebugHere:" +
                            std::to_string(line) + "\"\n");
}

// EXPECT_EXIT runs its statement in a child process, so the set-up there leaves this process's
// logger alone. The log file is shared through the file system, and the parent can read the
// child's line afterwards.
TEST_F(KxlogTest, FatalfAlwaysEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(
      {
        InitFile("error");
        kxlog::Fatalf("Failed to initialize the KEXO key: %s", "no key");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(Lines(), std::vector<std::string>{"level=fatal msg=\"Failed to initialize the KEXO key: no key\""});
  // At level panic nothing is written, and the process still ends.
  EXPECT_EXIT(
      {
        InitFile("panic");
        kxlog::Fatalf("quiet");
      },
      ::testing::ExitedWithCode(1), "");
  // The count is still one, from the first child, so the call at level panic wrote nothing.
  EXPECT_EQ(Lines().size(), 1u);
}

// The first handler ends with 1 + 6 = 7, which shows both that it was given status 1 and that its
// own status wins. It is installed in the child, so it does not stay behind for other tests.
TEST_F(KxlogTest, FatalfEndsThroughTheExitHandler) {
  // The handler runs after the line is written and chooses the status.
  EXPECT_EXIT(
      {
        InitFile("error");
        kxlog::SetExitHandler([](int status) {
          std::fputs("handler saw the line\n", stderr);
          ::_exit(status + 6);
        });
        kxlog::Fatalf("stop %d", 1);
      },
      ::testing::ExitedWithCode(7), "handler saw the line");
  // The handler left through _exit, which flushes no stdio buffers; finding the line here means it
  // had been written out before the handler ran.
  EXPECT_EQ(Lines(), std::vector<std::string>{"level=fatal msg=\"stop 1\""});
  // A handler that returns still ends the process with status 1.
  EXPECT_EXIT(
      {
        InitFile("error");
        kxlog::SetExitHandler([](int) {});
        kxlog::Fatalf("stop");
      },
      ::testing::ExitedWithCode(1), "");
}

// Eight threads write 200 lines each, 1600 in total, while they also switch the level. Both levels
// used let info through, so the switching must not lose a line.
TEST_F(KxlogTest, ConcurrentLinesNeverInterleave) {
  InitFile("info");
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        kxlog::Infof("writer %d line %d %s", t, i, std::string(100, 'a' + t));
        // Runs at i = 0, 50, 100 and 150: 0 and 100 choose info, 50 and 150 choose debug.
        if (i % 50 == 0) kxlog::SetLogLevel(i % 100 == 0 ? "info" : "debug");
      }
    });
  }
  for (auto& th : ts) th.join();
  std::vector<std::string> lines = Lines();
  EXPECT_EQ(lines.size(), 1600u);
  // One letter followed by 99 repeats of it makes the 100 characters a writer sends; a letter from
  // another thread in between breaks the match. The source part is optional because a line may be
  // written while the level is debug.
  std::regex shape(R"(level=info msg="writer (\d) line \d+ ([a-h])\2{99}"( source="[^"]+")?)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, shape)) << l;
}

// The inner batch ends before "three" is logged, yet nothing may reach the file until the outer
// one ends. A call below the level stays out of the batch as well.
TEST_F(KxlogTest, LineBatchWritesItsLinesTogetherInOrder) {
  InitFile("info");
  {
    kxlog::LineBatch batch;
    kxlog::Errorf("one");
    kxlog::Debugf("not written");
    {
      kxlog::LineBatch inner;
      kxlog::Infof("two");
    }
    kxlog::Errorf("three");
    EXPECT_TRUE(Lines().empty());  // held until the outer batch ends
  }
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "level=error msg=one");
  EXPECT_EQ(lines[1], "level=info msg=two");
  EXPECT_EQ(lines[2], "level=error msg=three");

  // Held lines reaching 64 KB are written without waiting for the end;
  // other threads' lines are not held.
  {
    kxlog::LineBatch batch;
    // Each line holds more than 100 characters, so 1000 of them pass 100,000 bytes and cross the
    // 64 KB limit while the batch is still open.
    for (int i = 0; i < 1000; ++i) kxlog::Infof("line %d %s", i, std::string(100, 'x'));
    // Joined at once, so that this thread's line is in the file before the lines are counted.
    std::thread([] { kxlog::Infof("other thread"); }).join();
    const size_t written = Lines().size();
    // Three lines from the first part and one from the other thread are certain; more than four
    // means that held lines were written early, and fewer than 1004 means that some are still
    // held.
    EXPECT_GT(written, 3u + 1u);
    EXPECT_LT(written, 3u + 1u + 1000u);
  }
  lines = Lines();
  ASSERT_EQ(lines.size(), 3u + 1u + 1000u);
  int next = 0;
  for (size_t i = 3; i < lines.size(); ++i) {
    // The other thread's line may stand anywhere among the early writes, so it is skipped without
    // advancing the expected number.
    if (lines[i].find("other thread") != std::string::npos) continue;
    EXPECT_NE(lines[i].find(platform::Sprintf("msg=\"line %d ", next++)), std::string::npos) << lines[i];
  }
  EXPECT_EQ(next, 1000);
}

// Ending the process does not unwind the stack, so the batch's destructor does not run; the fatal
// call itself has to write the held line, and ahead of its own.
TEST_F(KxlogTest, FatalLineWritesWhatABatchHeldFirst) {
  EXPECT_EXIT(
      {
        InitFile("error");
        kxlog::LineBatch batch;
        kxlog::Errorf("held");
        kxlog::Fatalf("stop");
      },
      ::testing::ExitedWithCode(1), "");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "level=error msg=held");
  EXPECT_EQ(lines[1], "level=fatal msg=stop");
}

// The store's notes (a certificate file passed over) become debug lines of
// a set-up logger, those made before the set-up included.
TEST_F(KxlogTest, StoreNotesAreDebugLines) {
  testsupport::TempDir work;
  // Set with chmod because the process's umask does not apply to it; the directory must really be
  // writable by others for the certificate to be passed over.
  ASSERT_EQ(chmod(work.path().c_str(), 0777), 0);
  ASSERT_EQ(mkdir(work.File("certs").c_str(), 0755), 0);
  kxzk_testenv::WriteFile(work.File("certs/serverkey.pem"), "pem");
  kxzk::testing::SetTLSDirs(work.path(), work.File("install"));
  kxzk::ChooseTLSFiles();  // before the set-up: kept
  InitFile("Debug");
  kxzk::ChooseTLSFiles();
  kxzk::testing::SetTLSDirs("", "");
  const std::string line = "level=debug msg=\"Passed over certs/serverkey.pem under the working directory: directory \\\"" +
                           work.path() + "\\\" is writable by group or others\"";
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Compares just the beginning, since at debug level a source field follows the message.
  for (const auto& l : lines) EXPECT_EQ(l.substr(0, line.size()), line);
}

// ---- lazy set-up from the configuration store ---------------------------------------

class KxlogStoreTest : public KxlogTest {
 protected:
  // The environment is restored before and after each test because the tests change ZK_URI and the
  // log-level node. At the end the logger is reset first, so it is no longer set up from the store
  // when the store's state is put back.
  void SetUp() override {
    kxzk_testenv::Restore();
    KxlogTest::SetUp();
  }
  void TearDown() override {
    KxlogTest::TearDown();
    kxzk_testenv::Restore();
  }
};

// While the set-up has not succeeded, no call is dropped early; each one tries the store and then
// writes as a debug-level logger would. That is why even the info line has a source field.
TEST_F(KxlogStoreTest, UnreachableStoreLogsAtDebugAndEveryCallTriesAgain) {
  unsetenv("ZK_URI");
  StdoutCapture cap;
  kxlog::Debug("first");
  EXPECT_FALSE(kxlog::testing::IsSetUp());
  kxlog::Infof("second");
  EXPECT_FALSE(kxlog::testing::IsSetUp());
  // The store is back: the next call sets the logger up from it.
  setenv("ZK_URI", kxzk_testenv::Get().uri.c_str(), 1);
  ASSERT_EQ(kxzk::SetConfigParam("loglevel", "error"), nullptr);
  // This call performs the set-up, learns that the level is error and is then itself dropped, so
  // the captured output ends with "second".
  kxlog::Info("third, dropped");
  EXPECT_TRUE(kxlog::testing::IsSetUp());
  EXPECT_EQ(kxlog::testing::CurrentLevel(), kxlog::Level::Error);
  std::string out = cap.Stop();
  std::regex shape(
      "level=\"debug\" msg=\"\\[first\\]\" source=\"kxlog_test\\.cc:[^\"]+:\\d+\"\n"
      "level=\"info\" msg=\"second\" source=\"kxlog_test\\.cc:[^\"]+:\\d+\"\n");
  EXPECT_TRUE(std::regex_match(out, shape)) << out;
}

TEST_F(KxlogStoreTest, FileWithLevelFromTheStoreKeepsItsFileWhileTheStoreIsAway) {
  unsetenv("ZK_URI");
  // Succeeds although the level cannot be read yet; the file is remembered, and the next log call
  // tries the store again.
  ASSERT_EQ(kxlog::KxlogInit({file_, "", "KEXO-TEST"}), nullptr);
  EXPECT_FALSE(kxlog::testing::IsSetUp());
  kxlog::Infof("while away");
  setenv("ZK_URI", kxzk_testenv::Get().uri.c_str(), 1);
  ASSERT_EQ(kxzk::SetConfigParam("loglevel", "info"), nullptr);
  kxlog::Infof("back");
  EXPECT_TRUE(kxlog::testing::IsSetUp());
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(level=info msg="while away" source="kxlog_test\.cc:[^"]+:\d+")")))
      << lines[0];
  // The source field is gone because the set-up now took level info from the node, in place of the
  // debug detail used while the store was away.
  EXPECT_EQ(lines[1], "level=info msg=back");
  ASSERT_EQ(kxzk::SetConfigParam("loglevel", "error"), nullptr);
}

TEST_F(KxlogStoreTest, RunningLoggerFollowsTheLogLevelNode) {
  ASSERT_EQ(kxzk::SetConfigParam("loglevel", "info"), nullptr);
  StdoutCapture cap;
  // Triggers the set-up, which reads info from the node, so this first call is already dropped.
  kxlog::Debug("hidden");
  kxlog::Info("shown");
  EXPECT_TRUE(kxlog::testing::IsSetUp());

  // A changed node reaches the logger some time after SetConfigParam returns, so this polls every
  // 10 ms for up to 3 seconds and then reports whether the wanted level arrived.
  auto until = [](kxlog::Level want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (kxlog::testing::CurrentLevel() != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return kxlog::testing::CurrentLevel() == want;
  };
  ASSERT_EQ(kxzk::SetConfigParam("loglevel", "DEBUG"), nullptr);
  ASSERT_TRUE(until(kxlog::Level::Debug));
  kxlog::Debug("now shown");
  // The logger is still at debug when it meets this text, so the error line about the default
  // level shows a source field before the level becomes error.
  ASSERT_EQ(kxzk::SetConfigParam("loglevel", "nonsense"), nullptr);
  ASSERT_TRUE(until(kxlog::Level::Error));
  kxlog::Info("hidden again");
  ASSERT_EQ(kxzk::SetConfigParam("loglevel", "error"), nullptr);
  std::string out = cap.Stop();
  std::regex shape(
      "level=\"info\" msg=\"\\[shown\\]\"\n"
      "level=\"debug\" msg=\"\\[now shown\\]\" source=\"kxlog_test\\.cc:[^\"]+:\\d+\"\n"
      "level=\"error\" msg=\"\\[Set to default log level Error\\]\" "
      "source=\"kxlog\\.cc:kxlog::SetLogLevel:\\d+\"\n");
  EXPECT_TRUE(std::regex_match(out, shape)) << out;
}

}  // namespace
