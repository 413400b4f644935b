/*
 * Exercises the account object and the container connector against two kinds of server: an Azurite
 * emulator that runs for the whole test program, and local httplib servers where the replies must
 * be scripted. The global environment starts the emulator, points the service address at it and
 * installs a fake journal. Tests create containers with raw signed requests and add a tier for
 * each one the account object must find, since it builds its connectors from the journal. Service
 * address, journal and buffer pool are shared by the whole process, so a test that redirects the
 * address puts it back, and containers in the emulator get unique names.
 */
#include "microservices/common/cloudprovider/provider/azblobmapper/azblob.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "microservices/common/cloudprovider/pool/kxpool.h"
#include "platform/base/timefmt.h"
#include "shared/jorverr/jorverr.h"
#include "testsupport/testsupport.h"

namespace azblobmapper {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

// Two storage accounts of the emulator: one for the tests' containers and
// one that never gets a container.
const char* const kAccount = "kexoacct1";
const char* const kEmptyAccount = "kexoempty1";
// The journal's one account and each tier AddTier makes carry this id. A look-up with another id
// finds no tiers and gets "no rows" for the account.
const kxalmsg::CloudAccountIDT kAccountID = 7;

// 64 equal bytes in Base64 give a well-formed key of 88 characters. A different fill therefore
// passes the decoding and is refused only by the service, which the wrong-key test relies on.
std::string KeyOf(char fill) { return provider::Base64(std::string(64, fill)); }
const std::string kKey = KeyOf('k');
const std::string kEmptyKey = KeyOf('e');

// Owned by the environment: set in its SetUp and null again after TearDown, so it may be used only
// while tests run, not from static initializers.
testsupport::Azurite* g_azurite = nullptr;

// ---- the journal the connector look-ups read ----

struct FakeJournal {
  // Guards tiers and tier_reads, and account once the look-ups are installed. It is not recursive,
  // so a test must release it before any call that may read the journal.
  std::mutex mu;
  std::vector<kxalmsg::DbTier> tiers;
  kxalmsg::DbCloudAccount account;
  // Counts the tier look-ups, including those that find nothing, so that a test can tell whether a
  // miss was remembered.
  int tier_reads = 0;
};
FakeJournal g_journal;

// Makes a container findable through the journal. IDs are the tier count plus one, so the first is
// 1, and they stay unique because tiers are never removed. Tiers of earlier tests therefore remain
// visible, and only their unique container names keep them apart.
void AddTier(const std::string& container) {
  std::lock_guard lk(g_journal.mu);
  kxalmsg::DbTier t;
  t.ID = static_cast<kxalmsg::TierIDT>(g_journal.tiers.size() + 1);
  t.CloudAccountID = kAccountID;
  t.CloudStorageResrcName = container;
  g_journal.tiers.push_back(t);
}

// Fills the account row without the lock, which works because the look-ups that read it are handed
// over only at the end.
void InstallJournal() {
  g_journal.account.ID = kAccountID;
  g_journal.account.Name = "acc";
  g_journal.account.Type = "Azure";
  g_journal.account.StorageAccountName = kAccount;
  // The prefix plays the part of encryption: the decrypt function below removes exactly these 7
  // characters. A connector opened with the stored text instead of the opened key could not sign
  // for the emulator.
  g_journal.account.SecKey = "sealed:" + kKey;
  provider::JournalAccess a;
  // Returns copies of the matching tiers, so the caller works on them after the lock is released.
  // An id without tiers gives an empty list, not an error.
  a.FindByCloudIDInTiersJournal = [](kxalmsg::CloudAccountIDT id)
      -> platform::Result<std::vector<kxalmsg::DbTier>> {
    std::lock_guard lk(g_journal.mu);
    ++g_journal.tier_reads;
    std::vector<kxalmsg::DbTier> out;
    for (const auto& t : g_journal.tiers) {
      if (t.CloudAccountID == id) out.push_back(t);
    }
    return out;
  };
  a.FindByIDInCloudAccountJournal = [](kxalmsg::CloudAccountIDT id) -> platform::Result<kxalmsg::DbCloudAccount> {
    std::lock_guard lk(g_journal.mu);
    if (id != g_journal.account.ID) return platform::NewError("no rows");
    return g_journal.account;
  };
  a.DecryptWithKEXOEncKeyStr = [](std::string_view sealed) -> platform::Result<std::string> {
    // rfind with position 0 tests for the prefix only; a text without it fails as an undecryptable
    // key would.
    if (sealed.rfind("sealed:", 0) != 0) return platform::NewError("cannot decrypt");
    return std::string(sealed.substr(7));
  };
  provider::testing::SetJournal(std::move(a));
}

class AzuriteEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Done before the emulator starts and before the tests make a client, so that proxy settings
    // of the machine cannot divert requests meant for the loopback address.
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(v);
    }
    g_azurite = new testsupport::Azurite();
    // Accounts are listed as name:key pairs separated by a semicolon. The keys must be those the
    // tests sign with, or each signed request would be refused.
    g_azurite->Start(false, std::string(kAccount) + ":" + kKey + ";" + kEmptyAccount + ":" + kEmptyKey);
    // The account name takes the place of {account}, so one endpoint serves both accounts with
    // URLs such as endpoint/kexoacct1/container.
    testing::SetServiceAddress(g_azurite->endpoint() + "/{account}/");
    InstallJournal();
  }
  void TearDown() override {
    delete g_azurite;
    g_azurite = nullptr;
  }
};

// Registered during static initialization, so that it is in place before the tests are run.
// Googletest takes ownership of the object and deletes it; the pointer exists only to have an
// initializer to run.
[[maybe_unused]] ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new AzuriteEnvironment);

// ---- helpers ----

provider::CloudCredentials Creds(const std::string& key = kKey) { return {"", key, ""}; }

