// The HTTPS clients against a scripted mutual-TLS peer, the report files
// and their batching, and the console formats.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "microservices/common/kxalmsg/kxalmsg.h"
#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/http/http.h"
#include "shared/kxlog/kxlog.h"
#include "testsupport/testsupport.h"
#include "tools/kexointegrity/common/httpclient.h"
#include "tools/kexointegrity/common/report.h"
#include "tools/kexointegrity/testing/fake_peer.h"

namespace kexointegrity::common {
namespace {

using ::testing::HasSubstr;
using testing::Answer;
using testing::FakePeer;
using namespace std::chrono_literals;

// Runs during static initialisation, before any test body, so the logger already writes to stderr
// at error level when the tests start. DebugLogOf captures that stream and returns to that level.
const bool kLogSetUp = [] {
  kxlog::KxlogInit({stderr, "error", "kexointegrity_common_test"});
  return true;
}();

// A file that cannot be opened gives an empty string and no failure of its own, so the caller's
// comparison has to notice it.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Put(const std::string& path, const std::string& text) {
  // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the caller goes on to read it. Existing content is replaced.
  std::ofstream(path) << text;
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
  // sticky. When stat fails, the zeroed struct makes the result 0.
  return st.st_mode & 07777;
}

// A client's files in a temporary directory: the test CA (beside a text
// file without certificates) and the PKI's client leaf.
struct ClientDir {
  testsupport::TempDir tmp;
  ClientFiles files;
  ClientDir() {
    const auto& pki = testsupport::SharedPki();
    std::filesystem::create_directory(tmp.File("cas"));
    std::filesystem::copy_file(pki.ca_cert, tmp.File("cas/SSCert.pem"));
    Put(tmp.File("cas/README"), "no certificate here\n");
    // The CA directory keeps its trailing slash because TrustedCertificates joins directory and
    // file name without adding one. No file is created for the TLS policy path, so these clients
    // are built with a policy file that does not exist.
    files = {tmp.File("cas/"), pki.client_cert, pki.client_key, tmp.File("no-tls.config")};
  }
};

// Each test gets a fresh peer and directory, but the clients under test are globals of
// httpclient.cc and outlive a test. A test that posts must therefore first set up the client it
// uses.
class Clients : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.valid()); }
  const testsupport::Pki& pki_ = testsupport::SharedPki();
  // Must stay declared after pki_, since members are initialised in declaration order and this one
  // reads its certificate paths from there.
  FakePeer peer_{pki_.server_cert, pki_.server_key, pki_.ca_cert.c_str()};
  ClientDir dir_;
};

// Only text is built here. Post checks the address separately, which is why fe80::1 gets a URI in
// this test but is refused when something is posted to it.
TEST_F(Clients, AgentAddresses) {
  EXPECT_EQ(getAgentURI("server1"), "https://server1:8000");
  EXPECT_EQ(getAgentURI("server1:9443"), "https://server1:9443");
  EXPECT_EQ(getAgentURI("fe80::1"), "https://fe80::1");  // a colon anywhere: used as it is
}

