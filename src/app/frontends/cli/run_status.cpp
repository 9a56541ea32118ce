#include "app/frontends/cli/run_status.h"

#include "app/app_session.h"
#include "app/json_text.h"
#include "app/outcome.h"
#include "platform/termination_hold.h"

namespace torvane {

int FinishSessionFiles(AppSession& session, int status, std::ostream& err) {
  std::string error;
  if (session.Finish(&error)) return status;
  err << "torvane-cli: " << error << "\n";
  // A file the run was to write is not as it should be: whatever the camera
  // did, the run failed.
  return status == kExitUsage ? status : kExitFailure;
}

int EndedByRequest(int status) {
  return TerminationHold::Requested() ? TerminationHold::ExitStatus() : status;
}

int ReportedStatus(AppSession& session, int status, std::ostream& out, std::ostream& err) {
  // What was printed before the result (each line is flushed as it is
  // made) must have gone out: a failed write fails the run, and the result
  // says so.
  if (out.bad() && status != kExitUsage) status = kExitFailure;
  return EndedByRequest(FinishSessionFiles(session, status, err));
}

bool JsonRequested(const std::vector<std::string>& args, std::string* command, bool* all) {
  static const char* const kCommands[] = {"update", "info",   "list",     "backup",
                                          "restore", "verify", "topology", "history"};
  bool json = false;
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--json") json = true;
    if (arg == "--all") *all = true;
    if (!command->empty() || arg.empty() || arg[0] == '-') continue;
    for (const char* name : kCommands) {
      if (arg == name) *command = arg;
    }
  }
  return json && !command->empty();
}

void WriteEarlyFailure(const std::string& command, bool all, const std::string& error,
                       int status, const std::string& historyFile, std::ostream& out) {
  const std::string tail =
      ", \"exit-status\": " + std::to_string(status) + ", \"error\": " + JsonString(error);
  if (command == "update" && all) {
    out << "{\"type\": \"summary\", \"cameras\": 0, \"outcomes\": {}" << tail << "}\n";
  } else if (command == "update") {
    out << "{\"type\": \"result\", \"outcome\": \"not-started\"" << tail
        << ", \"camera\": null, \"version-before\": null, \"version-after\": null}\n";
  } else if (command == "backup" || command == "verify") {
    out << "{\"type\": " << JsonString(command) << ", \"outcome\": \"failed\"" << tail
        << ", \"camera\": null}\n";
  } else if (command == "history") {
    out << "{\"type\": \"summary\", \"entries\": 0, \"file\": " << JsonString(historyFile) << tail
        << "}\n";
  } else if (command == "info" || command == "list" || command == "topology") {
    out << "{\"type\": " << JsonString(command) << tail << "}\n";
  }
  // restore prints no JSON.
  out.flush();
}

}  // namespace torvane
