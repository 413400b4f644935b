// kexo-sandbox-seed: runs inside a sandbox like one of the installation's
// programs and makes, with the project's own code, what a configured
// installation holds: the key pair, the wrapped KEXO key, the database
// settings with the sealed password, and the journal with its schema.
//
//   kexo-sandbox-seed store    settings as JSON on standard input:
//                              {"dburi","dbuser","dbpass","dbsecure",
//                               "dbclientca","dbclientcert","dbclientkey"}
//   kexo-sandbox-seed keypair  the RSA pair alone (a host before its first
//                              configuration)
//   kexo-sandbox-seed seal     prints the hex of standard input sealed with
//                              the installation's KEXO key
//   kexo-sandbox-seed unseal   prints the clear text of the hex on standard
//                              input, opened with the installation's KEXO key
//   kexo-sandbox-seed probe ACCOUNT
//                              starts as the tools do (ZK_URI from
//                              configurationStatus.json, the KEXO key, the
//                              journal) and prints dburi and the cloud
//                              account's name, type and opened secret
//
// ZK_URI comes from the environment (store, seal, unseal) or from
// configurationStatus.json (probe). Failures go to standard error, status 1.
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "shared/kxlog/kxlog.h"
#include "shared/kxzk/kxzk.h"

namespace {

constexpr const char* kKeyDir = "/etc/opt/tolvar/kexo/certs";
constexpr const char* kCredsDir = "/etc/opt/tolvar/kexo/.creds";
constexpr const char* kStatusFile = "/etc/opt/tolvar/kexo/configurationStatus.json";

int Fail(const std::string& what, const platform::Error& err) {
  std::fprintf(stderr, "kexo-sandbox-seed: %s: %s\n", what.c_str(), platform::ErrorText(err).c_str());
  return 1;
}

std::string ReadStdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

int Store() {
  nlohmann::json in = nlohmann::json::parse(ReadStdin());
  mkdir(kCredsDir, 0700);
  crypt::SetKEXOKeysPath(kCredsDir);
  if (auto err = crypt::GenerateAndWriteKeyPair(kKeyDir)) return Fail("key pair", err);
  if (auto err = crypt::InitKeys(kKeyDir)) return Fail("load key pair", err);
  if (auto err = kxzk::InitKXZK()) return Fail("ZooKeeper", err);
  if (auto err = crypt::GenerateKEXOKey()) return Fail("KEXO key", err);
  for (const char* key : {"dburi", "dbuser", "dbsecure", "dbclientca", "dbclientcert", "dbclientkey"}) {
    if (auto err = kxzk::SetConfigParam(key, in.value(key, ""))) return Fail(key, err);
  }
  if (auto err = crypt::SetCredInConf("DB_CRED", in.value("dbpass", ""))) return Fail("db_cred", err);
  if (auto err = jorvsql::Instance().Init()) return Fail("journal", err);
  return 0;
}

int KeyPair() {
  if (auto err = crypt::GenerateAndWriteKeyPair(kKeyDir)) return Fail("key pair", err);
  return 0;
}

int Seal() {
  if (auto err = crypt::InitKeys(kKeyDir)) return Fail("load key pair", err);
  if (auto err = crypt::InitKEXOKeys()) return Fail("KEXO key", err);
  auto sealed = crypt::EncryptWithKEXOEncKeyStr(ReadStdin());
  if (!sealed.ok()) return Fail("seal", sealed.err());
  std::printf("%s\n", platform::HexEncode(*sealed).c_str());
  return 0;
}

int Unseal() {
  std::string hex = ReadStdin(), sealed;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  for (size_t i = 0; i + 1 < hex.size(); i += 2) sealed += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  if (auto err = crypt::InitKeys(kKeyDir)) return Fail("load key pair", err);
  if (auto err = crypt::InitKEXOKeys()) return Fail("KEXO key", err);
  auto clear = crypt::GenericCrypt().DecryptWithKEXOEncKeyStr(sealed);
  if (!clear.ok()) return Fail("unseal", clear.err());
  std::fwrite(clear->data(), 1, clear->size(), stdout);
  return 0;
}

int Probe(const std::string& account) {
  auto status = platform::ReadFile(kStatusFile);
  if (!status.ok()) return Fail("configurationStatus.json", status.err());
  std::string zk_uri = nlohmann::json::parse(*status, nullptr, false).value("zkURI", "");
  setenv("ZK_URI", zk_uri.c_str(), 1);
  if (auto err = kxzk::InitKXZK()) return Fail("ZooKeeper", err);
  auto dburi = kxzk::GetConfigParam("dburi");
  if (!dburi.ok()) return Fail("dburi", dburi.err());
  if (auto err = crypt::InitKeys("")) return Fail("load key pair", err);
  if (auto err = crypt::InitKEXOKeys()) return Fail("KEXO key", err);
  jorvsql::SqlDB& db = jorvsql::Instance();
  if (auto err = db.Init()) return Fail("journal", err);
  auto row = db.FindByNameInCloudAccountJournal(account);
  if (!row.ok()) return Fail("cloud account", row.err());
  auto secret = crypt::GenericCrypt().DecryptWithKEXOEncKeyStr(row->SecKey);
  if (!secret.ok()) return Fail("open secret", secret.err());
  std::printf("dburi=%s\naccount=%s type=%s secret=%s\n", dburi->c_str(), row->Name.c_str(),
              row->Type.c_str(), secret->c_str());
  db.Fini();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kxlog::KxlogInit({stderr, "Error", "KEXO-SANDBOX-SEED"});
  std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "store" && argc == 2) return Store();
    if (mode == "seal" && argc == 2) return Seal();
    if (mode == "keypair" && argc == 2) return KeyPair();
    if (mode == "unseal" && argc == 2) return Unseal();
    if (mode == "probe" && argc == 3) return Probe(argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kexo-sandbox-seed: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: kexo-sandbox-seed store | keypair | seal | unseal | probe ACCOUNT\n");
  return 2;
}