TEST_F(Clients, PostsJsonWithTheClientCertificateAndJudgesTheStatus) {
  ASSERT_EQ(InitHttpClient(dir_.files), nullptr);
  struct Case {
    Answer answer;
    std::string error;  // "" for success
  };
  // Post turns a status from 300 to 599 into an error worded with the standard phrase. For 599
  // that phrase is empty, so the error text is "" just as for a success, and the separate ok()
  // check in the loop is what tells the two apart.
  const Case cases[] = {
      {{200, R"({"ok":true})"}, ""},
      {{400, "no such path"}, "Bad Request"},
      {{404, "gone"}, "Not Found"},
      {{500, "boom"}, "Internal Server Error"},
      {{299, "odd"}, ""},
      {{599, "odd"}, ""},  // an error status without a standard phrase
      // A redirect is not followed: it fails like any other status from 300.
      {{302, "elsewhere", "/other"}, "Found"},
  };
  for (const auto& c : cases) {
    // The script refers to the loop's current case, so the post that it answers has to finish
    // within the same iteration.
    peer_.Script([&](const testing::SeenRequest&) { return c.answer; });
    size_t before = peer_.Seen().size();
    auto r = PostToAgent(peer_.host(), "/api/v1/getfileinfo", Json("/media/duv/v/<a&b>"));
    // Exactly one more request also proves that the 302 was not followed, because its target
    // /other would have come back to this same peer.
    ASSERT_EQ(peer_.Seen().size(), before + 1) << c.answer.status;
    EXPECT_EQ(r.ok() ? "" : r.err()->Error(), c.error) << c.answer.status;
    if (c.answer.status >= 300 && c.answer.status < 600) {
      EXPECT_FALSE(r.ok()) << c.answer.status;
    }
    // A result can carry a value and an error together: the reply's body is handed back for the
    // failing statuses too.
    ASSERT_TRUE(r.has_value()) << c.answer.status;
    EXPECT_EQ(*r, c.answer.body);
  }
  auto seen = peer_.Seen().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/api/v1/getfileinfo");
  EXPECT_EQ(seen.body, R"("/media/duv/v/\u003ca\u0026b\u003e")");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.client_cn, "kexoclient");
}

TEST_F(Clients, PolicyHostIsTheCommonNameOfTheFirstCertificate) {
  // The certificate file holds a chain: the leaf, then its CA.
  Put(dir_.tmp.File("chain.pem"), Slurp(pki_.client_cert) + Slurp(pki_.ca_cert));
  ClientFiles files = dir_.files;
  files.cert_file = dir_.tmp.File("chain.pem");
  ASSERT_EQ(InitHttpClientToPolicy(files), nullptr);
  // Only the first PEM block is read for the name, so the leaf has to come before its CA in the
  // file; in the other order the CA's name would be returned.
  EXPECT_EQ(PolicyHost(), "kexoclient");
  peer_.Script([](const testing::SeenRequest&) { return Answer{200, "{}"}; });
  // The request goes to the scripted peer's own address; PolicyHost only supplies a name and does
  // not choose the target of PostToPolicy.
  auto r = PostToPolicy(peer_.host(), "/api/v1/policy/integrity/update_run_info", Json{{"runningstatus", "Started"}});
  ASSERT_TRUE(r.ok()) << r.err()->Error();
  EXPECT_EQ(peer_.Seen().back().body, R"({"runningstatus":"Started"})");
}

TEST_F(Clients, RefusedSetUps) {
  Put(dir_.tmp.File("nopem.pem"), "not a certificate\n");
  std::filesystem::create_directory(dir_.tmp.File("with-subdir"));
  // A good CA lies beside the nested directory, so the refusal can only come from the entry that
  // cannot be read as a file, not from a lack of certificates.
  std::filesystem::copy_file(pki_.ca_cert, dir_.tmp.File("with-subdir/ca.pem"));
  std::filesystem::create_directory(dir_.tmp.File("with-subdir/nested"));
  struct Case {
    const char* what;
    std::function<void(ClientFiles&)> change;
  };
  // Each case spoils one path of an otherwise working set. Build only checks that the key file can
  // be read, so the key that belongs to another certificate is found out later, when
  // http::Client::New is given the pair.
  const Case cases[] = {
      {"CA directory missing", [&](ClientFiles& f) { f.ca_dir = dir_.tmp.File("absent/"); }},
      {"CA directory holds a directory", [&](ClientFiles& f) { f.ca_dir = dir_.tmp.File("with-subdir/"); }},
      {"certificate file missing", [&](ClientFiles& f) { f.cert_file = dir_.tmp.File("absent.pem"); }},
      {"certificate without PEM block", [&](ClientFiles& f) { f.cert_file = dir_.tmp.File("nopem.pem"); }},
      {"key missing", [&](ClientFiles& f) { f.key_file = dir_.tmp.File("absent.key"); }},
      {"key of another certificate", [&](ClientFiles& f) { f.key_file = pki_.server_key; }},
  };
  for (const auto& c : cases) {
    ClientFiles files = dir_.files;
    c.change(files);
    EXPECT_NE(InitHttpClientToPolicy(files), nullptr) << c.what;
    // A failed set-up also clears the client and host name left by an earlier successful one, so
    // the next post ends with the "not initialised" error instead of using old credentials.
    EXPECT_EQ(PolicyHost(), "") << c.what;
    EXPECT_FALSE(PostToPolicy(peer_.host(), "/x", Json::object()).ok()) << c.what;
  }
  EXPECT_TRUE(peer_.Seen().empty());
}

