#include "microservices/common/cloudprovider/provider/gcpmapper/gcs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "microservices/common/cloudprovider/pool/kxpool.h"
#include "microservices/common/cloudprovider/provider/gcpmapper/gcs_fake.h"
#include "platform/json/json.h"
#include "shared/jorverr/jorverr.h"
#include "testsupport/testsupport.h"

namespace gcpmapper {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;

using gcstest::FakeGcs;
using gcstest::g_clock_offset_s;
using gcstest::kEmail;
using gcstest::kProject;
using gcstest::NewKey;
using gcstest::PrivatePem;
using gcstest::TestNow;

const kxalmsg::CloudAccountIDT kAccountID = 11;

// ---- fixture: one fake per test, the journal pointing at it ----

struct Journal {
  std::mutex mu;
  std::vector<kxalmsg::DbTier> tiers;
  kxalmsg::DbCloudAccount account;
};
Journal g_journal;

class GcsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(v);
    }
    key_ = EVP_RSA_gen(2048);
  }
  void SetUp() override {
    fake_ = std::make_unique<FakeGcs>(std::shared_ptr<EVP_PKEY>(EVP_PKEY_dup(key_), EVP_PKEY_free));
    testing::SetEndpoint({fake_->base(), testsupport::SharedPki().ca_cert, 0, TestNow});
    g_clock_offset_s = 0;
    {
      std::lock_guard lk(g_journal.mu);
      g_journal.tiers.clear();
      g_journal.account = {};
      g_journal.account.ID = kAccountID;
      g_journal.account.Type = "GCS";
      g_journal.account.ServiceAccountInfo = "sealed:" + fake_->Document();
    }
    provider::JournalAccess a;
    a.FindByCloudIDInTiersJournal = [](kxalmsg::CloudAccountIDT) -> platform::Result<std::vector<kxalmsg::DbTier>> {
      std::lock_guard lk(g_journal.mu);
      return g_journal.tiers;
    };
    a.FindByIDInCloudAccountJournal = [](kxalmsg::CloudAccountIDT id) -> platform::Result<kxalmsg::DbCloudAccount> {
      std::lock_guard lk(g_journal.mu);
      if (id != g_journal.account.ID) return platform::NewError("no rows");
      return g_journal.account;
    };
    a.DecryptWithKEXOEncKeyStr = [](std::string_view sealed) -> platform::Result<std::string> {
      if (sealed.rfind("sealed:", 0) != 0) return platform::NewError("cannot decrypt");
      return std::string(sealed.substr(7));
    };
    provider::testing::SetJournal(std::move(a));
  }
  void TearDown() override { fake_.reset(); }

  void AddTier(const std::string& bucket) {
    fake_->AddBucket(bucket);
    std::lock_guard lk(g_journal.mu);
    kxalmsg::DbTier t;
    t.CloudAccountID = kAccountID;
    t.CloudStorageResrcName = bucket;
    g_journal.tiers.push_back(t);
  }

  GcsObjectPtr Open() {
    auto g = Initialize(fake_->Document());
    EXPECT_TRUE(g.ok()) << platform::ErrorText(g.err());
    return g.ok() ? *g : nullptr;
  }
  ConnecterPtr Connector(const std::string& bucket) {
    auto c = InitializeGCSConnector(fake_->Document(), bucket);
    EXPECT_TRUE(c.ok()) << platform::ErrorText(c.err());
    return c.ok() ? *c : nullptr;
  }

  static EVP_PKEY* key_;
  std::unique_ptr<FakeGcs> fake_;
};
EVP_PKEY* GcsTest::key_ = nullptr;

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// ---- credentials ----

std::string EncryptedPem(EVP_PKEY* key, const std::string& phrase) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                           const_cast<char*>(phrase.c_str()));
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

