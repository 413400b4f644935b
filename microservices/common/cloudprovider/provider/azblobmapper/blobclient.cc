/*
 * Speaks the Blob service's REST protocol: it builds a request, signs it with the account key,
 * sends it and turns the reply into values or errors. BlobClient::New decodes the key, settles the
 * base address and opens the transport; the operations are const and work from those fields. Each
 * operation passes through Signed, which computes an HMAC over the text from StringToSign, and
 * then Send, which retries and has ReplyError build a StorageError. Listings come one page at a
 * time, and the caller hands NextMarker back to get the next. The address override is shared by
 * the process and read when a client is made, so it must be set before that.
 */
#include "microservices/common/cloudprovider/provider/azblobmapper/blobclient.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <mutex>

#include <pugixml.hpp>

#include "microservices/common/cloudprovider/provider/provider.h"
#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/base/text.h"
#include "platform/base/timefmt.h"

namespace azblobmapper {

namespace http = platform::http;
using platform::Sprintf;

namespace {

// ---- the test seam ----

struct AddressOverride {
  // An empty pattern selects the public address; otherwise each "{account}" in it is replaced by
  // the account name.
  std::string pattern;
  std::string ca_file;
};

// Guards the object behind Seam(), which takes no lock itself: hold this while reading or writing
// through the reference. The object is never deleted, so it stays usable while other statics are
// destroyed at exit.
std::mutex g_seam_mu;
AddressOverride& Seam() {
  static AddressOverride* s = new AddressOverride();
  return *s;
}

// ---- text helpers ----

using platform::AsciiLower;
using platform::Base64Encode;
using platform::PercentDecode;
using platform::TrimBlanks;

// Indexed by tm_wday and tm_mon, which count from 0 for Sunday and January, so the order is fixed.
// ParseHttpDate also reads the month number from the position in kMonths.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Sun, 06 Nov 1994 08:49:37 GMT", whatever the process's locale.
std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the local tm; gmtime would return a static one that concurrent requests could
  // overwrite.
  gmtime_r(&tt, &tm);
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Parses the date form above; false when the text is not one or names a
// time the clock cannot hold.
bool ParseHttpDate(std::string_view s, std::chrono::system_clock::time_point& out) {
  // "Www, DD Mon YYYY HH:MM:SS GMT"
  if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT") return false;
  auto num = [&](size_t pos, size_t len, int& v) { return platform::FixedDigits(s, pos, len, v); };
  int day, year, hh, mm, ss;
  if (!num(5, 2, day) || !num(12, 4, year) || !num(17, 2, hh) || !num(20, 2, mm) || !num(23, 2, ss)) {
    return false;
  }
  int mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (s.substr(8, 3) == kMonths[i]) mon = i;
  }
  if (mon < 0 || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' || s[22] != ':') return false;
  // mon is a table index from 0, hence the + 1: "Nov" is index 10 and month 11. out is written
  // only after every check has passed, so a failed parse leaves it as it was.
  auto t = platform::UtcTime(year, mon + 1, day, hh, mm, ss);
  if (!t) return false;
  out = *t;
  return true;
}

// A missing element yields an empty string, not an error.
std::string NodeText(const pugi::xml_node& n) {
  std::string text = n.text().as_string();
  // Names the service could not put into XML come percent-encoded.
  if (std::string_view(n.attribute("Encoded").as_string()) == "true") return PercentDecode(text);
  return text;
}

platform::Error XmlError(const char* what, const pugi::xml_parse_result& r) {
  return platform::NewError(Sprintf("%s: malformed reply: %s", what, r.description()));
}

}  // namespace

// ---------------------------------------------------------------------------

bool ValidAccountName(std::string_view name) {
  // New puts the name into the host name and the signed text, so dots, slashes and upper-case
  // letters must not get through. The explicit ranges keep the test independent of the locale.
  if (name.size() < 3 || name.size() > 24) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
}

// Decodes strictly: white space, the URL-safe alphabet and missing padding are errors that give
// the position. Each group of four characters holds 24 bits. For example "TWE=" has the values 19,
// 22 and 4 and one pad, and yields the two bytes of "Ma".
platform::Result<std::string> DecodeAccountKey(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto bad = [](size_t pos) {
    return platform::NewError(Sprintf("decoding the account key: illegal base64 data at input byte %d", pos));
  };
  if (text.empty()) return platform::NewError("decoding the account key: the key is empty");
  // Reports where the incomplete last group starts: for 10 characters that is 10 - 2 = 8.
  if (text.size() % 4 != 0) return bad(text.size() - text.size() % 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Only the last two places of the last group may be padding. An '=' anywhere else falls
      // through to val, which gives -1, and is reported as illegal.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        // Padding only at the end, and nothing but padding after it.
        for (int k = j; k < 4; ++k) {
          if (text[i + k] != '=') return bad(i + k);
        }
        pad = 4 - j;
        break;
      }
      v[j] = val(c);
      if (v[j] < 0) return bad(i + j);
    }
    uint32_t n = 0;
    // Padding places in v are never set, so the loop must stop at 4 - pad. The shifts are 18, 12,
    // 6 and 0. One pad then leaves two bytes to write, and two pads leave one.
    for (int j = 0; j < 4 - pad; ++j) n |= static_cast<uint32_t>(v[j]) << (18 - 6 * j);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// The URL is stored as RedactUrl returns it, so the raw one never reaches the text that Error()
// builds.
StorageError::StorageError(std::string method, std::string url, int status, std::string error_code,
                           std::string message)
    : method_(std::move(method)),
      url_(http::RedactUrl(url)),
      status_(status),
      code_(std::move(error_code)),
      message_(std::move(message)) {}

// Message and code are left out when empty. A full text has the method, the quoted URL, then for
// example: 404 The specified blob does not exist. (ErrorCode: BlobNotFound)
std::string StorageError::Error() const {
  std::string text = Sprintf("%s %q: %d", method_, url_, status_);
  if (!message_.empty()) text += " " + message_;
  if (!code_.empty()) text += " (ErrorCode: " + code_ + ")";
  return text;
}

// 0 means the error is not a StorageError and so has no HTTP status; it equals no real status, so
// callers can compare the result directly.
int StatusOf(const platform::Error& err) {
  const auto* e = platform::As<StorageError>(err);
  return e ? e->status() : 0;
}

std::string EscapePath(std::string_view name) { return platform::PercentEncode(name, true); }

// Returns the reason a blob name cannot be sent in a URL path, or an empty string when it can. The
// provider's general rules run first, then the ones for this service.
std::string UncarriedBlobName(std::string_view name) {
  std::string why = provider::UncarriedKey(name, provider::KeyPlace::UrlPath);
  if (!why.empty()) return why;
  if (name.find('\\') != std::string_view::npos) return "it holds a backslash";
  if (name.back() == '/') return "it ends in a slash";
  // Walks the segments between slashes: "a./b" is refused at its first segment, while "a.b/c"
  // passes because the dot is not last. The end > start test skips empty segments; without it a
  // name such as "/a" would read the character before the string.
  for (size_t start = 0;;) {
    const size_t end = std::min(name.find('/', start), name.size());
    if (end > start && name[end - 1] == '.') return "a segment of it ends in a dot";
    if (end == name.size()) return "";
    start = end + 1;
  }
}

// Builds the text that the Shared Key signature covers. The service rebuilds the same text from
// the request it receives, so the order of lines and every newline matter, and a difference makes
// it refuse the request. An absent header still contributes its empty line.
std::string StringToSign(const std::string& method, const std::string& account, const std::string& url_path,
                         const std::vector<std::pair<std::string, std::string>>& query,
                         const http::Headers& headers, int64_t content_length) {
  auto h = [&](std::string_view name) { return headers.Get(name).value_or(""); };
  std::string s = method + "\n";
  s += h("Content-Encoding") + "\n";
  s += h("Content-Language") + "\n";
  // A length of zero is written as an empty line, not as "0"; a length of 5 gives "5".
  s += (content_length > 0 ? std::to_string(content_length) : std::string()) + "\n";
  s += h("Content-MD5") + "\n";
  s += h("Content-Type") + "\n";
  // Empty for requests from Signed, which sends the time as x-ms-date; that header is signed in
  // the block below.
  s += h("Date") + "\n";
  s += h("If-Modified-Since") + "\n";
  s += h("If-Match") + "\n";
  s += h("If-None-Match") + "\n";
  s += h("If-Unmodified-Since") + "\n";
  s += h("Range") + "\n";

  // Canonicalized headers: every x-ms- header, lower-case name, sorted.
  std::map<std::string, std::string> ms;
  for (const auto& [name, value] : headers) {
    std::string n = AsciiLower(name);
    if (n.rfind("x-ms-", 0) != 0) continue;
    // The map gives the sorted order the service expects. A header that appears twice becomes one
    // line with its values joined by a comma.
    auto [it, fresh] = ms.emplace(n, std::string(TrimBlanks(value)));
    if (!fresh) it->second += "," + std::string(TrimBlanks(value));
  }
  for (const auto& [name, value] : ms) s += name + ":" + value + "\n";

  // Canonicalized resource: the account, the encoded path, then the query
  // parameters by lower-case name with their decoded values.
  s += "/" + account + url_path;
  std::map<std::string, std::vector<std::string>> q;
  // Callers may list parameters in any order, since they are sorted here: restype=container and
  // comp=list become a "comp:list" line followed by "restype:container".
  for (const auto& [name, value] : query) q[AsciiLower(name)].push_back(value);
  for (auto& [name, values] : q) {
    std::sort(values.begin(), values.end());
    s += "\n" + name + ":";
    for (size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + values[i];
  }
  return s;
}

// ---------------------------------------------------------------------------

platform::Result<std::shared_ptr<BlobClient>> BlobClient::New(const std::string& account,
                                                             const std::string& key_text) {
  // The key and the name are checked before anything is built, so a failure leaves nothing to
  // undo.
  auto key = DecodeAccountKey(key_text);
  if (!key) return key.err();
  if (!ValidAccountName(account)) {
    return platform::NewError(Sprintf(
        "invalid storage account name %q: it must be 3 to 24 characters, each a digit or a lower-case letter",
        account));
  }
  AddressOverride seam;
  {
    // The override is copied under the lock and used after its release. A client keeps the address
    // it was made with, even if the override changes later.
    std::lock_guard lk(g_seam_mu);
    seam = Seam();
  }
  std::shared_ptr<BlobClient> c(new BlobClient());
  c->account_ = account;
  c->key_ = std::move(*key);
  if (seam.pattern.empty()) {
    c->base_url_ = "https://" + account + "." + kPublicBlobDomain + "/";
  } else {
    std::string url = seam.pattern;
    // 9 is the length of "{account}". The loop ends because a valid account name holds only digits
    // and lower-case letters, so a replacement cannot add a new placeholder.
    for (size_t p; (p = url.find("{account}")) != std::string::npos;) url.replace(p, 9, account);
    // The final slash is required: Signed appends the container and blob directly to the base
    // path.
    if (url.empty() || url.back() != '/') url += '/';
    c->base_url_ = url;
  }
  size_t scheme_end = c->base_url_.find("://");
  // The search starts 3 characters past the start of "://" to skip the scheme's own slashes. The
  // public address yields "/", and an override that ends in "/acct" after the host yields
  // "/acct/".
  size_t path_start = scheme_end == std::string::npos ? std::string::npos : c->base_url_.find('/', scheme_end + 3);
  c->base_path_ = path_start == std::string::npos ? "/" : c->base_url_.substr(path_start);

  auto transport = provider::NewStoreTransport(seam.ca_file);
  if (!transport) return transport.err();
  c->transport_ = std::move(*transport);
  return c;
}

// Builds a complete request, signed once for the given time. path_rest must already be escaped,
// because the same string goes into both the URL and the signed text; query pairs must be raw,
// because they are escaped here for the URL and signed unescaped.
http::Request BlobClient::Signed(std::string method, const std::string& path_rest,
                                 const std::vector<std::pair<std::string, std::string>>& query,
                                 http::Headers headers, int64_t content_length,
                                 std::chrono::system_clock::time_point now) const {
  http::Request req;
  req.method = std::move(method);
  std::string path = base_path_ + path_rest;
  // Cutting base_path_ off the end of base_url_ leaves the scheme and host, to which the full path
  // is added. With an empty path_rest this gives back base_url_.
  req.url = base_url_.substr(0, base_url_.size() - base_path_.size()) + path;
  for (size_t i = 0; i < query.size(); ++i) {
    req.url += (i ? "&" : "?") + platform::PercentEncode(query[i].first, false) + "=" + platform::PercentEncode(query[i].second, false);
  }
  // Both x-ms- headers must be set before StringToSign runs, since it signs whatever x-ms- headers
  // it finds; one set afterwards would make the signature wrong. Authorization is added last and
  // is not part of the signed text.
  headers.Set("x-ms-date", HttpDate(now));
  headers.Set("x-ms-version", kServiceVersion);
  std::string to_sign = StringToSign(req.method, account_, path, query, headers, content_length);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // HMAC-SHA256 writes 32 bytes and sets mac_len to that; the buffer has room for the largest
  // digest OpenSSL supports.
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), mac, &mac_len);
  headers.Set("Authorization",
              "SharedKey " + account_ + ":" +
                  Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), mac_len)));
  req.headers = std::move(headers);
  return req;
}

