/*
 * Builds one ZooKeeper server and two directory trees on the first call of Get and hands out the
 * same Env for the rest of the process. Restore applies the settings that lead the store to that
 * server and those directories, and is the way back after a test has changed them. The Raw
 * functions go round the store: they share one session on the plain port, while the store is given
 * the secure one, so tests can prepare and inspect nodes independently of the store's own session.
 */
#include "shared/kxzk/kxzk_testenv.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "shared/kxzk/kxzk.h"

namespace kxzk_testenv {

namespace zk = platform::zookeeper;

namespace {

// Builds the path from the left: "/a/b" first yields an empty part, which becomes "/", then makes
// "/a/" and "/a/b/". The results of mkdir are not looked at, so a directory that exists already is
// no obstacle.
void MakeDirs(const std::string& path) {
  std::string cur;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty()) {
      cur += "/";
      continue;
    }
    cur += part + "/";
    mkdir(cur.c_str(), 0755);
  }
}

}  // namespace

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Env& Get() {
  // The initialiser runs once, even with several threads calling. The Env is never deleted, so the
  // returned reference holds until the process ends.
  static Env* env = [] {
    auto* e = new Env();
    const testsupport::Pki& pki = testsupport::SharedPki();
    e->dir = std::make_unique<testsupport::TempDir>();
    e->zk = std::make_unique<testsupport::ZooKeeper>();
    e->zk->Start();
    e->work = e->dir->File("work");
    e->install = e->dir->File("install");
    MakeDirs(e->work + "/certs/rootCAs");
    // The installation gets the directories but no certificates; the three PEM files exist under
    // work alone.
    MakeDirs(e->install + "/certs/rootCAs");
    WriteFile(e->work + "/certs/rootCAs/SSCert.pem", ReadFile(pki.ca_cert));
    WriteFile(e->work + "/certs/servercert.pem", ReadFile(pki.client_cert));
    WriteFile(e->work + "/certs/serverkey.pem", ReadFile(pki.client_key));
    e->config_file = e->install + "/config";
    // Restore unsets ZK_PASSWORD, which leaves this file as the place that holds the password. Its
    // ZK_URI differs from the real address, which Restore puts in the environment.
    WriteFile(e->config_file, std::string("ZK_URI=ignored\nZK_PASSWORD=") + kPassword + "\n");
    e->uri = "127.0.0.1:" + std::to_string(e->zk->secure_port());
    return e;
  }();
  return *env;
}

void Restore() {
  Env& e = Get();
  kxzk::testing::ResetSession();
  setenv("ZK_URI", e.uri.c_str(), 1);
  unsetenv("ZK_PASSWORD");
  kxzk::testing::SetTLSDirs(e.work, e.install);
  kxzk::testing::SetConfigFilePath(e.config_file);
  kxzk::testing::SetRetryPause(std::chrono::milliseconds(1));
  // Hooks are cleared so that one set by an earlier test cannot fire in the next.
  kxzk::testing::SetBeforeGatewayWriteHook(nullptr);
  kxzk::testing::SetBeforeMediaVolumeWriteHook(nullptr);
}

std::shared_ptr<zk::Conn> RawConn(const std::string& user, const std::string& password) {
  Env& e = Get();
  zk::ConnectOptions o;
  o.auth.push_back(zk::AuthInfo{"digest", user + ":" + password});
  auto c = zk::Conn::Connect({"127.0.0.1:" + std::to_string(e.zk->plain_port())},
                             std::chrono::milliseconds(10000), o);
  if (!c.ok()) throw std::runtime_error("raw session: " + c.err()->Error());
  return *c;
}

zk::Conn& Raw() {
  // If RawConn throws, the static stays uninitialised and the next call tries to connect again.
  static auto conn = RawConn();
  return *conn;
}

std::optional<std::string> RawGet(const std::string& path) {
  auto got = Raw().Get(path);
  if (!got.ok()) return std::nullopt;
  return got->first;
}

void RawPut(const std::string& path, const std::string& data) {
  auto st = Raw().Exists(path);
  if (!st.ok()) throw std::runtime_error("raw exists " + path + ": " + st.err()->Error());
  if (st->has_value()) {
    // Version -1 matches whatever version the node has, so the write cannot fail on a version
    // conflict.
    auto set = Raw().Set(path, data, -1);
    if (!set.ok()) throw std::runtime_error("raw set " + path + ": " + set.err()->Error());
    return;
  }
  auto made = Raw().Create(path, data, 0, zk::DigestACL(zk::Perm::All, "kexouser", kPassword));
  if (!made.ok()) throw std::runtime_error("raw create " + path + ": " + made.err()->Error());
}

void RawDeleteTree(const std::string& path) {
  auto kids = Raw().Children(path);
  if (!kids.ok()) return;
  // Children go first because ZooKeeper refuses to delete a node that still has some. A path whose
  // children cannot be listed, such as an absent one, ends the call quietly.
  for (const auto& k : *kids) RawDeleteTree(path + "/" + k);
  Raw().Delete(path, -1);
}

}  // namespace kxzk_testenv
