#include "platform/sigv4/sigv4.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base/encoding.h"
#include "platform/base/timefmt.h"
#include "testsupport/testsupport.h"

namespace platform::sigv4 {
namespace {

using std::chrono::system_clock;

system_clock::time_point At(int y, int mo, int d, int h, int mi, int s) {
  return platform::UtcTime(y, mo, d, h, mi, s).value();
}

const Credentials kExampleCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};

std::string HeaderValue(const HeaderList& h, std::string_view name) {
  std::string found;
  int n = 0;
  for (const auto& [k, v] : h) {
    if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) {
      found = v;
      ++n;
    }
  }
  EXPECT_LE(n, 1) << "header " << name << " appears " << n << " times";
  return found;
}

// The signing examples published for S3 (bucket examplebucket, 24 May 2013).
TEST(SignTest, PublishedS3Examples) {
  struct Case {
    const char* name;
    const char* method;
    const char* url;
    HeaderList headers;
    std::string payload_hash;
    const char* signed_headers;
    const char* signature;
  };
  const std::string put_body = "Welcome to Amazon S3.";
  const Case cases[] = {
      {"get object with range", "GET", "https://examplebucket.s3.amazonaws.com/test.txt",
       {{"Range", "bytes=0-9"}}, std::string(kEmptyPayloadHash),
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"put object", "PUT", "https://examplebucket.s3.amazonaws.com/test$file.text",
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
       Sha256Hex(put_body), "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"get bucket lifecycle", "GET", "https://examplebucket.s3.amazonaws.com/?lifecycle", {},
       std::string(kEmptyPayloadHash), "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects", "GET", "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J", {},
       std::string(kEmptyPayloadHash), "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestToSign req{c.method, c.url, c.headers};
    auto sig = Sign(req, kExampleCreds, "us-east-1", "s3", At(2013, 5, 24, 0, 0, 0), c.payload_hash);
    ASSERT_TRUE(sig.ok()) << ErrorText(sig.err());
    EXPECT_EQ(sig->signed_headers, c.signed_headers);
    EXPECT_EQ(sig->signature, c.signature);
    EXPECT_EQ(HeaderValue(req.headers, "Authorization"),
              std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                          "aws4_request, SignedHeaders=") +
                  c.signed_headers + ", Signature=" + c.signature);
    EXPECT_EQ(HeaderValue(req.headers, "x-amz-date"), "20130524T000000Z");
    EXPECT_EQ(HeaderValue(req.headers, "x-amz-content-sha256"), c.payload_hash);
    EXPECT_EQ(HeaderValue(req.headers, "host"), "examplebucket.s3.amazonaws.com");
  }
}

TEST(SignTest, PublishedExampleIntermediates) {
  RequestToSign req{"GET", "https://examplebucket.s3.amazonaws.com/test.txt", {{"Range", "bytes=0-9"}}};
  auto sig = Sign(req, kExampleCreds, "us-east-1", "s3", At(2013, 5, 24, 0, 0, 0), kEmptyPayloadHash);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->canonical_request,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sig->string_to_sign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
}

