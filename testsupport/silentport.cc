/*
 * Opens loopback listeners and, for a port with a reply, runs a thread that answers one connection
 * and then holds it. The destructor sets done_ and shuts the listener down, which wakes the thread
 * from its hold or from accept, and closes the descriptor only after the join.
 */
#include "testsupport/silentport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

int ListenOnLoopback(int* port, const std::string& what) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(what + ": socket: " + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is still 0, which lets the kernel choose; getsockname then reads the choice
  // back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    close(fd);
    throw std::runtime_error(what + ": " + std::strerror(e));
  }
  *port = ntohs(a.sin_port);
  return fd;
}

SilentPort::SilentPort(std::string reply) : reply_(std::move(reply)) {
  fd_ = ListenOnLoopback(&port_, "silent port");
  // Without a thread, connections simply stay in the listen backlog.
  if (reply_.empty()) return;
  thread_ = std::thread([this] {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;  // shut down before anyone came
    char buf[4096];
    (void)!read(c, buf, sizeof buf);
    (void)!write(c, reply_.data(), reply_.size());
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return done_; });
    lk.unlock();
    close(c);
  });
}

SilentPort::~SilentPort() {
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
  shutdown(fd_, SHUT_RDWR);  // wakes an accept still waiting
  if (thread_.joinable()) thread_.join();
  close(fd_);
}

std::string SilentPort::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string SilentPort::Url(const std::string& path) const { return "http://" + HostPort() + path; }

}  // namespace testsupport
