#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/frontends/cli/command_line.h"
#include "app/flash_write_guard.h"
#include "app/frontends/cli/views.h"

int main(int argc, char** argv) {
  // A reader that went away (| head) must not end an update halfway: its
  // output is dropped and the update goes on. Windows has no SIGPIPE: a
  // write to a closed pipe fails there without a signal.
#ifdef SIGPIPE
  ::signal(SIGPIPE, SIG_IGN);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool bar = torvane::ProgressBarWanted(::isatty(STDOUT_FILENO) != 0, std::getenv("NO_COLOR"),
                                              std::getenv("TERM"));
  torvane::SystemFlashWriteGuard writeGuard("torvane-cli");
  return torvane::RunCli(args, std::cout, std::cerr, bar, nullptr, &writeGuard);
}
