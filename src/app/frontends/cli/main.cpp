#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/frontends/cli/command_line.h"
#include "app/flash_write_guard.h"
#include "app/frontends/cli/views.h"
#include "app/outcome.h"
#include "platform/file_io.h"
#include "platform/termination_hold.h"

int main(int argc, char** argv) {
  // A reader that went away (| head) must not end an update halfway: its
  // output is dropped and the update goes on. Windows has no SIGPIPE: a
  // write to a closed pipe fails there without a signal.
#ifdef SIGPIPE
  ::signal(SIGPIPE, SIG_IGN);
#endif
  // Before any file is opened: a trace must never become standard output.
  bool closed[3];
  torvane::OpenClosedStandardStreams(closed);
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool bar = !closed[STDOUT_FILENO] &&
                   torvane::ProgressBarWanted(::isatty(STDOUT_FILENO) != 0, std::getenv("TERM"));
  // Unbuffered iostreams' errors are lost; these keep the first one.
  // Standard output is closed at the end too: some file systems report a
  // failed write only then.
  torvane::FileOutputBuffer outBuffer(STDOUT_FILENO, "standard output", true);
  torvane::FileOutputBuffer errBuffer(STDERR_FILENO, "standard error", false);
  // Output to a stream that was closed at start reaches no one: that is a
  // failed write, as it would have been without /dev/null in its place.
  outBuffer.SetLineBuffered(::isatty(STDOUT_FILENO) != 0);
  errBuffer.SetLineBuffered(true);
  if (closed[STDOUT_FILENO]) outBuffer.FailWrites(EBADF);
  if (closed[STDERR_FILENO]) errBuffer.FailWrites(EBADF);
  std::ostream out(&outBuffer);
  std::ostream err(&errBuffer);
  torvane::SystemFlashWriteGuard writeGuard("torvane-cli", nullptr, bar);
  // One write of a whole line: the updates of --jobs write their own lines
  // meanwhile, through their own buffers.
  writeGuard.SetUnheldNotice([bar](const std::string& why) {
    const std::string line = std::string(bar ? "\n" : "") +
                             "torvane-cli: the machine is not kept from sleeping or shutting "
                             "down during the write (" + why + "); keep it on until the update "
                             "ends\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  });
  int status = torvane::RunCli(args, out, err, bar, nullptr, &writeGuard);
  // A request to end that waited for a write ends the program, as it would
  // have without the write (a shell loop over cameras stops too), when the
  // run's status says so; one that came after the status was settled (and,
  // with --json, printed) leaves it as it is.
  const int requested = torvane::TerminationHold::ExitStatus();
  const bool endByRequest = requested != 0 && status == requested;
  std::string error;
  out.flush();
  if (!outBuffer.Finish(&error)) {
    err << "torvane-cli: " << error << '\n';
    if (!endByRequest) status = torvane::kExitFailure;
  }
  err.flush();
  if (!errBuffer.Finish(&error) && status == torvane::kExitSuccess) {
    status = torvane::kExitFailure;
  }
  if (endByRequest) {
    writeGuard.EndKept();
    torvane::TerminationHold::EndAsRequested();
  }
  // Still holding: the held requests stay held to the process's end, past
  // the guard's own end, so that the status stands.
  if (writeGuard.Kept()) torvane::TerminationHold::HoldUntilExit();
  return status;
}
