// The status a run ends with, and the JSON that says it: the last object a
// command prints with --json carries the status the process ends with,
// whatever the run still had to do after the camera (its files, a request
// to end), and a command that fails before it reaches a camera prints one
// too.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace torvane {

class AppSession;

// Closes the trace and writes emulated flash images back now, so that a
// JSON result can report how the run ends; the session's own Finish is then
// a no-op. A file that could not be written fails the run.
int FinishSessionFiles(AppSession& session, int status, std::ostream& err);

// The status of a run that a request to end (a signal held over a write)
// ends once the write is over: the process ends as the request would have
// ended it, and what it reports says so.
int EndedByRequest(int status);

// The status a command's last JSON object reports: output that could not be
// written before it, and the session's files, fail the run; a request to
// end held so far ends it.
int ReportedStatus(AppSession& session, int status, std::ostream& out, std::ostream& err);

// Whether the arguments ask for JSON (--json before any "--"), the command
// they name and whether they ask for --all, also when they hold a usage
// error.
bool JsonRequested(const std::vector<std::string>& args, std::string* command, bool* all);

// The object a command prints with --json when it fails before any camera
// (a usage error, a file or trace that cannot be opened): the command's own
// failure form (update --all: its summary), with the error and the exit
// status. historyFile: the file history reads.
void WriteEarlyFailure(const std::string& command, bool all, const std::string& error,
                       int status, const std::string& historyFile, std::ostream& out);

}  // namespace torvane
