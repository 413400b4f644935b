// --scale, --count and --javaversion: scale-node registration, the document
// count of an index, and the Java version check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "microservices/common/crypt/crypt.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/pem.h"
#include "platform/base/text.h"
#include "platform/json/json.h"
#include "platform/process/process.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxzk/kxzk.h"
#include "tools/kexomigrate/internal.h"

namespace kexomigrate {

namespace json = platform::json;
namespace http = platform::http;

namespace {

constexpr const char* kRegisterPath = "/api/v1/config/registerscalewithkexo";
constexpr auto kRegisterLimit = std::chrono::seconds(300);
constexpr auto kScriptLimit = std::chrono::minutes(30);
constexpr auto kCountLimit = std::chrono::seconds(300);
constexpr auto kJavaLimit = std::chrono::seconds(60);
const kxlog::LogFields kSearchLog{"ELASTICSEARCH", "INIT", nullptr};

platform::Error Errno(const std::string& op, const std::string& path, int e) {
  return platform::Errorf("%s %s: %s", op, path, std::strerror(e));
}

// 8-4-4-4-12 hex digits.
bool IsUUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : platform::HexDigitValue(s[i]) < 0) return false;
  }
  return true;
}

// ---- --count

// An index name goes into the count file's name and the request's path.
platform::Error CheckIndex(const std::string& index) {
  bool ok = index.find("..") == std::string::npos;
  for (unsigned char c : index) {
    ok = ok && c != '/' && c != '\\' && c != '?' && c != '#' && c != ' ' && c >= 0x20 && c != 0x7f;
  }
  if (ok) return nullptr;
  return jorverr::New(jorverr::ErrInvalidInput, platform::Sprintf("invalid index name %q", index));
}

// Opens the count file empty. The name lies in a directory anyone may
// write to, so what is found there is used only when it is a regular file
// of this user with no other name; anything else under the name (a file
// another user planted, a hard link to some other file) is removed and the
// file made anew. A symbolic link is never followed. Nothing is truncated
// before it has passed these checks.
platform::Result<int> OpenCountFile(const std::string& path) {
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 0; attempt < 5; attempt++) {
    // A new file: 0666 less the file-creation mask.
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return Errno("open", path, errno);
    fd = ::open(path.c_str(), flags);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // gone meanwhile: create it
      return Errno("open", path, errno);
    }
    struct stat sb;
    if (::fstat(fd, &sb) != 0) {
      const int e = errno;
      ::close(fd);
      return Errno("stat", path, e);
    }
    if (S_ISREG(sb.st_mode) && sb.st_uid == ::geteuid() && sb.st_nlink == 1) {
      if (::ftruncate(fd, 0) != 0) {
        const int e = errno;
        ::close(fd);
        return Errno("truncate", path, e);
      }
      return fd;
    }
    ::close(fd);
    if (!S_ISREG(sb.st_mode)) return platform::Errorf("open %s: not a regular file", path);
    kLog.Infof("Replacing %s: owned by uid %d with %d links", path, sb.st_uid, sb.st_nlink);
    // Removing the name leaves the file itself (and its other names) alone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errno("remove", path, errno);
  }
  return platform::Errorf("open %s: the name keeps being taken", path);
}

platform::Error WriteCount(int fd, const std::string& path, const std::string& text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return Errno("write", path, errno);
  return nullptr;
}

// "-1": the run failed, whatever the file held before.
void WriteFailedCount(int fd, const std::string& path) {
  if (auto err = WriteCount(fd, path, "-1")) kLog.Errorf("Writing the count file: %v", err);
}

// The index an -index value names: "" for every index.
std::string CountIndex(const std::string& arg) { return arg == "all" ? "" : arg; }

// The count file of an index; none when the index would take the name out
// of the count directory.
std::optional<std::string> CountFilePath(const std::string& elastic, const std::string& index) {
  if (index.find('/') != std::string::npos) return std::nullopt;
  return paths().count_dir + (elastic == "true" ? "kexoelasticcount" : "kexoopensearchcount") + index;
}

// The count reply of the search engine; only the count is used.
platform::Error DecodeCount(const std::string& body, std::optional<int64_t>& count) {
  return json::DecodeRecord(std::string_view(body), "main.countJson", [&](json::FieldReader& r) {
    json::Json v;
    r.Get("count", v);
    if (v.is_null()) return;
    int64_t n = 0;
    r.Get("count", n);
    count = n;
  });
}