// The request arrives already signed. The callback holds req by reference, which works because the
// retries run to their end inside this call.
platform::Result<http::Response> BlobClient::Send(http::Request req, Deadline deadline) const {
  req.deadline = deadline;
  auto reply_error = [&req](const http::Response& resp, bool& throttled) {
    auto err = ReplyError(req, resp);
    // The service's throttling answers: 503 ServerBusy, and 429.
    throttled = resp.status == 429 || platform::As<StorageError>(err)->error_code() == "ServerBusy";
    return err;
  };
  return provider::SendWithRetries(*transport_.http, req, transport_.retry, reply_error);
}

// Turns a refused reply into a StorageError. The code comes from the header first, since a HEAD
// reply has no body, and from the XML only when the header is absent. A body that does not parse
// as XML is ignored, and the message then comes from the status.
platform::Error BlobClient::ReplyError(const http::Request& req, const http::Response& resp) {
  std::string code = resp.headers.Get("x-ms-error-code").value_or("");
  std::string message;
  if (!resp.body.empty()) {
    pugi::xml_document doc;
    if (doc.load_buffer(resp.body.data(), resp.body.size())) {
      auto e = doc.child("Error");
      if (code.empty()) code = e.child("Code").text().as_string();
      message = e.child("Message").text().as_string();
      // The service's message runs on with a request id and a time.
      if (size_t nl = message.find('\n'); nl != std::string::npos) message.resize(nl);
    }
  }
  if (message.empty()) {
    // A reply without a document (HEAD, or a proxy's page): its status text.
    switch (resp.status) {
      case 403: message = "Server failed to authenticate the request."; break;
      case 404: message = "The specified resource does not exist."; break;
      default: message = "Unexpected status."; break;
    }
  }
  return std::make_shared<StorageError>(req.method, req.url, resp.status, code, message);
}

