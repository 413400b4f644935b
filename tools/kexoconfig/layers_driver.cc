// Runs kexoconfig's layers with the installation's fixed paths, key store,
// configuration store and database, for tests that run it inside a sandbox
// installation:
//
//   kexoconfig_layers_driver copycerts CA CERT KEY   two passes, as updateALL makes them
//   kexoconfig_layers_driver updatezkuri VALUE
//   kexoconfig_layers_driver checkreconfigure         prints true or false
//   kexoconfig_layers_driver unseal HEX               the clear text of a sealed credential
//   kexoconfig_layers_driver authdb DN                the auth tables made, DN stored as the
//                                                     root administrator, the roles listed
//
// ZK_URI comes from the environment. Exit status 0 when every step
// succeeded, 1 otherwise, 2 on a bad command line.
#include <cstdio>
#include <string>

#include "microservices/auth/adb/adb.h"
#include "microservices/common/crypt/crypt.h"
#include "platform/json/json.h"
#include "shared/kxlog/kxlog.h"
#include "tools/kexoconfig/certs.h"

namespace {

int Report(const platform::Error& err) {
  std::printf("%s\n", err ? err->Error().c_str() : "ok");
  return err ? 1 : 0;
}

bool HexByte(const char* p, char& out) {
  auto val = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  int hi = val(p[0]), lo = val(p[1]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<char>(hi * 16 + lo);
  return true;
}

// The key material of a configured installation.
platform::Error LoadKeys() {
  if (auto err = crypt::InitKeys(kexoconfig::kCertsDir)) return err;
  return crypt::InitKEXOKeys();
}

}  // namespace

int main(int argc, char** argv) {
  kxlog::KxlogInit({stderr, "error", "kexoconfig_layers_driver"});
  crypt::SetKEXOKeysPath("/etc/opt/tolvar/kexo/.creds/");
  crypt::SetEnvFirst(true);
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "copycerts" && argc == 5) {
    kexoconfig::Certificates certs({argv[2], argv[3], argv[4]});
    for (int pass = 1; pass <= 2; pass++) {
      auto err = certs.copyCerts();
      std::printf("pass %d: %s\n", pass, err ? err->Error().c_str() : "ok");
      if (err) return 1;
    }
    return 0;
  }
  if (cmd == "updatezkuri" && argc == 3) return Report(kexoconfig::updatezkuri(argv[2]));
  if (cmd == "checkreconfigure" && argc == 2) {
    std::printf("%s\n", kexoconfig::checkIfReconfigure() ? "true" : "false");
    return 0;
  }
  if (cmd == "unseal" && argc == 3) {
    std::string hex = argv[2], sealed;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      char b;
      if (!HexByte(hex.c_str() + i, b)) return 2;
      sealed.push_back(b);
    }
    if (auto err = LoadKeys()) return Report(err);
    auto clear = crypt::GenericCrypt().DecryptWithKEXOEncKeyStr(sealed);
    if (!clear.ok()) return Report(clear.err());
    std::printf("%s\n", clear->c_str());
    return 0;
  }
  if (cmd == "authdb" && argc == 3) {
    if (auto err = LoadKeys()) return Report(err);
    adb::sqlDb& db = adb::Instance();
    if (auto err = db.Init()) return Report(err);
    auto name = adb::AdminNameOfDN(argv[2]);
    if (!name.ok()) return Report(name.err());
    if (auto err = db.InsertRole(*name, argv[2], "user", adb::kRootAdmin)) return Report(err);
    auto roles = db.ListRoles();
    if (!roles.ok()) return Report(roles.err());
    for (const auto& r : *roles) std::printf("%s\n", platform::json::Marshal(r.ToJSON())->c_str());
    return 0;
  }
  std::fprintf(stderr,
               "usage: %s copycerts CA CERT KEY | updatezkuri VALUE | checkreconfigure | unseal HEX | authdb DN\n",
               argv[0]);
  return 2;
}
