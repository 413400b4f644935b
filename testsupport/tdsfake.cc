/*
 * Plays the server's part of a TDS login on a loopback port, far enough to record what the client
 * sends, and then closes the connection without a login response. One thread serves connections in
 * turn: Serve answers the PRELOGIN packet with an encryption choice, then reads the LOGIN7 packet
 * in clear or through OpenSSL. Each return from Serve goes through done, which appends one Login,
 * complete or with an error. mu_ guards that list and serving_, by which logins waits for a
 * connection in progress.
 */
#include "testsupport/tdsfake.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "testsupport/silentport.h"

namespace testsupport {

namespace {

constexpr uint8_t kPrelogin = 0x12;
constexpr uint8_t kReply = 0x04;
constexpr uint8_t kLogin7 = 0x10;
constexpr int kReadLimitMs = 10000;

// One TDS packet, with its 8-byte header reduced to the two fields used here.
struct Packet {
  uint8_t type = 0;
  uint8_t status = 0;
  std::string payload;
};

// Reads exactly n bytes, waiting at most kReadLimitMs for each piece.
bool ReadFull(int fd, size_t n, std::string& out) {
  out.clear();
  char buf[8192];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kReadLimitMs) <= 0) return false;
    // Never asks for more than is missing, so the bytes of a following packet stay in the socket.
    ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
  }
  return true;
}

// Some bytes, whatever has come.
bool ReadSome(int fd, std::string& out) {
  char buf[8192];
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kReadLimitMs) <= 0) return false;
  ssize_t got = read(fd, buf, sizeof buf);
  if (got <= 0) return false;
  out.assign(buf, static_cast<size_t>(got));
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// A packet taken off the front of data when it holds a whole one.
bool TakePacket(std::string& data, Packet& p) {
  if (data.size() < 8) return false;
  // The length is big-endian and includes the header: bytes 0x00 0x2a mean 42, so 34 bytes of
  // payload.
  const size_t len = (static_cast<uint8_t>(data[2]) << 8) | static_cast<uint8_t>(data[3]);
  if (len < 8 || data.size() < len) return false;
  p.type = static_cast<uint8_t>(data[0]);
  p.status = static_cast<uint8_t>(data[1]);
  p.payload = data.substr(8, len - 8);
  data.erase(0, len);
  return true;
}

bool ReadPacket(int fd, Packet& p) {
  std::string head, body;
  if (!ReadFull(fd, 8, head)) return false;
  const size_t len = (static_cast<uint8_t>(head[2]) << 8) | static_cast<uint8_t>(head[3]);
  if (len < 8 || !ReadFull(fd, len - 8, body)) return false;
  p.type = static_cast<uint8_t>(head[0]);
  p.status = static_cast<uint8_t>(head[1]);
  p.payload = std::move(body);
  return true;
}

// payload framed as packets of type, the last one marked as the end of
// the message.
std::string Frame(uint8_t type, const std::string& payload) {
  // A payload of 9000 bytes becomes packets of 4000, 4000 and 1000 bytes, with length fields 4008,
  // 4008 and 1008; only the third has status 0x01.
  constexpr size_t kChunk = 4000;
  std::string out;
  size_t off = 0;
  // The body runs at least once, so an empty payload still gives one packet, a bare header marked
  // as last.
  do {
    const size_t n = std::min(kChunk, payload.size() - off);
    const bool last = off + n == payload.size();
    const size_t len = n + 8;
    out += static_cast<char>(type);
    out += static_cast<char>(last ? 0x01 : 0x00);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xff);
    // The explicit count is needed because the literal contains zero bytes, at which the plain
    // constructor would stop.
    out += std::string("\0\0\1\0", 4);
    out.append(payload, off, n);
    off += n;
  } while (off < payload.size());
  return out;
}