TEST_F(GcsTest, BadDocumentsFailWithoutEchoingThem) {
  const std::string pem = PrivatePem(key_);
  auto doc = [&](std::function<void(json::Json&)> change) {
    json::Json d = json::Parse(fake_->Document()).value();
    change(d);
    return json::Marshal(d).value();
  };
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  } cases[] = {
      {"not JSON", "{\"private_key\": \"" + pem.substr(0, 80) + "\" oops", "not valid JSON"},
      {"wrong type", doc([](json::Json& d) { d["type"] = "authorized_user"; }), "not a service account"},
      {"no email", doc([](json::Json& d) { d.erase("client_email"); }), "client_email is missing"},
      {"key not PEM", doc([](json::Json& d) { d["private_key"] = "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n"; }),
       "not a PEM private key"},
      // Never a pass-phrase prompt on the terminal: refused at once.
      {"key needs a pass phrase", doc([](json::Json& d) { d["private_key"] = EncryptedPem(key_, "phrase"); }),
       "not a PEM private key"},
      {"plain token_uri", doc([](json::Json& d) { d["token_uri"] = "http://127.0.0.1:1/token"; }), "https"},
  };
  for (const auto& c : cases) {
    auto g = Initialize(c.text);
    ASSERT_FALSE(g.ok()) << c.what;
    std::string text = g.err()->Error();
    EXPECT_NE(text.find(c.want), std::string::npos) << c.what << ": " << text;
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << c.what;
    EXPECT_EQ(text.find(pem.substr(40, 20)), std::string::npos) << c.what;
    EXPECT_FALSE(InitializeGCSConnector(c.text, "b").ok()) << c.what;
  }
  // The project is optional and taken only when it is a text.
  auto none = Initialize(fake_->Document(nullptr, ""));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->ProjectId, "");
  auto number = Initialize(doc([](json::Json& d) { d["project_id"] = 42; }));
  ASSERT_TRUE(number.ok());
  EXPECT_EQ((*number)->ProjectId, "");
  auto g = Open();
  EXPECT_EQ(g->ProjectId, kProject);
  EXPECT_FALSE(g->ContainerMap.has_value());
  EXPECT_EQ(fake_->token_requests(), 0) << "opening a client must not fetch a token";
}

TEST_F(GcsTest, OneTokenServesManyRequestsUntilShortlyBeforeItExpires) {
  AddTier("tokbucket");
  auto g = Open();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(g->PutObject(kAccountID, "tokbucket", "k" + std::to_string(i), "v"), nullptr);
  // Concurrent first requests of a fresh client share one fetch.
  auto conn = Connector("tokbucket");
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = conn->IsObjectExists("tokbucket", "k1");
      if (r.ok() && *r == "Found") ++found;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found, 8);
  // The account-level operations go through the connector built on demand
  // (its client took one token); the connector made here took the other.
  // The account's own client sent nothing and took none.
  EXPECT_EQ(fake_->token_requests(), 2);
  EXPECT_GE(fake_->api_requests(), 13);

  // Offsets leave room for the time the test itself takes.
  g_clock_offset_s = 3599 - 90;  // still more than a minute left
  ASSERT_TRUE(conn->IsObjectExists("tokbucket", "k1").ok());
  EXPECT_EQ(fake_->token_requests(), 2);
  g_clock_offset_s = 3599 - 30;  // within the last minute: a new one
  ASSERT_TRUE(conn->IsObjectExists("tokbucket", "k1").ok());
  ASSERT_TRUE(conn->IsObjectExists("tokbucket", "k2").ok());
  EXPECT_EQ(fake_->token_requests(), 3);
}

