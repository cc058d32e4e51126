/*
 * Hands the arguments, minus the program name, to RunSvcprobe and exits with its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/svcprobe.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = qp::tools::RunSvcprobe(args, std::cout);
  std::cout.flush();
  return status;
}