// Reports a failure with EXPECT and returns null, because ASSERT cannot be used in a function that
// returns a value. No request to the service is needed to succeed here, so a wrong but well-formed
// key still gives an object.
AzureBlobPtr OpenAccount(const std::string& account = kAccount, const std::string& key = kKey) {
  auto creds = Creds(key);
  auto blob = ReceiverWrapper{}.Initialize(account, &creds);
  EXPECT_TRUE(blob.ok()) << platform::ErrorText(blob.err());
  return blob.ok() ? *blob : nullptr;
}

// Opens a connector directly with the key, without the journal. The container therefore needs no
// tier and, with a scripted service, need not exist.
ConnecterPtr Connector(const std::string& container) {
  auto creds = Creds();
  auto c = InitializeAzblobConnector(kAccount, container, &creds);
  EXPECT_TRUE(c.ok()) << platform::ErrorText(c.err());
  return c.ok() ? *c : nullptr;
}

// Sends a signed request of the tests' own (container creation, snapshots,
// blobs without our metadata).
http::Response Raw(const std::string& method, const std::string& path_rest,
                   const std::vector<std::pair<std::string, std::string>>& query, http::Headers headers = {},
                   const std::string& body = "") {
  // A new client for each call takes up the service address in force at that moment.
  auto client = BlobClient::New(kAccount, kKey);
  EXPECT_TRUE(client.ok());
  // The body's length is part of the signed string, so it must be that of the body attached below.
  // The body's bytes are not signed and can be set afterwards.
  auto req = (*client)->Signed(method, path_rest, query, std::move(headers), static_cast<int64_t>(body.size()),
                               std::chrono::system_clock::now());
  req.body = body;
  static auto hc = *http::Client::New({});
  auto resp = hc->Do(req);
  EXPECT_TRUE(resp.ok()) << platform::ErrorText(resp.err());
  // Without an answer the caller gets a default response, and its own status check then runs on
  // that.
  return resp.ok() ? *resp : http::Response{};
}

// A new container of the test account, named by a tier of the account.
std::string NewContainer(bool with_tier = true) {
  // The separator is a hyphen because container names allow only lower-case letters, digits and
  // hyphens.
  std::string name = testsupport::UniqueName("ctr", '-');
  auto resp = Raw("PUT", name, {{"restype", "container"}});
  EXPECT_EQ(resp.status, 201) << resp.body;
  if (with_tier) AddTier(name);
  return name;
}

// Repeatable bytes from a linear congruential generator: the same length and seed give the same
// data, so content can be compared without storing it. The unsigned arithmetic wraps at 32 bits by
// definition.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Takes bits 16 to 23, since the low bits of such a generator repeat after short cycles. With
    // seed 1 the first state is 1103527590, which shifted gives 16838, so the first byte is 0xC6.
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// Runs the listing on this thread while a second one drains the queue, so a listing that had to
// wait for room would not be stuck. Objects handed over before a failure are returned too, next to
// the error in err.
std::vector<provider::ObjectInfo> ListAll(const std::function<platform::Error(provider::ObjectQueue&)>& list,
                                          platform::Error& err) {
  provider::ObjectQueue q;
  std::vector<provider::ObjectInfo> got;
  std::thread consumer([&] {
    while (auto o = q.Recv()) got.push_back(std::move(*o));
  });
  err = list(q);
  // Closing ends the consumer's loop once the queue is drained; without it join would wait
  // forever. Only after join may got be read here.
  q.Close();
  consumer.join();
  return got;
}

// An error that holds no ErrorT gives the empty string, so comparing with a code name fails
// instead of dereferencing null.
std::string CodeOf(const platform::Error& e) {
  const auto* t = jorverr::AsErrorT(e);
  return t ? t->Code().String() : "";
}

// ---- constructors ----

TEST(AzblobConstructors, RefuseMissingKeysBadKeysAndBadAccountNames) {
  const std::string no_creds = "Invalid Cloud Account credentials.  Access Key ID can't be NIL or Empty";
  struct Case {
    const char* what;
    std::string account;
    std::optional<provider::CloudCredentials> creds;
    std::string want;  // a part of the error text
  } cases[] = {
      {"absent credentials", kAccount, std::nullopt, no_creds},
      {"empty key", kAccount, provider::CloudCredentials{"id", "", ""}, no_creds},
      {"key not base64", kAccount, provider::CloudCredentials{"", "c2VjcmV0*a2V5", ""}, "illegal base64 data"},
      {"key badly padded", kAccount, provider::CloudCredentials{"", "c2VjcmV0a2V5=", ""}, "illegal base64 data"},
      {"upper-case account", "Kexoacct1", Creds(), "invalid storage account name"},
      {"account of 2", "ab", Creds(), "invalid storage account name"},
      {"account of 25", std::string(25, 'a'), Creds(), "invalid storage account name"},
  };
  // Each case goes through both constructors, which must fail with the same text. A check added to
  // one therefore has to be added to the other.
  for (const auto& c : cases) {
    // Absent credentials are passed as a null pointer, which is a different case from an object
    // with an empty key; both end in the same message.
    const provider::CloudCredentials* creds = c.creds ? &*c.creds : nullptr;
    auto blob = ReceiverWrapper{}.Initialize(c.account, creds);
    ASSERT_FALSE(blob.ok()) << c.what;
    EXPECT_NE(blob.err()->Error().find(c.want), std::string::npos) << c.what << ": " << blob.err()->Error();
    // The error text must not contain the key. The empty key is left out because searching for an
    // empty string succeeds at position 0 in any text.
    if (c.creds && !c.creds->SecretKey.empty()) {
      EXPECT_EQ(blob.err()->Error().find(c.creds->SecretKey), std::string::npos) << c.what << ": the key shows";
    }
    auto conn = InitializeAzblobConnector(c.account, "ctr", creds);
    ASSERT_FALSE(conn.ok()) << c.what;
    EXPECT_EQ(conn.err()->Error(), blob.err()->Error()) << c.what;
  }
  // The key identifier is never looked at; names of 3 and 24 are fine.
  provider::CloudCredentials only_key{"", kKey, ""};
  EXPECT_TRUE(ReceiverWrapper{}.Initialize("abc", &only_key).ok());
  EXPECT_TRUE(ReceiverWrapper{}.Initialize(std::string(24, '9'), &only_key).ok());
  auto blob = OpenAccount();
  ASSERT_TRUE(blob);
  // The table is an optional that stays unset until a connector is first needed; opening the
  // account must not fill it.
  EXPECT_FALSE(blob->ContainerMap.has_value());
}

