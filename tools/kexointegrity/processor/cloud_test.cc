// The object checks of the cloud orphan scan on a recording fake journal:
// how listed objects are batched into journal statements, what each object
// of a batch comes to, and the bound on objects listed but not yet checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/sql/fake_driver.h"
#include "shared/kxlog/kxlog.h"
#include "tools/kexointegrity/processor/cloud.h"

namespace kexointegrity::processor {
namespace {

namespace sql = platform::sql;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const bool kLogSetUp = [] {
  kxlog::KxlogInit({stderr, "error", "kexointegrity_cloud_test"});
  return true;
}();

std::string Key(int i) { return platform::Sprintf("00000000-0000-4000-8000-%012x", i); }

provider::ObjectInfo Object(const std::string& key) {
  provider::ObjectInfo o;
  o.Key = key;
  o.Size = static_cast<int64_t>(key.size());
  return o;
}

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class Checks : public ::testing::Test {
 protected:
  void SetUp() override {
    jorvsql::SqlDB::Options o;
    o.driver = fake_;
    o.settings = jorvsql::FixedSettings({"server=db1;port=1433", "kexo", "pw"});
    journal_ = std::make_unique<jorvsql::SqlDB>(std::move(o));
    ASSERT_EQ(journal_->Init(), nullptr);
    dir_ = ::testing::TempDir() + "cloud_test_" + std::to_string(::getpid()) + "/";
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The object lookups the journal was asked, each as its bound keys.
  std::vector<std::vector<std::string>> Statements() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : fake_->Runs()) {
      if (r.sql.find("objectid IN (") == std::string::npos) continue;
      out.emplace_back();
      for (const auto& a : r.args) out.back().push_back(a.text());
    }
    return out;
  }

  std::shared_ptr<sql::FakeDriver> fake_ = std::make_shared<sql::FakeDriver>();
  std::unique_ptr<jorvsql::SqlDB> journal_;
  std::string dir_;
};

TEST_F(Checks, BatchesAsListedAndEachObjectOnItsOwn) {
  // The journal holds Key(1) and Key(3); a statement that names Key(9)
  // fails.
  fake_->SetHook([](const sql::FakeCall& c) -> std::optional<sql::FakeResult> {
    if (c.sql.find("objectid IN (") == std::string::npos) return std::nullopt;
    std::vector<std::vector<sql::Value>> rows;
    for (const auto& a : c.args) {
      if (a.text() == Key(9)) return sql::FakeResult::Error(std::make_shared<sql::SqlError>("HY000", 1317, "interrupted"));
    }
    for (int i : {1, 3}) {
      for (const auto& a : c.args) {
        if (a.text() == Key(i)) {
          rows.push_back({uint64_t(1), "b", Key(i)});
          break;
        }
      }
    }
    return sql::FakeResult::Rows({"target", "bucket", "objectid"}, rows);
  });

  CheckOptions o;
  o.workers = 3;
  o.batch = 4;
  o.pause = 100ms;
  common::Failures failures;
  common::BatchedReport<common::OrphanObjects> report({"acc", "bkt", "17", {}}, {dir_, "orphan"},
                                                      "No orphan object found");
  ::testing::internal::CaptureStdout();
  int64_t checked = 0;
  {
    ObjectChecks checks(o, *journal_, report, failures);
    // A full batch: a known object, an unknown one listed twice and a key
    // that is no object id (no lookup for it).
    for (const std::string& k : {Key(1), Key(2), Key(2), std::string("x.tmp")}) {
      checks.objects().Send(Object(k));
    }
    ASSERT_TRUE(Eventually([&] { return Statements().size() == 1; }));
    // Three objects, then the listing pauses: they are looked up without
    // waiting for more, and their statement fails.
    for (int i : {9, 3, 4}) checks.objects().Send(Object(Key(i)));
    ASSERT_TRUE(Eventually([&] { return Statements().size() == 2; }));
    checks.objects().Send(Object(Key(5)));
    checked = checks.Finish();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(checked, 8);
  auto statements = Statements();
  ASSERT_EQ(statements.size(), 3u);
  // Padded to the statement's size with the last key.
  std::vector<std::string> first(statements[0].begin(), statements[0].begin() + 3);
  EXPECT_EQ(first, (std::vector<std::string>{Key(1), Key(2), Key(2)}));
  EXPECT_EQ(statements[0].size(), jorvsql::kObjectBatch);
  EXPECT_EQ(statements[0].back(), Key(2));
  EXPECT_EQ(statements[2][0], Key(5));

  // The failed statement's objects are failures, never orphans, Key(3)
  // included although the journal holds it.
  EXPECT_EQ(failures.Total(), 3);
  EXPECT_THAT(failures.Summary(), HasSubstr("objects not checked (journal lookup failed): 3 (first: "));
  EXPECT_EQ(out, "Reports can be found at location " + dir_.substr(0, dir_.size() - 1) + "\n");
  std::ifstream f(dir_ + "orphan1.json");
  auto doc = nlohmann::json::parse(f);
  std::vector<std::string> orphans;
  for (const auto& e : doc["Orphans"]) orphans.push_back(e["ObjectID"]);
  EXPECT_EQ(orphans, (std::vector<std::string>{Key(2), Key(2), "x.tmp", Key(5)}));
}

TEST_F(Checks, ObjectsListedButNotCheckedStayBounded) {
  // Lookups wait until released: with room for 8 unfinished objects in
  // batches of 4, two statements are under way however many workers wait.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> started{0};
  fake_->SetHook([&](const sql::FakeCall& c) -> std::optional<sql::FakeResult> {
    if (c.sql.find("objectid IN (") == std::string::npos) return std::nullopt;
    ++started;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return released; });
    return sql::FakeResult::Rows({"target", "bucket", "objectid"}, {});
  });
  CheckOptions o;
  o.workers = 6;
  o.batch = 4;
  o.max_unfinished = 8;
  o.pause = 1s;
  common::Failures failures;
  common::BatchedReport<common::OrphanObjects> report({"acc", "bkt", "17", {}}, {dir_, "orphan"}, "none");
  ::testing::internal::CaptureStdout();
  ObjectChecks checks(o, *journal_, report, failures);
  std::thread listing([&] {
    for (int i = 1; i <= 100; ++i) checks.objects().Send(Object(Key(i)));
  });
  listing.join();
  ASSERT_TRUE(Eventually([&] { return started.load() == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(started.load(), 2);
  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(checks.Finish(), 100);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(report.count(), 100);
  EXPECT_EQ(started.load(), 25);
  EXPECT_FALSE(failures.Any());
}

}  // namespace
}  // namespace kexointegrity::processor
