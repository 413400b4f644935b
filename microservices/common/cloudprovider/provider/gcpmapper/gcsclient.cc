/*
 * Calls the Google Cloud Storage JSON API as a service account. ParseServiceAccount turns the
 * credentials into an RSA key and the fields MakeAssertion signs; Token trades that signed
 * assertion for an access token and caches it under token_mu_. The bucket and object calls build a
 * URL and go through Send, which adds the token, hands the request to the shared retry helper and
 * has ReplyError turn error replies into GcsError. Successful JSON replies then pass through
 * ParseReply, and object resources through AttrsOf. StorageClient::New has to run first, since it
 * fills the account, endpoint, clock and transport that the calls rely on.
 */
#include "microservices/common/cloudprovider/provider/gcpmapper/gcsclient.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>

#include "microservices/common/cloudprovider/provider/provider.h"
#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/base/text.h"
#include "platform/base/timefmt.h"
#include "platform/json/json.h"

namespace gcpmapper {

namespace http = platform::http;
namespace json = platform::json;
using platform::Sprintf;

namespace {

// A token is used until this long before it expires.
constexpr std::chrono::seconds kTokenEarly{60};
// The longest lifetime of an access token (12 hours).
constexpr std::chrono::seconds kTokenLongest{12 * 3600};
// Lifetime of an assertion.
constexpr std::chrono::seconds kAssertionLife{3600};

// Guards the endpoint settings that Seam returns: New copies them and SetEndpoint replaces them
// under this lock.
std::mutex g_seam_mu;
// The settings are allocated once and not freed, so they stay usable while other statics are
// destroyed at exit. The caller must hold g_seam_mu for as long as it uses the reference.
testing::Endpoint& Seam() {
  static testing::Endpoint* e = new testing::Endpoint();
  return *e;
}

using platform::Base64UrlEncode;

std::string EscapeQuery(std::string_view v) { return platform::PercentEncode(v, false); }

// Joins pairs in the given order: one pair gives "?projection=noAcl", later ones are added with
// "&". An empty list gives an empty text, so the result can be appended to a URL without a check.
std::string Query(const std::vector<std::pair<std::string, std::string>>& q) {
  std::string out;
  for (const auto& [k, v] : q) out += (out.empty() ? "?" : "&") + EscapeQuery(k) + "=" + EscapeQuery(v);
  return out;
}

// RFC 3339 times as the service writes them: "2022-02-01T10:20:30.123Z".
bool ParseTime(std::string_view s, std::chrono::system_clock::time_point& out) {
  // The separators sit at fixed positions, and 20 characters is the shortest form, with a
  // one-letter zone. This size check also keeps the fixed indexes here, and s[19] below, inside
  // the text.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return false;
  }
  auto num = [&](size_t pos, size_t len, int& v) { return platform::FixedDigits(s, pos, len, v); };
  int y, mo, d, h, mi, sec;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, sec)) {
    return false;
  }
  size_t i = 19;
  int64_t nanos = 0;
  // Scales the fraction to nanoseconds: ".123" reads as 123 and is then multiplied by ten six
  // times to give 123000000. Digits after the ninth are skipped without rounding, so nanos stays
  // below one billion.
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    // The exact length test comes before s[i + 3] is read, so a short tail such as "+02" is
    // refused without reading past the end.
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om)) return false;
    // The offset is in seconds: "+02:00" gives 7200 and "-00:30" gives -1800.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  // Refuses anything left after the zone: "2022-02-01T10:20:30Zx" stops at index 20 of 21.
  if (i != s.size()) return false;
  // Local time minus offset is UTC. For 10:20:30+02:00 the seconds argument is 30 - 7200 = -7170,
  // which stands for 08:20:30, so UtcTime has to accept seconds outside 0 to 59.
  auto t = platform::UtcTime(y, mo, d, h, mi, sec - offset, nanos);
  if (!t) return false;  // beyond what the clock holds
  out = *t;
  return true;
}

// A number the API writes as a decimal text ("size", "generation").
bool TextInt(const json::Json& obj, const char* key, int64_t& out) {
  // An absent or null field counts as success and leaves out as the caller set it, so a missing
  // size stays at its initial value. False means the field is there but unusable.
  const json::Json* v = json::Find(obj, key);
  if (!v || v->is_null()) return true;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return true;
  }
  if (!v->is_string()) return false;
  const std::string& s = v->get_ref<const std::string&>();
  // The largest int64_t has 19 digits, so longer texts cannot fit. The digit test also refuses
  // signs and spaces, which stoll would accept, and trailing text, which it would ignore.
  if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return false;
  }
  // Nineteen digits can still overflow: 9999999999999999999 makes stoll throw, and that is
  // reported as a malformed number.
  try {
    out = std::stoll(s);
  } catch (...) {
    return false;
  }
  return true;
}