TEST_F(GcsTest, ATokenLifetimeBeyondTheClockCountsAsTwelveHours) {
  AddTier("lifebucket");
  // From now, more seconds than a nanosecond clock holds.
  fake_->SetTokenLifetime(9'300'000'000);
  auto g = Open();
  ASSERT_EQ(g->PutObject(kAccountID, "lifebucket", "k", "v"), nullptr);
  auto conn = Connector("lifebucket");
  ASSERT_TRUE(conn->IsObjectExists("lifebucket", "k").ok());
  const int fetched = fake_->token_requests();
  ASSERT_TRUE(conn->IsObjectExists("lifebucket", "k").ok());
  g_clock_offset_s = 12 * 3600 - 90;
  ASSERT_TRUE(conn->IsObjectExists("lifebucket", "k").ok());
  EXPECT_EQ(fake_->token_requests(), fetched) << "the token is kept";
  g_clock_offset_s = 12 * 3600 - 30;
  ASSERT_TRUE(conn->IsObjectExists("lifebucket", "k").ok());
  EXPECT_EQ(fake_->token_requests(), fetched + 1) << "a new one near the end of twelve hours";
}

TEST_F(GcsTest, AnAssertionSignedWithAnotherKeyIsRefused) {
  fake_->AddBucket("b1");
  auto other = NewKey();
  auto g = Initialize(fake_->Document(other.get()));
  ASSERT_TRUE(g.ok());
  auto ping = (*g)->PingWithTimeOut(1s);
  EXPECT_FALSE(ping.value_or(true));
  EXPECT_EQ(platform::ErrorText(ping.err()),
            "ErrInternalError: Error while fetching container list, Error while fetching container list");
  auto page = (*g)->Client->ListBuckets(kProject, "", std::nullopt);
  ASSERT_FALSE(page.ok());
  EXPECT_NE(page.err()->Error().find("oauth2: cannot fetch token: status 400 invalid_grant: Invalid JWT Signature."),
            std::string::npos)
      << page.err()->Error();
  EXPECT_EQ(fake_->api_requests(), 0);
}

// ---- buckets ----

TEST_F(GcsTest, BucketListingPingAndValidation) {
  auto g = Open();
  auto empty = g->ValidateBucket("b1");
  EXPECT_FALSE(empty.value_or(true));
  EXPECT_EQ(platform::ErrorText(empty.err()),
            "ErrInternalError: Cloud server returned empty container list, Cloud server returned empty container list");
  for (const char* b : {"alpha", "beta", "gamma", "delta", "epsilon"}) fake_->AddBucket(b);
  fake_->AddBucket("foreign", "another-project");
  auto names = g->ListBuckets();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"alpha", "beta", "delta", "epsilon", "gamma"}));
  EXPECT_TRUE(g->ValidateBucket("gamma").value_or(false));
  for (const char* missing : {"Gamma", "foreign"}) {
    auto r = g->ValidateBucket(missing);
    EXPECT_FALSE(r.value_or(true));
    EXPECT_EQ(platform::ErrorText(r.err()),
              "ErrInvalidCloudStorageResrcName: Container is not found, Container is not found");
  }
  auto ping = g->PingWithTimeOut(1ns);  // the limit given is not the one used
  EXPECT_TRUE(ping.ok() && *ping) << platform::ErrorText(ping.err());
}

// ---- objects ----

TEST_F(GcsTest, UploadThenDownloadRoundTripsDataAndChecksum) {
  AddTier("data");
  auto g = Open();
  const std::string data = Pattern(300000, 5);
  ASSERT_EQ(g->PutObject(kAccountID, "data", "dir/obj 1+x", data), nullptr);
  auto stored = fake_->Get("data", "dir/obj 1+x");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, data);
  EXPECT_EQ(stored->metadata, (std::map<std::string, std::string>{{"md5chksum", provider::ChecksumOf(data)}}));

  auto out = g->GetObject(kAccountID, "data", data.size(), "dir/obj 1+x", "cid");
  ASSERT_TRUE(out.ok()) << platform::ErrorText(out.err());
  EXPECT_EQ(out->BufPtr->view(), data);
  EXPECT_EQ(out->Checksum, provider::ChecksumOf(data));
  pool::PutBufBackInPool(std::move(out->BufPtr));

  // Written by another tool: no checksum, still downloads.
  fake_->Put("data", "foreign", "abc");
  auto foreign = g->GetObject(kAccountID, "data", 3, "foreign", "cid");
  ASSERT_TRUE(foreign.ok()) << platform::ErrorText(foreign.err());
  EXPECT_EQ(foreign->Checksum, "");
  EXPECT_EQ(foreign->BufPtr->view(), "abc");
  pool::PutBufBackInPool(std::move(foreign->BufPtr));
}

TEST_F(GcsTest, DownloadSizeRulesKeepThePoolWhole) {
  fake_->AddBucket("sizes");
  auto conn = Connector("sizes");
  fake_->Put("sizes", "over", Pattern(pool::kBufSize + 1, 9), {{"md5chksum", "x"}});
  fake_->Put("sizes", "small", "0123456789", {{"md5chksum", "x"}});
  fake_->Put("sizes", "empty", "", {{"md5chksum", "x"}});
  const size_t out_before = pool::GetStats().out;
  const size_t allocated_before = pool::GetStats().allocated;
  struct Case {
    std::string key;
    uint64_t requested;
    std::string want;
  } cases[] = {
      {"small", 100,
       "Size of Object in cloud store does not match for chunkid cid, key small with requested 100 and received 10"},
      {"over", 1, "Size does not match for chunkid cid with requested 1 and received 5242880"},
      {"empty", 0, "Error fetching the object with key [ empty ] from cloud store. Read response from cloud store failed."},
  };
  for (const auto& c : cases) {
    auto r = conn->DownloadObject("sizes", c.key, "cid", c.requested);
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_EQ(r.err()->Error(), c.want);
    EXPECT_EQ(pool::GetStats().out, out_before) << c.key;
  }
  // The small object was refused before any buffer was taken.
  EXPECT_LE(pool::GetStats().allocated, allocated_before + 1);
  auto missing = conn->DownloadObject("sizes", "nothing", "cid", 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsObjectNotExist(missing.err()));
}

