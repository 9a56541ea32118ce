// The command line's camera work beyond the dialog's: choosing among
// several cameras, updating them all, flash backups, their comparison with
// the camera and their restore, and machine-readable updates.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "app/app_session.h"
#include "app/camera_selection.h"
#include "app/front_end_options.h"

namespace torvane {

// Usage rules between commands and their options; false with a message.
bool CheckCommandOptions(const FrontEndOptions& options, std::string* error);

int RunUpdateCommand(AppSession& session, const FrontEndOptions& options,
                     const CameraSelection& selection, std::ostream& out, std::ostream& err,
                     bool outIsTerminal);
int RunBackupCommand(AppSession& session, const FrontEndOptions& options,
                     const CameraSelection& selection, std::ostream& out, std::ostream& err);
// Compares the camera's flash with a file, writing nothing: 0 equal, 1
// different or unreadable.
int RunVerifyCommand(AppSession& session, const FrontEndOptions& options,
                     const CameraSelection& selection, std::ostream& out, std::ostream& err);
int RunRestoreCommand(AppSession& session, const FrontEndOptions& options,
                      const CameraSelection& selection, std::ostream& out, std::ostream& err);

}  // namespace torvane
