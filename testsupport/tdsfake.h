// A SQL Server stand-in that only goes as far as the login: it reads the
// client's PRELOGIN (what it says about encryption), completes TLS inside
// the TDS packets when the client asks for encryption, reads the LOGIN7
// record (user, password, database, application) and closes. Enough to
// see what a real driver made of a connection string; no query is ever
// answered.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TdsLoginFake {
 public:
  // PRELOGIN's ENCRYPTION option as the client sent it.
  static constexpr int kEncryptOff = 0;     // TLS for the login only, if the server wants it
  static constexpr int kEncryptOn = 1;      // TLS required
  static constexpr int kEncryptNotSup = 2;  // no TLS at all

  struct Login {
    int encryption = -1;  // the PRELOGIN byte; -1: no PRELOGIN came
    bool tls = false;     // the TLS handshake completed
    bool login = false;   // a LOGIN7 record was read
    std::string user, password, database, app;
    std::string error;  // why the exchange stopped early
  };

  // Listens on 127.0.0.1 (a port the kernel picks). With cert and key
  // files, a client asking for encryption gets TLS with that certificate;
  // without them the fake answers that it supports no encryption.
  TdsLoginFake(std::string cert_file = "", std::string key_file = "");
  ~TdsLoginFake();
  TdsLoginFake(const TdsLoginFake&) = delete;
  TdsLoginFake& operator=(const TdsLoginFake&) = delete;

  int port() const { return port_; }
  // What every connection so far showed, in order; waits for a connection
  // still being served (a client that gave up is seen to go first).
  std::vector<Login> logins() const;

 private:
  void Serve(int fd);

  std::string cert_file_, key_file_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool serving_ = false;
  std::vector<Login> logins_;
  std::thread thread_;
};

}  // namespace testsupport