// Converts one object resource for GetObjectAttrs, InsertObject and ListObjects. A field of the
// wrong kind fails the whole object, except in metadata, where values that are not text are left
// out.
platform::Result<ObjectAttrs> AttrsOf(const json::Json& o) {
  ObjectAttrs a;
  auto bad = [](const char* what) { return platform::NewError(Sprintf("malformed object resource: %s", what)); };
  if (!o.is_object()) return bad("not an object");
  if (json::GetString(o, "bucket", a.Bucket) || json::GetString(o, "name", a.Name)) return bad("name");
  if (!TextInt(o, "size", a.Size)) return bad("size");
  if (!TextInt(o, "generation", a.Generation)) return bad("generation");
  std::string updated;
  if (json::GetString(o, "updated", updated)) return bad("updated");
  // An empty update time leaves a.Updated untouched; a text that is present must parse.
  if (!updated.empty() && !ParseTime(updated, a.Updated)) return bad("updated");
  if (const json::Json* md = json::Find(o, "metadata"); md && md->is_object()) {
    for (const auto& [k, v] : md->items()) {
      if (v.is_string()) a.Metadata.emplace(k, v.get<std::string>());
    }
  }
  return a;
}

// Adds the name of the operation to a parse failure. It checks only that the body is JSON, so the
// shape of the document is still for the caller to check.
platform::Result<json::Json> ParseReply(const std::string& body, const char* what) {
  auto doc = json::Parse(body);
  if (!doc) return platform::NewError(Sprintf("%s: malformed reply: %v", what, doc.err()));
  return doc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Credentials

platform::Result<ServiceAccount> ParseServiceAccount(std::string_view text) {
  auto fail = [](const std::string& why) {
    return platform::NewError("service account credentials: " + why);
  };
  auto doc = json::Parse(text);
  if (!doc) {
    // The decoder's text may quote the document: only its position is told.
    const auto* se = platform::As<json::SyntaxError>(doc.err());
    return fail(se ? Sprintf("not valid JSON (error at byte offset %d)", se->offset()) : "not valid JSON");
  }
  if (!doc->is_object()) return fail("not a JSON object");
  std::string type, key_pem;
  ServiceAccount a;
  // The fields are read in one loop so that each reports a wrong type by its own name. Whether a
  // required one is empty is checked after the loop, starting with the document type.
  for (auto [key, out] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"type", &type},
           {"client_email", &a.ClientEmail},
           {"private_key", &key_pem},
           {"private_key_id", &a.PrivateKeyID},
           {"token_uri", &a.TokenURI}}) {
    if (json::GetString(*doc, key, *out)) return fail(Sprintf("the field %s is not a text", key));
  }
  if (type != "service_account") return fail("not a service account document (type must be \"service_account\")");
  if (a.ClientEmail.empty()) return fail("client_email is missing");
  if (key_pem.empty()) return fail("private_key is missing");
  if (a.TokenURI.empty()) a.TokenURI = kDefaultTokenURI;
  if (a.TokenURI.rfind("https://", 0) != 0) return fail("token_uri must be an https address");
  // project_id is optional; a value of another type is the caller's
  // concern (it decodes it itself).
  (void)json::GetString(*doc, "project_id", a.ProjectID);

  // The BIO reads key_pem in place and does not copy it, so the text must stay alive and unchanged
  // until the PEM read is done.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                BIO_free);
  // A key that asks for a pass phrase is refused here: without a callback
  // of our own the library would prompt for one on the terminal and wait.
  pem_password_cb* no_pass_phrase = [](char*, int, int, void*) { return -1; };
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr;
  // Wipes the PEM text, which has to wait until the read above. It runs before the check of pkey
  // so that a key that failed to parse is wiped too.
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  if (!pkey) {
    ERR_clear_error();  // leaves no stale entry for the thread's next TLS call
    return fail("private_key is not a PEM private key");
  }
  // Ownership moves to the account before the type check, so the early return for a key that is
  // not RSA still frees it.
  a.PrivateKey.reset(pkey, EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) return fail("private_key is not an RSA key");
  return a;
}