TEST_F(Clients, PeersThatCannotBeVerifiedGetNoRequest) {
  // A peer whose certificate comes from another CA.
  FakePeer stranger(pki_.other_server_cert, pki_.other_server_key, pki_.ca_cert.c_str());
  ASSERT_TRUE(stranger.valid());
  ASSERT_EQ(InitHttpClient(dir_.files), nullptr);
  auto r = PostToAgent(stranger.host(), "/api/v1/getfileinfo", Json("/a"));
  EXPECT_TRUE(platform::http::IsKind(r.err(), platform::http::ErrorKind::Tls)) << platform::ErrorText(r.err());
  // The handshake fails before a reply head arrives, so there is no partial body to return and the
  // result holds the error alone.
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(stranger.Seen().empty());

  // A trust directory without any certificate builds a client that trusts
  // nobody.
  ClientFiles none = dir_.files;
  std::filesystem::create_directory(dir_.tmp.File("empty-cas"));
  Put(dir_.tmp.File("empty-cas/notes.txt"), "nothing\n");
  none.ca_dir = dir_.tmp.File("empty-cas/");
  // With an empty bundle, Build still checks the key pair and then returns no client, only a
  // stored reason. Set-up therefore succeeds, and each later post fails with that reason before
  // any connection is made.
  ASSERT_EQ(InitHttpClient(none), nullptr);
  EXPECT_FALSE(PostToAgent(peer_.host(), "/api/v1/getfileinfo", Json("/a")).ok());
  EXPECT_TRUE(peer_.Seen().empty());
}

TEST_F(Clients, APeerThatNeverAnswersEndsThePostAtTheIdleLimit) {
  // The short limits keep the test quick: the peer accepts the request and then stays silent, so
  // only a timeout can end the post.
  ASSERT_EQ(InitHttpClient(dir_.files, ClientLimits{1s, 300ms}), nullptr);
  peer_.Script([](const testing::SeenRequest&) { return Answer::Hang(); });
  auto r = PostToAgent(peer_.host(), "/api/v1/getfileinfo", Json("/a"));
  EXPECT_TRUE(platform::http::IsKind(r.err(), platform::http::ErrorKind::Timeout)) << platform::ErrorText(r.err());
}

// What the debug log shows while f runs.
std::string DebugLogOf(const std::function<void()>& f) {
  // The level and the capture are restored by plain statements below, so f has to return normally.
  // It must not call DebugLogOf itself, as GoogleTest allows one stderr capture at a time.
  kxlog::SetLogLevel("debug");
  ::testing::internal::CaptureStderr();
  f();
  std::string log = ::testing::internal::GetCapturedStderr();
  kxlog::SetLogLevel("error");
  return log;
}

