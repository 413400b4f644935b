// The S3 provider against s3rver, over HTTP and over HTTPS with the test CA.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "microservices/common/cloudprovider/provider/s3mapper/s3mapper.h"
#include "microservices/common/cloudprovider/provider/s3mapper/testutil.h"
#include "shared/jorverr/jorverr.h"
#include "testsupport/testsupport.h"

namespace {

using s3test::LogCapture;
using namespace std::chrono_literals;

// Exercises the provider end to end against local S3 servers that each suite starts once and
// shares among its tests. S3rverTest is instantiated for plain HTTP and for HTTPS, its parameter
// picking the server; SetUp opens an account-level object and a connector on that server and
// creates a freshly named bucket. S3rverTrust uses HTTPS alone and opens its sessions inside the
// test, because a session's trust comes from the settings in force when it is opened. Those
// settings and the journal are global overrides, so they are put in place before the code that
// reads them runs, and TearDown restores them.
class S3rverTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    // The flag doubles as the array index: servers_[0] speaks HTTP and servers_[1] HTTPS, which is
    // what server() relies on.
    for (bool tls : {false, true}) {
      servers_[tls] = new testsupport::S3rver;
      servers_[tls]->Start(tls);
    }
  }
  static void TearDownTestSuite() {
    // The loop variable is a reference to the pointer, so the null is stored in the array itself
    // and not in a copy.
    for (auto*& s : servers_) {
      delete s;
      s = nullptr;
    }
  }
  // A failed ASSERT here makes gtest skip the test body, so the tests may use obj_ and conn_
  // without checking them for null.
  void SetUp() override {
    // Over HTTPS the test CA comes in as SSCert.pem, next to the system roots.
    s3test::IsolateSessions("", tls() ? testsupport::SharedPki().ca_cert : "/nonexistent/SSCert.pem");
    // The servers outlive a single test, so a fixed name would collide with the bucket an earlier
    // test left behind.
    bucket_ = testsupport::UniqueName("bkt", '-');
    auto obj = s3mapper::Initialize(server().endpoint(), "us-east-1", creds());
    ASSERT_TRUE(obj.ok()) << obj.err()->Error();
    obj_ = *obj;
    ASSERT_EQ(obj_->CreateBucket(bucket_, "us-east-1"), nullptr);
    auto conn = s3mapper::InitializeS3Connector(server().endpoint(), "us-east-1", bucket_, creds());
    ASSERT_TRUE(conn.ok()) << conn.err()->Error();
    conn_ = *conn;
  }
  void TearDown() override {
    s3mapper::testing::Reset();
    provider::testing::SetJournal({});
  }

  bool tls() const { return GetParam(); }
  const testsupport::S3rver& server() const { return *servers_[tls()]; }
  provider::CloudCredentials creds() const { return {server().access_key(), server().secret_key(), ""}; }

  static testsupport::S3rver* servers_[2];
  std::string bucket_;
  s3mapper::S3ObjectPtr obj_;
  s3mapper::S3ConnecterPtr conn_;
};

testsupport::S3rver* S3rverTest::servers_[2] = {nullptr, nullptr};

TEST_P(S3rverTest, UploadDownloadRoundTrip) {
  auto ping = conn_->PingWithTimeOut(10s);
  ASSERT_TRUE(ping.ok()) << ping.err()->Error();
  auto names = obj_->ListBuckets();
  ASSERT_TRUE(names.ok());
  EXPECT_NE(std::find(names->begin(), names->end(), bucket_), names->end());
  auto valid = obj_->ValidateBucket(bucket_, "us-east-1");
  EXPECT_TRUE(valid.ok() && *valid) << (valid.ok() ? "" : valid.err()->Error());

  std::string data = "chunk bytes \x00\x01\xff and more";
  data += std::string(1000, 'q');
  LogCapture log;
  // The key holds a slash and a space, two characters that matter when a key becomes part of a
  // request path.
  ASSERT_EQ(conn_->UploadObject(bucket_, "dir/obj 1", data), nullptr);
  EXPECT_GE(log.Find("UploadObject request "), 0);

  // The checksum travels as the md5chksum metadata.
  auto head = conn_->S3->HeadObject(bucket_, "dir/obj 1", {});
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->Metadata["md5chksum"], provider::ChecksumOf(data));

  auto got = conn_->DownloadObject(bucket_, "dir/obj 1", "chunk-1", data.size());
  ASSERT_TRUE(got.ok()) << got.err()->Error();
  EXPECT_EQ(got->buf->view(), data);
  EXPECT_EQ(got->checksum, provider::ChecksumOf(data));
  // Ownership of the buffer is with the caller after a successful download, and it goes back only
  // after the last look at its bytes.
  pool::PutBufBackInPool(std::move(got->buf));

  EXPECT_EQ(conn_->IsObjectExists(bucket_, "dir/obj 1").value(), "Found");
  EXPECT_EQ(conn_->DeleteObject(bucket_, "dir/obj 1"), nullptr);
  // A failed result still carries its value here, so the status can be read next to the error.
  auto st = conn_->IsObjectExists(bucket_, "dir/obj 1");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.value(), "NotFound");
}