TEST_F(GcsTest, DeleteKeepsAnObjectWhoseGenerationChanged) {
  AddTier("del");
  auto g = Open();
  ASSERT_EQ(g->PutObject(kAccountID, "del", "busy", "old"), nullptr);
  // Another writer replaces the object between our attribute read and the
  // deletion.
  fake_->OnDelete([&] {
    fake_->OnDelete(nullptr);
    fake_->Put("del", "busy", "new");
  });
  auto err = g->DeleteObject(kAccountID, "del", "busy");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(StatusOf(err), 412);
  auto kept = fake_->Get("del", "busy");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->data, "new");
  EXPECT_EQ(g->DeleteObject(kAccountID, "del", "busy"), nullptr);
  EXPECT_FALSE(fake_->Get("del", "busy"));
}

TEST_F(GcsTest, DeleteObjectsStopsAtTheFirstMissingKey) {
  AddTier("batch");
  auto g = Open();
  for (const char* k : {"a", "c"}) ASSERT_EQ(g->PutObject(kAccountID, "batch", k, k), nullptr);
  auto err = g->DeleteObjects(kAccountID, "batch", {"a", "missing", "c"});
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(IsObjectNotExist(err)) << err->Error();
  EXPECT_FALSE(fake_->Get("batch", "a"));
  EXPECT_TRUE(fake_->Get("batch", "c"));
  EXPECT_EQ(g->DeleteObjects(kAccountID, "batch", {}), nullptr);
}

// A delete names exactly the object it was given: a name that no request
// can carry as it is (one a reader would cut or resolve into another, perhaps
// a journaled object's) fails the call before any request is sent.
TEST_F(GcsTest, DeletesNameExactlyTheObjectsGivenOrSendNothing) {
  AddTier("exact");
  auto g = Open();
  const std::string id = "00000001-0000-4000-8000-000000000001";
  const std::string odd = "caf\xc3\xa9 &+%?#[]/x y";
  for (const std::string& k : {id, std::string("orphan"), odd}) {
    ASSERT_EQ(g->PutObject(kAccountID, "exact", k, k), nullptr);
  }
  const int before = fake_->api_requests();
  for (const std::string& bad : {id + std::string(1, '\0'), id + std::string("\0junk", 5), id + "\n", id + "\r",
                                 "x/../" + id, std::string(".."), id + "\xff"}) {
    SCOPED_TRACE(platform::Sprintf("%q", bad));
    platform::Error err = g->DeleteObjects(kAccountID, "exact", {"orphan", bad});
    EXPECT_NE(platform::ErrorText(err).find("cannot be named exactly"), std::string::npos) << platform::ErrorText(err);
    err = g->DeleteObject(kAccountID, "exact", bad);
    EXPECT_NE(platform::ErrorText(err).find("cannot be named exactly"), std::string::npos) << platform::ErrorText(err);
  }
  EXPECT_EQ(fake_->api_requests(), before);
  EXPECT_TRUE(fake_->Get("exact", "orphan"));
  EXPECT_TRUE(fake_->Get("exact", id));
  // A name with characters the URL escapes is deleted as it is.
  ASSERT_EQ(g->DeleteObjects(kAccountID, "exact", {odd, "orphan"}), nullptr);
  EXPECT_FALSE(fake_->Get("exact", odd));
  EXPECT_FALSE(fake_->Get("exact", "orphan"));
  EXPECT_TRUE(fake_->Get("exact", id));
}

