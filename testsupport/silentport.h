// A loopback port that takes connections and never answers, for tests of
// time limits against a peer that hangs.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

// A listening TCP socket on 127.0.0.1 at a port the kernel picks (backlog
// 16), close-on-exec; its port in *port. Throws std::runtime_error naming
// what, with the reason, when none can be had.
int ListenOnLoopback(int* port, const std::string& what);

// A TCP port on 127.0.0.1 (picked by the kernel) whose connections the
// kernel completes while nobody reads or answers them (backlog 16). With a
// reply, the first connection is accepted, one read of its request taken,
// the reply written, and that connection then held open and silent until
// the port is destroyed. Throws std::runtime_error when no port can be had.
class SilentPort {
 public:
  explicit SilentPort(std::string reply = "");
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  int port() const { return port_; }
  // The listening socket, for a test that accepts connections itself.
  int fd() const { return fd_; }
  // "127.0.0.1:<port>"
  std::string HostPort() const;
  // "http://127.0.0.1:<port>" followed by path.
  std::string Url(const std::string& path = "") const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string reply_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace testsupport