// ---- container checks and Shared Key ----

TEST(AzblobAccount, PingAndContainerChecks) {
  std::string container = NewContainer(false);
  auto blob = OpenAccount();
  ASSERT_TRUE(blob);
  auto ping = blob->PingWithTimeOut(1s);
  EXPECT_TRUE(ping.ok()) << platform::ErrorText(ping.err());
  EXPECT_TRUE(ping.value_or(false));

  auto found = blob->ValidateContainer(container);
  EXPECT_TRUE(found.ok() && *found);
  std::string upper = container;
  // Names are compared exactly, so a change of case in one letter is enough to miss the container.
  upper[0] = 'C';
  auto other = blob->ValidateContainer(upper);
  // The fallback is the opposite of the expected value. The check passes only if the result itself
  // holds false beside its error; a result with an error alone would yield true.
  EXPECT_FALSE(other.value_or(true));
  EXPECT_EQ(platform::ErrorText(other.err()),
            "ErrInvalidCloudStorageResrcName: Container is not found, Container is not found");

  // An account without containers is told apart from one that merely lacks the name:
  // ValidateContainer has its own code and message for it, while ListContainers treats the empty
  // list as success. This holds only as long as no test creates a container in this account.
  auto empty = OpenAccount(kEmptyAccount, kEmptyKey);
  ASSERT_TRUE(empty);
  auto none = empty->ValidateContainer(container);
  EXPECT_FALSE(none.value_or(true));
  EXPECT_EQ(CodeOf(none.err()), "ErrInternalError");
  EXPECT_EQ(jorverr::AsErrorT(none.err())->Message(), "Cloud server returned empty container list");
  auto names = empty->ListContainers();
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(names->empty());
}

TEST(AzblobAccount, WrongKeyIsRefusedAndPingFails) {
  // The key decodes, so opening succeeds and the first request is what fails. Opening an account
  // is thus no proof that its key is right.
  auto blob = OpenAccount(kAccount, KeyOf('w'));
  ASSERT_TRUE(blob);
  auto ping = blob->PingWithTimeOut(1s);
  EXPECT_FALSE(ping.value_or(true));
  EXPECT_EQ(platform::ErrorText(ping.err()),
            "ErrInternalError: Error while fetching container list, Error while fetching container list");
  auto check = blob->ValidateContainer("anything");
  EXPECT_EQ(platform::ErrorText(check.err()),
            "ErrInvalidCloudStorageResrcName: Container Validation failed, Container Validation failed");
  // The store's own answer says why.
  auto page = BlobClient::New(kAccount, KeyOf('w'));
  ASSERT_TRUE(page.ok());
  // Asks through a bare client, because the provider's errors above replace the cause with a
  // general text. Here the status 403 is still readable, and the key must not appear in the
  // message.
  auto list = (*page)->ListContainers("", std::nullopt);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(StatusOf(list.err()), 403);
  EXPECT_EQ(list.err()->Error().find(KeyOf('w')), std::string::npos);
}

// ---- objects ----

TEST(AzblobObjects, UploadThenDownloadRoundTripsDataAndChecksum) {
  std::string container = NewContainer();
  auto blob = OpenAccount();
  ASSERT_TRUE(blob);
  const std::string data = Pattern(100000, 1);
  // The tier's connector is built on demand from the journal.
  ASSERT_EQ(blob->PutObject(kAccountID, container, "chunk-1", data), nullptr);
  auto out = blob->GetObject(kAccountID, container, data.size(), "chunk-1", "cid-1");
  ASSERT_TRUE(out.ok()) << platform::ErrorText(out.err());
  EXPECT_EQ(out->Checksum, provider::ChecksumOf(data));
  // A 16-byte digest in Base64 takes 22 characters and two of padding, 24 in all.
  EXPECT_EQ(out->Checksum.size(), 24u);
  EXPECT_EQ(out->Checksum.substr(22), "==");
  ASSERT_TRUE(out->BufPtr);
  EXPECT_EQ(out->BufPtr->view(), data);
  EXPECT_EQ(out->Err, nullptr);
  EXPECT_EQ(out->Data, nullptr);
  // GetObject leaves the buffer with the caller, so each successful download in these tests hands
  // it back to the pool.
  pool::PutBufBackInPool(std::move(out->BufPtr));

  // A smaller size asked for still gets the whole object.
  auto more = blob->GetObject(kAccountID, container, 10, "chunk-1", "cid-1");
  ASSERT_TRUE(more.ok());
  EXPECT_EQ(more->BufPtr->size(), data.size());
  pool::PutBufBackInPool(std::move(more->BufPtr));

  // Names that need escaping in the URL and in the signature.
  auto conn = Connector(container);
  // The names cover a path separator, reserved characters, a literal percent sequence, UTF-8 and
  // characters that encoders treat differently. Escaping a name one way in the URL and another way
  // in the signed string would make the service refuse the request. Each body contains its key, so
  // a download also shows that the right blob was addressed.
  for (std::string key : {"dir/sub/a b+c&d=e%25.txt", "caf\xc3\xa9 \xe2\x82\xac", "~tilde;semi,comma"}) {
    ASSERT_EQ(conn->UploadObject(container, key, "x" + key), nullptr) << key;
    auto got = conn->DownloadObject(container, key, "cid", 1);
    ASSERT_TRUE(got.ok()) << key << ": " << platform::ErrorText(got.err());
    EXPECT_EQ(got->buf->view(), "x" + key);
    pool::PutBufBackInPool(std::move(got->buf));
  }
}