TEST_F(Clients, AReplyThatBreaksOffReturnsWhatCameOfItsBody) {
  ASSERT_EQ(InitHttpClient(dir_.files, ClientLimits{1s, 300ms}), nullptr);
  const std::string base = "https://" + peer_.host();
  struct Case {
    const char* what;
    Answer answer;
    std::string log;   // the debug line (quotes escaped as the log writes them)
    bool body;         // whether a body comes back
    std::string want;  // the body
  };
  // The first reply breaks off after 9 body bytes, which are exactly {"Size": with its trailing
  // space. The head had arrived, so Post reports a read error and returns those bytes; without a
  // head it reports a send error and returns no value.
  const Case cases[] = {
      {"body cut short", Answer::CutAfter(200, R"({"Size": 4096, "IsDir": false})", 9),
       "Error reading response for post request from Agent: " + base + R"((\"/a\"))", true, R"({"Size": )"},
      {"no head at all", Answer::Hang(), "Error sending post to Agent: " + base + R"((\"/a\"))", false, ""},
  };
  for (const auto& c : cases) {
    peer_.Script([&](const testing::SeenRequest&) { return c.answer; });
    // The starting error is overwritten inside the lambda; its text would show up in a failure
    // message only if the post had never run.
    platform::Result<std::string> r = platform::NewError("not run");
    std::string log = DebugLogOf([&] { r = PostToAgent(peer_.host(), "/api/v1/getfileinfo", Json("/a")); });
    EXPECT_FALSE(r.ok()) << c.what;
    EXPECT_THAT(log, HasSubstr(c.log)) << c.what;
    ASSERT_EQ(r.has_value(), c.body) << c.what;
    if (c.body) {
      EXPECT_EQ(*r, c.want) << c.what;
    }
  }
  // The policy client words it with its own name.
  ASSERT_EQ(InitHttpClientToPolicy(dir_.files), nullptr);
  peer_.Script([](const testing::SeenRequest&) { return Answer::CutAfter(200, "{\"a\":1}", 2); });
  std::string log = DebugLogOf([&] { (void)PostToPolicy(peer_.host(), "/x", Json::object()); });
  // An empty JSON object is marshalled as {}, which gives the ({}) at the end of the log line.
  EXPECT_THAT(log, HasSubstr("Error reading response for post request from Policy: " + base + "({})"));
}

TEST_F(Clients, AgentAddressesThatAreNoHostAndPortAreRefusedUnsent) {
  ASSERT_EQ(InitHttpClient(dir_.files), nullptr);
  ASSERT_EQ(InitHttpClientToPolicy(dir_.files), nullptr);
  peer_.Script([](const testing::SeenRequest&) { return Answer{200, "{}"}; });
  const std::string port = std::to_string(peer_.port());
  // Each would reach the peer (or another host) if it went into the URL
  // as it stands.
  const std::string refused[] = {
      "someone@127.0.0.1:" + port, "a/b@127.0.0.1:" + port, "127.0.0.1:" + port + "/api",
      "127.0.0.1:" + port + "?q", "127.0.0.1:" + port + "#f", "127.0.0.1:" + port + " ",
      "127.0.0.1:",                "127.0.0.1:99999",        "fe80::1",
      "",                          "a/b@c",
  };
  // The list mixes user-info, path, query and fragment characters, a trailing blank, an empty
  // port, a port above 65535, an IPv6 address without brackets and an empty name. Post checks the
  // bare target before the client is used, so neither client opens a connection.
  for (const auto& host : refused) {
    platform::Result<std::string> r = platform::NewError("not run");
    std::string log = DebugLogOf([&] { r = PostToAgent(host, "/api/v1/getfileinfo", Json("/a")); });
    ASSERT_FALSE(r.ok()) << host;
    EXPECT_THAT(r.err()->Error(), HasSubstr("address")) << host;
    EXPECT_FALSE(r.has_value()) << host;
    EXPECT_THAT(log, HasSubstr("Error generating post request for Agent: " + getAgentURI(host) + " with error "))
        << host;
    EXPECT_FALSE(PostToPolicy(host, "/x", Json::object()).ok()) << host;
  }
  EXPECT_THAT(peer_.Seen(), ::testing::IsEmpty());

  // These two are the control: the same peer, port and script do answer a well-formed address, so
  // the silence above comes from the refusal and not from a dead peer.
  for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port}) {
    auto r = PostToAgent(host, "/api/v1/getfileinfo", Json("/a"));
    EXPECT_TRUE(r.ok()) << host << ": " << platform::ErrorText(r.err());
  }
  EXPECT_EQ(peer_.Seen().size(), 2u);
}

