#include <iostream>

#include "tools/k3sgrow/k3sgrow.h"

int main(int argc, char** argv) {
  return k3sgrow::Main(std::vector<std::string>(argv, argv + argc), std::cerr);
}
