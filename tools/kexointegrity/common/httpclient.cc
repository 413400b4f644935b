#include "tools/kexointegrity/common/httpclient.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/hostport.h"
#include "platform/base/pem.h"
#include "platform/base/url.h"
#include "platform/http/http.h"
#include "shared/kxlog/kxlog.h"
#include "shared/tlscipher/tlscipher.h"

namespace kexointegrity::common {

namespace http = platform::http;
using platform::Error;
using platform::Result;

ClientFiles AgentClientFiles() {
  return {"/etc/opt/tolvar/certs/", "/etc/ssl/servercerts/servercert.pem", "/etc/ssl/servercerts/serverkey.pem",
          tlscipher::PolicyFileForRole("server")};
}

ClientFiles PolicyClientFiles() {
  return {"/etc/opt/tolvar/kexo/certs/rootCAs/", "/etc/opt/tolvar/kexo/certs/servercert.pem",
          "/etc/opt/tolvar/kexo/certs/serverkey.pem", tlscipher::PolicyFileForRole("server")};
}

namespace {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParseDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    ERR_clear_error();
    return nullptr;
  }
  return cert;
}

// The certificates of every file of dir, in the order of the file names.
Result<std::string> TrustedCertificates(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    Error err = platform::Errorf("open %s: %s", dir, ec.message());
    kxlog::Errorf("Error while reading directory %s %v", dir, err);
    return err;
  }
  std::sort(names.begin(), names.end());
  std::string bundle;
  for (const auto& name : names) {
    const std::string path = dir + name;
    auto data = platform::ReadFile(path);
    if (!data.ok()) {
      kxlog::Error("Error while reading certFile ", path, data.err());
      return data.err();
    }
    // Blocks that are no certificate, or do not parse, are passed over.
    bundle += platform::PemCertificates(*data).pem;
  }
  return bundle;
}

// The subject CommonName of a certificate (the last one when it names
// several).
std::string CommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  std::string cn;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n >= 0) {
      cn.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
    }
  }
  return cn;
}

// The first PEM block of the client certificate file, as a certificate.
Result<X509Ptr> FirstCertificate(const std::string& pem, const std::string& path) {
  auto block = platform::FirstPemBlock(pem);
  if (!block) return platform::Errorf("%s holds no PEM block", path);
  X509Ptr cert = ParseDer(block->bytes);
  if (!cert) return platform::Errorf("the first PEM block of %s is not an X.509 certificate", path);
  return cert;
}

// A built client with the wording of its log lines.
struct Peer {
  std::shared_ptr<http::Client> client;
  const char* kind;  // "Agent" or "Policy"
  // Why every post fails (a client without any trusted CA).
  Error unusable;
};

std::mutex g_mu;
Peer g_agent{nullptr, "Agent", nullptr};
Peer g_policy{nullptr, "Policy", nullptr};
std::string g_policy_host;

struct Built {
  std::shared_ptr<http::Client> client;
  std::string common_name;
  Error unusable;
};

Result<Built> Build(const ClientFiles& files, ClientLimits limits) {
  auto bundle = TrustedCertificates(files.ca_dir);
  if (!bundle.ok()) return bundle.err();
  auto cert_pem = platform::ReadFile(files.cert_file);
  if (!cert_pem.ok()) return cert_pem.err();
  auto cert = FirstCertificate(*cert_pem, files.cert_file);
  if (!cert.ok()) {
    kxlog::Error("Error while parsing client cert %s\n", cert.err());
    return cert.err();
  }
  if (auto key = platform::ReadFile(files.key_file); !key.ok()) return key.err();

  const tlscipher::TLSConfigT policy = tlscipher::readTLSConfigFile(files.tls_policy_file);
  http::ClientOptions o;
  o.tls.system_roots = false;
  o.tls.ca_pem = std::move(*bundle);
  o.tls.client_cert_file = files.cert_file;
  o.tls.client_key_file = files.key_file;
  o.tls.min_version = policy.MinVersion;
  o.tls.max_version = policy.MaxVersion;
  o.proxy = http::ProxyMode::None;
  o.connect_timeout = limits.connect;
  o.idle_timeout = limits.idle;
  if (o.tls.ca_pem.empty()) {
    // Nothing to trust: the client stands, and every post to a peer fails
    // as an unverifiable handshake would. The key pair is still checked.
    o.tls.ca_pem = *cert_pem;
    auto check = http::Client::New(std::move(o));
    if (!check.ok()) return check.err();
    return Built{nullptr, CommonName(cert->get()),
                 platform::Errorf("no trusted CA certificate in %s: the peer cannot be verified", files.ca_dir)};
  }
  auto client = http::Client::New(std::move(o));
  if (!client.ok()) return client.err();
  return Built{std::move(*client), CommonName(cert->get()), nullptr};
}

