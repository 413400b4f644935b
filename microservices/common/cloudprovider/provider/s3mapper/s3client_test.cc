// The S3 provider against scripted fakes: what goes on the wire, how replies
// and failures are read, the log lines, and the signatures checked by an
// independent signer.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "microservices/common/cloudprovider/provider/connectorcache.h"
#include "microservices/common/cloudprovider/provider/s3mapper/s3mapper.h"
#include "microservices/common/cloudprovider/provider/s3mapper/testutil.h"
#include "platform/base/encoding.h"
#include "platform/sigv4/sigv4.h"
#include "shared/jorverr/jorverr.h"
#include "testsupport/silentport.h"
#include "testsupport/testsupport.h"

namespace {

using s3test::FakeS3;
using s3test::LogCapture;
using namespace std::chrono_literals;

// Both the provider and the checking signers get this pair, so matching signatures prove that the
// provider used it. The secret is also searched for in captured log text, and its slash makes it a
// value that any escaping would change.
constexpr const char* kAccessKey = "AKIDFAKEEXAMPLE";
constexpr const char* kSecret = "SECRETSECRETKEY123/xyz";

// Returns null when the connector cannot be opened, after recording the failure. EXPECT is used
// because ASSERT only works in functions returning void. The message behind the macro is evaluated
// only on failure, so err() is not dereferenced when c is ok.
s3mapper::S3ConnecterPtr Connector(const std::string& endpoint, const std::string& region = "us-east-1") {
  auto c = s3mapper::InitializeS3Connector(endpoint, region, "bkt", {kAccessKey, kSecret, ""});
  EXPECT_TRUE(c.ok()) << c.err()->Error();
  return c.ok() ? *c : nullptr;
}

// Tests in this fixture change process-wide settings: the certificate path, environment look-up,
// idle limit, signing clock and journal. TearDown runs even after a failed ASSERT, so one broken
// test does not leave its overrides to the next.
class S3Fake : public ::testing::Test {
 protected:
  void SetUp() override { s3test::IsolateSessions(); }
  void TearDown() override {
    s3mapper::testing::Reset();
    // FakeJournal installs functions that point at an object local to a test. That object is
    // already destroyed here, so the functions must be replaced before anything calls them again.
    provider::testing::SetJournal({});
  }
};

// ---------------------------------------------------------------------------
// Sessions

TEST_F(S3Fake, CredentialsAreCheckedAfterTheFirstLogLine) {
  // One capture spans both rounds, which is why the opening line is expected twice below, once for
  // each incomplete pair. No completion line may follow, since the credentials are rejected
  // between the two.
  LogCapture log;
  for (const provider::CloudCredentials& c :
       {provider::CloudCredentials{"", kSecret, ""}, provider::CloudCredentials{kAccessKey, "", ""}}) {
    auto got = s3mapper::Initialize("http://127.0.0.1:1", "us-east-1", c);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err()->Error(),
              "Invalid Cloud Account credentials. Neither Access Key ID or Secret Key can't be NIL or Empty");
  }
  EXPECT_EQ(log.Count("Initializing S3 session for http://127.0.0.1:1 @ region us-east-1. "), 2);
  EXPECT_EQ(log.Count("S3 session initialized."), 0);
  EXPECT_NE(s3mapper::checkNotNilCredentials(nullptr), nullptr);
}

TEST_F(S3Fake, MissingSSCertIsLoggedAndTheSessionOpens) {
  LogCapture log;
  // The test starts no server at this address, yet the session must open: opening may not depend
  // on an answer from the endpoint.
  auto obj = s3mapper::Initialize("http://127.0.0.1:1", "us-east-1", {kAccessKey, kSecret, ""});
  ASSERT_TRUE(obj.ok());
  // The bucket map starts as an unset optional rather than an empty map. It is filled by the first
  // look-up of a bucket, as ConnectorsAreBuiltFromTheJournalOnDemand shows.
  EXPECT_FALSE((*obj)->BucketMap.has_value());
  // Find gives the position of the text in the log, or -1 when it is absent, so position 0 counts
  // as found. The log escapes quotes inside a message, hence the backslash in front of each quote
  // in the searched text.
  EXPECT_GE(log.Find("Failed to append \\\"/nonexistent/SSCert.pem\\\" to RootCAs"), 0) << log.Text();
  EXPECT_GE(log.Find("S3 session initialized. "), 0);

  // A file without a certificate is logged at debug level, in brackets.
  testsupport::TempDir dir;
  // The stream is a temporary that is closed at the end of this statement, so the text is on disk
  // before Initialize reads the file.
  std::ofstream(dir.File("empty.pem")) << "no certificate here\n";
  s3mapper::testing::SetSSCertPath(dir.File("empty.pem"));
  LogCapture log2;
  ASSERT_TRUE(s3mapper::Initialize("http://127.0.0.1:1", "us-east-1", {kAccessKey, kSecret, ""}).ok());
  EXPECT_GE(log2.Find("[No RootCA certificates found to be appended.]"), 0) << log2.Text();
}

// An explicit endpoint wins over the region and gets https only when it names no scheme. Without
// an endpoint the host comes from the region: us-east-1 gives the global host, while eu-west-1
// gives one with the region in its name.
TEST(Endpoint, SchemeAndDefault) {
  EXPECT_EQ(s3mapper::ResolveEndpoint("http://h:9000", "x"), "http://h:9000");
  EXPECT_EQ(s3mapper::ResolveEndpoint("h:9000", "x"), "https://h:9000");
  EXPECT_EQ(s3mapper::ResolveEndpoint("", "us-east-1"), "https://s3.amazonaws.com");
  EXPECT_EQ(s3mapper::ResolveEndpoint("", "eu-west-1"), "https://s3.eu-west-1.amazonaws.com");
}

