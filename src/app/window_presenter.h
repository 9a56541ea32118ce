// What both windows (Qt and Win32) do around the update procedure: which
// camera "Update" takes, by the same rule as the command line, and the
// details that hang from the status box (the camera, its versions, and
// after an attempt that did not complete the reason and the next step).
// The windows only draw what this hands them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/camera_choice.h"
#include "app/history.h"
#include "app/camera_selection.h"
#include "app/outcome.h"
#include "app/update_procedure.h"
#include "app/update_story.h"
#include "app/update_view.h"

namespace torvane {

// The window operations of the procedure, and what a window adds to them.
class WindowView : public UpdateView {
 public:
  // The text the status box's details show (tooltip and details box);
  // empty: there are none.
  virtual void ShowDetails(const std::string& details) = 0;
  // Several cameras take the update: asks which one, modally. rows hold one
  // line per camera; the index of the chosen row, none when cancelled.
  virtual std::optional<std::size_t> AskWhichCamera(const std::vector<std::string>& rows) = 0;
};

class WindowPresenter {
 public:
  // view, image and the environment's members are borrowed and must outlive
  // the presenter. The environment is the session's whole one: the
  // selection narrows it.
  WindowPresenter(WindowView& view, const UpdaterEnvironment& environment, FirmwareImage& image);
  WindowPresenter(const WindowPresenter&) = delete;
  WindowPresenter& operator=(const WindowPresenter&) = delete;

  // --device and --family: the cameras "Update" chooses among.
  void SetSelection(const CameraSelection& selection);
  // Where every attempt that reached a write is recorded (borrowed; may be
  // null).
  void SetHistory(HistoryLog* history) { history_ = history; }

  // The welcome text.
  void OnInitDialog();
  // Reads the attached cameras (no write) and tells in the details which
  // one "Update" would take and what it would get. The status is left
  // alone; after the first press it does nothing.
  void LookAtCameras();
  // One press of the button.
  void OnBnClickedUpdate();

  UpdateProcedure& procedure() { return procedure_; }
  // The last press as told, also where it ended before the procedure ran
  // (NotChosen: the chooser was cancelled).
  UpdateOutcome lastOutcome() const { return lastOutcome_; }
  const UpdateStory& story() const { return story_; }
  const std::string& details() const { return details_; }

 private:
  void SetDetails(std::string details);
  // Runs the procedure on the camera of this choice (the selection's where
  // none).
  void RunProcedure(const std::optional<DeviceChoice>& choice, std::size_t number);
  // The press found cameras but none that takes the update: said for each,
  // nothing written.
  void EndWithoutWrite(const std::vector<CameraCandidate>& survey);

  WindowView& view_;
  UpdaterEnvironment environment_;
  CameraSelection selection_;
  UpdateProcedure procedure_;
  // The devices the procedure's updater was bound through; the previous
  // press's are kept until the procedure has released its updater.
  std::unique_ptr<ChosenDevices> chosen_;
  std::unique_ptr<ChosenDevices> previous_;
  UpdateOutcome lastOutcome_ = UpdateOutcome::None;
  HistoryLog* history_ = nullptr;
  bool wrote_ = false;
  bool pressed_ = false;
  UpdateStory story_;
  std::string details_;
};

// The details of a story: camera, versions, and for an attempt that did not
// complete its reason and next step, one item a line.
std::string StoryDetails(const UpdateStory& story);

// One camera of a survey in one line: "camera 2: IDENTITY: v128 → v132,
// update available".
std::string CandidateLine(const CameraCandidate& candidate);

// What the details say of a survey before any press: the camera "Update"
// takes with its versions, the cameras it would ask about, or why none
// takes it; empty without a camera.
std::string SurveyDetails(const std::vector<CameraCandidate>& survey,
                          const CameraChoiceResult& choice);

}  // namespace torvane
