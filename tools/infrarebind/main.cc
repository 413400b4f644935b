#include <iostream>

#include "tools/infrarebind/infrarebind.h"

int main(int argc, char** argv) {
  int status = infrarebind::Main(std::vector<std::string>(argv, argv + argc),
                                 infrarebind::Settings{}, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
