/*
 * Passes the command line to jsonpoke::Main, whose result becomes the exit status.
 */
#include <iostream>

#include "tools/jsonpoke/jsonpoke.h"

int main(int argc, char** argv) {
  int status = jsonpoke::Main(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
  std::cout.flush();
  return status;
}
