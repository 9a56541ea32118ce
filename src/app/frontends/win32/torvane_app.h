// The application: reads the options, builds the session's devices, starts
// the common controls, runs the main dialog modally and ends when it ends.
#pragma once

#include <ostream>

namespace torvane {

class CTorvaneApp {
 public:
  // The process exit status: 0 when the dialog ran (whichever way it was
  // closed) or for --help and --version, 64 for a usage error, 1 when the
  // session could not be set up or its emulated flash not written back.
  int InitInstance(int argc, char** argv, std::ostream& out, std::ostream& err);
};

}  // namespace torvane