// The ENCRYPTION option of a PRELOGIN payload; -1 when it has none.
int PreloginEncryption(const std::string& b) {
  // Table entries take 5 bytes: a token, a big-endian offset from the start of the payload, and a
  // length. 0xff ends the table, and an offset outside the payload is not followed.
  for (size_t i = 0; i + 5 <= b.size() && static_cast<uint8_t>(b[i]) != 0xff; i += 5) {
    const size_t off = (static_cast<uint8_t>(b[i + 1]) << 8) | static_cast<uint8_t>(b[i + 2]);
    if (b[i] == 0x01 && off < b.size()) return static_cast<uint8_t>(b[off]);
  }
  return -1;
}

// Two 5-byte entries and the end byte fill bytes 0 to 10, so the data starts at 11 and, after 6
// bytes of VERSION, ENCRYPTION falls at 17 (0x11). Another option would move both offsets.
std::string PreloginReply(int encryption) {
  std::string b;
  // VERSION at 11 (6 bytes), ENCRYPTION at 17 (1 byte), then the end.
  b += std::string("\x00\x00\x0b\x00\x06", 5);
  b += std::string("\x01\x00\x11\x00\x01", 5);
  b += '\xff';
  b += std::string("\x10\x00\x07\xd0\x00\x00", 6);
  b += static_cast<char>(encryption);
  return b;
}

// UCS-2 (little-endian) as UTF-8.
std::string Utf8(const std::string& ucs2) {
  std::string out;
  // Bytes e9 00 make 0xe9, which takes the two-byte branch and comes out as c3 a9. An odd last
  // byte is ignored.
  for (size_t i = 0; i + 1 < ucs2.size(); i += 2) {
    const unsigned c = static_cast<uint8_t>(ucs2[i]) | (static_cast<uint8_t>(ucs2[i + 1]) << 8);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Field i of LOGIN7's offset/length table (in characters).
std::string Login7Field(const std::string& b, int i, bool password = false) {
  // The table begins at byte 36 with 4 bytes for each field, so field 2 sits at 44. Unlike the
  // packet header, its numbers are little-endian, and the length is doubled because a character
  // takes two bytes.
  const size_t at = 36 + 4 * static_cast<size_t>(i);
  if (b.size() < at + 4) return "";
  const size_t off = static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8);
  const size_t len = 2 * (static_cast<uint8_t>(b[at + 2]) | (static_cast<uint8_t>(b[at + 3]) << 8));
  // A field reaching past the payload reads as empty, as does one whose table entry is cut off.
  if (off + len > b.size()) return "";
  std::string raw = b.substr(off, len);
  if (password) {
    // Each byte has its halves swapped and is XORed with 0xA5.
    for (char& c : raw) {
      // The XOR is undone before the swap: 0xb3 becomes 0x16, then 0x61, the letter 'a'.
      const uint8_t x = static_cast<uint8_t>(c) ^ 0xa5;
      c = static_cast<char>(((x >> 4) | (x << 4)) & 0xff);
    }
  }
  return Utf8(raw);
}

void ReadLogin7(const std::string& b, TdsLoginFake::Login& l) {
  l.login = true;
  l.user = Login7Field(b, 1);
  l.password = Login7Field(b, 2, true);
  l.app = Login7Field(b, 3);
  l.database = Login7Field(b, 8);
}

// Takes the oldest entry off this thread's OpenSSL error queue, so a second call would report the
// next one.
std::string SslError() {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

TdsLoginFake::TdsLoginFake(std::string cert_file, std::string key_file)
    : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)) {
  fd_ = ListenOnLoopback(&port_, "tds fake");
  thread_ = std::thread([this] {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // An aborted connection concerns that client alone; the listener still works.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      {
        std::lock_guard lk(mu_);
        serving_ = true;
      }
      Serve(c);
      close(c);
      {
        std::lock_guard lk(mu_);
        serving_ = false;
      }
      cv_.notify_all();
    }
  });
}

TdsLoginFake::~TdsLoginFake() {
  // Makes a waiting accept fail, which ends the loop. A connection being served is finished first,
  // so the join can last as long as its read limits allow.
  shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  close(fd_);
}