TEST_F(GcsTest, ExistenceTellsMissingFromFailed) {
  AddTier("exist");
  AddTier("locked");
  fake_->ForbidBucket("locked");
  auto g = Open();
  ASSERT_EQ(g->PutObject(kAccountID, "exist", "here", "1"), nullptr);
  auto here = g->IsObjectExists(kAccountID, "exist", "here");
  EXPECT_TRUE(here.ok());
  EXPECT_EQ(here.value_or(""), "Found");
  auto gone = g->IsObjectExists(kAccountID, "exist", "gone");
  ASSERT_FALSE(gone.ok());
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, "NotFound");
  EXPECT_TRUE(IsObjectNotExist(gone.err()));
  EXPECT_NE(gone.err()->Error().find("object doesn't exist"), std::string::npos);
  auto locked = g->IsObjectExists(kAccountID, "locked", "x");
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.value_or("?"), "");
  EXPECT_EQ(StatusOf(locked.err()), 403);
  // A bucket no tier names.
  auto untiered = g->IsObjectExists(kAccountID, "untiered", "x");
  EXPECT_EQ(platform::ErrorText(untiered.err()),
            "ErrInvalidCloudStorageResrcName: Error validating Bucket information with cloud account.");
  EXPECT_EQ(platform::ErrorText(g->DeleteObject(kAccountID, "untiered", "x")),
            "ErrInvalidCloudStorageResrcName: Error validating Container information with cloud account.");
}

TEST_F(GcsTest, APageSizeOfTwoStillStreamsEveryObject) {
  AddTier("many");
  testing::SetEndpoint({fake_->base(), testsupport::SharedPki().ca_cert, 2, TestNow});
  auto g = Open();
  for (int i = 0; i < 5; ++i) fake_->Put("many", "obj" + std::to_string(i), std::string(static_cast<size_t>(i), 'x'));
  provider::ObjectQueue q;
  std::vector<provider::ObjectInfo> got;
  std::thread consumer([&] {
    while (auto o = q.Recv()) got.push_back(*o);
  });
  auto err = g->ListObjects(kAccountID, "many", q);
  q.Close();
  consumer.join();
  ASSERT_EQ(err, nullptr) << platform::ErrorText(err);
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got[static_cast<size_t>(i)].Key, "obj" + std::to_string(i));
    EXPECT_EQ(got[static_cast<size_t>(i)].Size, i);
  }
  EXPECT_EQ(std::chrono::system_clock::to_time_t(got[0].LastModified), 1643710830);
  EXPECT_EQ(fake_->list_page_sizes(), (std::vector<std::string>{"2", "2", "2"}));

  // A bucket the store does not know: the store's error, wrapped.
  auto conn = Connector("nobucket");
  provider::ObjectQueue q2;
  auto failed = conn->ListObjectsWithTimeOut(1ns, "nobucket", q2);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Error(),
            "Bucket(\"nobucket\").Objects: googleapi: Error 404: The specified bucket does not exist., notFound");
  const auto* wrap = platform::As<WrapError>(failed);
  ASSERT_NE(wrap, nullptr);
  EXPECT_EQ(StatusOf(wrap->cause()), 404);
}

// An "updated" time beyond what the clock holds fails the listing as an
// unreadable one does, never read as another instant.
TEST_F(GcsTest, UpdatedBeyondTheClockFailsTheListing) {
  using std::chrono::system_clock;
  struct Case {
    const char* text;
    std::optional<system_clock::time_point> want;  // none: the listing fails
  };
  const Case cases[] = {
      {"1677-09-21T00:12:43.145224192Z", system_clock::time_point::min()},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"2262-04-11T23:47:16.854775807Z", system_clock::time_point::max()},
      {"2262-04-12T00:17:16.854775808+00:30", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
  };
  std::mutex mu;
  std::string updated;
  fake_->Fault([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/storage/v1/b/dates/o") return false;
    std::lock_guard lk(mu);
    json::Json doc = {{"kind", "storage#objects"},
                      {"items", json::Json::array({{{"bucket", "dates"}, {"name", "o"}, {"size", "1"},
                                                    {"generation", "1"}, {"updated", updated}}})}};
    res.set_content(json::Marshal(doc).value(), "application/json");
    return true;
  });
  fake_->AddBucket("dates");
  auto conn = Connector("dates");
  ASSERT_NE(conn, nullptr);
  for (const auto& c : cases) {
    {
      std::lock_guard lk(mu);
      updated = c.text;
    }
    provider::ObjectQueue q;
    std::vector<provider::ObjectInfo> got;
    std::thread consumer([&] {
      while (auto o = q.Recv()) got.push_back(*o);
    });
    auto err = conn->ListObjects("dates", q);
    q.Close();
    consumer.join();
    if (!c.want) {
      EXPECT_EQ(platform::ErrorText(err), "Bucket(\"dates\").Objects: list objects: malformed object resource: updated")
          << c.text;
      EXPECT_TRUE(got.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(err, nullptr) << c.text << ": " << platform::ErrorText(err);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].LastModified, *c.want) << c.text;
  }
}

