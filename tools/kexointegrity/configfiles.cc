// The two installation files read at start-up: configurationStatus.json
// (the ZooKeeper address) and the config file's cloud CA bundle line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/text.h"
#include "platform/json/json.h"
#include "shared/kxlog/kxlog.h"
#include "tools/kexointegrity/kexointegrity.h"

namespace kexointegrity {

using platform::Error;

namespace {

// The longest line the config file may hold.
constexpr size_t kMaxLine = 64 * 1024;

Error ErrnoError(const char* op, const std::string& path, int e) {
  return platform::Errorf("%s %s: %s", op, path, std::strerror(e));
}

// The whole file, read after a successful open.
platform::Result<std::string> ReadOpened(int fd, const std::string& path) {
  // Short reads are normal here: each chunk is appended, and only a read of 0 bytes ends the loop.
  // An interrupted read is tried again. The descriptor stays open on every return, so the caller
  // closes it.
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// An open or read failure does not return early. It leaves data empty, so decoding fails too and
// both kinds of failure leave through the one decode branch below.
std::string ReadZkURI(const std::string& path, Error* failure) {
  std::string data;
  Error err;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = ErrnoError("open", path, errno);
    kxlog::Error("Error while opening config.json %s\n", err);
  } else {
    kxlog::Error("Opened config.json");
  }
  kxlog::Debug("Reading from config.json\n");
  if (fd >= 0) {
    auto read = ReadOpened(fd, path);
    ::close(fd);
    if (read.ok()) {
      data = std::move(*read);
    } else {
      err = read.err();
    }
  }
  auto doc = platform::json::Parse(data);
  Error decode = doc.ok() ? nullptr : doc.err();
  std::string zk;
  // A document that is just null counts as decoded and gives an empty address without a failure.
  if (!decode && !doc->is_null()) {
    if (!doc->is_object()) {
      decode = platform::Errorf("json: cannot unmarshal %s into value of type ConfigurationStatus",
                                platform::json::TypeWord(*doc));
    } else {
      // A missing zkURI is no error either: zk stays empty and *failure becomes nullptr, so an
      // empty result alone does not tell a caller that something failed.
      decode = platform::json::GetString(*doc, "zkURI", zk);
    }
  }
  if (decode) {
    kxlog::Error("error while unmarshal  %s\n", decode);
    // The file's own failure tells more than decoding the nothing read.
    if (failure) *failure = err ? err : platform::Errorf("%s: %v", path, decode);
    return "";
  }
  if (failure) *failure = nullptr;
  return zk;
}

// Lines are taken in order and a later bundle line replaces an earlier one, but the first refused
// line ends the look-up and drops what was found before it. A refusal with err null means the line
// was commented out or had an empty value.
BundleLookup VerifyS3Certificate(const std::string& config_file, const std::string& ca_dir) {
  int fd = ::open(config_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error err = ErrnoError("open", config_file, errno);
    kxlog::Error("Could not open KEXO Config file %s", config_file);
    return {err, false, ""};
  }
  auto text = ReadOpened(fd, config_file);
  ::close(fd);
  if (!text.ok()) {
    kxlog::Error("Error while scanning file %s", config_file);
    return {text.err(), false, ""};
  }

  std::string bundle;
  // rest, line and value are views into *text, which must therefore stay alive and unchanged until
  // the loop is done.
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The limit holds for every line, whether or not it concerns the bundle, and is tested before
    // a trailing carriage return is cut: 65535 bytes pass, 65536 do not.
    if (line.size() >= kMaxLine) {
      kxlog::Error("Error while scanning file %s", config_file);
      return {platform::NewError("bufio.Scanner: token too long"), false, ""};
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("CLOUD_CA_BUNDLE_NAME") == std::string_view::npos) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // A commented-out line ends the look-up.
    if (line.substr(0, eq).find('#') != std::string_view::npos) return {nullptr, false, ""};
    std::string_view value = line.substr(eq + 1);
    // For ` = "cloud.pem" ` the text after the first = loses its outer blanks, then its quotes,
    // leaving cloud.pem. For `=cloud.pem=junk` the second = cuts off junk.
    value = value.substr(0, value.find('='));
    value = platform::TrimChars(platform::TrimChars(value, " \t\n\v\f\r"), "\"");
    if (value.empty()) return {nullptr, false, ""};
    // The bundle is a file of the CA directory itself.
    if (value.find('/') != std::string_view::npos || value == "." || value == "..") {
      kxlog::Error("The bundle name %s does not name a file in /etc/opt/tolvar/kexo/certs/rootCAs/", value);
      return {platform::Errorf("bundle name %q does not name a file of %s", value, ca_dir), false, ""};
    }
    // The two parts are joined without a separator, so ca_dir has to end in a slash.
    bundle = ca_dir + std::string(value);
    struct stat st;
    // Each bundle line is checked as it is met, so an absent bundle is an error even when a later
    // line names one that exists.
    if (::stat(bundle.c_str(), &st) != 0 && errno == ENOENT) {
      Error err = ErrnoError("stat", bundle, errno);
      kxlog::Error("The bundle %s does not exist in /etc/opt/tolvar/kexo/certs/rootCAs/", value);
      return {err, false, ""};
    }
  }
  return {nullptr, true, bundle};
}

}  // namespace kexointegrity
