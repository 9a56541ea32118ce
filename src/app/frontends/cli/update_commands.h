// update and restore on the command line: the choice of camera, one update
// or every camera's (--all, --jobs), and the stories they tell rendered as
// text or JSON lines.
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
#include "app/update_story.h"

namespace torvane {

// The camera of a story as the JSON outputs name it; null without one.
std::string JsonStoryCamera(const std::optional<StoryCamera>& camera);

// After the backup, when --backup asked for one: the update of the chosen
// camera, or of every camera (--all).
int RunUpdates(AppSession& session, const FrontEndOptions& options,
               const CameraSelection& selection, HistoryLog& history,
               const std::string& backupFile, const std::string& backupSha256,
               std::ostream& out, std::ostream& err, bool outIsTerminal);

}  // namespace torvane