TEST_F(GcsTest, ConnectorLookUpStopsWhenTheAccountCannotBeRead) {
  AddTier("twice");
  AddTier("twice");
  auto g = Open();
  auto [c1, found] = g->InitializeAndGetGCSConnector(kAccountID, "twice");
  ASSERT_TRUE(found);
  EXPECT_EQ(c1->ContainerName, "twice");
  EXPECT_EQ(c1->ProjectId, kProject);
  // An account row that cannot be read ends the look-up with nothing.
  {
    std::lock_guard lk(g_journal.mu);
    g_journal.account.ID = 999;
  }
  AddTier("other");
  auto [c2, found2] = g->InitializeAndGetGCSConnector(kAccountID, "other");
  EXPECT_FALSE(found2);
  EXPECT_EQ(c2, nullptr);
  // The stored connector is still found without the journal.
  EXPECT_TRUE(g->InitializeAndGetGCSConnector(kAccountID, "twice").second);
}

// ---- retries ----

// What the fault hook answers, request by request; the last step repeats.
enum class Step { Pass, Fail500, Throttle429, NotFound, BreakBody, Stall };

class GcsRetry : public GcsTest {
 protected:
  void SetUp() override {
    GcsTest::SetUp();
    provider::RetryPolicy retry;
    retry.backoff = [this](int, bool throttled) {
      std::lock_guard lk(mu_);
      pauses_.push_back(throttled);
      return std::chrono::nanoseconds(0);
    };
    provider::testing::SetStoreSettings({300ms, retry});
    fake_->Fault([this](const httplib::Request&, httplib::Response& res) { return Answer(res); });
    auto c = StorageClient::New(fake_->Document());
    ASSERT_TRUE(c.ok()) << platform::ErrorText(c.err());
    client_ = *c;
  }
  void TearDown() override {
    released_ = true;
    GcsTest::TearDown();
    provider::testing::SetStoreSettings({});
  }

  void Script(std::vector<Step> steps) {
    std::lock_guard lk(mu_);
    script_ = std::move(steps);
    faulted_ = 0;
    pauses_.clear();
  }
  int attempts() {
    std::lock_guard lk(mu_);
    return faulted_;
  }
  std::vector<bool> pauses() {
    std::lock_guard lk(mu_);
    return pauses_;
  }

  bool Answer(httplib::Response& res) {
    Step step;
    {
      std::lock_guard lk(mu_);
      step = script_[std::min<size_t>(static_cast<size_t>(faulted_), script_.size() - 1)];
      ++faulted_;
    }
    auto error = [&](int status, const char* reason) {
      res.status = status;
      res.set_content(json::Marshal(gcstest::ErrorDoc(status, "scripted", reason)).value(), "application/json");
      return true;
    };
    switch (step) {
      case Step::Pass: return false;
      case Step::Fail500: return error(500, "backendError");
      case Step::Throttle429: return error(429, "rateLimitExceeded");
      case Step::NotFound: return error(404, "notFound");
      case Step::BreakBody:
        res.set_content_provider(10, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
          sink.write("abc", 3);
          return false;
        });
        return true;
      case Step::Stall:
        res.set_content_provider(3, "application/octet-stream", [this](size_t, size_t, httplib::DataSink&) {
          for (int i = 0; i < 100 && !released_; i++) std::this_thread::sleep_for(50ms);
          return false;
        });
        return true;
    }
    return false;
  }

  std::shared_ptr<StorageClient> client_;
  std::mutex mu_;
  std::vector<Step> script_ = {Step::Pass};
  int faulted_ = 0;
  std::vector<bool> pauses_;
  std::atomic<bool> released_{false};
};

Deadline InTen() { return std::chrono::steady_clock::now() + 10s; }