// Builds a signed JWT: base64url header, claims and signature, joined by dots. The account must
// hold a usable RSA private key, as ParseServiceAccount ensures, because the header announces
// RS256.
platform::Result<std::string> MakeAssertion(const ServiceAccount& account, std::chrono::system_clock::time_point now) {
  // JWT times are whole seconds since the epoch. With iat 1700000000 the assertion expires at
  // 1700003600.
  const int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json::Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!account.PrivateKeyID.empty()) header["kid"] = account.PrivateKeyID;
  json::Json claims = {{"iss", account.ClientEmail},
                       {"scope", kScope},
                       {"aud", account.TokenURI},
                       {"exp", iat + kAssertionLife.count()},
                       {"iat", iat}};
  auto h = json::Marshal(header);
  auto c = json::Marshal(claims);
  if (!h || !c) return platform::NewError("cannot encode the token assertion");
  // The signature covers exactly these bytes, so the same string is both signed and sent. Encoding
  // the JSON a second time could change the text and invalidate the signature.
  std::string signing_input = Base64UrlEncode(*h) + "." + Base64UrlEncode(*c);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t sig_len = 0;
  // The first EVP_DigestSign has no output buffer and only reports the largest signature size. The
  // second one writes the signature and sets the real length, to which the buffer is then cut.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, account.PrivateKey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &sig_len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return platform::NewError("cannot sign the token assertion");
  }
  std::string sig(sig_len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1) {
    return platform::NewError("cannot sign the token assertion");
  }
  sig.resize(sig_len);
  return signing_input + "." + Base64UrlEncode(sig);
}

// ---------------------------------------------------------------------------
// Errors

GcsError::GcsError(int status, std::string reason, std::string message, bool object_request)
    : status_(status), reason_(std::move(reason)), message_(std::move(message)), object_request_(object_request) {}

// Gives, for example, "googleapi: Error 404: No such object, notFound", with the storage prefix in
// front when ObjectNotExist holds.
std::string GcsError::Error() const {
  std::string text = Sprintf("googleapi: Error %d: %s", status_, message_);
  if (!reason_.empty()) text += ", " + reason_;
  if (ObjectNotExist()) return "storage: object doesn't exist: " + text;
  return text;
}

bool IsObjectNotExist(const platform::Error& err) {
  const auto* e = platform::As<GcsError>(err);
  return e && e->ObjectNotExist();
}

// Gives 0 when the error holds no GcsError, for instance when fetching the token failed, so 0 must
// not be read as an HTTP status.
int StatusOf(const platform::Error& err) {
  const auto* e = platform::As<GcsError>(err);
  return e ? e->status() : 0;
}

std::string TokenError::Error() const {
  return cause_ ? "oauth2: cannot fetch token: " + text_ + ": " + cause_->Error() : "oauth2: cannot fetch token: " + text_;
}

// Callers put the result between slashes in a URL path, so a slash inside a bucket or object name
// has to come out encoded, or it would split the segment.
std::string EscapeSegment(std::string_view s) { return EscapeQuery(s); }

std::string UncarriedObjectName(std::string_view name) {
  return provider::UncarriedKey(name, provider::KeyPlace::UrlPath);
}

// ---------------------------------------------------------------------------
// The client

platform::Result<std::shared_ptr<StorageClient>> StorageClient::New(std::string_view json_text) {
  auto account = ParseServiceAccount(json_text);
  if (!account) return account.err();
  // The settings are copied under the lock and used after it is released. A later SetEndpoint
  // therefore affects clients made afterwards, not this one.
  testing::Endpoint seam;
  {
    std::lock_guard lk(g_seam_mu);
    seam = Seam();
  }
  std::shared_ptr<StorageClient> c(new StorageClient());
  c->account_ = std::move(*account);
  // Trailing slashes are removed because the request paths begin with one.
  c->endpoint_ = seam.storage.empty() ? kStorageEndpoint : seam.storage;
  while (!c->endpoint_.empty() && c->endpoint_.back() == '/') c->endpoint_.pop_back();
  c->page_size_ = seam.page_size;
  c->now_ = seam.now ? seam.now : [] { return std::chrono::system_clock::now(); };
  auto transport = provider::NewStoreTransport(seam.ca_file);
  if (!transport) return transport.err();
  c->transport_ = std::move(*transport);
  return c;
}

