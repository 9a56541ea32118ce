#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/frontends/cli/command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return torvane::RunCli(args, std::cout, std::cerr, ::isatty(STDOUT_FILENO) != 0);
}
