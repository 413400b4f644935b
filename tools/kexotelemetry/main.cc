// kexotelemetry: writes one usage record when telemetry is opted in. Takes
// no arguments.
#include <cstdio>
#include <iostream>

#include "tools/kexotelemetry/telemetry.h"

int main() {
  int status = kexotelemetry::Main(kexotelemetry::Paths{}, kexotelemetry::InstallationServices(),
                                   std::cout, std::cerr);
  std::cout.flush();
  std::fflush(nullptr);
  return status;
}
