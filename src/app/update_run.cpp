/*
 * Runs one update or one restore of a chosen camera and leaves an UpdateStory, plus a history
 * entry once a write began. RunUpdateStory drives an UpdateProcedure through a single button
 * press. Its beforeWrite hook marks that a write started and holds the write guard to the end of
 * the run. RunRestoreStory opens its own CameraUpdater, checks that the copy fits the camera, and
 * writes it inside a FlashWriteScope. Both record through Record, which measures the run's length
 * on a steady clock started when the run begins.
 */
#include "app/update_run.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "app/camera_choice.h"
#include "app/flash_backup.h"
#include "app/update_procedure.h"
#include "channel/camera_discovery.h"
#include "platform/termination_hold.h"
#include "programming/firmware_image.h"

namespace torvane {

namespace {

// Gives an empty text for a version that was never read or that reads as kErasedVersion; any other
// is plain hex, so 0x12805 becomes "0x12805", and 16 bytes hold "0x", eight digits and the
// terminator.
std::string HistoryVersion(const std::optional<std::uint32_t>& value) {
  if (!value || *value == kErasedVersion) return {};
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(*value));
  return text;
}

// A steady clock, so a change of the wall clock during the run cannot skew the recorded duration.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void RecordInHistory(HistoryLog* history, const UpdateStory& story, const std::string& backupFile,
                     const std::string& backupSha256, double durationSeconds,
                     std::string* problem) {
  // A null history turns recording off. A story with no camera identity has nothing to name the
  // entry by, so it is dropped.
  if (!history || !story.camera) return;
  HistoryEntry entry;
  entry.time = HistoryTimeNow();
  entry.host = HistoryHostName();
  entry.operation = story.operation;
  const StoryCamera& camera = *story.camera;
  // A number of 0 means the camera was not chosen by number, and the entry's number is left at its
  // default.
  if (camera.number) entry.number = camera.number;
  entry.device = camera.device;
  entry.name = camera.name;
  entry.usbId = camera.usbId;
  entry.serial = camera.serial;
  entry.busPath = camera.busPath;
  entry.versionBefore = HistoryVersion(story.versionBefore);
  entry.versionAfter = HistoryVersion(story.versionAfter);
  entry.outcome = HistoryOutcomeName(story);
  // Only attempts that did not complete carry a reason, always in command-line wording.
  if (story.outcome != UpdateOutcome::Completed) {
    entry.reason = ReasonAndNextStep(story, Wording::CommandLine);
  }
  entry.durationSeconds = durationSeconds;
  entry.backupFile = backupFile;
  entry.backupSha256 = backupSha256;
  history->Append(entry, problem);
}

namespace {

void Record(HistoryLog* history, const UpdateRun& run, const UpdateStory& story,
            std::chrono::steady_clock::time_point started, std::string* problem) {
  RecordInHistory(history, story, run.backupFile, run.backupSha256, SecondsSince(started),
                  problem);
}

// The number the choice names, where it names one by number.
std::size_t NumberOf(const UpdateRun& run) {
  // The run's own number wins over the selected device's number, and 0 means neither names one.
  if (run.number) return run.number;
  return run.selection.device ? run.selection.device->number : 0;
}

}  // namespace

const char* HistoryOutcomeName(const UpdateStory& story) {
  // The comparison is made as std::string because operation is compared by its text. Restores get
  // their own two names, and every other operation takes OutcomeName.
  if (std::string(story.operation) == "restore") {
    return story.outcome == UpdateOutcome::Completed ? "restored" : "restore-failed";
  }
  return OutcomeName(story.outcome);
}

