// The search-engine client against the search-engine fake: settings from a
// real ZooKeeper (TLS) or the environment, HTTPS with a client certificate
// and plain HTTP, the health probe and its cache, replies and errors, and
// the reindex with its poller.
#include "microservices/common/analytics/analytics.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "shared/kxzk/kxzk.h"
#include "shared/kxzk/kxzk_testenv.h"
#include "testsupport/searchfake/searchfake.h"
#include "testsupport/testsupport.h"

namespace analytics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using searchfake::Json;

// This initializer runs at namespace scope, once for the whole binary and not per test. Clearing
// the proxy variables matters because the plain HTTP client takes its proxy from the environment,
// and an inherited OS_URI would make an empty osuri look configured.
const bool kSetUp = [] {
  kxlog::KxlogInit({stderr, "Error", "analytics_test"});
  kxzk_testenv::Get();
  for (const char* v : {"OS_URI", "OS_SECURE_MODE", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    unsetenv(v);
  }
  return true;
}();

// Adding client_ca_file to the server pair is what turns plain TLS into mutual TLS, so a request
// shows up in the fake with client_cert set.
searchfake::Options TlsOptions() {
  const auto& pki = testsupport::SharedPki();
  searchfake::Options o;
  o.cert_file = pki.server_cert;
  o.key_file = pki.server_key;
  o.client_ca_file = pki.ca_cert;
  return o;
}

// The paths and queries the fake was asked, as "METHOD target".
std::vector<std::string> Asked(const searchfake::SearchFake& fake) {
  // The health probe appears in this list as "HEAD /", so comparing the whole list also checks how
  // often the client probed.
  std::vector<std::string> out;
  for (const auto& r : fake.Requests()) out.push_back(r.method + " " + r.target);
  return out;
}

// Time is under the control of the tests. The clock stands still unless a test moves now_, so the
// sixty seconds of the health cache pass without waiting, and pauses are recorded and return at
// once.
class AnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts the store's environment back even if an earlier test redirected ZK_URI and stopped at a
    // failed assertion before its own Restore.
    kxzk_testenv::Restore();
    testing::SetClock([this] { return now_; });
    pauses_.clear();
    testing::SetPause([this](std::chrono::milliseconds d) { pauses_.push_back(d); });
  }
  void TearDown() override {
    // Both installed lambdas capture this, so they must be removed before the fixture is
    // destroyed.
    testing::Reset();
    unsetenv("OS_URI");
    unsetenv("OS_SECURE_MODE");
    // The store outlives the single test. An osuri left behind would win over OS_URI in the next
    // test that expects the environment to be used.
    ASSERT_FALSE(kxzk::SetConfigParam("osuri", ""));
    ASSERT_FALSE(kxzk::SetConfigParam("ossecuremode", "yes"));
  }
  // A client configured for the given hosts through the store.
  std::unique_ptr<OpenSearch> Client(const std::string& uris, const std::string& secure = "yes") {
    // Both keys have to be written before Init, which reads them once. Init contacts no search
    // host; the first Exec does that with its probe.
    EXPECT_FALSE(kxzk::SetConfigParam("osuri", uris));
    EXPECT_FALSE(kxzk::SetConfigParam("ossecuremode", secure));
    auto os = std::make_unique<OpenSearch>();
    auto err = Init(*os);
    // A failure is recorded but does not stop the test, since the fatal ASSERT macros cannot be
    // used in a function that returns a value.
    EXPECT_FALSE(err) << platform::ErrorText(err);
    return os;
  }

  // This is the time the health cache sees. Request deadlines are taken from the real steady clock
  // and do not move with it.
  Clock::time_point now_ = Clock::now();
  // Holds the durations the settings retry asked to wait, in order.
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(AnalyticsTest, SettingsComeFromTheStoreElseTheEnvironment) {
  {
    // The capital in "No" checks that the mode is compared without regard to case. The host list
    // is kept as one string here and is split only when the hosts are probed.
    auto os = Client("h1:9400,h2:9400", "No");
    EXPECT_EQ(os->Config.URIs, "h1:9400,h2:9400");
    EXPECT_FALSE(os->Config.IsSecure);
    // The scheme is known as soon as Init has built the client, while the host stays empty until a
    // probe succeeds.
    EXPECT_EQ(os->URI.Scheme, "http");
  }
  // Only the word "no" turns TLS off. "false" and the empty mode both leave IsSecure at its
  // starting value of true.
  struct Case {
    const char* stored_mode;
    const char* env_uri;
    const char* env_mode;  // nullptr: unset
    bool secure;
  } cases[] = {
      {"false", nullptr, nullptr, true},
      {"", nullptr, nullptr, true},
      {"no", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    auto os = Client("h1:9400", c.stored_mode);
    EXPECT_EQ(os->Config.IsSecure, c.secure) << c.stored_mode;
  }

  // osuri empty: the environment's address and mode, even with a mode stored.
  ASSERT_FALSE(kxzk::SetConfigParam("osuri", ""));
  // The two modes disagree on purpose: a stored "yes" would give a secure client, so the false
  // IsSecure below can come only from OS_SECURE_MODE.
  ASSERT_FALSE(kxzk::SetConfigParam("ossecuremode", "yes"));
  setenv("OS_URI", "env-host:9400", 1);
  setenv("OS_SECURE_MODE", "NO", 1);
  OpenSearch from_env;
  ASSERT_FALSE(Init(from_env));
  EXPECT_EQ(from_env.Config.URIs, "env-host:9400");
  EXPECT_FALSE(from_env.Config.IsSecure);

  unsetenv("OS_URI");
  OpenSearch none;
  auto err = Init(none);
  ASSERT_TRUE(err);
  // The store did answer, with an empty value, so there is no read error to wrap and the text ends
  // after the message.
  EXPECT_EQ(platform::ErrorText(err), "ErrOSInitFailed: Invalid Opensearch details");
  // An empty value counts as a successful read, so the retry loop never got as far as pausing.
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(AnalyticsTest, UnreachableStoreIsTriedThreeTimesThenTheEnvironmentServes) {
  searchfake::SearchFake fake;
  setenv("ZK_URI", ("127.0.0.1:" + std::to_string(testsupport::FreePort())).c_str(), 1);
  // The session must be reset after ZK_URI has changed, otherwise the next read could still be
  // served by the session opened earlier.
  kxzk::testing::ResetSession();
  setenv("OS_URI", fake.address().c_str(), 1);
  setenv("OS_SECURE_MODE", "no", 1);
  OpenSearch os;
  ASSERT_FALSE(Init(os));
  // Three attempts give three pauses, because the loop pauses after the last failure as well. More
  // than three would mean that ossecuremode had been read from the store too, which must not
  // happen once osuri has failed.
  EXPECT_THAT(pauses_, ElementsAre(std::chrono::minutes(1), std::chrono::minutes(1), std::chrono::minutes(1)));
  kxzk_testenv::Restore();

  fake.PutIndex("plain");
  EXPECT_TRUE(os.Exec(OSIndexExistsRequest("plain")).ok());
  // The probe comes with the first Exec and not with Init, so "HEAD /" directly precedes the index
  // request.
  EXPECT_THAT(Asked(fake), ElementsAre("HEAD /", "HEAD /plain"));
}

TEST_F(AnalyticsTest, IndexProbeCreateAndDeleteOverMutualTls) {
  searchfake::SearchFake fake(TlsOptions());
  auto os = Client(fake.address());
  const std::string mapping = R"({"mappings":{"_doc":{"properties":{"Type":{"type":"keyword"}}}}})";

  auto missing = os->Exec(OSIndexExistsRequest("reporting_cache"));
  ASSERT_FALSE(missing.ok());
  // CheckAndCreateIndex depends on this distinction: a 404 means the index is absent, while other
  // errors leave that open.
  EXPECT_TRUE(IsStatus(missing.err(), 404));
  EXPECT_EQ(platform::ErrorText(missing.err()), "Request to open search failed with status: Not Found and code: 404 ");

  ASSERT_FALSE(os->CheckAndCreateIndex("reporting_cache", mapping));
  // Comparing parsed values keeps the check independent of blanks in the mapping text.
  EXPECT_EQ(fake.Mapping("reporting_cache"), Json::parse(mapping));
  ASSERT_FALSE(os->CheckAndCreateIndex("reporting_cache", mapping));  // exists: no second PUT

  fake.PutIndex("status_summary");
  fake.PutIndex("a_tierinfo");
  fake.PutIndex("vol_1");
  // The commas and asterisks have to reach the server unescaped for it to read them as a list of
  // patterns. Here they match status_summary, a_tierinfo and vol_1 and leave reporting_cache
  // alone.
  ASSERT_FALSE(os->Send(OSIndexDeleteRequest("status_summary,*_tierinfo,vol_*")));
  EXPECT_THAT(fake.Indices(), ElementsAre("reporting_cache"));

  // Five requests share one probe because the clock stands still. The first index check is the
  // direct Exec, the next one leads to the PUT, and the third finds the index and stops there.
  EXPECT_THAT(Asked(fake), ElementsAre("HEAD /", "HEAD /reporting_cache", "HEAD /reporting_cache",
                                       "PUT /reporting_cache", "HEAD /reporting_cache",
                                       "DELETE /status_summary,*_tierinfo,vol_*"));
  for (const auto& r : fake.Requests()) {
    EXPECT_TRUE(r.client_cert) << r.target;
    // The probe is built separately in SetOSURIHost and sets no Content-Type, so it is left out of
    // this check.
    if (r.target != "/") {
      EXPECT_EQ(r.content_type, "application/json") << r.target;
    }
  }

  // Deleting a list with a missing name: the 404 stays recognisable.
  auto err = os->Send(OSIndexDeleteRequest("status_summary,fernwhisk_md"));
  // Send returns the error of Exec unchanged and does not try to decode the body first.
  // status_summary was already deleted above, so neither name exists.
  EXPECT_TRUE(IsStatus(err, 404)) << platform::ErrorText(err);
}

// Certificates of the CA bundle that do not parse are passed over; a bundle
// without any leaves a client that trusts nothing and asks no server.
TEST_F(AnalyticsTest, DamagedCertificatesOfTheCaBundleArePassedOver) {
  searchfake::SearchFake fake(TlsOptions());
  fake.PutIndex("x");
  // The store's session is opened before the bundle is changed.
  ASSERT_FALSE(kxzk::SetConfigParam("osuri", fake.address()));
  const std::string bundle = kxzk_testenv::Get().work + "/certs/rootCAs/SSCert.pem";
  const std::string ca = kxzk_testenv::ReadFile(bundle);
  // The bundle is shared with the other TLS tests, so a destructor puts it back, which also works
  // when an ASSERT leaves the test early.
  struct Restore {
    std::string path, data;
    ~Restore() { kxzk_testenv::WriteFile(path, data); }
  } restore{bundle, ca};
  // The PEM markers are well formed and only the content is too short to be a certificate, so the
  // reader finds a block and then fails to parse it.
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

  // The damaged block comes first, so the good CA is found only if reading continues after the
  // failure.
  kxzk_testenv::WriteFile(bundle, damaged + ca);
  auto os = Client(fake.address());
  EXPECT_TRUE(os->Exec(OSIndexExistsRequest("x")).ok());
  // The count is taken before the second client exists, so that any request it sent would show as
  // a difference.
  const size_t asked = fake.Requests().size();

  kxzk_testenv::WriteFile(bundle, damaged);
  // A new client is needed because one that is already built keeps the bundle it was given. Init
  // still succeeds with this bundle; the trouble shows at the first request, inside the probe.
  os = Client(fake.address());
  auto r = os->Exec(OSIndexExistsRequest("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(platform::ErrorText(r.err()), HasSubstr("no trusted CA certificate"));
  EXPECT_EQ(fake.Requests().size(), asked);
}

TEST_F(AnalyticsTest, ErrorObjectsAndStatusesOfReplies) {
  searchfake::SearchFake fake;
  auto os = Client(fake.address(), "no");
  const std::string error_body =
      R"({"error":{"root_cause":[{"type":"illegal_argument_exception","reason":"bad mapping"}],)"
      R"("type":"illegal_argument_exception","reason":"bad mapping"}})";
  // A status of 200 does not settle the matter: Send also decodes the body and fails when it holds
  // an error object.
  fake.Script("DELETE", "/a", {200, error_body});
  fake.Script("DELETE", "/b", {200, R"({"_shards":{"total":3,"successful":1,"failed":2},"error":{"type":"t","reason":"r"}})"});
  fake.Script("DELETE", "/c", {503, R"({"error":"unavailable"})"});
  fake.Script("DELETE", "/d", {401, ""});
  fake.Script("DELETE", "/e", {200, "not json"});
  fake.Script("DELETE", "/f", {200, ""});

  auto a = os->Send(OSIndexDeleteRequest("a"));
  const auto* sf = platform::As<SendFailedError>(a);
  ASSERT_TRUE(sf) << platform::ErrorText(a);
  // The reply has no _shards, so the count falls back to 0 although the request failed.
  EXPECT_EQ(sf->failed_shards(), 0);
  ASSERT_EQ(sf->error().RootCause.size(), 1u);
  EXPECT_EQ(sf->error().RootCause[0].Type, "illegal_argument_exception");
  EXPECT_EQ(platform::ErrorText(a),
            "ES Send Failed on 0 shard(s)\nES Send Failed  : {RootCause:[{Type:illegal_argument_exception "
            "Reason:bad mapping}] Type:illegal_argument_exception Reason:bad mapping} ");

  auto b = os->Send(OSIndexDeleteRequest("b"));
  ASSERT_TRUE(platform::As<SendFailedError>(b));
  // The count comes from _shards.failed, which is 2 of the 3 shards in this reply.
  EXPECT_EQ(platform::As<SendFailedError>(b)->failed_shards(), 2);

  // Exec is called directly because Send passes on only the error and drops the body.
  auto c = os->Exec(OSIndexDeleteRequest("c"));
  EXPECT_TRUE(IsStatus(c.err(), 503));
  EXPECT_EQ(c.value_or(""), R"({"error":"unavailable"})");  // the body comes with the error
  EXPECT_TRUE(IsStatus(os->Send(OSIndexDeleteRequest("d")), 401));
  EXPECT_EQ(platform::ErrorText(os->Send(OSIndexDeleteRequest("d"))),
            "Request to open search failed with status: Unauthorized and code: 401 ");
  // Exec accepts these 200 replies. It is the decoding in Send that fails, since neither "not
  // json" nor an empty body is a JSON document.
  EXPECT_TRUE(os->Send(OSIndexDeleteRequest("e")));
  EXPECT_TRUE(os->Send(OSIndexDeleteRequest("f")));
}

TEST_F(AnalyticsTest, ProbeTakesTheFirstHostAnswering200) {
  searchfake::SearchFake down;
  // Stopping the fake leaves an address that is still known but no longer answers.
  down.Stop();
  searchfake::SearchFake refusing;
  refusing.SetHealthStatus(401);
  searchfake::SearchFake up;
  up.PutIndex("x");

  // The uneven blanks check that each entry is trimmed; otherwise they would end up in the URL and
  // in URI.Host.
  auto os = Client(down.address() + ", " + refusing.address() + ",  " + up.address() + " ", "no");
  ASSERT_TRUE(os->Exec(OSIndexExistsRequest("x")).ok());
  EXPECT_EQ(os->URI.Host, up.address());
  // Any status but 200 passes the host over, even though a 401 proves that it is running. It is
  // asked once and gets no index request.
  EXPECT_THAT(Asked(refusing), ElementsAre("HEAD /"));
  EXPECT_THAT(Asked(up), ElementsAre("HEAD /", "HEAD /x"));

  // No host answering 200: the last one answered (503), so nothing is wrapped.
  refusing.SetHealthStatus(503);
  auto only_refusing = Client(down.address() + "," + refusing.address(), "no");
  auto err = only_refusing->Exec(OSIndexExistsRequest("x")).err();
  // The connection error of the first host is forgotten as soon as the second one answers.
  EXPECT_EQ(platform::ErrorText(err), "ErrOSInitFailed: Opensearch validate request failed.");
  // The last one could not be reached: its error is wrapped.
  auto only_down = Client(refusing.address() + "," + down.address(), "no");
  err = only_down->Exec(OSIndexExistsRequest("x")).err();
  ASSERT_TRUE(jorverr::AsErrorT(err));
  // One error is kept, that of the last host, so the order of the list decides what is reported.
  EXPECT_EQ(jorverr::AsErrorT(err)->OrigErrs().size(), 1u);
}

TEST_F(AnalyticsTest, HealthyHostIsTrustedForSixtySecondsAfterTheLastSuccess) {
  searchfake::SearchFake first, second;
  first.PutIndex("x");
  second.PutIndex("x");
  auto os = Client(first.address() + "," + second.address(), "no");
  ASSERT_TRUE(os->Exec(OSIndexExistsRequest("x")).ok());
  now_ += std::chrono::seconds(59);
  ASSERT_TRUE(os->Exec(OSIndexExistsRequest("x")).ok());  // no probe; renews the trust
  now_ += std::chrono::seconds(59);
  // This is 118 seconds after the probe. It passes without a new one only because the request at
  // 59 seconds restarted the sixty seconds.
  ASSERT_TRUE(os->Exec(OSIndexExistsRequest("x")).ok());
  EXPECT_THAT(Asked(first), ElementsAre("HEAD /", "HEAD /x", "HEAD /x", "HEAD /x"));

  // The host goes away: within the minute the request goes to it all the
  // same and fails on the network.
  first.Stop();
  now_ += std::chrono::seconds(30);
  auto err = os->Exec(OSIndexExistsRequest("x")).err();
  ASSERT_TRUE(err);
  // The error comes straight from the HTTP client. A failed probe would have returned a jorverr
  // error instead.
  EXPECT_FALSE(jorverr::AsErrorT(err)) << platform::ErrorText(err);
  // Exec does not move to another host when a request fails; only a probe changes the host.
  EXPECT_TRUE(second.Requests().empty());

  // A minute after the last success the probe runs again, from the first
  // host of the list, and moves to the second.
  now_ += std::chrono::seconds(30);
  // Exactly 60 seconds have passed since the last success, and the limit is exclusive, so the
  // trust has ended. The failed request at 30 seconds did not extend it.
  ASSERT_TRUE(os->Exec(OSIndexExistsRequest("x")).ok());
  EXPECT_EQ(os->URI.Host, second.address());
  EXPECT_THAT(Asked(second), ElementsAre("HEAD /", "HEAD /x"));

  // Every host gone: the probe's error, stored, and probed again next time.
  second.Stop();
  now_ += std::chrono::seconds(60);
  err = os->Exec(OSIndexExistsRequest("x")).err();
  EXPECT_THAT(platform::ErrorText(err), HasSubstr("ErrOSInitFailed: Opensearch validate request failed., "));
  EXPECT_EQ(platform::ErrorText(os->IsHealthy), platform::ErrorText(err));
}

// Runs the reindex and collects its events until the end.
struct Outcome {
  std::vector<OSReindexResponse> progress;
  // Stays null when the reindex ran to completion.
  platform::Error err;
};
// Blocks the test until the run ends. A Failed event ends it with an error, and a kind other than
// Progress or Failed ends it without one. The queues are passed by value, yet the caller can still
// inspect their closed state through its own copy.
Outcome Drain(ReindexQueues q) {
  Outcome out;
  while (true) {
    auto ev = q.Next();
    if (ev.kind == ReindexQueues::Event::Progress) {
      out.progress.push_back(ev.progress);
      continue;
    }
    if (ev.kind == ReindexQueues::Event::Failed) out.err = ev.err;
    return out;
  }
}

TEST_F(AnalyticsTest, ReindexReportsProgressUntilCompleteAndDeletesTheTaskRecord) {
  searchfake::SearchFake fake(TlsOptions());
  auto os = Client(fake.address());
  for (int i = 1; i <= 3; i++) fake.PutDoc("cloudstat_cache", "d" + std::to_string(i), {{"n", i}});
  fake.SetNextTaskId("node1:77");

  // The short interval keeps the polling quick.
  Outcome out = Drain(os->ReindexandSendProgress("cloudstat_cache", "reporting_cache", std::chrono::milliseconds(1)));
  ASSERT_FALSE(out.err) << platform::ErrorText(out.err);
  // Three documents give three reports, with Created at 1 in the first and 3 in the last.
  ASSERT_EQ(out.progress.size(), 3u);
  EXPECT_EQ(out.progress.back().Total, 3);
  EXPECT_EQ(out.progress.back().Created, 3);
  EXPECT_EQ(out.progress[0].Created, 1);
  EXPECT_EQ(fake.Docs("reporting_cache").size(), 3u);
  EXPECT_TRUE(fake.Tasks().empty());

  auto asked = Asked(fake);
  // Guards the indexing below: entry 0 is the probe, 1 the start of the reindex and 2 the first
  // status request.
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(asked[1], "POST /_reindex?wait_for_completion=false");
  // With op_type create, documents already present in the destination are not overwritten, and
  // conflicts set to proceed keeps them from aborting the run.
  EXPECT_EQ(fake.Requests()[1].body,
            R"({"conflicts":"proceed","source":{"index":"cloudstat_cache"},"dest":{"index":"reporting_cache","op_type":"create"}})");
  EXPECT_EQ(asked[2], "GET /_tasks/node1:77?filter_path=completed%2Cresponse");
  // The record is deleted last, after the final status has been read from the task.
  EXPECT_EQ(asked.back(), "DELETE /.tasks/node1:77");
}

TEST_F(AnalyticsTest, TaskIdFromTheReplyStaysOneSegment) {
  searchfake::SearchFake fake;
  auto os = Client(fake.address(), "no");
  fake.PutDoc("src", "1", {{"n", 1}});
  fake.PutIndex("reporting_cache");
  // Joined to /.tasks/ without escaping, this identifier would resolve to /reporting_cache, and
  // the final DELETE would remove that index.
  fake.SetNextTaskId("../reporting_cache");
  Outcome out = Drain(os->ReindexandSendProgress("src", "dst", std::chrono::milliseconds(1)));
  ASSERT_FALSE(out.err) << platform::ErrorText(out.err);
  auto asked = Asked(fake);
  // The slash is sent as %2F, so the dots remain part of one longer segment and do not climb a
  // level.
  EXPECT_EQ(asked.back(), "DELETE /.tasks/..%2Freporting_cache");
  EXPECT_TRUE(fake.HasIndex("reporting_cache"));

  // A bare dot-segment is refused before anything is sent.
  fake.ClearRequests();
  // There is no slash to escape here, and escaping leaves dots as they are, so the identifier can
  // only be refused.
  fake.SetNextTaskId("..");
  out = Drain(os->ReindexandSendProgress("src", "dst2", std::chrono::milliseconds(1)));
  ASSERT_TRUE(out.err);
  EXPECT_THAT(platform::ErrorText(out.err), HasSubstr("refused path segment"));
  // No probe shows up because the host is still trusted, and neither a status request nor a DELETE
  // follows the POST.
  EXPECT_THAT(Asked(fake), ElementsAre("POST /_reindex?wait_for_completion=false"));
}

TEST_F(AnalyticsTest, ReindexFailures) {
  searchfake::SearchFake fake;
  auto os = Client(fake.address(), "no");

  // The request itself fails: no poller, the error waits on its queue.
  auto q = os->ReindexandSendProgress("no_such_index", "dst", std::chrono::milliseconds(1));
  EXPECT_FALSE(q.polling);
  // The error queue is still open, so Drain must end on the waiting error and not on a close.
  EXPECT_FALSE(q.errors->Closed());
  Outcome out = Drain(q);
  EXPECT_TRUE(IsStatus(out.err, 404));

  // A status request fails on the way: both queues end up closed.
  fake.PutDoc("src", "1", {{"n", 1}});
  fake.PutDoc("src", "2", {{"n", 2}});
  fake.SetNextTaskId("t1");
  // The script is keyed by the path alone, although the client adds a filter_path query to the
  // request.
  fake.Script("GET", "/_tasks/t1", {500, R"({"error":{"type":"x","reason":"y"}})"});
  q = os->ReindexandSendProgress("src", "dst", std::chrono::milliseconds(1));
  out = Drain(q);
  EXPECT_TRUE(IsStatus(out.err, 500));
  EXPECT_TRUE(out.progress.empty());
  // The failed poller closes both queues, so a reader of either one does not wait for ever.
  EXPECT_TRUE(q.errors->Closed());
  EXPECT_TRUE(q.progress->Closed());

  // A reply without a task identifier.
  fake.Script("POST", "/_reindex", {200, R"({"tusk":"x"})"});
  out = Drain(os->ReindexandSendProgress("src", "dst", std::chrono::milliseconds(1)));
  // The reply is valid JSON with status 200, but without an identifier there is nothing to poll,
  // so it is reported as a failure.
  EXPECT_THAT(platform::ErrorText(out.err), HasSubstr("names no task"));
}

}  // namespace
}  // namespace analytics