namespace {

BlobProperties PropertiesOf(int status, const http::Headers& h) {
  BlobProperties p;
  p.Status = status;
  // A length that is not a number, or is too large for long long, becomes -1 instead of an
  // exception. Without the header the field keeps its initial value.
  if (auto cl = h.Get("Content-Length")) {
    try {
      p.ContentLength = std::stoll(*cl);
    } catch (...) {
      p.ContentLength = -1;
    }
  }
  for (const auto& [name, value] : h) {
    std::string n = AsciiLower(name);
    // The prefix is 10 characters long, so "x-ms-meta-Owner" is stored as "owner". Callers must
    // look metadata up by lower-case name, whatever case was used when it was written.
    if (n.rfind("x-ms-meta-", 0) == 0) p.Metadata.emplace(n.substr(10), value);
  }
  return p;
}

BlobProperties PropertiesOf(const http::Response& resp) { return PropertiesOf(resp.status, resp.headers); }

}  // namespace

// Fetches one page. Start with an empty marker, then pass back NextMarker until it comes back
// empty, which marks the last page.
platform::Result<ContainerPage> BlobClient::ListContainers(const std::string& marker, Deadline deadline) const {
  std::vector<std::pair<std::string, std::string>> q = {{"comp", "list"}};
  if (!marker.empty()) q.emplace_back("marker", marker);
  auto resp = Send(Signed("GET", "", q, {}, 0, std::chrono::system_clock::now()), deadline);
  if (!resp) return resp.err();
  pugi::xml_document doc;
  auto r = doc.load_buffer(resp->body.data(), resp->body.size());
  if (!r) return XmlError("List Containers", r);
  ContainerPage page;
  auto root = doc.child("EnumerationResults");
  for (auto c : root.child("Containers").children("Container")) page.Names.push_back(NodeText(c.child("Name")));
  page.NextMarker = root.child("NextMarker").text().as_string();
  return page;
}