// Signing again (a retry) replaces the signer's headers instead of adding a
// second copy; a session token is sent and signed.
TEST(SignTest, ResignReplacesOwnHeadersAndSignsToken) {
  Credentials creds = kExampleCreds;
  creds.session_token = "token/with+chars==";
  RequestToSign req{"GET", "https://examplebucket.s3.amazonaws.com/test.txt", {{"Range", "bytes=0-9"}}};
  auto first = Sign(req, creds, "us-east-1", "s3", At(2013, 5, 24, 0, 0, 0), kEmptyPayloadHash);
  ASSERT_TRUE(first.ok());
  auto second = Sign(req, creds, "us-east-1", "s3", At(2013, 5, 24, 0, 0, 5), kUnsignedPayload);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(req.headers.size(), 6u);  // Range Host X-Amz-Date X-Amz-Content-SHA256 token Authorization
  EXPECT_EQ(HeaderValue(req.headers, "x-amz-date"), "20130524T000005Z");
  EXPECT_EQ(HeaderValue(req.headers, "x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(HeaderValue(req.headers, "x-amz-security-token"), creds.session_token);
  EXPECT_EQ(HeaderValue(req.headers, "authorization"), second->authorization);
  EXPECT_EQ(second->signed_headers,
            "host;range;x-amz-content-sha256;x-amz-date;x-amz-security-token");
  EXPECT_NE(first->signature, second->signature);
}

TEST(SignTest, CanonicalizeUrls) {
  struct Case {
    const char* url;
    bool double_encode;
    const char* host;
    const char* uri;
    const char* query;
  };
  const Case cases[] = {
      {"http://h", false, "h", "/", ""},
      {"https://h:443/b/k", false, "h", "/b/k", ""},
      {"http://h:80/b/k", false, "h", "/b/k", ""},
      {"http://H.Example.COM:9000/B/K", false, "h.example.com:9000", "/B/K", ""},
      {"http://user:pw@h:8080/b", false, "h:8080", "/b", ""},
      {"http://[::1]:9000/b", false, "[::1]:9000", "/b", ""},
      // Each segment encoded exactly once, whatever encoding the URL used.
      {"http://h/b/a%20b/%7euser/x+y", false, "h", "/b/a%20b/~user/x%2By", ""},
      {"http://h/b/a%2Fb", false, "h", "/b/a%2Fb", ""},
      {"http://h/b/%C3%BC%E2%82%AC", false, "h", "/b/%C3%BC%E2%82%AC", ""},
      {"http://h/b/100%", false, "h", "/b/100%25", ""},
      {"http://h/b/./../k//", false, "h", "/b/./../k//", ""},
      {"http://h/b/a%20b", true, "h", "/b/a%2520b", ""},
      // Query: decoded, re-encoded, sorted by key then value, "=" always.
      {"http://h/?prefix=J&max-keys=2", false, "h", "/", "max-keys=2&prefix=J"},
      {"http://h/?delete", false, "h", "/", "delete="},
      {"http://h/?b=2&a=z&a=y&&c=", false, "h", "/", "a=y&a=z&b=2&c="},
      {"http://h/?k=a%20b%2Fc~&x=%7e+", false, "h", "/", "k=a%20b%2Fc~&x=~%2B"},
      {"http://h/p?x=1#frag", false, "h", "/p", "x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = Canonicalize(c.url, Options{c.double_encode});
    ASSERT_TRUE(got.ok()) << ErrorText(got.err());
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->uri, c.uri);
    EXPECT_EQ(got->query, c.query);
  }
}

TEST(SignTest, RefusesBadInputWithoutTouchingRequest) {
  struct Case {
    const char* name;
    RequestToSign req;
    Credentials creds;
    const char* region;
  };
  const Case cases[] = {
      {"no secret", {"GET", "http://h/", {}}, {"AK", "", ""}, "r"},
      {"no access key", {"GET", "http://h/", {}}, {"", "SK", ""}, "r"},
      {"no region", {"GET", "http://h/", {}}, {"AK", "SK", ""}, ""},
      {"no scheme", {"GET", "h/b", {}}, {"AK", "SK", ""}, "r"},
      {"ftp", {"GET", "ftp://h/b", {}}, {"AK", "SK", ""}, "r"},
      {"no host", {"GET", "http:///b", {}}, {"AK", "SK", ""}, "r"},
      {"bad port", {"GET", "http://h:8x/b", {}}, {"AK", "SK", ""}, "r"},
      {"header injection", {"GET", "http://h/", {{"X-A", "v\r\nX-B: w"}}}, {"AK", "SK", ""}, "r"},
      {"token injection", {"GET", "http://h/", {}}, {"AK", "SK", "t\nX: y"}, "r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestToSign req = c.req;
    auto sig = Sign(req, c.creds, c.region, "s3", At(2020, 1, 1, 0, 0, 0), kEmptyPayloadHash);
    ASSERT_FALSE(sig.ok());
    EXPECT_EQ(ErrorText(sig.err()).find("SK"), std::string::npos);  // no secret in the text
    EXPECT_EQ(req.headers, c.req.headers);
  }
}

// Several threads signing with different secrets at once: the shared cache
// of signing keys gives each the key of its own secret.
TEST(SignTest, ConcurrentSigningWithDifferentSecrets) {
  auto sign = [](int i) {
    RequestToSign req{"GET", "https://h/b/k" + std::to_string(i), {}};
    Credentials creds{"AK", "secret-" + std::to_string(i % 4), ""};
    return Sign(req, creds, "eu-west-" + std::to_string(i % 3), "s3", At(2021, 6, 1, 12, 0, 0),
                kEmptyPayloadHash)
        .value()
        .signature;
  };
  std::vector<std::string> expected;
  for (int i = 0; i < 24; ++i) expected.push_back(sign(i));
  std::vector<std::string> got(24);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (int i = t; i < 24; i += 4) got[i] = sign(i);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(got, expected);
}

// ---- Cross-check against an independent signer (botocore) ----

// Builds each case's URL with Python's own quoting and signs it with
// botocore at a fixed time; prints the URLs, Authorization headers and
// canonical requests as JSON.
constexpr const char* kBotocoreScript = R"PY(
import datetime, json, sys
from unittest import mock
from urllib.parse import quote
from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

cases = json.load(open(sys.argv[1]))
out = []
for c in cases:
    url = c['endpoint'] + quote(c['path'], safe='/~')
    if c['params']:
        url += '?' + '&'.join(quote(k, safe='-_.~') + '=' + quote(v, safe='-_.~') for k, v in c['params'])
    req = AWSRequest(method=c['method'], url=url, data=bytes.fromhex(c['body_hex']))
    for k, v in c['headers']:
        req.headers[k] = v
    if not c['s3']:
        req.headers['X-Amz-Content-SHA256'] = c['payload_hash']
    if c['unsigned']:
        req.context['payload_signing_enabled'] = False
    creds = Credentials(c['access_key'], c['secret_key'], c['token'] or None)
    cls = S3SigV4Auth if c['s3'] else SigV4Auth
    auth = cls(creds, c['service'], c['region'])
    seen = {}
    orig = auth.canonical_request
    def record(r, orig=orig, seen=seen):
        seen['cr'] = orig(r)
        return seen['cr']
    auth.canonical_request = record
    when = datetime.datetime.strptime(c['time'], '%Y%m%dT%H%M%SZ')
    with mock.patch('botocore.auth.datetime') as dt:
        dt.datetime.utcnow.return_value = when
        auth.add_auth(req)
    out.append({'url': url, 'authorization': req.headers['Authorization'],
                'content_sha256': req.headers.get('X-Amz-Content-SHA256', ''),
                'canonical_request': seen['cr']})
json.dump(out, sys.stdout)
)PY";

std::string ToHex(std::string_view s) { return platform::HexEncode(s); }

TEST(SignTest, MatchesBotocore) {
  const char* python = "/usr/bin/python3";
  ASSERT_EQ(access(python, X_OK), 0) << "Debian's python3 is needed for the cross-check";

  struct Case {
    const char* name = "";
    std::string method{}, endpoint{}, path{};  // path: raw (unencoded) key path
    std::vector<std::pair<std::string, std::string>> params{};  // raw
    HeaderList headers{};
    std::string body{};
    bool s3 = true;
    bool unsigned_payload = false;
    std::string token{};
    std::string region = "us-east-1";
  };
  const std::string md5 = "XrY7u+Ae7tCTyyK7j1rNww==";
  std::vector<Case> cases = {
      {.name = "list with special query", .method = "GET", .endpoint = "http://127.0.0.1:9000",
       .path = "/bucket",
       .params = {{"list-type", "2"}, {"prefix", "a b&c=d/\xC3\xA9"}, {"continuation-token", "1/+=="}}},
      {.name = "get with range", .method = "GET", .endpoint = "https://s3.eu-central-1.amazonaws.com",
       .path = "/bucket/dir/file name with spaces.txt", .headers = {{"Range", "bytes=0-99"}},
       .region = "eu-central-1"},
      {.name = "put unicode and tilde key", .method = "PUT", .endpoint = "http://localhost:9000",
       .path = "/bucket/\xC3\xBC/\xC3\xB1~tilde (1)+plus!*'().bin",
       .headers = {{"Content-Type", "application/octet-stream"},
                   {"x-amz-meta-md5chksum", md5},
                   {"Content-MD5", md5},
                   {"X-Amz-Meta-Note", "  several   inner \t blanks  "}},
       .body = "hello world"},
      {.name = "delete with token and odd key", .method = "DELETE", .endpoint = "http://127.0.0.1:9000",
       .path = "/bucket/100% #1?x=y&z", .token = "FwoGZXIvYXdzEJr//////////wEaDOd+token="},
      {.name = "multi-delete", .method = "POST", .endpoint = "http://127.0.0.1:9000", .path = "/bucket",
       .params = {{"delete", ""}},
       .headers = {{"Content-MD5", md5}, {"Content-Type", "application/xml"}},
       .body = "<Delete><Object><Key>a</Key></Object><Quiet>false</Quiet></Delete>"},
      {.name = "dot segments stay", .method = "HEAD", .endpoint = "http://127.0.0.1:9000",
       .path = "/bucket/a/./b/../c"},
      {.name = "repeated header and user agent", .method = "GET", .endpoint = "http://127.0.0.1:9000",
       .path = "/bucket/k",
       .headers = {{"X-Amz-Meta-Multi", "one"}, {"X-Amz-Meta-Multi", "two"}, {"User-Agent", "kexo/1.0"}}},
      {.name = "unsigned payload over https", .method = "PUT", .endpoint = "https://127.0.0.1:9443",
       .path = "/bucket/big", .headers = {{"Content-MD5", md5}}, .body = std::string(3000, 'x'),
       .unsigned_payload = true},
      {.name = "binary body", .method = "PUT", .endpoint = "http://127.0.0.1:9000", .path = "/bucket/bin",
       .body = std::string("\x00\xff\x10\x80 ok", 7)},
      {.name = "list buckets", .method = "GET", .endpoint = "http://[::1]:9000", .path = "/"},
      {.name = "other service encodes path twice", .method = "GET", .endpoint = "https://api.example.com",
       .path = "/stage/items/a b%c", .params = {{"q", "x y"}}, .s3 = false},
  };

  nlohmann::json in = nlohmann::json::array();
  const std::string when = "20240229T235959Z";
  for (const auto& c : cases) {
    std::string hash = c.unsigned_payload ? std::string(kUnsignedPayload) : Sha256Hex(c.body);
    in.push_back({{"method", c.method},
                  {"endpoint", c.endpoint},
                  {"path", c.path},
                  {"params", c.params},
                  {"headers", c.headers},
                  {"body_hex", ToHex(c.body)},
                  {"s3", c.s3},
                  {"unsigned", c.unsigned_payload},
                  {"payload_hash", hash},
                  {"access_key", "AKIDEXAMPLE"},
                  {"secret_key", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                  {"token", c.token},
                  {"service", c.s3 ? "s3" : "execute-api"},
                  {"region", c.region},
                  {"time", when}});
  }
  testsupport::TempDir dir;
  std::ofstream(dir.File("cases.json")) << in.dump();
  std::ofstream(dir.File("check.py")) << kBotocoreScript;
  auto res = testsupport::Run({python, dir.File("check.py"), dir.File("cases.json")});
  ASSERT_EQ(res.status, 0) << "botocore check failed (is python3-botocore installed?):\n" << res.err;
  auto out = nlohmann::json::parse(res.out);
  ASSERT_EQ(out.size(), cases.size());

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string url = c.endpoint + UriEncode(c.path, true);
    for (size_t p = 0; p < c.params.size(); ++p) {
      url += (p == 0 ? "?" : "&") + UriEncode(c.params[p].first, false) + "=" +
             UriEncode(c.params[p].second, false);
    }
    EXPECT_EQ(url, out[i]["url"].get<std::string>());
    RequestToSign req{c.method, url, c.headers};
    std::string hash = c.unsigned_payload ? std::string(kUnsignedPayload) : Sha256Hex(c.body);
    Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token};
    auto sig = Sign(req, creds, c.region, c.s3 ? "s3" : "execute-api", At(2024, 2, 29, 23, 59, 59),
                    hash, Options{!c.s3});
    ASSERT_TRUE(sig.ok()) << ErrorText(sig.err());
    EXPECT_EQ(sig->canonical_request, out[i]["canonical_request"].get<std::string>());
    EXPECT_EQ(sig->authorization, out[i]["authorization"].get<std::string>());
    EXPECT_EQ(hash, out[i]["content_sha256"].get<std::string>());
  }
}

}  // namespace
}  // namespace platform::sigv4
