// A local stand-in for the Cloud Storage JSON API and its token endpoint,
// for tests: HTTPS with the shared test PKI, assertions verified with the
// test key, objects kept in memory. Test code only.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "platform/json/json.h"
#include "testsupport/testsupport.h"

namespace gcstest {

namespace json = platform::json;
using namespace std::chrono_literals;

inline const char* const kProject = "kexo-project";
inline const char* const kEmail = "tiering@kexo-project.iam.example";

// ---- keys ----

inline std::shared_ptr<EVP_PKEY> NewKey() { return std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(2048), EVP_PKEY_free); }

inline std::string PrivatePem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

inline std::string FromBase64Url(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return "";
  size_t pad = 0;
  while (pad < 2 && s.size() > pad && s[s.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// ---- the test clock ----

inline std::atomic<int64_t> g_clock_offset_s{0};
inline std::chrono::system_clock::time_point TestNow() {
  return std::chrono::system_clock::now() + std::chrono::seconds(g_clock_offset_s.load());
}

// ---- a local Cloud Storage JSON API ----

struct StoredObject {
  std::string data;
  int64_t generation = 0;
  std::map<std::string, std::string> metadata;
  std::string updated = "2022-02-01T10:20:30.250Z";
};

inline json::Json ErrorDoc(int code, const std::string& message, const std::string& reason) {
  return {{"error", {{"code", code}, {"message", message}, {"errors", json::Json::array({{{"reason", reason}}})}}}};
}

class FakeGcs {
 public:
  explicit FakeGcs(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {
    const auto& pki = testsupport::SharedPki();
    server_ = std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str());
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/token" && req.method == "POST") return Token(req, res);
      std::lock_guard lk(mu_);
      ++api_requests_;
      std::string auth = req.get_header_value("Authorization");
      if (auth.rfind("Bearer ", 0) != 0 || !tokens_.count(auth.substr(7))) {
        return Reply(res, 401, ErrorDoc(401, "Invalid Credentials", "authError"));
      }
      if (fault_) {
        // The fault runs unlocked: it may stall.
        auto fault = fault_;
        mu_.unlock();
        bool answered = fault(req, res);
        mu_.lock();
        if (answered) return;
      }
      Api(req, res);
    };
    // One request per connection: a client that outlives the fake (the
    // registry keeps its providers) holds no worker that stop() would wait
    // for.
    server_->set_keep_alive_max_count(1);
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Delete(".*", handle);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeGcs() {
    server_->stop();
    thread_.join();
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // A service-account document for this fake; key defaults to the fake's.
  std::string Document(EVP_PKEY* key = nullptr, const std::string& project = kProject) const {
    json::Json doc = {{"type", "service_account"},
                      {"private_key_id", "kid-1"},
                      {"private_key", PrivatePem(key ? key : key_.get())},
                      {"client_email", kEmail},
                      {"token_uri", base() + "/token"}};
    if (!project.empty()) doc["project_id"] = project;
    return json::Marshal(doc).value();
  }

  void AddBucket(const std::string& name, const std::string& project = kProject) {
    std::lock_guard lk(mu_);
    buckets_[name] = project;
  }
  void Put(const std::string& bucket, const std::string& name, std::string data,
           std::map<std::string, std::string> metadata = {}) {
    std::lock_guard lk(mu_);
    auto& o = objects_[bucket][name];
    o.data = std::move(data);
    o.metadata = std::move(metadata);
    o.generation = ++generation_;
  }
  std::optional<StoredObject> Get(const std::string& bucket, const std::string& name) {
    std::lock_guard lk(mu_);
    auto b = objects_.find(bucket);
    if (b == objects_.end() || !b->second.count(name)) return std::nullopt;
    return b->second[name];
  }

  int token_requests() {
    std::lock_guard lk(mu_);
    return token_requests_;
  }
  // The lifetime the token endpoint gives its tokens (expires_in).
  void SetTokenLifetime(int64_t seconds) {
    std::lock_guard lk(mu_);
    token_lifetime_ = seconds;
  }
  int api_requests() {
    std::lock_guard lk(mu_);
    return api_requests_;
  }
  std::vector<std::string> list_page_sizes() {
    std::lock_guard lk(mu_);
    return list_page_sizes_;
  }
  // Runs (unlocked) when a delete request arrives, before it is carried out.
  void OnDelete(std::function<void()> f) {
    std::lock_guard lk(mu_);
    on_delete_ = std::move(f);
  }
  // Runs (unlocked) on every authorised API request before the fake
  // answers it; returning true means the fault answered instead.
  void Fault(std::function<bool(const httplib::Request&, httplib::Response&)> f) {
    std::lock_guard lk(mu_);
    fault_ = std::move(f);
  }
  void ForbidBucket(const std::string& b) {
    std::lock_guard lk(mu_);
    forbidden_ = b;
  }

 private:
  static void Reply(httplib::Response& res, int status, const json::Json& doc) {
    res.status = status;
    res.set_content(json::Marshal(doc).value(), "application/json");
  }

  json::Json Resource(const std::string& bucket, const std::string& name, const StoredObject& o) {
    json::Json r = {{"bucket", bucket},
                    {"name", name},
                    {"size", std::to_string(o.data.size())},
                    {"generation", std::to_string(o.generation)},
                    {"updated", o.updated}};
    if (!o.metadata.empty()) {
      json::Json md = json::Json::object();
      for (const auto& [k, v] : o.metadata) md[k] = v;
      r["metadata"] = md;
    }
    return r;
  }

  // Verifies the assertion (RS256 with the fake's key, claims of the
  // account) and hands out a token.
  void Token(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    ++token_requests_;
    auto bad = [&](const std::string& why) {
      Reply(res, 400, {{"error", "invalid_grant"}, {"error_description", why}});
    };
    if (req.get_param_value("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer") return bad("grant type");
    std::string jwt = req.get_param_value("assertion");
    size_t d1 = jwt.find('.'), d2 = jwt.rfind('.');
    if (d1 == std::string::npos || d1 == d2) return bad("not a JWT");
    std::string input = jwt.substr(0, d2), sig = FromBase64Url(jwt.substr(d2 + 1));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      return bad("Invalid JWT Signature.");
    }
    auto header = json::Parse(FromBase64Url(jwt.substr(0, d1)));
    auto claims = json::Parse(FromBase64Url(jwt.substr(d1 + 1, d2 - d1 - 1)));
    if (!header || !claims) return bad("unreadable JWT");
    if ((*header)["alg"] != "RS256" || (*header)["kid"] != "kid-1") return bad("header");
    if ((*claims)["iss"] != kEmail || (*claims)["aud"] != base() + "/token" ||
        (*claims)["scope"] != "https://www.googleapis.com/auth/devstorage.full_control") {
      return bad("claims");
    }
    int64_t iat = (*claims)["iat"].get<int64_t>(), exp = (*claims)["exp"].get<int64_t>();
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(TestNow().time_since_epoch()).count();
    if (exp - iat != 3600 || std::abs(iat - now) > 60) return bad("times");
    std::string token = "tok-" + std::to_string(token_requests_);
    tokens_.insert(token);
    Reply(res, 200, {{"access_token", token}, {"expires_in", token_lifetime_}, {"token_type", "Bearer"}});
  }

  void Api(const httplib::Request& req, httplib::Response& res) {
    std::smatch m;
    static const std::regex kObject(R"(^/storage/v1/b/([^/]+)/o/(.+)$)");
    static const std::regex kObjects(R"(^/storage/v1/b/([^/]+)/o$)");
    static const std::regex kUpload(R"(^/upload/storage/v1/b/([^/]+)/o$)");
    const std::string& path = req.path;
    auto not_found = [&](const std::string& b, const std::string& o) {
      Reply(res, 404, ErrorDoc(404, "No such object: " + b + "/" + o, "notFound"));
    };
    if (path == "/storage/v1/b" && req.method == "GET") {
      std::vector<std::string> names;
      for (const auto& [b, p] : buckets_) {
        if (p == req.get_param_value("project")) names.push_back(b);
      }
      size_t start = req.has_param("pageToken") ? std::stoul(req.get_param_value("pageToken")) : 0;
      json::Json items = json::Json::array();
      for (size_t i = start; i < names.size() && i < start + 2; ++i) items.push_back({{"name", names[i]}});
      json::Json doc = {{"kind", "storage#buckets"}, {"items", items}};
      if (start + 2 < names.size()) doc["nextPageToken"] = std::to_string(start + 2);
      return Reply(res, 200, doc);
    }
    if (std::regex_match(path, m, kUpload) && req.method == "POST") {
      std::string bucket = m[1];
      std::string ct = req.get_header_value("Content-Type");
      std::string boundary = ct.substr(ct.find("boundary=") + 9);
      const std::string& body = req.body;
      std::string sep = "--" + boundary + "\r\n";
      size_t p1 = body.find(sep), h1 = body.find("\r\n\r\n", p1);
      size_t p2 = body.find("\r\n" + sep, h1), h2 = body.find("\r\n\r\n", p2 + 2);
      size_t end = body.rfind("\r\n--" + boundary + "--");
      if (p1 != 0 || h1 == std::string::npos || p2 == std::string::npos || h2 == std::string::npos ||
          end == std::string::npos) {
        return Reply(res, 400, ErrorDoc(400, "bad multipart " + std::to_string(body.size()) + " " + ct, "invalid"));
      }
      auto meta = json::Parse(body.substr(h1 + 4, p2 - h1 - 4));
      if (!meta) return Reply(res, 400, ErrorDoc(400, "bad metadata", "invalid"));
      std::string name = (*meta)["name"];
      StoredObject o;
      o.data = body.substr(h2 + 4, end - h2 - 4);
      if (meta->contains("metadata")) {
        for (const auto& [k, v] : (*meta)["metadata"].items()) o.metadata[k] = v.get<std::string>();
      }
      o.generation = ++generation_;
      objects_[bucket][name] = o;
      return Reply(res, 200, Resource(bucket, name, o));
    }
    if (std::regex_match(path, m, kObjects) && req.method == "GET") {
      std::string bucket = m[1];
      if (!buckets_.count(bucket)) return Reply(res, 404, ErrorDoc(404, "The specified bucket does not exist.", "notFound"));
      list_page_sizes_.push_back(req.get_param_value("maxResults"));
      size_t size = req.has_param("maxResults") ? std::stoul(req.get_param_value("maxResults")) : 1000;
      size_t start = req.has_param("pageToken") ? std::stoul(req.get_param_value("pageToken")) : 0;
      json::Json items = json::Json::array();
      size_t i = 0;
      for (const auto& [name, o] : objects_[bucket]) {
        if (i >= start && i < start + size) items.push_back(Resource(bucket, name, o));
        ++i;
      }
      json::Json doc = {{"kind", "storage#objects"}, {"items", items}};
      if (start + size < objects_[bucket].size()) doc["nextPageToken"] = std::to_string(start + size);
      return Reply(res, 200, doc);
    }
    if (std::regex_match(path, m, kObject)) {
      std::string bucket = m[1], name = m[2];
      if (bucket == forbidden_) return Reply(res, 403, ErrorDoc(403, "Access denied.", "forbidden"));
      if (req.method == "DELETE" && on_delete_) {
        auto f = on_delete_;
        mu_.unlock();
        f();
        mu_.lock();
      }
      auto b = objects_.find(bucket);
      if (b == objects_.end() || !b->second.count(name)) return not_found(bucket, name);
      StoredObject& o = b->second[name];
      if (req.method == "GET" && req.get_param_value("alt") == "media") {
        if (req.has_param("generation") && req.get_param_value("generation") != std::to_string(o.generation)) {
          return not_found(bucket, name);
        }
        res.status = 200;
        res.set_content(o.data, "application/octet-stream");
        return;
      }
      if (req.method == "GET") return Reply(res, 200, Resource(bucket, name, o));
      if (req.method == "DELETE") {
        if (req.has_param("ifGenerationMatch") &&
            req.get_param_value("ifGenerationMatch") != std::to_string(o.generation)) {
          return Reply(res, 412, ErrorDoc(412, "Precondition Failed", "conditionNotMet"));
        }
        b->second.erase(name);
        res.status = 204;
        return;
      }
    }
    Reply(res, 400, ErrorDoc(400, "unexpected request " + req.method + " " + path, "invalid"));
  }

  std::shared_ptr<EVP_PKEY> key_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int token_requests_ = 0, api_requests_ = 0;
  int64_t token_lifetime_ = 3599;
  std::set<std::string> tokens_;
  std::map<std::string, std::string> buckets_;  // name -> project
  std::map<std::string, std::map<std::string, StoredObject>> objects_;
  int64_t generation_ = 1000;
  std::vector<std::string> list_page_sizes_;
  std::function<void()> on_delete_;
  std::function<bool(const httplib::Request&, httplib::Response&)> fault_;
  std::string forbidden_;
};

}  // namespace gcstest