TEST_F(Clients, DamagedCertificatesInTheTrustDirectoryArePassedOver) {
  const std::string ca = Slurp(pki_.ca_cert);
  // The two bad blocks fail at different stages: this one is well-formed base64 that holds no
  // certificate, while the next cannot even be decoded as base64.
  const std::string bad_der = "-----BEGIN CERTIFICATE-----\nMIIBAAAAAAAA\n-----END CERTIFICATE-----\n";
  const std::string bad_base64 = "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n";
  // The CA with lines left out of its middle.
  std::string cut = ca;
  // Erases 130 characters after the first newline at or past offset 100. With the usual
  // 64-character lines that is two whole lines with their newlines (2 x 65), so markers and base64
  // stay well formed and only the certificate inside is too short.
  cut.erase(cut.find('\n', 100) + 1, 130);
  // Were the system's roots used, this one would be trusted.
  ::setenv("SSL_CERT_FILE", pki_.ca_cert.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir_.tmp.File("cas").c_str(), 1);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    bool trusted;
  };
  const Case cases[] = {
      {"a damaged file beside a good one", {{"a-bad.pem", bad_der}, {"b-ca.pem", ca}}, true},
      {"damaged blocks around the good one", {{"bundle.pem", bad_base64 + ca + cut}}, true},
      {"only damaged certificates", {{"a-bad.pem", bad_der + bad_base64}, {"b-cut.pem", cut}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string dir = dir_.tmp.File("trust" + std::to_string(++n) + "/");
    std::filesystem::create_directory(dir);
    // TrustedCertificates reads files in name order, so the a- and b- prefixes make sure that the
    // damaged file is met before the good one.
    for (const auto& [name, content] : c.files) Put(dir + name, content);
    ClientFiles files = dir_.files;
    files.ca_dir = dir;
    // The start-up goes on in every case.
    ASSERT_EQ(InitHttpClient(files), nullptr) << c.what;
    peer_.Script([](const testing::SeenRequest&) { return Answer{200, "{}"}; });
    size_t before = peer_.Seen().size();
    auto r = PostToAgent(peer_.host(), "/api/v1/getfileinfo", Json("/a"));
    EXPECT_EQ(r.ok(), c.trusted) << c.what << ": " << platform::ErrorText(r.err());
    // In the untrusted case the bundle ends up empty, so the post fails without a connection and
    // the count must not move.
    ASSERT_EQ(peer_.Seen().size(), before + (c.trusted ? 1 : 0)) << c.what;
    if (c.trusted) {
      EXPECT_EQ(peer_.Seen().back().client_cn, "kexoclient") << c.what;
    }
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

TEST_F(Clients, FileInformationFromTheAgent) {
  ASSERT_EQ(InitHttpClient(dir_.files), nullptr);
  struct Case {
    Answer answer;
    std::string error;  // substring; "" for success
    // Compared only when error is empty; the failing cases leave it at its defaults.
    FileInfo want;
  };
  // The first reply shows that keys match in any letter case, unknown keys are ignored and the
  // offset is applied: 07:08:09.5 at +02:00 is 05:08:09.5 UTC, or 1714972089 seconds and 500 ms.
  // Fields left out keep their zero values. The last reply is the largest time that a 64-bit
  // nanosecond clock can hold.
  const Case cases[] = {
      {{200, R"({"size": 4096, "MODTIME": "2024-05-06T07:08:09.5+02:00", "isdir": true, "Other": 1})"},
       "",
       {4096, std::chrono::system_clock::from_time_t(1714972089) + 500ms, true}},
      {{200, R"({"Size": 7})"}, "", {7, {}, false}},
      {{400, "path does not exist"}, "Bad Request", {}},
      {{200, "not json"}, "invalid character", {}},
      {{200, R"({"Size": "big"})"}, "cannot unmarshal string into field Size", {}},
      {{200, R"({"ModTime": "yesterday"})"}, "parsing time", {}},
      // A time beyond what the clock holds is refused, not read as another.
      {{200, R"({"ModTime": "9999-12-31T23:59:59Z"})"}, "parsing time", {}},
      {{200, R"({"ModTime": "2262-04-11T23:47:16.854775807Z"})"},
       "",
       {0, std::chrono::system_clock::time_point::max(), false}},
  };
  for (const auto& c : cases) {
    peer_.Script([&](const testing::SeenRequest&) { return c.answer; });
    auto info = GetFileInfoFromAgentVolume("/media/duv/VOL1_CBV/a.txt", peer_.host());
    if (c.error.empty()) {
      ASSERT_TRUE(info.ok()) << c.answer.body << ": " << info.err()->Error();
      EXPECT_EQ(info->Size, c.want.Size);
      EXPECT_EQ(info->ModTime, c.want.ModTime);
      EXPECT_EQ(info->IsDir, c.want.IsDir);
    } else {
      ASSERT_FALSE(info.ok()) << c.answer.body;
      EXPECT_THAT(info.err()->Error(), HasSubstr(c.error));
    }
  }
  // The 400 answer is told by its exact text.
  peer_.Script([](const testing::SeenRequest&) { return Answer{400, ""}; });
  // Here the whole error text is compared, not a substring, so any wording added around the status
  // phrase on the way up would fail the test.
  EXPECT_EQ(GetFileInfoFromAgentVolume("/x", peer_.host()).err()->Error(), "Bad Request");
  EXPECT_EQ(peer_.Seen().back().body, R"("/x")");
}

// ---- reports -------------------------------------------------------------------

TEST(Reports, LayoutOfARecord) {
  // An empty list is written as null, not as []. RunListSiblings produces such a record when the
  // file is its parent's only child, since it leaves the file itself out.
  SiblingsInfo only_child{"f<1>", "p&1", "1700000000", {}};
  EXPECT_EQ(platform::json::MarshalIndent(only_child.ToJson(), "", "  ").value(),
            "{\n"
            "  \"FileId\": \"f\\u003c1\\u003e\",\n"
            "  \"ParentId\": \"p\\u00261\",\n"
            "  \"TimeStamp\": \"1700000000\",\n"
            "  \"Siblings\": null\n"
            "}");
  // Fractions of a second lose their trailing zeros, so 250 ms is written as .25, and a whole
  // second has no fraction at all.
  OrphanObjects orphans{"acct", "bkt", "1700000000",
                        {{"k1", std::chrono::system_clock::from_time_t(1700000000) + 250ms, 42},
                         {"k2", std::chrono::system_clock::from_time_t(1700000001), 0}}};
  EXPECT_EQ(platform::json::MarshalIndent(orphans.ToJson(), "", "  ").value(),
            "{\n"
            "  \"CloudAccountName\": \"acct\",\n"
            "  \"BucketName\": \"bkt\",\n"
            "  \"TimeStamp\": \"1700000000\",\n"
            "  \"Orphans\": [\n"
            "    {\n"
            "      \"ObjectID\": \"k1\",\n"
            "      \"LastModified\": \"2023-11-14T22:13:20.25Z\",\n"
            "      \"Size\": 42\n"
            "    },\n"
            "    {\n"
            "      \"ObjectID\": \"k2\",\n"
            "      \"LastModified\": \"2023-11-14T22:13:21Z\",\n"
            "      \"Size\": 0\n"
            "    }\n"
            "  ]\n"
            "}");
  // The time stamp is cut to whole seconds, not rounded: 999 ms later is still the same stamp.
  EXPECT_EQ(TimeStampOf(std::chrono::system_clock::from_time_t(1700000000) + 999ms), "1700000000");
}

TEST(Reports, WritingCreatesTheDirectoryAndReplacesAFileKeepingItsMode) {
  testsupport::TempDir tmp;
  const std::string path = tmp.File("get-parent/parents1.json");
  ParentInfo first{"f1", "1", {"p1", "p2"}};
  ASSERT_EQ(WriteReportIntoJson(first, path), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(tmp.File("get-parent")));
  EXPECT_EQ(ModeOf(path), 0600u);
  // The file holds exactly the marshalled text, without a newline at the end.
  EXPECT_EQ(Slurp(path), platform::json::MarshalIndent(first.ToJson(), "", "  ").value());

  // A mode other than the 0600 of a new file is set first, so that the check below can tell a kept
  // mode from a freshly applied one.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ParentInfo second{"f2", "2", {"p3"}};
  ASSERT_EQ(WriteReportIntoJson(second, path), nullptr);
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_THAT(Slurp(path), HasSubstr("\"f2\""));
  // The second report is shorter than the first, so a write that did not drop the old content
  // would leave p2 behind in the tail.
  EXPECT_THAT(Slurp(path), ::testing::Not(HasSubstr("p2")));

  // Only the last level is made: a missing parent level fails the write.
  ::testing::internal::CaptureStdout();
  EXPECT_NE(WriteReportIntoJson(second, tmp.File("a/b/c.json")), nullptr);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Error unable to create folder for dataintegrity  mkdir"));
  EXPECT_THAT(out, HasSubstr("WriteReportIntoJson: Failed writing report in the json file\n\n"));
}

TEST(Reports, NamesStayInsideTheReportsDirectory) {
  const std::string dir = "/r/";
  struct Case {
    std::string account, bucket;
    std::string want;  // "" for refused
  };
  // A slash becomes %2F and the percent sign itself %25, so a name that already contains %2F
  // cannot collide with one that contains a slash. Two dots may stay here because they are only
  // part of a longer directory name.
  const Case cloud[] = {
      {"acct", "bkt", "/r/orphans-acct-bkt-9/orphan2.json"},
      {"../../etc", "b/c", "/r/orphans-..%2F..%2Fetc-b%2Fc-9/orphan2.json"},
      {"50%", "..", "/r/orphans-50%25-..-9/orphan2.json"},
  };
  for (const auto& c : cloud) {
    auto loc = CloudOrphanLocation(dir, c.account, c.bucket, "9");
    ASSERT_TRUE(loc.ok()) << c.account;
    EXPECT_EQ(loc->File(2), c.want);
  }
  auto volume = VolumeOrphanLocation(dir, "host/1", "vol", "9");
  ASSERT_TRUE(volume.ok());
  EXPECT_EQ(volume->File(1), "/r/orphans-in-db-for-tier-host%2F1-vol-9/orphans1.json");

  // Only the first field is used as the id, and here it is the whole directory name. An empty id
  // or "." would mean the reports directory itself and ".." its parent, so they are refused. The
  // last id gives its length explicitly, since the literal would otherwise end at the NUL.
  const Case ids[] = {{"abc", "", "/r/abc/"}, {"a/b", "", "/r/a%2Fb/"}, {"..", "", ""}, {".", "", ""},
                      {"", "", ""},          {std::string("a\0b", 3), "", ""}};
  for (const auto& c : ids) {
    auto d = ValidationReportDir(dir, c.account);
    EXPECT_EQ(d.ok() ? *d : "", c.want) << c.account;
  }
}

struct BatchCase {
  int records;
  std::vector<int> per_file;  // records in orphan1.json, orphan2.json, ...
};

TEST(Reports, CloudOrphansAreWrittenAThousandPerFile) {
  // The counts sit around the limit of 1000: a full batch must not be followed by an empty file,
  // and one record more must open a second file.
  const BatchCase cases[] = {{0, {}}, {1000, {1000}}, {1001, {1000, 1}}, {2500, {1000, 1000, 500}}};
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    auto loc = CloudOrphanLocation(tmp.path() + "/", "acct", "bkt", "77");
    ASSERT_TRUE(loc.ok());
    BatchedReport<OrphanObjects> report({"acct", "bkt", "77", {}}, *loc, "No orphan object found");
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < c.records; ++i) report.Add({"key" + std::to_string(i), {}, i});
    // Writes the records still held back and prints the closing line, so it has to run before the
    // capture ends and before the files are read.
    report.Finish();
    std::string out = ::testing::internal::GetCapturedStdout();

    const std::string report_dir = tmp.path() + "/orphans-acct-bkt-77";
    if (c.per_file.empty()) {
      EXPECT_EQ(out, "No orphan object found\n");
      EXPECT_FALSE(std::filesystem::exists(report_dir));
      continue;
    }
    EXPECT_EQ(out, "Reports can be found at location " + report_dir + "\n") << c.records;
    // Index of the record that should open the next file. For 2500 records it runs 0, 1000, 2000,
    // which shows that order is kept and nothing is skipped or repeated where files meet.
    int next = 0;
    for (size_t k = 0; k < c.per_file.size(); ++k) {
      auto doc = platform::json::Parse(Slurp(loc->File(static_cast<int64_t>(k) + 1)));
      ASSERT_TRUE(doc.ok()) << c.records << " file " << k + 1;
      EXPECT_EQ((*doc)["CloudAccountName"], "acct");
      EXPECT_EQ((*doc)["TimeStamp"], "77");
      const auto& orphans = (*doc)["Orphans"];
      ASSERT_EQ(static_cast<int>(orphans.size()), c.per_file[k]) << c.records << " file " << k + 1;
      EXPECT_EQ(orphans.front()["ObjectID"], "key" + std::to_string(next));
      next += c.per_file[k];
    }
    EXPECT_FALSE(std::filesystem::exists(loc->File(static_cast<int64_t>(c.per_file.size()) + 1)));
  }
}

TEST(Reports, ValidationEntriesFromManyTasksAreNamedByTheirCount) {
  const BatchCase cases[] = {{2345, {1000, 1000, 345}}, {2000, {1000, 1000}}};
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    auto dir = ValidationReportDir(tmp.path() + "/", "file-1");
    ASSERT_TRUE(dir.ok());
    ValidationBatch batch(*dir);
    std::vector<std::thread> tasks;
    constexpr int kTasks = 5;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        // Task t adds the records t, t+5, t+10 and so on, so the five tasks together add each
        // index exactly once, whatever the total.
        for (int i = t; i < c.records; i += kTasks) batch.Add({"id" + std::to_string(i), "/p", "exists"});
      });
    }
    // The last file is named by the final count, so every task must be done before Finish runs.
    for (auto& t : tasks) t.join();
    batch.Finish();

    std::set<std::string> ids;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(*dir)) names.push_back(e.path().filename());
    // Directory iteration has no fixed order. Sorting as text is enough because these names all
    // have four digits.
    std::sort(names.begin(), names.end());
    std::vector<std::string> want = {"1000.json", "2000.json"};
    if (c.records % 1000) want.push_back(std::to_string(c.records) + ".json");
    EXPECT_EQ(names, want);
    for (size_t k = 0; k < names.size(); ++k) {
      auto doc = platform::json::Parse(Slurp(*dir + names[k]));
      ASSERT_TRUE(doc.ok());
      EXPECT_EQ(static_cast<int>((*doc)["entries"].size()), c.per_file[k]);
      for (const auto& e : (*doc)["entries"]) ids.insert(e["fileid"].get<std::string>());
    }
    // The ids are collected in a set and the file sizes add up to the record count, so an equal
    // size here means that no entry was lost or written twice between the tasks.
    EXPECT_EQ(static_cast<int>(ids.size()), c.records);
  }
}