platform::Result<std::string> StorageClient::Token(Deadline deadline) const {
  // The lock is held through the HTTP exchange. Threads that need a token at the same moment wait
  // here and then find the fresh one in the cache, rather than each fetching their own.
  std::lock_guard lk(token_mu_);
  // Read once, before the request, so the time spent on the exchange counts against the token's
  // lifetime.
  auto now = now_();
  if (!token_.empty() && now < token_until_) return token_;
  auto assertion = MakeAssertion(account_, now);
  if (!assertion) return assertion.err();
  http::Request req;
  req.method = "POST";
  req.url = account_.TokenURI;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  // The assertion goes in unescaped: base64url parts joined by dots use characters that form
  // encoding leaves alone.
  req.body = "grant_type=" + EscapeQuery("urn:ietf:params:oauth:grant-type:jwt-bearer") + "&assertion=" + *assertion;
  req.deadline = deadline;
  auto resp = transport_.http->Do(req);
  // Wipes the signed assertion from the request body before the result is looked at, so this
  // happens on failure as well.
  OPENSSL_cleanse(req.body.data(), req.body.size());
  if (!resp) return platform::Error(std::make_shared<TokenError>("the token endpoint cannot be reached", resp.err()));
  // The body is parsed before the status is checked because an error reply may be JSON too. A body
  // that does not parse still gives an error with the status alone.
  auto doc = json::Parse(resp->body);
  if (resp->status < 200 || resp->status >= 300) {
    // {"error": "invalid_grant", "error_description": "..."}
    std::string code, desc;
    if (doc && doc->is_object()) {
      (void)json::GetString(*doc, "error", code);
      (void)json::GetString(*doc, "error_description", desc);
    }
    std::string text = Sprintf("status %d", resp->status);
    if (!code.empty()) text += " " + code;
    if (!desc.empty()) text += ": " + desc;
    return platform::Error(std::make_shared<TokenError>(text, nullptr));
  }
  std::string token, type;
  int64_t expires_in = 0;
  // Nothing is cached until the whole reply has been accepted, so a bad reply leaves token_ and
  // token_until_ as they were.
  if (!doc || !doc->is_object() || json::GetString(*doc, "access_token", token) ||
      json::GetString(*doc, "token_type", type) || json::GetInt64(*doc, "expires_in", expires_in) || token.empty()) {
    return platform::Error(std::make_shared<TokenError>("malformed reply of the token endpoint", nullptr));
  }
  if (!type.empty() && type != "Bearer" && type != "bearer") {
    return platform::Error(std::make_shared<TokenError>("the token endpoint gave a token that is not a bearer token", nullptr));
  }
  token_ = std::move(token);
  // A lifetime beyond what such tokens are given is taken as the longest
  // one: the end of a token is never past what the clock holds.
  token_until_ = now + std::chrono::seconds(expires_in <= 0 ? 3600 : std::min(expires_in, kTokenLongest.count())) -
                 kTokenEarly;
  return token_;
}

platform::Result<http::Response> StorageClient::Send(http::Request req, Deadline deadline, bool object_request) const {
  // Token releases token_mu_ before it returns, which ReplyError depends on, since it takes the
  // same lock. The attempts of one Send share this token and this deadline.
  auto token = Token(deadline);
  if (!token) return token.err();
  req.headers.Set("Authorization", "Bearer " + *token);
  req.deadline = deadline;
  auto reply_error = [&](const http::Response& resp, bool& throttled) {
    auto err = ReplyError(resp, *token, object_request);
    // The service's throttling answers: 429, and the rate-limit reasons.
    const std::string& reason = platform::As<GcsError>(err)->reason();
    throttled = resp.status == 429 || reason == "rateLimitExceeded" || reason == "userRateLimitExceeded";
    return err;
  };
  return provider::SendWithRetries(*transport_.http, req, transport_.retry, reply_error);
}

// Takes what it can from the error document and falls back to "status 503" or the like when there
// is no message, so a body that is not JSON still gives a usable error.
platform::Error StorageClient::ReplyError(const http::Response& resp, const std::string& token,
                                          bool object_request) const {
  // {"error": {"code": 404, "message": "...", "errors": [{"reason": "notFound"}]}}
  std::string reason, message;
  if (auto doc = json::Parse(resp.body); doc && doc->is_object()) {
    if (const json::Json* e = json::Find(*doc, "error"); e && e->is_object()) {
      (void)json::GetString(*e, "message", message);
      if (const json::Json* list = json::Find(*e, "errors"); list && list->is_array() && !list->empty()) {
        (void)json::GetString((*list)[0], "reason", reason);
      }
    }
  }
  if (message.empty()) message = Sprintf("status %d", resp.status);
  if (resp.status == 401) {
    // A token the service no longer takes is not used again.
    std::lock_guard lk(token_mu_);
    // The comparison protects a newer token: if another thread has already replaced the refused
    // one, the cache is left alone. Clearing makes the next Token call fetch again, whatever
    // token_until_ says.
    if (token_ == token) token_.clear();
  }
  return std::make_shared<GcsError>(resp.status, reason, message, object_request);
}