// Pages in the same way as ListContainers. include is sent only when it is not empty.
platform::Result<BlobPage> BlobClient::ListBlobs(const std::string& container, const std::string& marker,
                                                 const std::string& include, Deadline deadline) const {
  std::vector<std::pair<std::string, std::string>> q = {{"restype", "container"}, {"comp", "list"}};
  if (!include.empty()) q.emplace_back("include", include);
  if (!marker.empty()) q.emplace_back("marker", marker);
  auto resp = Send(Signed("GET", EscapePath(container), q, {}, 0, std::chrono::system_clock::now()), deadline);
  if (!resp) return resp.err();
  pugi::xml_document doc;
  auto r = doc.load_buffer(resp->body.data(), resp->body.size());
  if (!r) return XmlError("List Blobs", r);
  BlobPage page;
  auto root = doc.child("EnumerationResults");
  for (auto b : root.child("Blobs").children("Blob")) {
    BlobItem item;
    item.Name = NodeText(b.child("Name"));
    // Snapshot and VersionId stay empty when the reply has no such element.
    item.Snapshot = b.child("Snapshot").text().as_string();
    item.VersionId = b.child("VersionId").text().as_string();
    auto props = b.child("Properties");
    std::string lm = props.child("Last-Modified").text().as_string();
    // One missing or unreadable date fails the whole page, so no item reaches the caller with a
    // made-up time.
    if (!ParseHttpDate(lm, item.LastModified)) {
      return platform::NewError(Sprintf("List Blobs: malformed reply: Last-Modified %q of blob %q", lm, item.Name));
    }
    item.ContentLength = props.child("Content-Length").text().as_llong(0);
    page.Items.push_back(std::move(item));
  }
  page.NextMarker = root.child("NextMarker").text().as_string();
  return page;
}

