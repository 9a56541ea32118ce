// One update, or one restore, of one camera from the search to the record
// in the history, told as an UpdateStory. The front ends call these and
// render the story; they decide nothing about the camera themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/app_session.h"
#include "app/camera_selection.h"
#include "app/history.h"
#include "app/update_story.h"
#include "app/update_view.h"
#include "programming/progress.h"

namespace torvane {

struct UpdateRun {
  CameraSelection selection;
  // The camera's number as `list` gives it, where known.
  std::size_t number = 0;
  bool allowReinstall = false;
  // Other updates may be working on other cameras at the same time: a
  // missing camera is explained from its own device only.
  bool alone = true;
  // The backup taken before the update, for its history entry.
  std::string backupFile;
  std::string backupSha256;
  // Called once the camera is known and before the first write to it.
  std::function<void(const UpdateStory&)> beforeWrite;
};

// What a run leaves besides its story: a history that could not be written
// (said once a run; the outcome stays as it is).
struct RunResult {
  UpdateStory story;
  std::string historyProblem;
};

// The update of the selected camera, through view (and listener, where
// given, for the download's own progress). Every attempt that reached a
// write is appended to history (when given).
RunResult RunUpdateStory(AppSession& session, const UpdateRun& run, UpdateView& view,
                         ProgressListener* listener, HistoryLog* history);

// Writes copy back to the selected camera through its programming path and
// verification; listener is told of the write's progress. A copy that does
// not fit the camera is refused before any write (outcome NotQualified).
RunResult RunRestoreStory(AppSession& session, const UpdateRun& run,
                          std::vector<std::uint8_t> copy, ProgressListener* listener,
                          HistoryLog* history);

// Appends the story of an attempt that reached a write to history (when
// given); the first failure of the run comes back in *problem.
void RecordInHistory(HistoryLog* history, const UpdateStory& story, const std::string& backupFile,
                     const std::string& backupSha256, double durationSeconds,
                     std::string* problem);

// The outcome as the history names it ("completed", "restored", ...).
const char* HistoryOutcomeName(const UpdateStory& story);

}  // namespace torvane