// Fetches one page. The caller passes NextPageToken back in to get the next page and stops when it
// is empty. A reply without items gives an empty page, not an error.
platform::Result<BucketPage> StorageClient::ListBuckets(const std::string& project, const std::string& page_token,
                                                        Deadline deadline) const {
  std::vector<std::pair<std::string, std::string>> q = {{"project", project}, {"projection", "noAcl"}};
  if (!page_token.empty()) q.emplace_back("pageToken", page_token);
  http::Request req;
  req.url = endpoint_ + "/storage/v1/b" + Query(q);
  auto resp = Send(std::move(req), deadline, false);
  if (!resp) return resp.err();
  auto doc = ParseReply(resp->body, "list buckets");
  if (!doc) return doc.err();
  BucketPage page;
  if (const json::Json* items = json::Find(*doc, "items"); items && items->is_array()) {
    for (const auto& b : *items) {
      std::string name;
      // One malformed name fails the whole page, so the caller does not mistake a partial list for
      // a full one.
      if (json::GetString(b, "name", name)) return platform::NewError("list buckets: malformed bucket name");
      page.Names.push_back(std::move(name));
    }
  }
  (void)json::GetString(*doc, "nextPageToken", page.NextPageToken);
  return page;
}

platform::Result<ObjectAttrs> StorageClient::GetObjectAttrs(const std::string& bucket, const std::string& object,
                                                            Deadline deadline) const {
  http::Request req;
  req.url = endpoint_ + "/storage/v1/b/" + EscapeSegment(bucket) + "/o/" + EscapeSegment(object) +
            Query({{"projection", "noAcl"}});
  auto resp = Send(std::move(req), deadline, true);
  if (!resp) return resp.err();
  auto doc = ParseReply(resp->body, "object attributes");
  if (!doc) return doc.err();
  return AttrsOf(*doc);
}

platform::Error StorageClient::ReadObject(const std::string& bucket, const std::string& object, int64_t generation,
                                          const http::BodySink& sink, Deadline deadline) const {
  // alt=media asks for the object's content; without it the service would answer with its
  // attributes.
  std::vector<std::pair<std::string, std::string>> q = {{"alt", "media"}};
  // A positive generation pins the read to that version of the object. Zero or less leaves the
  // parameter out, and the live version is read.
  if (generation > 0) q.emplace_back("generation", std::to_string(generation));
  http::Request req;
  req.url = endpoint_ + "/storage/v1/b/" + EscapeSegment(bucket) + "/o/" + EscapeSegment(object) + Query(q);
  req.body_sink = sink;
  auto resp = Send(std::move(req), deadline, true);
  return resp ? nullptr : resp.err();
}