TEST_P(S3rverTest, DownloadSizes) {
  struct Case {
    const char* name;
    size_t object;
    // The size handed to DownloadObject, chosen independently of the stored size so that both
    // directions of a mismatch can be tried.
    uint64_t requested;
    bool with_checksum;
    std::string want_error;  // empty: success with the whole object
  };
  // The requested size is a lower bound: 120 stored bytes satisfy a request for 100 and all 120
  // come back, while 99 are refused. The buffer is the upper bound: of 5242881 stored bytes only
  // 5242880 fit, and the message reports that number as received. An empty object fails although 0
  // was requested and 0 is stored.
  const Case cases[] = {
      {"full buffer", pool::kBufSize, pool::kBufSize, true, ""},
      {"one byte over", pool::kBufSize + 1, pool::kBufSize, true,
       "Size does not match for chunkid c with requested 5242880 and received 5242880"},
      {"larger than requested", 120, 100, true, ""},
      {"smaller than requested", 99, 100, true,
       "Size of Object in cloud store does not match for chunkid c, key K with requested 100 and received 99"},
      {"no checksum", 10, 10, false, "Error fetching the object with key [ K ] from cloud store"},
      {"empty", 0, 0, true,
       "Error fetching the object with key [ K ] from cloud store. Read response from cloud store failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = testsupport::UniqueName("K", '-');
    std::string data(c.object, 'd');
    // The last byte differs from the others, so a body with a lost or misplaced tail cannot
    // compare equal.
    if (!data.empty()) data[data.size() - 1] = 'e';
    if (c.with_checksum) {
      ASSERT_EQ(conn_->UploadObject(bucket_, key, data), nullptr);
    } else {
      // As another tool would store it.
      s3mapper::PutObjectInput in{bucket_, key, data, {}, ""};
      ASSERT_EQ(conn_->S3->PutObject(in, {}), nullptr);
    }
    // Taken before the download and compared after it, so a failing path that kept its buffer
    // would show up as a higher count.
    const size_t out_before = pool::GetStats().out;
    auto got = conn_->DownloadObject(bucket_, key, "c", c.requested);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.err()->Error();
      EXPECT_EQ(got->buf->size(), c.object);
      EXPECT_EQ(got->buf->view(), data);
      pool::PutBufBackInPool(std::move(got->buf));
    } else {
      ASSERT_FALSE(got.ok());
      std::string want = c.want_error;
      // The real key is unique per run, so the table writes K for it; messages without a K
      // surrounded by spaces stay as they are.
      if (auto at = want.find(" K "); at != std::string::npos) want.replace(at, 3, " " + key + " ");
      EXPECT_EQ(got.err()->Error(), want);
    }
    // Whatever happened, no buffer stays out.
    EXPECT_EQ(pool::GetStats().out, out_before);
  }
}