std::vector<TdsLoginFake::Login> TdsLoginFake::logins() const {
  std::unique_lock lk(mu_);
  // Waits at most 20 s (2 * 10000 ms), and only for a connection already accepted; one still in
  // the backlog does not count. After that the list is returned as it stands.
  cv_.wait_for(lk, std::chrono::milliseconds(2 * kReadLimitMs), [this] { return !serving_; });
  return logins_;
}

void TdsLoginFake::Serve(int fd) {
  Login l;
  // Stores l as filled in so far, so a failed login still shows, for instance, the encryption the
  // client asked for.
  auto done = [&](std::string error = "") {
    l.error = std::move(error);
    std::lock_guard lk(mu_);
    logins_.push_back(l);
  };
  Packet p;
  if (!ReadPacket(fd, p)) return done("no packet");
  if (p.type != kPrelogin) return done("first packet of type " + std::to_string(p.type));
  l.encryption = PreloginEncryption(p.payload);
  const bool can_tls = !cert_file_.empty();
  // With a certificate, kEncryptOn and kEncryptOff are echoed; any other request, or none (-1),
  // gets kEncryptNotSup. An echoed kEncryptOff still leads into TLS below, since TDS then encrypts
  // the login packet.
  int answer = kEncryptNotSup;
  if (can_tls && l.encryption == kEncryptOn) answer = kEncryptOn;
  if (can_tls && l.encryption == kEncryptOff) answer = kEncryptOff;
  if (!WriteAll(fd, Frame(kReply, PreloginReply(answer)))) return done("prelogin reply not sent");
  // Checked after the reply is sent, so the client gets to see the refusal.
  if (l.encryption == kEncryptOn && answer == kEncryptNotSup) return done("client requires TLS");

  if (answer == kEncryptNotSup) {
    if (!ReadPacket(fd, p)) return done("no login");
    if (p.type != kLogin7) return done("login packet of type " + std::to_string(p.type));
    ReadLogin7(p.payload, l);
    return done();
  }

  // TLS inside PRELOGIN packets until the handshake is over, then TLS
  // records straight on the socket.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key_file_.c_str(), SSL_FILETYPE_PEM) != 1) {
    return done("tls set-up: " + SslError());
  }
  // TDS 7 wraps the handshake in its own packets, which ends well with
  // TLS 1.2 only: a TLS 1.3 client's last flight is never flushed.
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  // OpenSSL never touches the socket: received bytes are put into in, and flush collects from out
  // what is to be sent. SSL_set_bio takes ownership of both, so they are not freed here.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_accept_state(ssl.get());
  auto flush = [&](bool framed) {
    char buf[16384];
    std::string data;
    for (int n; (n = BIO_read(out, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
    if (data.empty()) return true;
    return WriteAll(fd, framed ? Frame(kPrelogin, data) : data);
  };
  while (!SSL_is_init_finished(ssl.get())) {
    if (!ReadPacket(fd, p)) return done("handshake cut short");
    BIO_write(in, p.payload.data(), static_cast<int>(p.payload.size()));
    int r = SSL_do_handshake(ssl.get());
    // SSL_ERROR_WANT_READ only means that in has run dry between two flights. On other errors
    // flush still sends what OpenSSL has queued, such as an alert.
    if (r <= 0 && SSL_get_error(ssl.get(), r) != SSL_ERROR_WANT_READ) {
      flush(true);
      return done("handshake: " + SslError());
    }
    if (!flush(true)) return done("handshake reply not sent");
  }
  l.tls = true;
  std::string plain, raw;
  // Records and packets need not line up, so decrypted bytes gather in plain until it holds a
  // whole packet.
  while (!TakePacket(plain, p)) {
    if (!ReadSome(fd, raw)) return done("no login");
    BIO_write(in, raw.data(), static_cast<int>(raw.size()));
    char buf[16384];
    // Reads until no complete record is left; a partial one stays with OpenSSL until the next
    // round brings the rest.
    for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) plain.append(buf, static_cast<size_t>(n));
    flush(false);
  }
  if (p.type != kLogin7) return done("login packet of type " + std::to_string(p.type));
  ReadLogin7(p.payload, l);
  done();
}

}  // namespace testsupport