TEST(AzblobObjects, DownloadSizeRulesKeepThePoolWhole) {
  std::string container = NewContainer(false);
  auto conn = Connector(container);
  ASSERT_TRUE(conn);
  // The buffer holds 5242880 bytes. "full" fills it exactly and must succeed, while "over" is one
  // byte longer and marks the other side of the limit.
  const std::string full = Pattern(pool::kBufSize, 2);
  const std::string over = Pattern(pool::kBufSize + 1, 3);
  ASSERT_EQ(conn->UploadObject(container, "full", full), nullptr);
  ASSERT_EQ(conn->UploadObject(container, "over", over), nullptr);
  ASSERT_EQ(conn->UploadObject(container, "small", "0123456789"), nullptr);
  ASSERT_EQ(conn->UploadObject(container, "empty", ""), nullptr);
  // A blob another tool wrote, without our checksum metadata.
  auto put = Raw("PUT", container + "/foreign", {}, {{"x-ms-blob-type", "BlockBlob"}}, "abc");
  ASSERT_EQ(put.status, 201) << put.body;

  // Later checks compare with this count instead of zero, so buffers that were already out do not
  // matter.
  const size_t out_before = pool::GetStats().out;
  auto got = conn->DownloadObjectWithTimeOut(30s, container, "full", "c-full", pool::kBufSize);
  ASSERT_TRUE(got.ok()) << platform::ErrorText(got.err());
  EXPECT_EQ(got->buf->view(), full);
  pool::PutBufBackInPool(std::move(got->buf));

  struct Case {
    std::string key;
    uint64_t requested;
    std::string want;
  } cases[] = {
      {"over", pool::kBufSize + 1,
       "Size does not match for chunkid cid with requested 5242881 and received 5242880"},
      {"small", 100,
       "Size of Object in cloud store does not match for chunkid cid, key small with requested 100 and received 10"},
      {"empty", 0, "Error fetching the object with key [ empty ] from cloud store. Read response from cloud store failed."},
      {"foreign", 3, "Error fetching the object with key [ foreign ] from cloud store"},
  };
  // "over" asks for 5242881 bytes but at most 5242880 fit the buffer. "small" asks for 100 and the
  // blob has 10. "empty" fails although 0 bytes were requested, so an empty object can be stored
  // but not downloaded. "foreign" has the right size and fails for lack of the checksum. After
  // each refusal the count of buffers out must be unchanged.
  for (const auto& c : cases) {
    auto r = conn->DownloadObject(container, c.key, "cid", c.requested);
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_EQ(r.err()->Error(), c.want);
    EXPECT_EQ(pool::GetStats().out, out_before) << c.key << ": a buffer was not given back";
  }
  auto missing = conn->DownloadObject(container, "nothing-here", "cid", 1);
  ASSERT_FALSE(missing.ok());
  // The service's status is still readable from the download's error, so a caller can tell a
  // missing object from other failures.
  EXPECT_EQ(StatusOf(missing.err()), 404);
}

TEST(AzblobObjects, BlobWithTwoSnapshotsIsHandedOverThreeTimes) {
  std::string container = NewContainer();
  auto conn = Connector(container);
  ASSERT_EQ(conn->UploadObject(container, "snap", "v1"), nullptr);
  // Two snapshots and the current blob make three entries with the same key. With the single entry
  // of "other" the listing hands over four objects.
  for (int i = 0; i < 2; ++i) {
    auto r = Raw("PUT", container + "/snap", {{"comp", "snapshot"}});
    ASSERT_EQ(r.status, 201) << r.body;
  }
  ASSERT_EQ(conn->UploadObject(container, "other", "12345"), nullptr);

  auto blob = OpenAccount();
  platform::Error err;
  auto got = ListAll([&](provider::ObjectQueue& q) { return blob->ListObjects(kAccountID, container, q); }, err);
  ASSERT_EQ(err, nullptr) << platform::ErrorText(err);
  std::map<std::string, int> count;
  for (const auto& o : got) ++count[o.Key];
  EXPECT_EQ(count["snap"], 3);
  EXPECT_EQ(count["other"], 1);
  EXPECT_EQ(got.size(), 4u);
  for (const auto& o : got) {
    if (o.Key == "other") {
      EXPECT_EQ(o.Size, 5);
    }
    // The margin allows for clock and run time but is shorter than a time zone offset, so a date
    // in GMT read as local time would fail in most zones.
    EXPECT_LT(std::chrono::abs(o.LastModified - std::chrono::system_clock::now()), 10min);
  }
}

TEST(AzblobObjects, DeleteObjectsStopsAtTheFirstFailure) {
  std::string container = NewContainer();
  auto blob = OpenAccount();
  for (const char* k : {"a", "c"}) ASSERT_EQ(blob->PutObject(kAccountID, container, k, k), nullptr);
  // "missing" is a valid name, so the failure comes from the service in the middle of the run. "a"
  // is already gone and stays deleted, "c" is never reached; nothing is rolled back.
  auto err = blob->DeleteObjects(kAccountID, container, {"a", "missing", "c"});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(StatusOf(err), 404);
  EXPECT_NE(err->Error().find("BlobNotFound"), std::string::npos) << err->Error();
  EXPECT_EQ(blob->ValidateObject(kAccountID, container, "a").value_or(true), false);
  auto c = blob->ValidateObject(kAccountID, container, "c");
  EXPECT_TRUE(c.ok() && *c);
  // An empty list is a success.
  EXPECT_EQ(blob->DeleteObjects(kAccountID, container, {}), nullptr);
  EXPECT_EQ(blob->DeleteObject(kAccountID, container, "c"), nullptr);
}