RunResult RunUpdateStory(AppSession& session, const UpdateRun& run, UpdateView& view,
                         ProgressListener* listener, HistoryLog* history) {
  const auto started = std::chrono::steady_clock::now();
  // The procedure borrows this environment's members. Declaring devices first means it is
  // destroyed after the procedure.
  const ChosenDevices devices(session.environment(), run.selection.device);
  FirmwareImage image;
  UpdateProcedure procedure(view, devices.environment(), image);
  procedure.SetFamilyFilter(run.selection.filter);
  procedure.SetAllowReinstall(run.allowReinstall);
  procedure.SetWriteGuard(session.writeGuard());
  procedure.SetProgressListener(listener);
  procedure.SetCameraNumber(NumberOf(run));
  // From the first write on the attempt is one the history keeps, and to
  // the end of the run a request to end waits, so that the outcome, the
  // result and the run's files are all written.
  bool wrote = false;
  // Captures by reference and is only called from inside OnBnClickedUpdate below, after the camera
  // qualified and before its write scope opens.
  procedure.SetBeforeWrite([&] {
    wrote = true;
    if (FlashWriteGuard* guard = session.writeGuard()) guard->KeepUntilEnd();
    if (run.beforeWrite) run.beforeWrite(procedure.story());
  });
  // A new procedure starts with m_bDone at 0, so this press runs the whole attempt rather than
  // closing.
  procedure.OnBnClickedUpdate();
  RunResult result;
  // The story is copied out before the updater is destroyed on the next line.
  result.story = procedure.story();
  procedure.m_pUpdater.reset();
  if (TraceWriter* trace = session.trace()) {
    trace->Comment(std::string("outcome: ") + OutcomeName(result.story.outcome));
  }
  if (result.story.outcome == UpdateOutcome::NoCamera) {
    // Alone, the whole list tells what was seen; beside other updates only
    // the camera's own device is looked at, the others being theirs.
    if (run.alone) {
      ExplainNoCamera(session.devices(), run.selection, session.trace(), &result.story);
    } else {
      // Beside other runs, the explanation looks only at this run's chosen devices, with the
      // selection's device part left empty.
      ExplainNoCamera(*devices.environment().devices, CameraSelection{run.selection.filter, {}},
                      session.trace(), &result.story);
    }
  }
  // Attempts that stopped before writing, including cameras that did not qualify, leave no history
  // entry.
  if (wrote) Record(history, run, result.story, started, &result.historyProblem);
  return result;
}

RunResult RunRestoreStory(AppSession& session, const UpdateRun& run,
                          std::vector<std::uint8_t> copy, ProgressListener* listener,
                          HistoryLog* history) {
  const auto started = std::chrono::steady_clock::now();
  RunResult result;
  UpdateStory& story = result.story;
  story.operation = "restore";
  const ChosenDevices devices(session.environment(), run.selection.device);
  CameraUpdater updater(devices.environment());
  if (updater.Open(run.selection.filter) != 0) {
    story.outcome = UpdateOutcome::NoCamera;
    ExplainNoCamera(session.devices(), run.selection, session.trace(), &story);
    return result;
  }
  const ChipFamily family = updater.channel()->chipFamily;
  story.camera = StoryCameraFor(updater.bound(), family, NumberOf(run));
  // A copy that does not fit is refused here. Like the missing camera above, it returns before
  // Record, so neither case is recorded.
  if (const std::string problem = RestoreLayoutProblem(copy, family); !problem.empty()) {
    story.outcome = UpdateOutcome::NotQualified;
    story.cause = "does not fit this camera: " + problem + "; nothing was written";
    story.next = NextStep::None;
    return result;
  }
  story.versionAfter = ImageVersion(copy.data(), copy.size(), family);
  if (FlashWriteGuard* guard = session.writeGuard()) guard->KeepUntilEnd();
  if (run.beforeWrite) run.beforeWrite(story);
  std::int32_t written = 1;
  ProgressReport report;
  report.listener = listener;
  {
    const FlashWriteScope writing(session.writeGuard());
    written = RestoreFlashCopy(updater, std::move(copy), &report);
  }
  story.stage = report.stage;
  story.percent = report.percent;
  if (TraceWriter* trace = session.trace()) {
    trace->Comment(written == 0 ? "outcome: restored" : "outcome: restore-failed");
  }
  if (written == 0) {
    story.outcome = UpdateOutcome::Completed;
    story.state = CameraState::Updated;
    story.next = NextStep::Reboot;
  } else {
    story.outcome = UpdateOutcome::DownloadFailed;
    story.versionAfter.reset();
    story.cause = "restore: the camera did not confirm the written flash";
    story.next = NextStep::TryAgain;
    story.state = CameraState::Unknown;
  }
  // Every restore that reached the write is recorded, whether it succeeded or failed.
  Record(history, run, story, started, &result.historyProblem);
  return result;
}

}  // namespace torvane
