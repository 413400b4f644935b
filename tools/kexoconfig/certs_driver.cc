// Runs kexoconfig's certificate and ZK_URI steps with the installation's
// fixed paths and key store, for tests that run it in a private mount
// namespace:
//
//   kexoconfig_certs_driver copycerts CA CERT KEY   two passes, as updateALL makes them
//   kexoconfig_certs_driver updatezkuri VALUE
//   kexoconfig_certs_driver checkreconfigure         prints true or false
//
// Exit status 0 when every step succeeded, 1 otherwise, 2 on a bad command
// line.
#include <cstdio>
#include <string>

#include "microservices/common/crypt/crypt.h"
#include "shared/kxlog/kxlog.h"
#include "tools/kexoconfig/certs.h"

int main(int argc, char** argv) {
  kxlog::KxlogInit({stderr, "error", "kexoconfig_certs_driver"});
  crypt::SetKEXOKeysPath("/etc/opt/tolvar/kexo/.creds/");
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "copycerts" && argc == 5) {
    kexoconfig::Certificates certs({argv[2], argv[3], argv[4]});
    int status = 0;
    for (int pass = 1; pass <= 2; pass++) {
      auto err = certs.copyCerts();
      std::printf("pass %d: %s\n", pass, err ? err->Error().c_str() : "ok");
      if (err) {
        status = 1;
        break;
      }
    }
    return status;
  }
  if (cmd == "updatezkuri" && argc == 3) {
    auto err = kexoconfig::updatezkuri(argv[2]);
    std::printf("%s\n", err ? err->Error().c_str() : "ok");
    return err ? 1 : 0;
  }
  if (cmd == "checkreconfigure" && argc == 2) {
    std::printf("%s\n", kexoconfig::checkIfReconfigure() ? "true" : "false");
    return 0;
  }
  std::fprintf(stderr, "usage: %s copycerts CA CERT KEY | updatezkuri VALUE | checkreconfigure\n", argv[0]);
  return 2;
}
