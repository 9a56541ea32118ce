// Holding the requests that end a program (Ctrl-C, SIGTERM, a closed
// terminal) while the camera's flash is written: a program killed halfway
// through a write leaves a camera that needs a repair.
#pragma once

namespace torvane {

class TerminationHold {
 public:
  // message: written once to standard error when the first request arrives
  // while a hold lives (at most 255 bytes are kept).
  explicit TerminationHold(const char* message);
  ~TerminationHold();
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;

  // The first request held so far in this process (a signal number, or 1
  // where the system has no numbers), 0 for none. A program that sees one
  // ends once its write is over.
  static int Requested();
  // The status the process ends with for that request (128 + the signal
  // number on POSIX systems), 0 for none.
  static int ExitStatus();
  // Ends the process as the request would have ended it without the hold:
  // the signal's default action. Returns only when nothing was requested.
  static void EndAsRequested();
  // From now until the process ends, requests to end are neither answered
  // nor do they end it: for a program whose status is settled and said (its
  // JSON result), so that it ends with that status. Leaves the fault
  // signals of its own as they are.
  static void HoldUntilExit();

#ifdef _WIN32
  // The console's control handler (a CTRL_*_EVENT). Ctrl-C and Ctrl-Break
  // are held. A closed console, a log-off or a shutdown ends the process
  // once the handler returns, so for those it says so on standard error and
  // returns only when the outermost hold has ended, or after
  // kConsoleCloseWaitMs, when the system ends the process anyway.
  static bool OnConsoleEvent(unsigned long event);
  static constexpr unsigned long kConsoleCloseWaitMs = 20000;
#endif
};

}  // namespace torvane