// Sends the whole blob in one PUT, replacing a blob of the same name. The type and metadata
// headers must be in h before Signed is called, because their x-ms- prefix makes them part of the
// signature.
platform::Error BlobClient::PutBlockBlob(const std::string& container, const std::string& blob,
                                         std::string_view data,
                                         const std::vector<std::pair<std::string, std::string>>& metadata,
                                         Deadline deadline) const {
  http::Headers h;
  h.Set("x-ms-blob-type", "BlockBlob");
  for (const auto& [name, value] : metadata) h.Set("x-ms-meta-" + name, value);
  // The length signed here and body_length below must both be data.size(); if they differed, the
  // service would compute another signature and refuse the upload.
  auto req = Signed("PUT", EscapePath(container) + "/" + EscapePath(blob), {}, std::move(h),
                    static_cast<int64_t>(data.size()), std::chrono::system_clock::now());
  // The body is read from the caller's bytes, not copied; each attempt
  // reads from a copy of this reader, from the first byte.
  size_t off = 0;
  req.body_reader = [data, off](char* buf, size_t len) mutable -> platform::Result<size_t> {
    // Copies what fits and returns 0 at the end: 10 bytes read through a 4-byte buffer come as 4,
    // 4, 2, then 0.
    size_t n = std::min(len, data.size() - off);
    std::memcpy(buf, data.data() + off, n);
    off += n;
    return n;
  };
  req.body_length = static_cast<int64_t>(data.size());
  auto resp = Send(std::move(req), deadline);
  return resp ? nullptr : resp.err();
}