// Uploads attributes and content in one multipart/related request, so the metadata arrives
// together with the data. Returns the attributes the service reports for the stored object.
platform::Result<ObjectAttrs> StorageClient::InsertObject(const std::string& bucket, const std::string& object,
                                                          std::string_view data,
                                                          const std::map<std::string, std::string>& metadata,
                                                          Deadline deadline) const {
  json::Json resource = {{"bucket", bucket}, {"name", object}};
  if (!metadata.empty()) {
    json::Json md = json::Json::object();
    for (const auto& [k, v] : metadata) md[k] = v;
    resource["metadata"] = md;
  }
  auto meta = json::Marshal(resource);
  if (!meta) return meta.err();
  unsigned char rnd[16];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return platform::NewError("upload: no random boundary");
  // The boundary is "kexo" and 32 hex digits from 16 random bytes, so it is very unlikely to occur
  // in the data, where it would end the part early.
  std::string boundary = "kexo";
  for (unsigned char b : rnd) boundary += Sprintf("%02x", static_cast<unsigned>(b));
  std::string head = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + *meta + "\r\n--" +
                     boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n";
  std::string tail = "\r\n--" + boundary + "--\r\n";

  http::Request req;
  req.method = "POST";
  req.url = endpoint_ + "/upload/storage/v1/b/" + EscapeSegment(bucket) + "/o" +
            Query({{"uploadType", "multipart"}, {"projection", "noAcl"}});
  req.headers = {{"Content-Type", "multipart/related; boundary=" + boundary}};
  // The body is streamed from its three parts; the data is not copied.
  // Each attempt reads from a copy of this reader, from the first byte.
  req.body_reader = [parts = std::array<std::string_view, 3>{head, data, tail}, part = size_t{0},
                     off = size_t{0}](char* buf, size_t len) mutable -> platform::Result<size_t> {
    size_t n = 0;
    // Fills the buffer across part borders. With a head of 200 bytes, 3 bytes of data and the
    // 44-byte tail, a 1024-byte buffer gets 247 bytes and the next call returns 0. Empty data is
    // stepped over with a take of 0.
    while (n < len && part < 3) {
      size_t take = std::min(len - n, parts[part].size() - off);
      std::memcpy(buf + n, parts[part].data() + off, take);
      n += take;
      off += take;
      if (off == parts[part].size()) {
        ++part;
        off = 0;
      }
    }
    return n;
  };
  // Must equal what the reader delivers in total, so a change to the parts has to be made in both
  // places.
  req.body_length = static_cast<int64_t>(head.size() + data.size() + tail.size());
  // The reader holds views of head, tail and the caller's data, so those must live until Send
  // returns. The object name travels in the JSON part, not the URL, and the call is not flagged as
  // an object request.
  auto resp = Send(std::move(req), deadline, false);
  if (!resp) return resp.err();
  auto doc = ParseReply(resp->body, "upload");
  if (!doc) return doc.err();
  return AttrsOf(*doc);
}

platform::Error StorageClient::DeleteObject(const std::string& bucket, const std::string& object,
                                            int64_t if_generation_match, Deadline deadline) const {
  // Runs before Send, so a refused name costs neither a token fetch nor a request.
  if (auto refused = provider::UncarriedKeyError(object, UncarriedObjectName(object))) return refused;
  std::vector<std::pair<std::string, std::string>> q;
  // With a positive generation the service deletes the object only if that is still its current
  // generation, so a version written in the meantime is kept. Otherwise the delete is
  // unconditional.
  if (if_generation_match > 0) q.emplace_back("ifGenerationMatch", std::to_string(if_generation_match));
  http::Request req;
  req.method = "DELETE";
  req.url = endpoint_ + "/storage/v1/b/" + EscapeSegment(bucket) + "/o/" + EscapeSegment(object) + Query(q);
  auto resp = Send(std::move(req), deadline, true);
  return resp ? nullptr : resp.err();
}

// Fetches one page, with the same page token rule as ListBuckets. A page_size of zero or less
// leaves the number of items to the service.
platform::Result<ObjectPage> StorageClient::ListObjects(const std::string& bucket, const std::string& page_token,
                                                        int page_size, Deadline deadline) const {
  std::vector<std::pair<std::string, std::string>> q = {{"projection", "noAcl"}};
  if (page_size > 0) q.emplace_back("maxResults", std::to_string(page_size));
  if (!page_token.empty()) q.emplace_back("pageToken", page_token);
  http::Request req;
  req.url = endpoint_ + "/storage/v1/b/" + EscapeSegment(bucket) + "/o" + Query(q);
  auto resp = Send(std::move(req), deadline, false);
  if (!resp) return resp.err();
  auto doc = ParseReply(resp->body, "list objects");
  if (!doc) return doc.err();
  ObjectPage page;
  if (const json::Json* items = json::Find(*doc, "items"); items && items->is_array()) {
    for (const auto& o : *items) {
      auto a = AttrsOf(o);
      // An object that cannot be converted fails the page; it is not skipped, so its absence
      // cannot pass for a missing object.
      if (!a) return platform::NewError(Sprintf("list objects: %v", a.err()));
      page.Items.push_back(std::move(*a));
    }
  }
  (void)json::GetString(*doc, "nextPageToken", page.NextPageToken);
  return page;
}

namespace testing {

// Replaces the settings as a whole: a field left empty in the new value does not keep its earlier
// setting. Call it before StorageClient::New, which takes its own copy.
void SetEndpoint(Endpoint endpoint) {
  std::lock_guard lk(g_seam_mu);
  Seam() = std::move(endpoint);
}

}  // namespace testing

}  // namespace gcpmapper
