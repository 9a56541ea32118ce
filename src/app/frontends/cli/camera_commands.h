// The command line's camera work beyond the dialog's: choosing among
// several cameras, updating them all, flash backups, their comparison with
// the camera and their restore, and machine-readable updates.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/app_session.h"
#include "app/camera_selection.h"
#include "app/front_end_options.h"
#include "app/history.h"

namespace torvane {

// The device this selection takes, as list numbers and names it; none when
// no device is admitted. It probes the devices again.
struct CameraIdentity {
  std::size_t number = 0;
  std::string device;  // the node path, or the name where the system has none
  std::string name;
};
std::optional<CameraIdentity> IdentifyCamera(AppSession& session, const CameraSelection& selection);

// Usage rules between commands and their options; false with a message.
bool CheckCommandOptions(const FrontEndOptions& options, std::string* error);

// Every write of a camera's flash is appended to history (update and
// restore, completed or not).
int RunUpdateCommand(AppSession& session, const FrontEndOptions& options,
                     const CameraSelection& selection, HistoryLog& history, std::ostream& out,
                     std::ostream& err, bool outIsTerminal);
int RunBackupCommand(AppSession& session, const FrontEndOptions& options,
                     const CameraSelection& selection, std::ostream& out, std::ostream& err);
// Compares the camera's flash with a file, writing nothing: 0 equal, 1
// different or unreadable.
int RunVerifyCommand(AppSession& session, const FrontEndOptions& options,
                     const CameraSelection& selection, std::ostream& out, std::ostream& err);
// copy: the file to restore, read by CheckCommandFiles.
int RunRestoreCommand(AppSession& session, const FrontEndOptions& options,
                      const CameraSelection& selection, std::vector<std::uint8_t> copy,
                      HistoryLog& history, std::ostream& out, std::ostream& err,
                      bool outIsTerminal);

// torvane-cli history: the entries of the history file, filtered by
// --device (serial, USB IDs, bus path or node), as text or JSON lines.
int RunHistoryCommand(const FrontEndOptions& options, const std::string& path, std::ostream& out,
                      std::ostream& err);

// The command's own file checks, made before the session opens any file: the
// backup target must be free (or replaceable with --force) and the file to
// restore readable (its bytes go to restoreCopy). -1 when all is well, else
// the exit status, with the message written.
int CheckCommandFiles(const FrontEndOptions& options, std::vector<std::uint8_t>* restoreCopy,
                      std::ostream& out, std::ostream& err);

}  // namespace torvane