// A delete names exactly the blob it was given: a name that no request can
// carry as it is (one the way to the service would cut, resolve or trim
// into another, perhaps a journaled object's) fails the call before any
// blob is deleted.
TEST(AzblobObjects, DeletesNameExactlyTheBlobsGivenOrDeleteNothing) {
  std::string container = NewContainer();
  auto blob = OpenAccount();
  const std::string id = "00000001-0000-4000-8000-000000000001";
  const std::string odd = "caf\xc3\xa9 &+%?#[]/x y";
  for (const std::string& k : {id, std::string("orphan"), odd}) {
    ASSERT_EQ(blob->PutObject(kAccountID, container, k, "v"), nullptr);
  }
  // A failed check counts as absent here, so a true result always means that the service confirmed
  // the blob.
  auto exists = [&](const std::string& k) { return blob->ValidateObject(kAccountID, container, k).value_or(false); };
  // Most of these turn into the existing id if something on the way cuts at a zero byte, trims the
  // end, resolves dot segments or reads a backslash as a slash; the last is not valid UTF-8. The
  // length 5 is given explicitly because a plain literal would end at its leading zero byte.
  for (const std::string& bad : {id + std::string(1, '\0'), id + std::string("\0junk", 5), id + "\n", id + "\r",
                                 "x/../" + id, "./" + id, id + ".", id + "/", "x\\..\\" + id, id + "\xff"}) {
    SCOPED_TRACE(platform::Sprintf("%q", bad));
    // "orphan" is valid and stands first. It survives only if the whole list is checked before the
    // first delete; checking each key just before its own delete would already have removed it.
    platform::Error err = blob->DeleteObjects(kAccountID, container, {"orphan", bad});
    EXPECT_NE(platform::ErrorText(err).find("cannot be named exactly"), std::string::npos) << platform::ErrorText(err);
    err = blob->DeleteObject(kAccountID, container, bad);
    EXPECT_NE(platform::ErrorText(err).find("cannot be named exactly"), std::string::npos) << platform::ErrorText(err);
    EXPECT_TRUE(exists("orphan"));
    EXPECT_TRUE(exists(id));
  }
  // A name with characters the URL escapes is deleted as it is.
  ASSERT_EQ(blob->DeleteObjects(kAccountID, container, {odd, "orphan"}), nullptr);
  EXPECT_FALSE(exists(odd));
  EXPECT_FALSE(exists("orphan"));
  EXPECT_TRUE(exists(id));
}

TEST(AzblobObjects, ContainerNoTierNamesHasNoConnector) {
  // The container exists in the store, so the refusals below can only come from the journal, where
  // no tier names it.
  std::string container = NewContainer(false);
  auto blob = OpenAccount();
  const std::string container_msg =
      "ErrInvalidCloudStorageResrcName: Error validating Container information with cloud account.";
  EXPECT_EQ(platform::ErrorText(blob->PutObject(kAccountID, container, "k", "v")), container_msg);
  EXPECT_EQ(platform::ErrorText(blob->DeleteObject(kAccountID, container, "k")), container_msg);
  // DeleteObjects has a text of its own that says Bucket where the other operations say Container.
  EXPECT_EQ(platform::ErrorText(blob->DeleteObjects(kAccountID, container, {"k"})),
            "ErrInvalidCloudStorageResrcName: Error validating Bucket information with cloud account.");
  EXPECT_EQ(platform::ErrorText(blob->GetObject(kAccountID, container, 1, "k", "c").err()), container_msg);
  provider::ObjectQueue q;
  // No thread drains this queue; the call is refused before it has anything to hand over.
  EXPECT_EQ(platform::ErrorText(blob->ListObjects(kAccountID, container, q)), container_msg);
  int reads = 0;
  {
    // The lock lives in a block of its own because ValidateObject reads the journal, which takes
    // the same mutex; holding it across the call would deadlock.
    std::lock_guard lk(g_journal.mu);
    reads = g_journal.tier_reads;
  }
  auto v = blob->ValidateObject(kAccountID, container, "k");
  EXPECT_FALSE(v.value_or(true));
  EXPECT_EQ(platform::ErrorText(v.err()), container_msg);
  {
    // Every request tries the journal again: nothing remembers the miss.
    std::lock_guard lk(g_journal.mu);
    EXPECT_EQ(g_journal.tier_reads, reads + 1);
  }
  // Once a tier names it, the next request builds the connector.
  AddTier(container);
  EXPECT_EQ(blob->PutObject(kAccountID, container, "k", "v"), nullptr);
  EXPECT_TRUE(blob->ValidateObject(kAccountID, container, "k").value_or(false));
}

// ---- a scripted Blob service ----

