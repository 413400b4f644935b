#include <iostream>

#include "microservices/deploy/gateway-control-plane/scalefeed/scalefeed.h"

// Takes no arguments.
int main() {
  int status = scalefeed::Run(scalefeed::Settings{}, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
