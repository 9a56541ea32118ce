#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/frontends/cli/command_line.h"
#include "app/frontends/cli/views.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool bar = torvane::ProgressBarWanted(::isatty(STDOUT_FILENO) != 0, std::getenv("NO_COLOR"),
                                              std::getenv("TERM"));
  return torvane::RunCli(args, std::cout, std::cerr, bar);
}