platform::Result<BlobProperties> BlobClient::GetBlob(const std::string& container, const std::string& blob,
                                                     const http::BodySink& sink, Deadline deadline) const {
  // The null callback becomes an empty std::function, so the other overload installs no header
  // hook.
  return GetBlob(container, blob, nullptr, sink, deadline);
}

// Streams the body to sink. If given, on_properties sees the status, length and metadata of a
// successful reply from its headers, and its answer is passed on as the hook's result.
platform::Result<BlobProperties> BlobClient::GetBlob(
    const std::string& container, const std::string& blob,
    const std::function<bool(const BlobProperties&)>& on_properties, const http::BodySink& sink,
    Deadline deadline) const {
  auto req = Signed("GET", EscapePath(container) + "/" + EscapePath(blob), {}, {}, 0,
                    std::chrono::system_clock::now());
  req.body_sink = sink;
  if (on_properties) {
    // The callback is captured by reference, which holds because Send finishes before this method
    // returns.
    req.on_headers = [&on_properties](int status, const http::Headers& headers) {
      if (status < 200 || status >= 300) return true;  // an error document follows
      return on_properties(PropertiesOf(status, headers));
    };
  }
  auto resp = Send(std::move(req), deadline);
  if (!resp) return resp.err();
  return PropertiesOf(*resp);
}

// Uses HEAD, so no content is transferred. A failure has no XML document either, and its error is
// made from the x-ms-error-code header and the status alone.
platform::Result<BlobProperties> BlobClient::GetBlobProperties(const std::string& container,
                                                               const std::string& blob, Deadline deadline) const {
  auto resp = Send(Signed("HEAD", EscapePath(container) + "/" + EscapePath(blob), {}, {}, 0,
                          std::chrono::system_clock::now()),
                   deadline);
  if (!resp) return resp.err();
  return PropertiesOf(*resp);
}

platform::Error BlobClient::DeleteBlob(const std::string& container, const std::string& blob,
                                       Deadline deadline) const {
  // The name is checked before anything is signed or sent: if the path were changed on its way,
  // the request could delete a different blob.
  if (std::string why = UncarriedBlobName(blob); !why.empty()) return provider::UncarriedKeyError(blob, why);
  auto resp = Send(Signed("DELETE", EscapePath(container) + "/" + EscapePath(blob), {}, {}, 0,
                          std::chrono::system_clock::now()),
                   deadline);
  return resp ? nullptr : resp.err();
}

namespace testing {

// Replaces both fields together under the lock, so a client being made never sees a new pattern
// with an old CA file. Existing clients are not affected, and an empty pattern brings back the
// public address.
void SetServiceAddress(std::string pattern, std::string ca_file) {
  std::lock_guard lk(g_seam_mu);
  Seam() = AddressOverride{std::move(pattern), std::move(ca_file)};
}

}  // namespace testing

}  // namespace azblobmapper
