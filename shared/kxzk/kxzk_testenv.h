// Test environment of the configuration store: a private ZooKeeper (the
// node paths are fixed, so tests must not share one with other test
// programs), the client certificates under a working directory of their
// own, and the store pointed at both.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/zookeeper/zookeeper.h"
#include "testsupport/testsupport.h"

namespace kxzk_testenv {

inline constexpr const char* kPassword = "kx-Test1";

struct Env {
  std::unique_ptr<testsupport::TempDir> dir;
  std::unique_ptr<testsupport::ZooKeeper> zk;
  std::string work;         // holds certs/rootCAs/SSCert.pem, certs/servercert.pem, certs/serverkey.pem
  std::string install;      // stands for /etc/opt/tolvar/kexo (empty certs/)
  std::string config_file;  // ZK_PASSWORD=...
  std::string uri;          // 127.0.0.1:<secure port>
};

// Started once per process. Also sets ZK_URI, unsets ZK_PASSWORD, and sets
// the store's seams (TLS directories, settings file, 1 ms retry pause).
// Call from the main thread before other threads start.
Env& Get();

// Sets ZK_URI, unsets ZK_PASSWORD, and points the
// store at env again (after a test changed any of it); forgets the session.
void Restore();

// A session on the plain port authenticated as user:password, for test data.
std::shared_ptr<platform::zookeeper::Conn> RawConn(const std::string& user = "kexouser",
                                                   const std::string& password = kPassword);

// Test data through one raw session per process (RawConn): a node's data
// (nullopt when it cannot be read), a node written (made with the store's
// ACL when absent; throws on failure), a subtree removed.
platform::zookeeper::Conn& Raw();
std::optional<std::string> RawGet(const std::string& path);
void RawPut(const std::string& path, const std::string& data);
void RawDeleteTree(const std::string& path);

// Writes a whole file (throws on failure).
void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);

}  // namespace kxzk_testenv
