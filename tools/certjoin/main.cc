/*
 * Runs certjoin::Main on the standard streams and returns its status.
 */
#include <iostream>

#include "tools/certjoin/certjoin.h"

int main(int argc, char** argv) {
  int status = certjoin::Main(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
  std::cout.flush();
  return status;
}
