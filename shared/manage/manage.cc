/*
 * Sends XML requests to services through command files and returns the inner XML of their replies.
 * DoDUVRequest and DoKLRRequest wrap the payload in a request element, pass it to doCmdRequest for
 * the exchange, then have DecodeXML check the reply's root element and InnerXML write out its
 * children. Failures of the exchange or of the decoding are logged and returned. Calls share
 * nothing but the root prefix, which a mutex guards.
 */
#include "shared/manage/manage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>

#include "platform/base/fmt.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"

namespace manage {

namespace {

std::mutex g_root_mu;
std::string g_root;

kxlog::LogFields Log(const std::string& label) { return kxlog::LogFields{"YRX-AGENT", label, nullptr}; }

// The caller passes errno as an argument, so it is captured before later calls can change it. A
// result reads like "open /x: No such file or directory".
platform::Error Errno(const char* op, const std::string& path, int err) {
  return platform::Errorf("%s %s: %s", op, path, std::strerror(err));
}

std::string Wrap(std::string_view element, std::string_view payload) {
  std::string doc;
  // The 5 counts the punctuation of both tags: "<" and ">" plus "</" and ">".
  doc.reserve(payload.size() + 2 * element.size() + 5);
  doc.append("<").append(element).append(">");
  doc.append(payload);
  doc.append("</").append(element).append(">");
  return doc;
}

// The reply's payload: the inner XML of its root element.
platform::Result<std::string> ReplyPayload(const std::string& reply, std::string_view root) {
  auto doc = DecodeXML(reply, root);
  if (!doc.ok()) return doc.err();
  // The decoded document still owns the tree here; the returned string is a copy that outlives it.
  return InnerXML(doc->root);
}

}  // namespace

std::string CommandFilePath(const std::string& path) {
  std::lock_guard lk(g_root_mu);
  // Plain concatenation with no separator added, so path must begin with a slash.
  return g_root + path;
}

platform::Result<std::string> doCmdRequest(const std::string& path_arg, const std::string& label,
                                           std::string_view request, std::string_view header) {
  const std::string path = CommandFilePath(path_arg);
  auto log = Log(label);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    auto err = Errno("open", path, errno);
    log.Errorf("Open file %s failed, error = %s", path, err);
    return err;
  }
  // Closes the descriptor on each return below, including the error paths.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // Header and request go in one write: the service takes each write as one
  // command.
  std::string out;
  out.reserve(header.size() + request.size());
  out.append(header).append(request);
  ssize_t n;
  do {
    n = ::write(fd, out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    auto err = Errno("write", path, errno);
    log.Errorf("write file %s failed, error = %s", path, err);
    return err;
  }
  // A short write is an error and the rest is not sent, since the service would take a second
  // write as another command.
  if (static_cast<size_t>(n) < out.size()) {
    log.Errorf("%s: %s, written: %d, requested: %d", "Error writing request to file", path, n,
               out.size());
    return jorverr::New(jorverr::ErrInternalError, "Error writing request to file");
  }
  ::lseek(fd, 0, SEEK_SET);

  std::string reply;
  char buf[4096];
  // Reads until a read returns 0, so a reply may be longer than the buffer. An error midway
  // discards the part already read.
  while (true) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      auto err = Errno("read", path, errno);
      log.Errorf("read file %s failed, error = %s", path, err);
      return err;
    }
    if (r == 0) break;
    reply.append(buf, static_cast<size_t>(r));
  }
  return reply;
}

// The payload is inserted as it stands and must already be XML; values inside it need EscapeXML
// first.
platform::Result<std::string> DoDUVRequest(const std::string& label, std::string_view payload) {
  const std::string doc = Wrap("duvRequest", payload);
  auto log = Log(label);
  log.Infof("Sending request %s", doc);
  auto reply = doCmdRequest(kDUVCommandFile, label, doc, kCommandHeader);
  if (!reply.ok()) return reply.err();
  auto inner = ReplyPayload(*reply, "duvReply");
  if (!inner.ok()) {
    log.Errorf("Error decoding duv reply, err: %s, data: %s", inner.err(), *reply);
    return inner.err();
  }
  return inner;
}

platform::Result<std::string> DoKLRRequest(const std::string& path, const std::string& label,
                                           std::string_view payload) {
  auto reply = doCmdRequest(path, label, Wrap("klrRequest", payload), kCommandHeader);
  if (!reply.ok()) return reply.err();
  auto inner = ReplyPayload(*reply, "klrReply");
  if (!inner.ok()) {
    Log(label).Errorf("Error decoding klr reply, err: %s, data: %s", inner.err(), *reply);
    return inner.err();
  }
  return inner;
}

// Works in one pass over the bytes: a<b becomes a&lt;b. Escaping twice changes the text again, to
// a&amp;lt;b. Tabs and line breaks become character references because a parser would otherwise
// turn them into spaces in attribute values. UTF-8 sequences pass unchanged.
std::string EscapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

platform::Result<XmlDoc> DecodeXML(std::string_view text, std::string_view root) {
  XmlDoc out;
  // The root node is a handle into this document, so XmlDoc carries both; the node is invalid once
  // the document is gone. load_buffer copies the text, which need not outlive the call.
  out.doc = std::make_shared<pugi::xml_document>();
  // A fragment may hold several top-level elements; the first one counts.
  pugi::xml_parse_result r =
      out.doc->load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_fragment);
  pugi::xml_node first;
  for (pugi::xml_node n = out.doc->first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) {
      first = n;
      break;
    }
  }
  // A parse error counts only when no element was found. Text that parses but holds no element,
  // such as an empty reply, gives "EOF".
  if (!first) {
    if (!r) return platform::Errorf("XML syntax error at offset %d: %s", r.offset, r.description());
    return platform::NewError("EOF");
  }
  if (root != first.name()) {
    return platform::Errorf("expected element type <%s> but have <%s>", root, first.name());
  }
  // A parse that stopped early keeps what came before the fault: the
  // services' replies are read as far as they go.
  out.root = first;
  return out;
}

// Leaves out the element's own tags and attributes; an element without children gives an empty
// string. Text is escaped anew, so an unknown entity kept as &foo; comes out as &amp;foo;.
std::string InnerXML(const pugi::xml_node& node) {
  std::ostringstream os;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    c.print(os, "", pugi::format_raw);
  }
  return os.str();
}

namespace testing {
void SetRoot(const std::string& root) {
  std::lock_guard lk(g_root_mu);
  g_root = root;
}
}  // namespace testing

}  // namespace manage