// ---- --javaversion

// The two characters of word at pos as a decimal number (a sign allowed),
// 0 when they are not one.
int TwoDigitNumber(const std::string& word, size_t pos) {
  std::string_view s(word.data() + pos, 2);
  if (s[0] == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

platform::Error migrateScaleServices(const std::string& zk_uri, const std::string& kexo_server) {
  const Paths p = paths();
  if (auto err = generateRsaKey()) return err;
  auto pem = platform::ReadFile(p.PublicKeyFile());
  if (!pem.ok()) {
    Line("Failed to load RSA Public/Private keys.");
    return pem.err();
  }
  auto der = platform::FirstPemBlock(*pem);
  if (!der) {
    Line("Failed to decode RSA Public/Private keys.");
    return platform::NewError("failed to decode the PEM");
  }

  json::Json req;
  req["zk_uri"] = zk_uri;
  req["key"] = platform::Base64Encode(der->bytes);
  req["configured"] = false;
  const std::string contact = platform::Sprintf("Failed to contact KEXO server %v at %v.\n", kexo_server, kNodeServerPort);
  // The server's name goes into the URL: nothing but a host is taken.
  if (auto err = CheckHost(kexo_server)) {
    kLog.Errorf("Invalid KEXO server address %q: %v", kexo_server, err);
    Message(contact);
    return platform::NewError("unable to create client request");
  }
  auto reply = NodeServerPost(NodeServerURL(kexo_server, kRegisterPath), json::Marshal(req).value(), kRegisterLimit);
  if (!reply.ok()) {
    kLog.Errorf("Registration with %v failed: %v", kexo_server, reply.err());
    Message(contact);
    return platform::NewError("unable to fetch values from service");
  }
  // Only a registration the server accepted names the node.
  if (reply->status < 200 || reply->status > 299) {
    LineValue("Registration refused by KEXO server " + kexo_server + ":",
              platform::Sprintf("%d %s", reply->status, http::StatusText(reply->status)));
    return platform::Errorf("registration refused with status %d", reply->status);
  }
  std::string uuid;
  if (auto err = json::DecodeRecord(std::string_view(reply->body), "main.CertInfoResp",
                                    [&](json::FieldReader& r) { r.Get("uuid", uuid); })) {
    LineValue("Failed to decode the response from KEXO server :", kexo_server);
    return err;
  }
  if (!IsUUID(uuid)) {
    LineValue("No valid uuid in the response from KEXO server :", kexo_server);
    return platform::Errorf("invalid uuid %q", uuid);
  }

  struct stat sb;
  if (::stat(p.scale_script.c_str(), &sb) != 0 && errno == ENOENT) {
    LineValue("File not found.", p.scale_script);
    return Errno("stat", p.scale_script, ENOENT);
  }
  platform::process::RunOptions opts;
  opts.timeout = kScriptLimit;
  opts.environment = platform::process::Environment::Full;  // the script lies outside the tool set
  auto run = platform::process::Run({p.scale_script, "-type", "config", "-uuid", uuid}, opts);
  if (run.Failed()) {
    kLog.Errorf("Running %v: %v", p.scale_script, run.error);
    LineValue("Failed to execute ", p.scale_script);
    return run.error;
  }
  return nullptr;
}

platform::Result<std::shared_ptr<http::Client>> initESClient() {
  // Only the installation's CA bundle is trusted, and the client
  // certificate is always presented: without them there is no client.
  const kxzk::TLSFiles files = kxzk::ChooseTLSFiles();
  auto ca = platform::ReadFile(files.ca_file);
  if (!ca.ok()) {
    kSearchLog.Errorf("Error while reading CA cert file, %v\n", ca.err());
    return ca.err();
  }
  http::ClientOptions opts;
  opts.tls.system_roots = false;
  // Certificates that do not parse are passed over; a bundle without any
  // leaves a client that refuses every request.
  opts.tls.ca_pem = std::move(*ca);
  opts.tls.client_cert_file = files.cert_file;
  opts.tls.client_key_file = files.key_file;
  auto client = http::Client::New(opts);
  if (!client.ok()) {
    kSearchLog.Errorf("Error while loading certificate and key pair, %v\n", client.err());
    return client.err();
  }
  return *client;
}

void LeaveFailedCount(const std::string& elastic, const std::string& index_arg) {
  const std::string index = CountIndex(index_arg);
  const auto path = CountFilePath(elastic, index);
  if (!path) {
    kLog.Errorf("No count file written for index %q: its name would leave %s", index, paths().count_dir);
    return;
  }
  auto fd = OpenCountFile(*path);
  if (!fd.ok()) {
    kLog.Errorf("Opening the count file: %v", fd.err());
    return;
  }
  WriteFailedCount(*fd, *path);
  ::close(*fd);
}

platform::Error GetDocumentCount(const std::string& host, const std::string& elastic, const std::string& index_arg) {
  const std::string index = CountIndex(index_arg);
  // Both go into the request's URL, the index also into the file's name.
  // A refused one is still a failed count for whoever reads the file.
  platform::Error refused = CheckIndex(index);
  if (refused) {
    LineValue("Invalid index name", platform::Quote(index));
  } else if ((refused = CheckHost(host))) {
    LineValue("Invalid search engine host", platform::Quote(host));
  }
  if (refused) {
    LeaveFailedCount(elastic, index_arg);
    return refused;
  }
  auto client = initESClient();

  const std::string path = *CountFilePath(elastic, index);
  const int port = elastic == "true" ? 9500 : 9400;
  auto fd = OpenCountFile(path);
  if (!fd.ok()) {
    kLog.Errorf("Opening the count file: %v", fd.err());
    Message("Error initializing client.");
    return fd.err();
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  // Every failure from here on leaves "-1" for the caller.
  auto failed = [&](platform::Error err) {
    WriteFailedCount(closer.fd, path);
    return err;
  };

  if (!client.ok()) {
    LineValue("Error Performing Analytics Query ", platform::ErrorText(client.err()));
    return failed(client.err());
  }
  http::Request req;
  req.url = platform::Sprintf("https://%s:%d/%s/_count", host, port,
                              index.empty() ? "_all" : platform::PercentEncode(index, false));
  req.deadline = std::chrono::steady_clock::now() + kCountLimit;
  auto reply = client.value()->Do(req);
  if (!reply.ok()) {
    LineValue("Error Performing Analytics Query ", platform::ErrorText(reply.err()));
    return failed(reply.err());
  }
  // An index that does not exist holds no documents.
  if (reply->status == 404) {
    kLog.Debugf("Index %q not found: its count is 0", index.empty() ? "_all" : index);
    return WriteCount(closer.fd, path, "0");
  }

  std::optional<int64_t> count;
  platform::Error err;
  if (reply->status < 200 || reply->status > 299) {
    LineValue("Error Performing Analytics Query ",
              platform::Sprintf("status %d %s", reply->status, http::StatusText(reply->status)));
    err = platform::Errorf("the search engine answered with status %d", reply->status);
  } else if ((err = DecodeCount(reply->body, count))) {
    if (const auto* syntax = platform::As<json::SyntaxError>(err)) {
      Message(platform::Sprintf("syntax error at byte offset %d", syntax->offset()));
    }
    Message(platform::Sprintf("Unmarshalling error while getting item from Analytics in cache  %s %q\n", err,
                              reply->body));
  } else if (!count) {
    LineValue("No document count in the reply:", platform::Quote(reply->body));
    err = platform::NewError("the reply holds no count");
  }
  if (err) return failed(err);
  return WriteCount(closer.fd, path, std::to_string(*count));
}

int JavaVersionStatus(const std::string& banner) {
  // Only blanks split: the first line is the runtime's name, a blank and
  // its version.
  auto pieces = platform::SplitAll(banner, ' ');
  if (pieces.size() < 2 || pieces[1].size() < 2) return 1;
  const std::string& version = pieces[1];
  const int major = TwoDigitNumber(version, 0);
  if (major >= 17) return 0;
  // 11 from its update 17 on: 11.0.17.
  if (major == 11 && version.size() >= 7 && TwoDigitNumber(version, 5) >= 17) return 0;
  return 1;
}

int GetJavaVersion() {
  platform::process::RunOptions opts;
  opts.timeout = kJavaLimit;
  auto run = platform::process::Run({"java", "--version"}, opts);
  if (run.Failed()) kLog.Debugf("java --version: %v", run.error);
  return JavaVersionStatus(run.out + run.err);
}

}  // namespace kexomigrate