Result<std::string> Post(const Peer& peer, const std::string& target, const std::string& path,
                         const platform::json::Json& body) {
  const std::string base = getAgentURI(target);
  const std::string address = base + path;
  auto text = platform::json::Marshal(body);
  if (!text.ok()) return text.err();
  // The peer's address as the journal (or the policy client's
  // certificate) names it, before it becomes part of a URL: a host name,
  // an IPv4 or bracketed IPv6 literal, and an optional port. Anything else
  // ("/", "@", "?", "#", blanks...) would change where the request goes.
  Error refused;
  if (auto hp = platform::ParseHostPort(target, /*port_required=*/false); !hp.ok()) refused = hp.err();
  if (!refused) {
    if (auto parts = platform::SplitUrl(address); !parts.ok()) refused = parts.err();
  }
  if (refused) {
    kxlog::Errorf("Error generating post request for %s: %s with error %v", peer.kind, base, refused);
    return refused;
  }
  if (!peer.client && !peer.unusable) return platform::Errorf("%s client is not initialised", peer.kind);
  // Once the reply's head has come, a failure is one of reading its body;
  // what arrived of a successful reply's body until then is kept.
  bool head_seen = false;
  std::string received;
  http::Request req;
  req.method = "POST";
  req.url = address;
  req.headers.Set("Content-Type", "application/json");
  req.body = *text;
  req.on_headers = [&head_seen](int, const http::Headers&) {
    head_seen = true;
    return true;
  };
  req.body_sink = [&received](std::string_view chunk) {
    received.append(chunk);
    return true;
  };
  kxlog::Debugf("request URL %s, body_length = %d\n", address, req.body.size());
  auto resp = peer.unusable ? Result<http::Response>(peer.unusable) : peer.client->Do(req);
  if (!resp.ok() && head_seen) {
    kxlog::Debugf(platform::Sprintf("Error reading response for post request from %s: %%s(%%s)", peer.kind), base,
                  *text);
    return {std::move(received), resp.err()};
  }
  if (!resp.ok()) {
    kxlog::Debugf(platform::Sprintf("Error sending post to %s: %%s(%%s)", peer.kind), base, *text);
    return resp.err();
  }
  // A successful reply's body went to the sink, any other stayed in the
  // response.
  std::string reply = resp->status >= 200 && resp->status < 300 ? std::move(received) : std::move(resp->body);
  if (resp->status >= 300 && resp->status <= 599) {
    kxlog::Errorf(platform::Sprintf("%s failed to get response: %%s with arguments %%v, resp err code %%d", peer.kind),
                  base, *text, resp->status);
    return {std::move(reply), platform::NewError(std::string(http::StatusText(resp->status)))};
  }
  kxlog::Debug("post request sucessful ",
               *text, platform::Sprintf("%d %s", resp->status, http::StatusText(resp->status)));
  return reply;
}

Peer Current(const Peer& p) {
  std::lock_guard lk(g_mu);
  return p;
}

}  // namespace

Error InitHttpClient(const ClientFiles& files, ClientLimits limits) {
  auto built = Build(files, limits);
  std::lock_guard lk(g_mu);
  g_agent.client = built.ok() ? built->client : nullptr;
  g_agent.unusable = built.ok() ? built->unusable : nullptr;
  return built.ok() ? nullptr : built.err();
}

Error InitHttpClientToPolicy(const ClientFiles& files, ClientLimits limits) {
  auto built = Build(files, limits);
  std::lock_guard lk(g_mu);
  g_policy.client = built.ok() ? built->client : nullptr;
  g_policy.unusable = built.ok() ? built->unusable : nullptr;
  g_policy_host = built.ok() ? built->common_name : std::string();
  return built.ok() ? nullptr : built.err();
}

std::string PolicyHost() {
  std::lock_guard lk(g_mu);
  return g_policy_host;
}

std::string getAgentURI(const std::string& host) {
  if (host.find(':') != std::string::npos) return "https://" + host;
  return "https://" + host + ":" + kAgentPort;
}

Result<std::string> PostToAgent(const std::string& agent, const std::string& path, const platform::json::Json& body) {
  return Post(Current(g_agent), agent, path, body);
}

Result<std::string> PostToPolicy(const std::string& target, const std::string& path,
                                 const platform::json::Json& body) {
  return Post(Current(g_policy), target, path, body);
}

}  // namespace kexointegrity::common