TEST(Console, Formats) {
  struct Case {
    double bytes;
    const char* want;
  };
  // The unit is chosen before rounding: 1048575 is below one MB, and 1023.999 KB prints as 1024.00
  // KB. The last value is 2 to the 90th; YB is the largest unit, so the number grows to 1024.00
  // instead of moving on.
  const Case cases[] = {{0, "0.00 Bytes"},         {1023, "1023.00 Bytes"},     {1024, "1.00 KB"},
                        {1536, "1.50 KB"},         {1048575, "1024.00 KB"},     {1048576, "1.00 MB"},
                        {1099511627776.0, "1.00 TB"}, {1237940039285380274899124224.0, "1024.00 YB"}};
  for (const auto& c : cases) EXPECT_EQ(getHumanReadableFormat(c.bytes), c.want) << c.bytes;

  ::testing::internal::CaptureStdout();
  PrintConsole("Total", 3, "objects");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Total 3 objects\n\n");

  // Account rows reach log lines with their secrets masked.
  kxalmsg::DbCloudAccount account{7, "acct", "AWSS3", "https://s3", "r1", "", "AKID", "sealed-secret", "{json}", "p"};
  // The sealed secret and the JSON field are both replaced by ****, while the access key id stays
  // readable. The empty field before it leaves two spaces in a row.
  EXPECT_EQ(platform::Sprintf("%v", account), "{7 acct AWSS3 https://s3 r1  AKID **** **** p}");
}

}  // namespace
}  // namespace kexointegrity::common