class ScriptedService : public ::testing::Test {
 protected:
  // Binding first makes the port known before the thread starts, and the wait ensures that the
  // server runs before a test sends to it or TearDown stops it. Clients must be made after this
  // point to get the scripted address.
  void SetUp() override {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    testing::SetServiceAddress("http://127.0.0.1:" + std::to_string(port_) + "/{account}/");
  }
  // Stops the server before joining, since the thread returns only when listening ends. The tests'
  // handlers refer to locals of the test body, which are gone by now, so no request may still be
  // under way when a body returns.
  void TearDown() override {
    testing::SetServiceAddress(g_azurite->endpoint() + "/{account}/");
    server_.stop();
    thread_.join();
  }
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(ScriptedService, ValidateObjectCountsOnlyTwoHundredAsPresent) {
  // A GET meets 404, so the case with status 200 passes only if the check is made with HEAD.
  server_.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  std::atomic<int> status{200};
  server_.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    // httplib sends HEAD requests to the GET handlers, so they have to be caught here, before
    // routing.
    if (req.method != "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    EXPECT_TRUE(req.has_header("Authorization"));
    res.status = status.load();
    if (res.status == 302) res.set_header("Location", "http://127.0.0.1:1/elsewhere");
    if (res.status == 404) res.set_header("x-ms-error-code", "BlobNotFound");
    return httplib::Server::HandlerResponse::Handled;
  });
  std::string container = testsupport::UniqueName("scripted", '-');
  AddTier(container);
  // Has no client of its own and needs none: ValidateObject sends through the StorageClient of the
  // connector, which the first call builds from the journal while the address points at the
  // scripted server.
  AzureBlob blob;
  struct Case {
    int status;
    bool exists;
    bool error;
  } cases[] = {{200, true, false}, {404, false, false}, {302, false, true}, {507, false, true},
               {403, false, true}, {500, false, true},  {204, false, true}};
  // Only 404 may mean absent. The rest, even 204 from the success range and a redirect, must give
  // an error, so that a blob is not taken for present or missing on an unclear answer.
  for (const auto& c : cases) {
    status = c.status;
    auto r = blob.ValidateObject(kAccountID, container, "b");
    // The fallback is again the opposite of the wanted value, so false has to be held in the
    // result even where there is an error.
    EXPECT_EQ(r.value_or(!c.exists), c.exists) << c.status;
    EXPECT_EQ(r.err() != nullptr, c.error) << c.status << ": " << platform::ErrorText(r.err());
  }
}

TEST_F(ScriptedService, ListingsFollowEveryContinuationMarker) {
  std::vector<std::string> blob_markers, container_markers;
  std::mutex mu;
  server_.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("x-ms-version"), kServiceVersion);
    EXPECT_EQ(req.get_header_value("Authorization").rfind(std::string("SharedKey ") + kAccount + ":", 0), 0u);
    std::string marker = req.get_param_value("marker");
    // Handlers run on the server's threads, so the recorded markers are written under a lock.
    std::lock_guard lk(mu);
    if (req.get_param_value("restype") == "container") {
      EXPECT_EQ(req.get_param_value("include"), "snapshots,versions");
      blob_markers.push_back(marker);
      // Three pages: no marker leads to "m 1", that to "m+2", and an empty marker ends the
      // listing. The space and the plus test the escaping: a plus sent as it is would arrive as a
      // space, and the recorded markers would differ.
      std::string next = marker.empty() ? "m 1" : marker == "m 1" ? "m+2" : "";
      std::string items;
      // Each page has two blobs, of 0 and 10 bytes, which makes got[1] below the one with size 10.
      for (int i = 0; i < 2; ++i) {
        items += "<Blob><Name>" + (marker.empty() ? std::string("p0") : marker) + "-" + std::to_string(i) +
                 "</Name><Properties><Last-Modified>Tue, 01 Feb 2022 10:20:30 GMT</Last-Modified>"
                 "<Content-Length>" + std::to_string(i * 10) + "</Content-Length></Properties></Blob>";
      }
      res.set_content("<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Blobs>" + items +
                          "</Blobs><NextMarker>" + next + "</NextMarker></EnumerationResults>",
                      "application/xml");
    } else {
      container_markers.push_back(marker);
      std::string next = marker.empty() ? "c2" : "";
      std::string name = marker.empty() ? "first" : "second";
      res.set_content("<EnumerationResults><Containers><Container><Name>" + name +
                          "</Name></Container></Containers><NextMarker>" + next + "</NextMarker></EnumerationResults>",
                      "application/xml");
    }
  });
  auto conn = Connector("scripted");
  ASSERT_TRUE(conn);
  platform::Error err;
  // A limit of one nanosecond has run out before the first request, so the listing completes only
  // because it applies no time limit.
  auto got = ListAll([&](provider::ObjectQueue& q) { return conn->ListObjectsWithTimeOut(1ns, "scripted", q); }, err);
  ASSERT_EQ(err, nullptr) << platform::ErrorText(err);
  std::vector<std::string> keys;
  for (const auto& o : got) keys.push_back(o.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"p0-0", "p0-1", "m 1-0", "m 1-1", "m+2-0", "m+2-1"}));
  EXPECT_EQ(blob_markers, (std::vector<std::string>{"", "m 1", "m+2"}));
  EXPECT_EQ(got[1].Size, 10);
  // 1 February 2022, 10:20:30 GMT, in seconds since 1970; the date must be read as GMT whatever
  // the zone of the machine.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(got[0].LastModified), 1643710830);

  auto names = conn->ListContainers();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"first", "second"}));
  // The name is on the second page, so a check that looked only at the first would not find it.
  auto second = conn->ValidateContainer("second");
  EXPECT_TRUE(second.ok() && *second);
}

