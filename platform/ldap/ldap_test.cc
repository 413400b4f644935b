// The address a connection is dialled to: exactly one host:port, checked
// before anything is dialled. A loopback listener counts the connections
// that reach it; it speaks no TLS, so a dial that reaches it fails there.
#include "platform/ldap/ldap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace ldap = platform::ldap;

// Accepts and closes connections on 127.0.0.1 at a port of its own.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no listener";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        ::close(c);
      }
    });
  }
  ~Listener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string port() const { return std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(LdapDial, OnlyOneHostAndPortIsDialled) {
  Listener l;
  const std::string p = l.port();
  ldap::DialOptions o;
  o.connect_timeout = std::chrono::seconds(5);

  // Dialled: the listener is reached, and the TLS handshake fails there.
  for (const std::string& good : {"127.0.0.1:" + p, "localhost:" + p}) {
    SCOPED_TRACE(good);
    const int before = l.accepted();
    auto c = ldap::Conn::DialTLS(good, o);
    ASSERT_FALSE(c.ok());
    EXPECT_NE(ldap::AsLdapError(c.err()), nullptr) << platform::ErrorText(c.err());
    EXPECT_GT(l.accepted(), before);
  }

  // Refused before any connection. Without the check the library would
  // take the blank-separated second URI of the first cases and send the
  // bind in clear to the listener.
  const struct {
    std::string address;
    std::string err;
  } bad[] = {
      {"nohost.invalid:636 ldap://127.0.0.1:" + p,
       "address \"nohost.invalid:636 ldap://127.0.0.1:" + p + "\": too many colons"},
      {"127.0.0.1:" + p + " ldap://127.0.0.1:" + p, "address \"127.0.0.1:" + p + " ldap://127.0.0.1:" + p +
                                                        "\": too many colons"},
      {"ldap://127.0.0.1:" + p, "address \"ldap://127.0.0.1:" + p + "\": too many colons"},
      {"127.0.0.1:" + p + "/x", "address \"127.0.0.1:" + p + "/x\": invalid port"},
      {"127.0.0.1:" + p + "\tx", "address \"127.0.0.1:" + p + "\\tx\": invalid port"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"127.0.0.1:0", "address \"127.0.0.1:0\": invalid port"},
      {"127.0.0.1:65536", "address \"127.0.0.1:65536\": invalid port"},
      {"local%68ost:" + p, "address \"local%68ost:" + p + "\": invalid host"},
      {"[127.0.0.1]:" + p, "address \"[127.0.0.1]:" + p + "\": invalid host"},
      {"::1:" + p, "address \"::1:" + p + "\": too many colons"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.address);
    auto conn = ldap::Conn::DialTLS(c.address, o);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(platform::ErrorText(conn.err()), c.err);
  }
  EXPECT_EQ(l.accepted(), 2);
}

}  // namespace
