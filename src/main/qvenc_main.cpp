// Entry point of `qvenc`, the receiving organisation's tool for encrypted booklets.

#include <iostream>
#include <string>
#include <vector>

#include "output/qvenc_tool.h"

int main(int argc, char** argv) {
  return qv::qvenc::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
