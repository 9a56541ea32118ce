// The application: reads the options, builds the session's devices, runs
// the main dialog modally and ends when the dialog ends.
#pragma once

#include <functional>
#include <ostream>
#include <string>

namespace torvane {

class CTorvaneDlg;

// "torvane" and the version, as --version prints it.
std::string DialogVersionText();

std::string DialogUsage();

// Called with the dialog just before it runs; tools that drive the dialog
// (the screenshot in docs/) pass one, the program itself none.
using DialogDriver = std::function<void(CTorvaneDlg&)>;

class CTorvaneApp {
 public:
  // The process exit status: 0 when the dialog ran (whichever way it was
  // closed) or for --help and --version, 64 for a usage error, 1 when the
  // session could not be set up or its emulated flash not written back.
  int InitInstance(int argc, char** argv, std::ostream& out, std::ostream& err,
                   const DialogDriver& driver = {});
};

}  // namespace torvane