// Reads the request line of the first connection, then closes it.
class RequestLineCatcher {
 public:
  RequestLineCatcher() {
    // The thread is started in the constructor's body, not in the initializer list, because it
    // uses mu_ and line_, which are declared after th_ and would not exist yet.
    th_ = std::thread([this] {
      int c = accept(fd(), nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      // Reading byte by byte stops exactly at the first line end. If the peer closes earlier, find
      // gives npos and substr below keeps whatever did arrive.
      char ch;
      while (got.find("\r\n") == std::string::npos && read(c, &ch, 1) == 1) got.push_back(ch);
      close(c);
      std::lock_guard lk(mu_);
      line_ = got.substr(0, got.find("\r\n"));
    });
  }
  ~RequestLineCatcher() {
    // Shutting the listening socket down wakes an accept that is still waiting. Without it the
    // join would hang whenever no connection was made. The join must come before the members are
    // destroyed, as the thread uses them.
    shutdown(fd(), SHUT_RDWR);
    th_.join();
  }
  std::string address() const { return peer_.Url(); }
  std::string line() {
    std::lock_guard lk(mu_);
    return line_;
  }

 private:
  int fd() const { return peer_.fd(); }
  testsupport::SilentPort peer_;
  std::thread th_;
  std::mutex mu_;
  std::string line_;
};

TEST_F(S3Fake, SessionsUseTheEnvironmentsProxy) {
  for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(var);
    RequestLineCatcher proxy;
    const std::string name = var, address = proxy.address();
    // The look-up answers for one variable only, so each round proves that this spelling alone is
    // enough. Name and address are captured by value because the provider keeps the function after
    // this iteration's locals are gone.
    s3mapper::testing::SetEnvLookup([name, address](std::string_view v) { return v == name ? address : ""; });
    // Names under .invalid are reserved and never resolve, so the request can only get out by way
    // of the proxy.
    auto conn = Connector("http://s3.example.invalid:9000");
    // The proxy hangs up; the retries then wait on its backlog until the limit.
    EXPECT_FALSE(conn->PingWithTimeOut(1s).ok());
    // A full URL in the request line is the form used towards a proxy. A request sent straight to
    // the server would carry just the path.
    EXPECT_EQ(proxy.line(), "GET http://s3.example.invalid:9000/ HTTP/1.1");
  }
}

// ---------------------------------------------------------------------------
// Deadlines and stalled peers

TEST_F(S3Fake, PingOfASilentPeerEndsAtItsLimit) {
  testsupport::SilentPort peer;
  auto obj = s3mapper::Initialize(peer.Url(), "us-east-1", {kAccessKey, kSecret, ""});
  ASSERT_TRUE(obj.ok());
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  // The peer never answers, so the limit of one second is what ends the call. The lower bound of
  // 900 ms below shows that it really waited, rather than failing at once on a refused connection.
  auto got = (*obj)->PingWithTimeOut(1s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2500ms);  // about 2 s at most, with room for a loaded machine
  EXPECT_GE(took, 900ms);
  ASSERT_FALSE(got.ok());
  // A failed result still holds a readable value, here false, beside its error.
  EXPECT_FALSE(got.value());
  EXPECT_EQ(s3mapper::ErrorCode(got.err()), "RequestCanceled");

  int done = log.Find("msg=\"Ping request  took ");
  int canceled = log.Find("msg=\"Ping request's context canceled, RequestCanceled: request context canceled");
  EXPECT_GE(done, 0) << log.Text();
  // Find returns positions in one log text, so comparing them checks order: the completion line
  // comes first, then the line that explains the cancellation.
  EXPECT_GT(canceled, done) << log.Text();
  EXPECT_EQ(log.Text().find(kSecret), std::string::npos);
}

TEST_F(S3Fake, StalledListingFailsOnTheIdleTimeOut) {
  s3mapper::testing::SetIdleTimeout(1s);
  testsupport::SilentPort peer;
  auto conn = Connector(peer.Url());
  provider::ObjectQueue queue;
  auto start = std::chrono::steady_clock::now();
  // The listing's own limit is an hour, so an end within five seconds can only come from the idle
  // time-out of one second. The code differs accordingly: RequestError here, RequestCanceled when
  // a ping reaches its limit. No consumer is needed, because no object ever arrives.
  auto got = conn->ListObjectsWithTimeOut(1h, "bkt", queue);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(s3mapper::ErrorCode(got.err()), "RequestError");
  EXPECT_TRUE(got->empty());
}

// A listing runs as long as its consumer takes, whatever its limit.
TEST_F(S3Fake, ListingIgnoresItsLimit) {
  FakeS3 fake([](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<ListBucketResult><IsTruncated>false</IsTruncated>"
        "<Contents><Key>a</Key><Size>1</Size></Contents><Contents><Key>b</Key><Size>2</Size></Contents>"
        "<Contents><Key>c</Key><Size>3</Size></Contents></ListBucketResult>",
        "application/xml");
  });
  auto conn = Connector(fake.endpoint());
  provider::ObjectQueue queue;
  std::vector<std::string> keys;
  // Three objects at 600 ms each keep the consumer busy for about 1.8 s, well past the limit of 1
  // s given to the listing below.
  std::thread consumer([&] {
    while (auto o = queue.Recv()) {
      keys.push_back(o->Key);
      std::this_thread::sleep_for(600ms);
    }
  });
  auto got = conn->ListObjectsWithTimeOut(1s, "bkt", queue);
  // The consumer's loop ends only once the queue is closed, so closing has to come before the
  // join; the other way round the test would hang. The listing itself leaves the queue open for
  // its caller to close.
  queue.Close();
  consumer.join();
  EXPECT_TRUE(got.ok()) << got.err()->Error();
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
}