// A Last-Modified beyond what the clock holds fails the listing as an
// unreadable one does, never read as another instant.
TEST_F(ScriptedService, LastModifiedBeyondTheClockFailsTheListing) {
  using std::chrono::system_clock;
  struct Case {
    const char* text;
    std::optional<int64_t> secs;  // since 1970; none: the listing fails
  };
  // A clock that counts nanoseconds in 64 signed bits reaches about 9223372036.85 seconds to
  // either side of 1970. The first two pairs are the last whole second that fits and the next one
  // out, at each end; the last pair lies far outside, where an unchecked multiplication would wrap
  // to some other date.
  const Case cases[] = {
      {"Tue, 21 Sep 1677 00:12:44 GMT", -9223372036}, {"Tue, 21 Sep 1677 00:12:43 GMT", std::nullopt},
      {"Fri, 11 Apr 2262 23:47:16 GMT", 9223372036},  {"Fri, 11 Apr 2262 23:47:17 GMT", std::nullopt},
      {"Mon, 01 Jan 0001 00:00:00 GMT", std::nullopt}, {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
  };
  std::mutex mu;
  std::string date;
  server_.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(mu);
    res.set_content("<EnumerationResults><Blobs><Blob><Name>b</Name><Properties><Last-Modified>" + date +
                        "</Last-Modified><Content-Length>1</Content-Length></Properties></Blob></Blobs>"
                        "<NextMarker/></EnumerationResults>",
                    "application/xml");
  });
  auto conn = Connector("scripted");
  ASSERT_TRUE(conn);
  for (const auto& c : cases) {
    {
      // Released before the listing starts, because the handler takes the same mutex to read the
      // date.
      std::lock_guard lk(mu);
      date = c.text;
    }
    platform::Error err;
    auto got = ListAll([&](provider::ObjectQueue& q) { return conn->ListObjects("scripted", q); }, err);
    if (!c.secs) {
      EXPECT_EQ(platform::ErrorText(err),
                "List Blobs: malformed reply: Last-Modified \"" + std::string(c.text) + "\" of blob \"b\"");
      // The streamed text is evaluated only when the check fails, that is when got has an element,
      // so got[0] is valid there.
      EXPECT_TRUE(got.empty()) << c.text << " read as " << platform::FormatRFC3339Nano(got[0].LastModified);
      continue;
    }
    ASSERT_EQ(err, nullptr) << c.text << ": " << platform::ErrorText(err);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].LastModified, system_clock::time_point(std::chrono::seconds(*c.secs))) << c.text;
  }
}

// The reply's head is read before any buffer is taken: Content-Length is
// the blob's size and x-ms-meta-md5chksum its checksum. (What the size
// checks then decide is the download procedure's, tested with it.)
TEST_F(ScriptedService, DownloadReadsTheHeadBeforeTakingABuffer) {
  // 5243000 bytes, more than one buffer holds. The first case requests only 100 and so has no size
  // complaint; the second requests 6291456, more than the reply announces.
  constexpr size_t kOver = pool::kBufSize + 120;
  std::atomic<int> gets{0}, heads{0};
  server_.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    // HEAD requests are counted and refused, which shows that the size and checksum come from the
    // head of the GET reply and not from a request made beforehand.
    ++heads;
    res.status = 500;
    return httplib::Server::HandlerResponse::Handled;
  });
  server_.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    ++gets;
    const std::string blob = req.path.substr(req.path.rfind('/') + 1);
    if (blob != "big-nosum") res.set_header("x-ms-meta-md5chksum", "c3Vt");
    res.set_content(std::string(kOver, 'b'), "application/octet-stream");
  });
  auto conn = Connector("scripted");
  ASSERT_TRUE(conn);
  // Needed only to compute the expected text with the provider's own size check, so the test does
  // not repeat its wording.
  const kxlog::LogFields log{"DATA", "TEST", nullptr};
  struct Case {
    const char* blob;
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
    SCOPED_TRACE(c.blob);
    // Every idle buffer is held, so a buffer taken shows as a new one.
    std::vector<pool::BufPtr> held;
    while (pool::GetStats().idle > 0) held.push_back(pool::GetBufFromPool());
    // With no idle buffer left, taking one has to allocate. That raises the allocated count even
    // if the buffer is given back at once, which the count of buffers out would not show.
    const auto before = pool::GetStats();
    const int gets_before = gets.load();
    auto got = conn->DownloadObject("scripted", c.blob, "c", c.requested);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err()->Error(), c.want);
    EXPECT_EQ(pool::GetStats().allocated, before.allocated) << "a buffer was taken";
    EXPECT_EQ(pool::GetStats().out, before.out);
    // One GET for each download: a refusal on the head is final and is not tried again.
    EXPECT_EQ(gets.load(), gets_before + 1);
    for (auto& b : held) pool::PutBufBackInPool(std::move(b));
  }
  EXPECT_EQ(heads.load(), 0);
}

TEST_F(ScriptedService, ServiceErrorsCarryTheirCode) {
  server_.Put(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 409;
    res.set_header("x-ms-error-code", "LeaseIdMissing");
    // The message's second line carries the request's id. message() is expected to end at the line
    // break, leaving only the first sentence.
    res.set_content("<?xml version=\"1.0\"?><Error><Code>LeaseIdMissing</Code><Message>There is currently a lease."
                    "\nRequestId:1</Message></Error>",
                    "application/xml");
  });
  auto conn = Connector("scripted");
  auto err = conn->UploadObject("scripted", "k", "v");
  ASSERT_NE(err, nullptr);
  const auto* se = platform::As<StorageError>(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->status(), 409);
  EXPECT_EQ(se->error_code(), "LeaseIdMissing");
  EXPECT_EQ(se->message(), "There is currently a lease.");
}

// ---- the signature ----

TEST(AzblobSharedKey, StringToSignFollowsTheCanonicalForm) {
  // The headers are out of order, one name is in capitals and one value has spaces around it. In
  // the signed string the x-ms- names are lower-case and sorted, and the value is trimmed.
  http::Headers h = {{"x-ms-version", "2021-12-02"},
                     {"X-MS-Date", "Tue, 01 Feb 2022 10:20:30 GMT"},
                     {"x-ms-meta-md5chksum", " abc== "},
                     {"Content-Type", "text/plain"},
                     {"Range", "bytes=0-9"}};
  // Query names are lowered as well, so "Include" and "include" become one line with the sorted
  // values joined, "a,b". The account appears twice because it is put before a path that already
  // starts with it, as in the emulator's URLs. The path keeps its escapes.
  std::string s = StringToSign("PUT", "acct", "/acct/c/a%20b", {{"comp", "list"}, {"Include", "b"}, {"include", "a"}},
                               h, 12);
  EXPECT_EQ(s,
            "PUT\n\n\n12\n\ntext/plain\n\n\n\n\n\nbytes=0-9\n"
            "x-ms-date:Tue, 01 Feb 2022 10:20:30 GMT\nx-ms-meta-md5chksum:abc==\nx-ms-version:2021-12-02\n"
            "/acct/acct/c/a%20b\ncomp:list\ninclude:a,b");
  // No length line for an empty body.
  EXPECT_EQ(StringToSign("GET", "a", "/", {}, {}, 0), "GET\n\n\n\n\n\n\n\n\n\n\n\n/a/");
}