TEST_P(S3rverTest, ListingOverThreePagesInOrder) {
  if (tls()) GTEST_SKIP() << "paging is the same over both transports";
  // With pages of at most 1000 keys this makes three: 1000, 1000 and 500.
  constexpr int kObjects = 2500;
  std::vector<std::string> keys;
  // The zero padding makes byte order equal numeric order (obj-00009 before obj-00010), so the
  // listing can be compared directly with this vector.
  for (int i = 0; i < kObjects; i++) keys.push_back(platform::Sprintf("obj-%05d", i));
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; t++) {
    writers.emplace_back([&] {
      // The atomic increment gives each index to exactly one thread. Failures are counted and
      // asserted on the main thread, since a fatal assertion inside a worker would only leave that
      // worker's function.
      for (int i; (i = next++) < kObjects;) failed += conn_->UploadObject(bucket_, keys[i], "x") != nullptr;
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(failed.load(), 0);

  LogCapture log;
  provider::ObjectQueue queue;
  std::vector<std::string> seen;
  // The consumer has to run beside the listing, which waits for it at each object. The vector is
  // read only after the join, so it needs no lock.
  std::thread consumer([&] {
    while (auto o = queue.Recv()) {
      EXPECT_EQ(o->Size, 1);
      seen.push_back(o->Key);
    }
  });
  // The one-second limit is not applied to listings, so the call may take longer and still
  // succeed.
  auto got = conn_->ListObjectsWithTimeOut(1s, bucket_, queue);
  // Closing ends the consumer's Recv loop; joining first would wait forever.
  queue.Close();
  consumer.join();
  ASSERT_TRUE(got.ok()) << got.err()->Error();
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(seen, keys);
  // One completion line per page. The two spaces surround the request identifier, which is empty
  // here.
  EXPECT_EQ(log.Count("ListObjects request  took "), 3);
  // The count is logged before it is raised, so 2500 objects give 0 to 2499.
  EXPECT_EQ(log.Count("nubmer of objects found 0\""), 1);
  EXPECT_EQ(log.Count("nubmer of objects found 2499\""), 1);

  // Deleting them: one request per thousand keys.
  for (size_t i = 0; i < keys.size(); i += 1000) {
    // The last slice is cut at the end of the vector: for i = 2000 it holds 500 keys.
    std::vector<std::string> part(keys.begin() + i, keys.begin() + std::min(keys.size(), i + 1000));
    EXPECT_EQ(conn_->DeleteObjects(bucket_, part), nullptr);
  }
  // Nobody receives from this queue, so the listing can return only if the bucket is really empty.
  provider::ObjectQueue empty_queue;
  auto again = conn_->ListObjects(bucket_, empty_queue);
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(conn_->DeleteBuckets(bucket_), nullptr);
}

TEST_P(S3rverTest, AccountLevelOperationsGoThroughTheBucketsConnector) {
  kxalmsg::DbCloudAccount account;
  account.URI = server().endpoint();
  account.SecKeyID = server().access_key();
  account.SecKey = server().secret_key();
  kxalmsg::DbTier tier;
  tier.CloudStorageResrcName = bucket_;
  tier.Region = "us-east-1";
  // The third function returns its input unchanged, so the account row can hold the key in the
  // clear. The other two refer to locals of this test, which is why TearDown must replace the
  // journal.
  provider::testing::SetJournal(provider::JournalAccess{
      [&](kxalmsg::CloudAccountIDT) -> platform::Result<std::vector<kxalmsg::DbTier>> {
        return std::vector<kxalmsg::DbTier>{tier};
      },
      [&](kxalmsg::CloudAccountIDT) -> platform::Result<kxalmsg::DbCloudAccount> { return account; },
      [](std::string_view s) -> platform::Result<std::string> { return std::string(s); }});

  LogCapture log;
  ASSERT_EQ(obj_->PutObject(3, bucket_, "k1", "hello"), nullptr);
  EXPECT_GE(log.Find("BucketName " + bucket_ + " not found in BucketMap"), 0);
  // The pattern ends in a backslash and the letter n, because the line break appears escaped in
  // the log text.
  EXPECT_GE(log.Find("PutObject Bucket=" + bucket_ + "\\n"), 0) << log.Text();
  auto out = obj_->GetObject(3, bucket_, 5, "k1", "chunk");
  ASSERT_TRUE(out.ok()) << out.err()->Error();
  EXPECT_EQ(out->BufPtr->view(), "hello");
  EXPECT_EQ(out->Checksum, provider::ChecksumOf("hello"));
  EXPECT_EQ(out->Err, nullptr);
  EXPECT_EQ(out->Data, nullptr);
  pool::PutBufBackInPool(std::move(out->BufPtr));
  EXPECT_EQ(obj_->IsObjectExists(3, bucket_, "k1").value(), "Found");

  provider::ObjectQueue queue;
  std::vector<std::string> seen;
  std::thread consumer([&] {
    while (auto o = queue.Recv()) seen.push_back(o->Key);
  });
  auto listed = obj_->ListObjects(3, bucket_, queue);
  queue.Close();
  consumer.join();
  EXPECT_TRUE(listed.ok() && listed->empty());
  EXPECT_EQ(seen, std::vector<std::string>{"k1"});

  // A key that is already gone counts as deleted.
  EXPECT_EQ(obj_->DeleteObjects(3, bucket_, {"k1", "k0"}), nullptr);
  EXPECT_GE(log.Find("DeleteObjects ObjectsID= [k1 k0]\\n"), 0) << log.Text();
  EXPECT_EQ(obj_->IsObjectExists(3, bucket_, "k1").value(), "NotFound");
  EXPECT_EQ(log.Count("not found in BucketMap"), 1);  // built once, then found
  EXPECT_EQ(log.Text().find(server().secret_key() + std::string("\"")), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Transports, S3rverTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

// ---------------------------------------------------------------------------
// Trust of the HTTPS sessions

class S3rverTrust : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testsupport::S3rver;
    server_->Start(true);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override { s3mapper::testing::Reset(); }
  static platform::Result<s3mapper::S3ObjectPtr> Open() {
    return s3mapper::Initialize(server_->endpoint(), "us-east-1", {server_->access_key(), server_->secret_key(), ""});
  }
  static testsupport::S3rver* server_;
};

testsupport::S3rver* S3rverTrust::server_ = nullptr;

TEST_F(S3rverTrust, CABundleReplacesEveryOtherRoot) {
  const testsupport::Pki& pki = testsupport::SharedPki();
  // Files whose certificates do not all parse: a damaged block, one cut off
  // before its end line, then the CA (or nothing usable at all).
  testsupport::TempDir dir;
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string damaged =
      "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\nMIIBkTCB+wIJAKHBfpEgcmrMMA0GCSqGSIb3DQEBBQUA\n";
  const std::string mixed = dir.File("mixed.pem"), unusable = dir.File("unusable.pem");
  // The damaged blocks stand on both sides of the CA, so reading must get past an unfinished block
  // and still keep the good certificate. Each temporary stream closes at the end of its statement,
  // so the files are complete before a session reads them.
  std::ofstream(mixed) << damaged << read(pki.ca_cert) << damaged;
  std::ofstream(unusable) << damaged;
  struct Case {
    const char* name;
    std::string bundle;
    std::string sscert;
    bool opens;
    // Whether the server's certificate is accepted; it has a meaning only where opens is true.
    bool reachable;
  };
  const Case cases[] = {
      {"bundle with the CA", pki.ca_cert, "/nonexistent", true, true},
      {"SSCert with the CA", "", pki.ca_cert, true, true},
      {"no extra roots", "", "/nonexistent", true, false},
      // SSCert.pem would do, but the bundle replaces it.
      {"bundle with another CA", pki.other_ca_cert, pki.ca_cert, true, false},
      {"missing bundle", "/nonexistent/bundle.pem", pki.ca_cert, false, false},
      {"bundle without certificate", pki.ca_key, pki.ca_cert, false, false},
      // Certificates that do not parse are skipped, the others kept.
      {"SSCert with damaged certificates and the CA", "", mixed, true, true},
      {"bundle with damaged certificates and the CA", mixed, "/nonexistent", true, true},
      {"bundle without a usable certificate", unusable, pki.ca_cert, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before Open, as a session already opened would not see the new roots.
    s3test::IsolateSessions(c.bundle, c.sscert);
    auto obj = Open();
    if (!c.opens) {
      ASSERT_FALSE(obj.ok());
      EXPECT_EQ(s3mapper::ErrorCode(obj.err()), "LoadCustomCABundleError");
      continue;
    }
    ASSERT_TRUE(obj.ok()) << obj.err()->Error();
    // Opening a session does not contact the server, so a wrong root shows only at the first
    // request.
    auto ping = (*obj)->PingWithTimeOut(20s);
    EXPECT_EQ(ping.value(), c.reachable);
    if (!c.reachable) {
      ASSERT_FALSE(ping.ok());
      EXPECT_EQ(s3mapper::ErrorCode(ping.err()), "RequestError");
      // The cause must be a TLS error; RequestError alone would also fit a server that cannot be
      // reached.
      EXPECT_TRUE(platform::http::IsKind(platform::As<s3mapper::S3Error>(ping.err())->cause(),
                                         platform::http::ErrorKind::Tls))
          << ping.err()->Error();
    }
  }
}

}  // namespace