TEST_F(GcsRetry, TransientFailuresAreTriedThreeTimesMore) {
  AddTier("bkt");
  fake_->Put("bkt", "obj", "abc");
  struct Op {
    const char* name;
    std::function<platform::Error(const StorageClient&)> run;
  };
  const Op ops[] = {
      {"list",
       [](const StorageClient& c) {
         auto page = c.ListObjects("bkt", "", 0, InTen());
         if (page.ok() && page->Items.size() != 1) return platform::NewError("wrong page");
         return page.err();
       }},
      {"get",
       [](const StorageClient& c) {
         std::string body;
         auto err = c.ReadObject("bkt", "obj", 0, [&](std::string_view s) { return body.append(s), true; }, InTen());
         if (!err && body != "abc") return platform::NewError("body " + body);
         return err;
       }},
  };
  struct Case {
    const char* what;
    std::vector<Step> script;
    int attempts;
    int status;  // of the error; 0 for success
    bool throttled;
  } cases[] = {
      {"steady 500", {Step::Fail500}, 4, 500, false},
      {"one 500", {Step::Fail500, Step::Pass}, 2, 0, false},
      {"throttled, then 500", {Step::Throttle429, Step::Fail500, Step::Pass}, 3, 0, true},
      {"not found", {Step::NotFound}, 1, 404, false},
  };
  for (const auto& op : ops) {
    for (const auto& c : cases) {
      Script(c.script);
      platform::Error err = op.run(*client_);
      SCOPED_TRACE(std::string(op.name) + ", " + c.what);
      EXPECT_EQ(attempts(), c.attempts);
      EXPECT_EQ(StatusOf(err), c.status) << platform::ErrorText(err);
      EXPECT_EQ(err == nullptr, c.status == 0) << platform::ErrorText(err);
      auto p = pauses();
      ASSERT_EQ(p.size(), static_cast<size_t>(c.attempts - 1));
      if (!p.empty()) {
        EXPECT_EQ(p[0], c.throttled);
      }
    }
  }
}

TEST_F(GcsRetry, AReplyWhoseBodyReachedTheCallerIsNotAskedForAgain) {
  AddTier("bkt");
  fake_->Put("bkt", "obj", "abc");
  Script({Step::BreakBody, Step::Pass});
  std::string body;
  auto err = client_->ReadObject("bkt", "obj", 0, [&](std::string_view s) { return body.append(s), true; }, InTen());
  EXPECT_NE(err, nullptr);
  EXPECT_EQ(attempts(), 1);
  EXPECT_EQ(body, "abc");

  // A stall after the headers ends at the idle limit, and is not retried.
  Script({Step::Stall, Step::Pass});
  err = client_->ReadObject("bkt", "obj", 0, [](std::string_view) { return true; }, InTen());
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(platform::http::IsKind(err, platform::http::ErrorKind::Timeout)) << platform::ErrorText(err);
  EXPECT_EQ(attempts(), 1);
}

TEST_F(GcsRetry, APageTokenThatComesBackEndsTheListing) {
  AddTier("loop");
  // Every page names a next page; the tokens run a, b, a, ...
  std::atomic<int> pages{0};
  fake_->Fault([&](const httplib::Request& req, httplib::Response& res) {
    int n = pages++;
    json::Json doc = {{"kind", "storage#objects"},
                      {"items", json::Json::array({{{"bucket", "loop"},
                                                    {"name", "o" + std::to_string(n)},
                                                    {"size", "1"},
                                                    {"generation", "1"},
                                                    {"updated", "2022-02-01T10:20:30Z"}}})},
                      {"nextPageToken", n % 2 == 0 ? "a" : "b"}};
    if (req.path == "/storage/v1/b") doc = {{"items", json::Json::array({{{"name", "loop"}}})}, {"nextPageToken", "a"}};
    res.set_content(json::Marshal(doc).value(), "application/json");
    return true;
  });
  auto conn = Connector("loop");
  ASSERT_NE(conn, nullptr);
  provider::ObjectQueue q;
  std::vector<std::string> got;
  std::thread consumer([&] {
    while (auto o = q.Recv()) got.push_back(o->Key);
  });
  auto err = conn->ListObjects("loop", q);
  q.Close();
  consumer.join();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(),
            "ErrInternalError: Listing of bucket loop is incomplete: page 3 gave a page token that came back a second "
            "time");
  EXPECT_EQ(got, (std::vector<std::string>{"o0", "o1", "o2"}));

  // The bucket listing has the same guard.
  pages = 0;
  auto names = conn->ListBuckets();
  ASSERT_FALSE(names.ok());
  EXPECT_EQ(pages.load(), 2);
}

}  // namespace
}  // namespace gcpmapper
