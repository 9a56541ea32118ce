#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "platform/file_io.h"
#include "torvane_app.h"

int main(int argc, char** argv) {
  // Before any file is opened: a trace must never become standard output.
  bool closed[3];
  torvane::OpenClosedStandardStreams(closed);
  torvane::CTorvaneApp app;
  int status = app.InitInstance(argc, argv, std::cout, std::cerr);
  // --help and --version have no other product than their text.
  std::cout.flush();
  if (!std::cout || std::fflush(stdout) != 0) {
    std::cerr << "torvane: cannot write standard output: " << std::strerror(errno) << '\n';
    status = 1;
  }
  return status;
}