TEST(AzblobSharedKey, AccountKeyDecoding) {
  // The three good keys cover no padding, two signs and one. The secrets have 6, 7 and 8 bytes.
  EXPECT_EQ(*DecodeAccountKey("c2VjcmV0"), "secret");
  EXPECT_EQ(*DecodeAccountKey("c2VjcmV0MQ=="), "secret1");
  EXPECT_EQ(*DecodeAccountKey("c2VjcmV0MTI="), "secret12");
  // In order: empty, padding left out, padding in the middle, three padding signs, a space, and a
  // character after the padding. Each must be refused rather than decoded in part.
  for (const char* bad : {"", "c2VjcmV0MQ", "c2Vj=mV0", "c2VjcmV0M===", "c2Vj cmV0", "c2VjcmV0MQ=x"}) {
    EXPECT_FALSE(DecodeAccountKey(bad).ok()) << bad;
  }
}

// ---- retries against the real service ----

// Retried requests are sent again as they were signed, body included: the
// service still takes them. A proxy in front of azurite fails the first
// attempt of every request with 500 and passes the second through.
TEST(AzblobRetry, RetriedRequestsAreAcceptedByTheService) {
  std::string container = NewContainer(false);
  auto upstream = *http::Client::New({});
  std::atomic<int> seen{0};
  httplib::Server proxy;
  auto forward = [&](const httplib::Request& req, httplib::Response& res) {
    // Even counts fail and odd ones pass. This pairs up as first attempt and retry only because
    // the client sends its requests one at a time.
    if (seen++ % 2 == 0) {
      res.status = 500;
      return;
    }
    http::Request out;
    out.method = req.method;
    // Uses the target as it was received. Decoding and escaping it again could change the path or
    // query that was signed.
    out.url = g_azurite->endpoint() + req.target;
    // Forwards the signature and the x-ms- headers it covers. Host and connection headers belong
    // to each hop and are left to the upstream client.
    for (const auto& [name, value] : req.headers) {
      if (name.rfind("x-ms-", 0) == 0 || name == "Authorization") out.headers.Add(name, value);
    }
    out.body = req.body;
    auto got = upstream->Do(out);
    if (!got) {
      res.status = 599;
      return;
    }
    res.status = got->status;
    for (const auto& [name, value] : got->headers) {
      if (name.rfind("x-ms-", 0) == 0) res.set_header(name, value);
    }
    res.body = got->body;
    if (req.method == "HEAD") {
      // The proxy's server states the length of the body it does not send.
      res.body.assign(std::stoul(got->headers.Get("Content-Length").value_or("0")), '\0');
    }
  };
  // Each connection carries one request, so a retry arrives on a new one.
  proxy.set_keep_alive_max_count(1);
  proxy.Get(".*", forward);
  proxy.Put(".*", forward);
  int port = proxy.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { proxy.listen_after_bind(); });
  while (!proxy.is_running()) std::this_thread::sleep_for(1ms);

  provider::RetryPolicy retry;
  // No wait between attempts, which keeps the eight requests quick.
  retry.backoff = [](int, bool) { return std::chrono::nanoseconds(0); };
  provider::testing::SetStoreSettings({0ms, retry});
  testing::SetServiceAddress("http://127.0.0.1:" + std::to_string(port) + "/{account}/");
  // The client takes its address when it is made and keeps it: the calls below still go to the
  // proxy although the address is restored in the next line. Restoring both settings here confines
  // the change to this one client.
  auto client = BlobClient::New(kAccount, kKey);
  testing::SetServiceAddress(g_azurite->endpoint() + "/{account}/");
  provider::testing::SetStoreSettings({});
  ASSERT_TRUE(client.ok());
  // One fixed point in time shared by all four operations, not 20 seconds for each.
  auto deadline = std::chrono::steady_clock::now() + 20s;

  const std::string data = Pattern(70000, 5);
  auto put = (*client)->PutBlockBlob(container, "r/b", data, {{"md5chksum", "sum"}}, deadline);
  ASSERT_EQ(put, nullptr) << platform::ErrorText(put);
  std::string body;
  // The comma expression appends the piece and then returns true. Pieces of a failed attempt must
  // not end up in body, or the comparison with data would fail.
  auto got = (*client)->GetBlob(container, "r/b", [&](std::string_view s) { return body.append(s), true; },
                                deadline);
  ASSERT_TRUE(got.ok()) << platform::ErrorText(got.err());
  EXPECT_TRUE(body == data);
  auto props = (*client)->GetBlobProperties(container, "r/b", deadline);
  ASSERT_TRUE(props.ok()) << platform::ErrorText(props.err());
  EXPECT_EQ(props->ContentLength, 70000);
  EXPECT_EQ(props->Metadata["md5chksum"], "sum");
  auto page = (*client)->ListBlobs(container, "", "", deadline);
  ASSERT_TRUE(page.ok()) << platform::ErrorText(page.err());
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].Name, "r/b");
  // Four operations with two attempts each. A higher count would mean that the service refused a
  // retried request and it had to be sent again.
  EXPECT_EQ(seen.load(), 8);

  // Ends listening so that the join can return. The handler refers to locals of this test, so the
  // thread has to finish before they are destroyed.
  proxy.stop();
  serve.join();
}

}  // namespace
}  // namespace azblobmapper