// The idle time-out ends only a request that moves nothing: pages that
// trickle in for longer than it, and a consumer slower than it between
// pages, still list the whole bucket.
TEST_F(S3Fake, IdleTimeOutNeverCutsAMovingListing) {
  // The three times are chosen around this limit: pieces arrive every 150 ms, below it; a whole
  // page takes about 900 ms and the consumer pauses 600 ms per object, both above it. A limit
  // counted per page or across the consumer's pauses would break the listing.
  s3mapper::testing::SetIdleTimeout(400ms);
  FakeS3 fake([](const httplib::Request& req, httplib::Response& res) {
    const bool first = req.get_param_value("continuation-token").empty();
    const std::string body =
        first ? "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t2</NextContinuationToken>"
                "<Contents><Key>a</Key><Size>1</Size></Contents></ListBucketResult>"
              : "<ListBucketResult><Contents><Key>b</Key><Size>2</Size></Contents></ListBucketResult>";
    // Six pieces 150 ms apart: each page takes about 0.9 s to arrive.
    res.set_chunked_content_provider("application/xml", [body](size_t offset, httplib::DataSink& sink) {
      // The server calls this provider after the handler has returned, which is why the body is
      // captured by value.
      std::this_thread::sleep_for(150ms);
      // Adding one rounds the piece up so that six are enough. A body of 100 bytes gives pieces of
      // 17: five of them make 85, and the min below cuts the sixth to the remaining 15.
      const size_t piece = body.size() / 6 + 1;
      const size_t n = std::min(piece, body.size() - offset);
      sink.write(body.data() + offset, n);
      if (offset + n == body.size()) sink.done();
      return true;
    });
  });
  auto conn = Connector(fake.endpoint());
  provider::ObjectQueue queue;
  std::vector<std::string> keys;
  std::thread consumer([&] {
    while (auto o = queue.Recv()) {
      std::this_thread::sleep_for(600ms);
      keys.push_back(o->Key);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = conn->ListObjectsWithTimeOut(1s, "bkt", queue);
  const auto took = std::chrono::steady_clock::now() - start;
  queue.Close();
  consumer.join();
  ASSERT_TRUE(got.ok()) << got.err()->Error();
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  // One request for each page: a time-out hidden by a retry would show here as a third request.
  EXPECT_EQ(fake.requests().size(), 2u);
  // Two pages of about 0.9 s each already take 1.8 s, so the bound leaves some slack.
  EXPECT_GT(took, 1500ms);  // far beyond both the idle limit and the listing's limit
}

// ---------------------------------------------------------------------------
// Listing pages

TEST_F(S3Fake, ListingFollowsTokensThroughEmptyTruncatedPages) {
  FakeS3 fake([](const httplib::Request& req, httplib::Response& res) {
    // The three replies are chosen by token: none, the first token, then anything else. The first
    // token holds characters that must be percent-encoded in a query. A bare plus would be decoded
    // as a space, the comparison below would fail, and the listing would jump to the last page and
    // lose two objects.
    std::string token = req.get_param_value("continuation-token");
    std::string body;
    if (token.empty()) {
      body = "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t/1+=</NextContinuationToken>"
             "</ListBucketResult>";
    } else if (token == "t/1+=") {
      body = "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t2</NextContinuationToken>"
             "<Contents><Key> spaced key </Key><LastModified>2024-05-06T07:08:09.500Z</LastModified>"
             "<Size>42</Size></Contents><Contents><Key>b&amp;c</Key><Size>7</Size></Contents></ListBucketResult>";
    } else {
      body = "<ListBucketResult><Contents><Key>z</Key></Contents></ListBucketResult>";
    }
    res.set_content(body, "application/xml");
  });
  auto conn = Connector(fake.endpoint());
  LogCapture log;
  provider::ObjectQueue queue;
  std::vector<provider::ObjectInfo> got_objects;
  std::thread consumer([&] {
    while (auto o = queue.Recv()) got_objects.push_back(*o);
  });
  auto got = conn->ListObjects("bkt", queue);
  queue.Close();
  consumer.join();
  ASSERT_TRUE(got.ok()) << got.err()->Error();
  EXPECT_TRUE(got->empty());
  ASSERT_EQ(got_objects.size(), 3u);
  // Spaces at the ends of a key belong to it. Trimming them while reading the XML would name a
  // different object.
  EXPECT_EQ(got_objects[0].Key, " spaced key ");
  EXPECT_EQ(got_objects[0].Size, 42);
  // The number is 2024-05-06T07:08:09Z in seconds since 1970. The half second of the reply is lost
  // in this conversion; DatesBeyondTheClockReadAsNoDate checks that it is kept.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(got_objects[0].LastModified), 1714979289);
  EXPECT_EQ(got_objects[1].Key, "b&c");
  EXPECT_EQ(got_objects[2].Key, "z");
  // The last object's entry has neither size nor date. Both read as zero values and the entry is
  // still delivered.
  EXPECT_EQ(got_objects[2].Size, 0);
  EXPECT_EQ(got_objects[2].LastModified, std::chrono::system_clock::time_point{});
  EXPECT_EQ(fake.requests().size(), 3u);
  EXPECT_EQ(log.Count("ListObjects request  took "), 3);
  // The pages hold 0, 2 and 1 objects, so each of these counts is logged exactly once. The closing
  // quote in the searched text keeps a count from matching the start of a longer number.
  for (int i = 0; i < 3; i++) EXPECT_EQ(log.Count("nubmer of objects found " + std::to_string(i) + "\""), 1);
}

// Listing and bucket dates at and past the ends of what the clock holds: a
// date beyond them reads as no date (the zero time), as an unreadable one
// does, never as another instant.
TEST_F(S3Fake, DatesBeyondTheClockReadAsNoDate) {
  using std::chrono::system_clock;
  struct Case {
    const char* text;
    system_clock::time_point want;
  };
  // The clock counts nanoseconds in 64 bits, and the two dates with nine decimals are its exact
  // first and last instants. Their neighbours lie just outside: .145 is 224192 ns before the first
  // and .855 is 224193 ns after the last. Arithmetic that overflowed would wrap such a date round
  // to the far end of the range instead of giving the zero time.
  const Case cases[] = {
      {"2024-05-06T07:08:09.500Z", system_clock::from_time_t(1714979289) + 500ms},
      {"1677-09-21T00:12:43.145224192Z", system_clock::time_point::min()},
      {"1677-09-21T00:12:43.145Z", {}},
      {"2262-04-11T23:47:16.854775807Z", system_clock::time_point::max()},
      {"2262-04-11T23:47:16.855Z", {}},
      {"0001-01-01T00:00:00.000Z", {}},
      {"9999-12-31T23:59:59.000Z", {}},
      {"yesterday", {}},
  };
  // One server plays both listings: the root path lists buckets, any other path lists objects.
  // Both replies follow the order of the table, so entry i can be compared with case i below.
  FakeS3 fake([&](const httplib::Request& req, httplib::Response& res) {
    std::string body;
    if (req.path == "/") {
      body = "<ListAllMyBucketsResult><Buckets>";
      for (const auto& c : cases) {
        body += "<Bucket><Name>b</Name><CreationDate>" + std::string(c.text) + "</CreationDate></Bucket>";
      }
      body += "</Buckets></ListAllMyBucketsResult>";
    } else {
      body = "<ListBucketResult>";
      for (const auto& c : cases) {
        body += "<Contents><Key>k</Key><LastModified>" + std::string(c.text) + "</LastModified></Contents>";
      }
      body += "</ListBucketResult>";
    }
    res.set_content(body, "application/xml");
  });
  // The client is built directly instead of through Connector, because its calls return whole
  // pages with their dates and need no queue or consumer.
  auto http = platform::http::Client::New({});
  ASSERT_TRUE(http.ok());
  s3mapper::ClientConfig config;
  config.endpoint = fake.endpoint();
  config.region = "us-east-1";
  config.credentials = {kAccessKey, kSecret, ""};
  config.http = *http;
  auto client = s3mapper::Client::New(std::move(config));
  ASSERT_TRUE(client.ok()) << client.err()->Error();
  auto buckets = (*client)->ListBuckets({});
  ASSERT_TRUE(buckets.ok()) << buckets.err()->Error();
  auto page = (*client)->ListObjectsV2("bkt", "", {});
  ASSERT_TRUE(page.ok()) << page.err()->Error();
  // The sizes are asserted before the loop, which indexes both lists by case. An unreadable date
  // must therefore not drop its entry.
  ASSERT_EQ(buckets->size(), std::size(cases));
  ASSERT_EQ(page->Contents.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ((*buckets)[i].CreationDate, cases[i].want) << cases[i].text;
    EXPECT_EQ(page->Contents[i].LastModified, cases[i].want) << cases[i].text;
  }
}

TEST_F(S3Fake, TruncatedPageWithoutTokenIsAnError) {
  FakeS3 fake([](const httplib::Request&, httplib::Response& res) {
    res.set_content("<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>a</Key></Contents>"
                    "</ListBucketResult>",
                    "application/xml");
  });
  auto conn = Connector(fake.endpoint());
  provider::ObjectQueue queue;
  int n = 0;
  std::thread consumer([&] {
    while (queue.Recv()) n++;
  });
  // The page claims that more follows but gives no token to ask with. Ending normally would pass a
  // partial listing off as complete, and asking again without a token would fetch the first page
  // for ever. The object already read is still delivered before the error.
  auto got = conn->ListObjects("bkt", queue);
  queue.Close();
  consumer.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(jorverr::HasCode(got.err(), jorverr::ErrInternalError)) << got.err()->Error();
  // The counter is a plain int; reading it is sound only because the consumer was joined first.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(fake.requests().size(), 1u);
}

// ---------------------------------------------------------------------------
// Replies and errors

TEST_F(S3Fake, ErrorRepliesCarryCodeAndRequestId) {
  FakeS3 fake([](const httplib::Request& req, httplib::Response& res) {
    res.set_header("x-amz-request-id", "REQ123");
    res.status = 404;
    // Both methods get status 404 and a request id, but only GET gets an error document. That
    // separates a code read from the body, NoSuchKey, from one derived from the status, NotFound.
    if (req.method == "GET") {
      res.set_content("<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>",
                      "application/xml");
    }
  });
  auto conn = Connector(fake.endpoint());
  LogCapture log;
  auto dl = conn->DownloadObject("bkt", "k", "c", 1);
  ASSERT_FALSE(dl.ok());
  EXPECT_EQ(dl.err()->Error(),
            "NoSuchKey: The specified key does not exist., status code: 404, request id: REQ123");
  EXPECT_GE(log.Find("DownloadObject request REQ123 took "), 0) << log.Text();
  EXPECT_GE(log.Find("DownloadObject request's failed, NoSuchKey\""), 0) << log.Text();
  // A refused download leaves no buffer checked out, so the caller has nothing to give back.
  EXPECT_EQ(pool::GetStats().out, 0u);

  // HEAD replies have no body: the code is the status's.
  LogCapture log2;
  auto st = conn->IsObjectExists("bkt", "k");
  ASSERT_FALSE(st.ok());
  // The code is also handed over as the result's value, so a caller can tell a missing object from
  // other failures without taking the error apart.
  EXPECT_EQ(st.value(), "NotFound");
  int done = log2.Find("IsObjectExists request REQ123 took ");
  int missing = log2.Find("IsObjectExists: object not found , NotFound: Not Found, status code: 404");
  EXPECT_GE(done, 0) << log2.Text();
  EXPECT_GT(missing, done) << log2.Text();
}

TEST_F(S3Fake, ServerErrorsAreRetriedClientErrorsAreNot) {
  std::atomic<int> n{0};
  FakeS3 fake([&](const httplib::Request& req, httplib::Response& res) {
    // The method is tested first, so only GET requests advance the counter. It reads 0 and 1 for
    // the two failures and 2 for the request that succeeds. It is atomic because handlers run on
    // the server's threads.
    if (req.method == "GET" && n++ < 2) {
      res.status = 503;
      res.set_content("<Error><Code>SlowDown</Code><Message>Reduce</Message></Error>", "application/xml");
      return;
    }
    if (req.method == "DELETE") {
      res.status = 403;
      res.set_content("<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", "application/xml");
      return;
    }
    res.set_content(s3test::ListBucketsXml({"a"}), "application/xml");
  });
  auto conn = Connector(fake.endpoint());
  auto ping = conn->Ping();
  EXPECT_TRUE(ping.ok() && *ping);
  // Two refusals and one success make three requests for a single ping. The 403 to the delete
  // below adds just one, which brings the total to four.
  EXPECT_EQ(fake.requests().size(), 3u);
  platform::Error err = conn->DeleteObject("bkt", "k");
  EXPECT_EQ(s3mapper::ErrorCode(err), "AccessDenied");
  EXPECT_EQ(fake.requests().size(), 4u);
}

// Holds every idle pool buffer while a test runs, so that a buffer taken
// from the pool shows as a new allocation.
struct DrainedPool {
  DrainedPool() {
    while (pool::GetStats().idle > 0) held.push_back(pool::GetBufFromPool());
    // The baselines are taken after draining, so out already includes the buffers held here. Tests
    // compare with it rather than with zero.
    allocated = pool::GetStats().allocated;
    out = pool::GetStats().out;
  }
  ~DrainedPool() {
    for (auto& b : held) pool::PutBufBackInPool(std::move(b));
  }
  // Compares allocations, not buffers in use: one that was taken and given back leaves the number
  // in use unchanged, but with no idle buffer left it had to be allocated.
  bool Taken() { return pool::GetStats().allocated != allocated; }
  std::vector<pool::BufPtr> held;
  size_t allocated = 0, out = 0;
};

// The reply's head is read before any buffer is taken: Content-Length is
// the object's size and x-amz-meta-md5chksum its checksum. (What the size
// checks then decide is the download procedure's, tested with it.)
TEST_F(S3Fake, DownloadReadsTheHeadBeforeTakingABuffer) {
  constexpr size_t kOver = pool::kBufSize + 120;
  FakeS3 fake([](const httplib::Request& req, httplib::Response& res) {
    // The id is built from the last part of the path, so /bkt/big answers with REQ-big. The log
    // check below can then tell that the line belongs to this very request.
    res.set_header("x-amz-request-id", "REQ-" + req.path.substr(req.path.rfind('/') + 1));
    if (req.path != "/bkt/big-nosum") res.set_header("x-amz-meta-md5chksum", "c3Vt");
    res.set_content(std::string(kOver, 'b'), "application/octet-stream");
  });
  auto conn = Connector(fake.endpoint());
  // Needed only to call CheckReportedSize for the expected text. Taking the wording from that
  // function pins which check refused the download without repeating its message here.
  const kxlog::LogFields log{"DATA", "TEST", nullptr};
  struct Case {
    const char* key;
    uint64_t requested;
    std::string want;
  } cases[] = {
      // Larger than a buffer and without a checksum: refused on the
      // checksum alone.
      {"big-nosum", 100, "Error fetching the object with key [ big-nosum ] from cloud store"},
      // More requested than the Content-Length announces.
      {"big", 6 * 1024 * 1024, provider::CheckReportedSize(log, kOver, 6 * 1024 * 1024, "big", "c")->Error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    LogCapture capture;
    // The variable hides the namespace of the same name for ordinary use, but a name followed by
    // :: is looked up among namespaces and types only, so pool::GetStats still works below.
    DrainedPool pool;
    const size_t requests_before = fake.requests().size();
    auto got = conn->DownloadObject("bkt", c.key, "c", c.requested);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err()->Error(), c.want);
    EXPECT_FALSE(pool.Taken());
    EXPECT_EQ(pool::GetStats().out, pool.out);
    // Both refusals come from a reply that itself succeeded, so there is no second request. For
    // the same reason the log has the completion line but no line for a failed request.
    EXPECT_EQ(fake.requests().size(), requests_before + 1);
    EXPECT_GE(capture.Find(std::string("DownloadObject request REQ-") + c.key + " took"), 0) << capture.Text();
    EXPECT_EQ(capture.Find("DownloadObject request's failed"), -1) << capture.Text();
  }
}

// A body that breaks off after the head was accepted is not asked for
// again, and its buffer goes back to the pool.
TEST_F(S3Fake, ABrokenBodyIsNotAskedForAgain) {
  FakeS3 fake([](const httplib::Request&, httplib::Response& res) {
    res.set_header("x-amz-meta-md5chksum", "c3Vt");
    // Promises 1000 bytes, sends 400 and closes the connection.
    res.set_content_provider(1000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      // The second call comes with offset 400 and returns false, which makes the server drop the
      // connection with 600 bytes still owed. The announced length equals the size requested
      // below, so the head passes its checks and only the body can fail.
      if (offset > 0) return false;
      sink.write(std::string(400, 'c').data(), 400);
      return true;
    });
  });
  auto conn = Connector(fake.endpoint());
  DrainedPool pool;
  auto got = conn->DownloadObject("bkt", "cut", "c", 1000);
  EXPECT_FALSE(got.ok());
  // The two pool checks belong together: a buffer was really taken, and the failure path returned
  // it. The second alone would also hold if the download had stopped at the head.
  EXPECT_TRUE(pool.Taken());
  EXPECT_EQ(pool::GetStats().out, pool.out) << "a buffer was not given back";
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(S3Fake, EmptyNamesAreRefusedBeforeSending) {
  FakeS3 fake([](const httplib::Request&, httplib::Response&) {});
  auto conn = Connector(fake.endpoint());
  // The fake is there to count: each of these calls has to fail inside the provider. In the list,
  // one empty name refuses the whole request, so the valid key "a" is not deleted either.
  EXPECT_EQ(s3mapper::ErrorCode(conn->DeleteObject("bkt", "")), "InvalidParameter");
  EXPECT_EQ(s3mapper::ErrorCode(conn->UploadObject("bkt", "", "x")), "InvalidParameter");
  EXPECT_EQ(s3mapper::ErrorCode(conn->DeleteObjects("bkt", {"a", ""})), "InvalidParameter");
  EXPECT_EQ(s3mapper::ErrorCode(conn->DeleteBuckets("")), "InvalidParameter");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(S3Fake, DeleteObjectsReportsKeysTheStoreDidNotDelete) {
  FakeS3 fake([](const httplib::Request&, httplib::Response& res) {
    // The reply has status 200 although one key failed. The provider has to look for errors inside
    // the body, as the status alone would report success.
    res.set_content(
        "<DeleteResult><Deleted><Key>a</Key></Deleted>"
        "<Error><Key>b/c</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
        "<Deleted><Key>d</Key></Deleted></DeleteResult>",
        "application/xml");
  });
  auto conn = Connector(fake.endpoint());
  LogCapture log;
  platform::Error err = conn->DeleteObjects("bkt", {"a", "b/c", "d"});
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(jorverr::HasCode(err, jorverr::ErrInternalError));
  // The error carries only the count; which key failed and why goes to the log, one of three here.
  EXPECT_NE(err->Error().find("1 of 3 objects not deleted from bucket bkt"), std::string::npos) << err->Error();
  EXPECT_GE(log.Find("DeleteObjects: object \\\"b/c\\\" of bucket bkt not deleted, AccessDenied: Access Denied"), 0)
      << log.Text();

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/bkt?delete");
  const std::string& body = reqs[0].body;
  EXPECT_LT(body.find("<Key>a</Key>"), body.find("<Key>b/c</Key>"));
  EXPECT_LT(body.find("<Key>b/c</Key>"), body.find("<Key>d</Key>"));
  // In quiet mode S3 reports only failures. With it off, the reply also lists each deleted key.
  EXPECT_NE(body.find("<Quiet>false</Quiet>"), std::string::npos);
  auto md5 = reqs[0].headers.find("Content-MD5");
  ASSERT_NE(md5, reqs[0].headers.end());
  // The checksum has to cover the body exactly as sent, so it is recomputed from the recorded
  // bytes.
  EXPECT_EQ(md5->second, provider::ChecksumOf(body));

  // An empty list sends nothing and writes no completion line.
  LogCapture log2;
  EXPECT_EQ(conn->DeleteObjects("bkt", {}), nullptr);
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(log2.Count("DeleteObjects request"), 0);
}

// A delete names exactly the keys it was given: the body carries every key
// byte for byte, and a key it could not carry (one that a reader would cut
// or change into another, perhaps a journaled object's) sends nothing.
TEST_F(S3Fake, DeletesNameExactlyTheKeysGivenOrSendNothing) {
  FakeS3 fake([](const httplib::Request&, httplib::Response& res) {
    res.set_content("<DeleteResult></DeleteResult>", "application/xml");
  });
  auto conn = Connector(fake.endpoint());
  const std::string id = "00000001-0000-4000-8000-000000000001";
  // These keys can all be carried in XML once escaped: markup characters, both quotes, the end
  // mark of a CDATA section, and non-ASCII text. The dot segments are harmless here because the
  // key travels in the body, not in a URL path.
  const std::vector<std::string> sent = {id, "a&b<c>d\"e'f]]>g", "caf\xc3\xa9 x/../y"};
  ASSERT_EQ(conn->DeleteObjects("bkt", sent), nullptr);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The body is read back with an XML parser instead of being compared as text, so any correct
  // escaping passes and only a changed key fails.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_buffer(reqs[0].body.data(), reqs[0].body.size()));
  std::vector<std::string> keys;
  for (pugi::xml_node o : doc.child("Delete").children("Object")) keys.emplace_back(o.child("Key").text().get());
  EXPECT_EQ(keys, sent);

  // Each bad key starts with the valid id, so a reader that cut or trimmed it would delete the
  // object of that name. The explicit length 5 is needed for the second one, as a string built
  // from a plain literal would end at its leading zero byte.
  for (const std::string& bad : {id + std::string(1, '\0'), id + std::string("\0junk", 5), id + "\n", id + "\r",
                                 id + " ", id + "\xc2\xa0", id + "\xff"}) {
    SCOPED_TRACE(platform::Sprintf("%q", bad));
    // The harmless first key shows that one bad key stops the whole batch.
    platform::Error err = conn->DeleteObjects("bkt", {"orphan", bad});
    EXPECT_EQ(s3mapper::ErrorCode(err), "InvalidParameter");
    EXPECT_NE(platform::ErrorText(err).find("cannot be named exactly"), std::string::npos) << platform::ErrorText(err);
  }
  // In the URL path of a single delete a dot segment is refused too.
  for (const std::string& bad : {id + std::string(1, '\0'), id + "\r", "x/../" + id, "./" + id}) {
    SCOPED_TRACE(platform::Sprintf("%q", bad));
    EXPECT_EQ(s3mapper::ErrorCode(conn->DeleteObject("bkt", bad)), "InvalidParameter");
  }
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(S3Fake, CreateBucketLeavesOutTheDefaultRegion) {
  FakeS3 fake([](const httplib::Request&, httplib::Response&) {});
  auto conn = Connector(fake.endpoint());
  EXPECT_EQ(conn->CreateBucket("b1", "us-east-1"), nullptr);
  EXPECT_EQ(conn->CreateBucket("b2", "eu-west-1"), nullptr);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/b1");
  // For the default region no location is sent at all, so the body is empty; the second bucket's
  // region has to be named in it.
  EXPECT_TRUE(reqs[0].body.empty());
  EXPECT_EQ(reqs[1].target, "/b2");
  EXPECT_NE(reqs[1].body.find("<LocationConstraint>eu-west-1</LocationConstraint>"), std::string::npos);
}

TEST_F(S3Fake, ValidateBucket) {
  std::vector<std::string> buckets = {"Alpha", "beta", "gamma"};
  // The list is captured by reference, so clearing it near the end of the test changes what the
  // same server answers. That is done while no request is running.
  FakeS3 fake([&](const httplib::Request& req, httplib::Response& res) {
    if (req.target == "/") {
      res.set_content(s3test::ListBucketsXml(buckets), "application/xml");
    } else if (req.target == "/beta?location") {
      res.set_content("<LocationConstraint>eu-west-1</LocationConstraint>", "application/xml");
    } else if (req.target == "/gamma?location") {
      res.status = 403;
      res.set_content("<Error><Code>AccessDenied</Code><Message>no</Message></Error>", "application/xml");
    } else {
      res.set_content("<LocationConstraint/>", "application/xml");
    }
  });
  // The same check is made through two interfaces: the session object returns a result with an
  // error, the connector only whether the bucket is valid.
  auto obj = *s3mapper::Initialize(fake.endpoint(), "us-east-1", {kAccessKey, kSecret, ""});
  auto conn = Connector(fake.endpoint());
  struct Case {
    const char* bucket;
    const char* region;
    bool valid;
    const char* code;  // nullptr: no error
    const char* message;
  };
  // The first name is capitalised so that "alpha" below can show that names are compared with
  // case. A wrong region is a plain false without an error, while an unknown bucket or a failed
  // location request is an error.
  const Case cases[] = {
      {"Alpha", "ap-south-1", true, nullptr, nullptr},  // no location constraint: any region
      {"beta", "eu-west-1", true, nullptr, nullptr},
      {"beta", "us-east-1", false, nullptr, nullptr},  // another region
      {"alpha", "us-east-1", false, "ErrInvalidCloudStorageResrcName", "Bucket is not found"},
      {"gamma", "us-east-1", false, "ErrInvalidCloudStorageResrcName", "Bucket Validation failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket + std::string("/") + c.region);
    LogCapture log;
    auto got = obj->ValidateBucket(c.bucket, c.region);
    EXPECT_EQ(got.value(), c.valid);
    if (c.code) {
      ASSERT_FALSE(got.ok());
      const auto* e = jorverr::AsErrorT(got.err());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Code().String(), c.code);
      EXPECT_EQ(e->Message(), c.message);
    } else {
      EXPECT_TRUE(got.ok());
      EXPECT_GE(log.Find("Location, "), 0);
    }
    // Only the listing writes a completion line.
    EXPECT_EQ(log.Count("ValidateBucket request  took "), 1);
    // Through the connector, a wrong region, an unknown bucket and a refused request all come out
    // as false.
    EXPECT_EQ(conn->ValidateBucket(c.bucket, c.region), c.valid);
  }
  LogCapture log;
  EXPECT_FALSE(obj->ValidateBucket("gamma", "x").ok());
  EXPECT_GE(log.Find("ValidateBucket request failed, AccessDenied: no, status code: 403"), 0) << log.Text();

  buckets.clear();
  auto got = obj->ValidateBucket("beta", "eu-west-1");
  EXPECT_TRUE(jorverr::HasCode(got.err(), jorverr::ErrInternalError));
  EXPECT_EQ(jorverr::AsErrorT(got.err())->Message(), "Cloud server returned empty bucket list");
  // An empty list is an error when a bucket is to be validated, but a normal answer when buckets
  // are merely listed.
  auto names = conn->ListBuckets();
  EXPECT_TRUE(names.ok() && names->empty());
}

// ---------------------------------------------------------------------------
// The connector look-up on demand

struct FakeJournal {
  // Counts how often the tiers are read, which shows how many times connectors were looked up. It
  // is atomic because several tasks may read at once.
  std::atomic<int> tier_reads{0};
  std::vector<kxalmsg::DbTier> tiers;
  kxalmsg::DbCloudAccount account;

  void Install() {
    // The functions keep a pointer to this object and read its fields at each call. A test can
    // therefore change tiers or account after installing, but the object must live as long as
    // look-ups can happen.
    provider::testing::SetJournal(provider::JournalAccess{
        [this](kxalmsg::CloudAccountIDT) -> platform::Result<std::vector<kxalmsg::DbTier>> {
          tier_reads++;
          std::this_thread::sleep_for(20ms);  // widen the window of concurrent look-ups
          return tiers;
        },
        [this](kxalmsg::CloudAccountIDT) -> platform::Result<kxalmsg::DbCloudAccount> { return account; },
        [](std::string_view sealed) -> platform::Result<std::string> {
          // The prefix is seven characters long, so "sealed:abc" opens to "abc". A secret without
          // it fails to open, which the tests use to provoke that error.
          if (sealed.rfind("sealed:", 0) != 0) return platform::NewError("cannot open");
          return std::string(sealed.substr(7));
        }});
  }
};

kxalmsg::DbTier Tier(const std::string& bucket, const std::string& region) {
  kxalmsg::DbTier t;
  t.CloudStorageResrcName = bucket;
  t.Region = region;
  return t;
}

// The Authorization a recorded request would carry if signed with secret:
// the same signed headers, date and payload hash.
std::string Resign(const s3test::Recorded& r, const std::string& endpoint, const std::string& secret,
                   const std::string& region) {
  // An empty string stands for anything that could not be signed again. It can never equal a real
  // Authorization value, so a comparison then fails instead of passing by accident.
  auto auth = r.headers.find("Authorization");
  if (auth == r.headers.end()) return "";
  // The label is 14 characters long and the list ends at the next comma:
  // "SignedHeaders=host;x-amz-date, Signature=..." yields "host;x-amz-date".
  std::string names = auth->second.substr(auth->second.find("SignedHeaders=") + 14);
  names = names.substr(0, names.find(','));
  platform::sigv4::RequestToSign rs{r.method, endpoint + r.target, {}};
  std::stringstream ss(names);
  for (std::string name; std::getline(ss, name, ';');) {
    if (name == "x-amz-date" || name == "x-amz-content-sha256") continue;  // Sign sets these
    auto h = r.headers.find(name);
    if (h != r.headers.end()) rs.headers.emplace_back(name, h->second);
  }
  std::tm tm{};
  const std::string date = r.headers.find("x-amz-date")->second;
  if (std::sscanf(date.c_str(), "%4d%2d%2dT%2d%2d%2dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec) != 6) {
    return "";
  }
  // A tm counts years from 1900 and months from 0, so November 2023 becomes 123 and 10. timegm
  // then reads the fields as UTC; mktime would shift them by the local time zone and change the
  // signature.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // The payload hash is taken from the recorded header, not computed from the body, so this checks
  // the signature but not the hash itself.
  auto sig = platform::sigv4::Sign(rs, {kAccessKey, secret, ""}, region, "s3",
                                   std::chrono::system_clock::from_time_t(timegm(&tm)),
                                   r.headers.find("x-amz-content-sha256")->second);
  return sig.ok() ? sig->authorization : "";
}

TEST_F(S3Fake, ConnectorsAreBuiltFromTheJournalOnDemand) {
  FakeS3 fake([](const httplib::Request&, httplib::Response&) {});
  FakeJournal journal;
  journal.account.URI = fake.endpoint();
  journal.account.SecKeyID = kAccessKey;
  journal.account.SecKey = std::string("sealed:") + kSecret;
  journal.tiers = {Tier("other", "us-east-1"), Tier("bkt", "eu-west-1"), Tier("bkt", "eu-central-1")};
  journal.Install();
  auto obj = *s3mapper::Initialize(fake.endpoint(), "us-east-1", {kAccessKey, kSecret, ""});

  // A bucket no tier names: one error line, the error, and again next time.
  for (int i = 0; i < 2; i++) {
    // A fresh capture for each round shows that the miss is not remembered: the second call
    // reports the missing bucket and looks again, so a tier added later can be found.
    LogCapture log;
    platform::Error err = obj->DeleteObject(7, "nobucket", "k");
    ASSERT_TRUE(jorverr::HasCode(err, jorverr::ErrInvalidCloudStorageResrcName));
    EXPECT_EQ(jorverr::AsErrorT(err)->Message(), "Error validating Bucket information with cloud account.");
    EXPECT_EQ(log.Count("BucketName nobucket not found in BucketMap. Re-creating the Map now."), 1);
  }
  EXPECT_TRUE(fake.requests().empty());

  // Two tiers name the bucket: the later one's region wins. Tasks asking at
  // once build it once.
  journal.tier_reads = 0;
  std::vector<std::thread> tasks;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; i++) {
    // Adding to the atomic counts each success as one. The joins below come before any of the
    // captured variables goes away.
    tasks.emplace_back([&] { ok += obj->DeleteObject(7, "bkt", "key") == nullptr; });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ok.load(), 4);
  // The fake's pause of 20 ms gives the other tasks time to arrive while the first is still
  // building. A single read means that they waited for its result rather than building their own.
  EXPECT_EQ(journal.tier_reads.load(), 1);
  {
    // The map is shared between tasks, so it is read under the provider's lock here too.
    std::lock_guard lk(provider::cloudObjectsLock);
    ASSERT_EQ(obj->BucketMap->count("bkt"), 1u);
    EXPECT_EQ(obj->BucketMap->at("bkt")->S3->region(), "eu-central-1");
    EXPECT_EQ(obj->BucketMap->at("bkt")->BucketName, "bkt");
  }
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The four requests arrive in no fixed order, but they are identical in what is checked here, so
  // the first stands for the rest.
  EXPECT_EQ(reqs[0].target, "/bkt/key");
  auto auth = reqs[0].headers.find("Authorization");
  ASSERT_NE(auth, reqs[0].headers.end());
  EXPECT_NE(auth->second.find("/eu-central-1/s3/aws4_request"), std::string::npos);
  // Signed with the opened secret, not with its sealed form.
  EXPECT_EQ(auth->second, Resign(reqs[0], fake.endpoint(), kSecret, "eu-central-1"));

  // A secret that cannot be opened builds no connector.
  journal.account.SecKey = "garbage";
  EXPECT_TRUE(jorverr::HasCode(obj->PutObject(7, "other", "k", "data"), jorverr::ErrInvalidCloudStorageResrcName));
}

// ---------------------------------------------------------------------------
// Signatures, checked by botocore

constexpr const char* kBotocoreScript = R"PY(
import datetime, json, sys
from unittest import mock
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

out = []
for c in json.load(open(sys.argv[1])):
    req = AWSRequest(method=c['method'], url=c['url'], data=bytes.fromhex(c['body_hex']))
    for k, v in c['headers']:
        req.headers[k] = v
    auth = S3SigV4Auth(Credentials(c['access_key'], c['secret_key']), 's3', c['region'])
    when = datetime.datetime.strptime(c['time'], '%Y%m%dT%H%M%SZ')
    with mock.patch('botocore.auth.datetime') as dt:
        dt.datetime.utcnow.return_value = when
        auth.add_auth(req)
    out.append(req.headers['Authorization'])
json.dump(out, sys.stdout)
)PY";

// Bodies go to the script as hex because JSON strings cannot carry arbitrary bytes.
std::string Hex(std::string_view s) { return platform::HexEncode(s); }

TEST_F(S3Fake, SignaturesMatchAnIndependentSigner) {
  const char* python = "/usr/bin/python3";
  // A missing interpreter fails the test instead of skipping it, so the signatures cannot go
  // unchecked unnoticed.
  ASSERT_EQ(access(python, X_OK), 0) << "Debian's python3 (with python3-botocore) is needed";
  const auto when = std::chrono::system_clock::from_time_t(1700000000);  // 20231114T221320Z
  // The time is part of what gets signed, so both signers must use the same second. The script
  // receives it as text in each case and puts it in place of botocore's clock.
  s3mapper::testing::SetSigningClock([when] { return when; });

  // The branches go from special to general: the last GET answers object downloads and would
  // otherwise catch listings and location requests too. The upload matches no branch and gets the
  // default empty reply.
  FakeS3 fake([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" && req.target.find("list-type=2") != std::string::npos) {
      res.set_content("<ListBucketResult></ListBucketResult>", "application/xml");
    } else if (req.method == "GET" && req.target.find("?location") != std::string::npos) {
      res.set_content("<LocationConstraint/>", "application/xml");
    } else if (req.method == "POST") {
      res.set_content("<DeleteResult/>", "application/xml");
    } else if (req.method == "GET") {
      // The download compares the body with this checksum, so it has to match the ten bytes sent.
      res.set_header("x-amz-meta-md5chksum", provider::ChecksumOf("0123456789"));
      res.set_content("0123456789", "application/octet-stream");
    }
  });
  auto conn = Connector(fake.endpoint(), "eu-west-3");
  ASSERT_EQ(conn->UploadObject("bkt", "dir/my file+name~é (1).txt", "hello world"), nullptr);
  // A continuation token with characters that must be encoded.
  {
    // The client is called directly because a connector's listing takes its tokens from the
    // server's replies and has no parameter for one.
    auto page = conn->S3->ListObjectsV2("bkt", "1/ab+c==d e", s3mapper::RequestOptions{});
    ASSERT_TRUE(page.ok()) << page.err()->Error();
  }
  ASSERT_TRUE(conn->S3->GetBucketLocation("bkt", s3mapper::RequestOptions{}).ok());
  ASSERT_EQ(conn->DeleteObjects("bkt", {"x&y", "z<1>"}), nullptr);
  auto dl = conn->DownloadObject("bkt", "a//b/./c", "chunk", 10);
  ASSERT_TRUE(dl.ok()) << dl.err()->Error();
  // A successful download hands its buffer to the caller, who has to return it to the pool.
  pool::PutBufBackInPool(std::move(dl->buf));

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 5u);
  nlohmann::json cases = nlohmann::json::array();
  std::vector<std::string> ours;
  for (const auto& r : reqs) {
    auto auth = r.headers.find("Authorization");
    ASSERT_NE(auth, r.headers.end());
    ours.push_back(auth->second);
    // The headers our signature covers, as they arrived.
    std::string signed_list = auth->second.substr(auth->second.find("SignedHeaders=") + 14);
    signed_list = signed_list.substr(0, signed_list.find(','));
    nlohmann::json headers = nlohmann::json::array();
    std::stringstream ss(signed_list);
    for (std::string name; std::getline(ss, name, ';');) {
      // botocore derives these two itself, from the URL and from the replaced clock. All the other
      // signed headers are passed on as they arrived.
      if (name == "host" || name == "x-amz-date") continue;
      auto h = r.headers.find(name);
      ASSERT_NE(h, r.headers.end()) << name;
      // Appending a braced pair to a JSON array adds a two-element array, which the script unpacks
      // as name and value.
      headers.push_back({h->first, h->second});
    }
    cases.push_back({{"method", r.method},
                     {"url", fake.endpoint() + r.target},
                     {"headers", headers},
                     {"body_hex", Hex(r.body)},
                     {"access_key", kAccessKey},
                     {"secret_key", kSecret},
                     {"region", "eu-west-3"},
                     {"time", "20231114T221320Z"}});
  }
  testsupport::TempDir dir;
  // Each temporary stream is closed at the end of its statement, so both files are complete before
  // the script starts.
  std::ofstream(dir.File("check.py")) << kBotocoreScript;
  std::ofstream(dir.File("cases.json")) << cases.dump();
  auto res = testsupport::Run({python, dir.File("check.py"), dir.File("cases.json")});
  ASSERT_EQ(res.status, 0) << res.err;
  auto theirs = nlohmann::json::parse(res.out);
  ASSERT_EQ(theirs.size(), ours.size());
  // The script answers in input order, so equal positions belong to the same request. The whole
  // header is compared: scope, header list and signature.
  for (size_t i = 0; i < ours.size(); i++) {
    EXPECT_EQ(ours[i], theirs[i].get<std::string>()) << reqs[i].method << " " << reqs[i].target;
  }
  // Slashes between key parts stay, everything else outside the unreserved characters is encoded
  // from its UTF-8 bytes: the space as %20 rather than a plus, the plus as %2B, and the accented
  // letter as two bytes.
  EXPECT_EQ(reqs[0].target, "/bkt/dir/my%20file%2Bname~%C3%A9%20%281%29.txt");
  // The upload's checksum goes both as metadata and as Content-MD5.
  const std::string sum = provider::ChecksumOf("hello world");
  EXPECT_EQ(reqs[0].headers.find("x-amz-meta-md5chksum")->second, sum);
  EXPECT_EQ(reqs[0].headers.find("Content-MD5")->second, sum);
  for (const auto& r : reqs) EXPECT_EQ(r.headers.count("x-amz-content-sha256"), 1u) << r.target;
  // The doubled slash and the dot segment must arrive unchanged. Tidying the path, as is usual for
  // URLs, would ask for another object and would also break the signature.
  EXPECT_EQ(reqs[4].target, "/bkt/a//b/./c");
}

}  // namespace
