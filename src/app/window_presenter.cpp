#include "app/window_presenter.h"
#include "app/update_run.h"

#include <chrono>

#include <utility>

#include "app/update_run.h"

namespace torvane {

namespace {

std::string VersionsOf(const std::optional<std::uint32_t>& installed) {
  UpdateStory story;
  story.versionBefore = installed;
  return VersionsLine(story);
}

// The status text for an attempt that ended in this outcome before any
// write (the survey's unreadable cameras end so).
const char* StatusFor(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::NoCamera: return texts::kNoCamera;
    case UpdateOutcome::FlashTypeFailed: return texts::kFlashTypeFailed;
    case UpdateOutcome::VersionFailed: return texts::kVersionFailed;
    default: return texts::kFirstBlockFailed;
  }
}

std::string Lines(const std::string& head, const std::vector<std::string>& lines) {
  std::string text = head;
  for (const std::string& line : lines) text += "\n" + line;
  return text;
}

// Each camera with why it does not take the update.
std::vector<std::string> ReasonLines(const std::vector<CameraCandidate>& survey) {
  std::vector<std::string> lines;
  for (const CameraCandidate& c : survey) {
    lines.push_back("camera " + std::to_string(c.number) + ": " + IdentityLine(c.camera) + ": " +
                    ReasonAndNextStep(CandidateStory(c, false), Wording::Window));
  }
  return lines;
}

}  // namespace

std::string StoryDetails(const UpdateStory& story) {
  std::vector<std::string> lines;
  if (story.camera) {
    lines.push_back("Camera: " + IdentityLine(*story.camera));
    lines.push_back("Firmware: " + VersionsLine(story));
  }
  const bool ended = story.outcome != UpdateOutcome::None && story.outcome != UpdateOutcome::Closed;
  if (ended && story.outcome != UpdateOutcome::Completed && !ReasonText(story).empty()) {
    lines.push_back("Reason: " + ReasonText(story));
  }
  if (ended) {
    std::string next = NextStepText(story, Wording::Window);
    // A camera that does not take the update needs nothing; the window
    // still says so, and how it ends.
    if (next.empty() && story.outcome == UpdateOutcome::NotQualified) {
      next = "none, the camera keeps its firmware; \"Done\" closes the window";
    }
    if (!next.empty()) lines.push_back("Next step: " + next);
  }
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

std::string CandidateLine(const CameraCandidate& candidate) {
  std::string line = "camera " + std::to_string(candidate.number) + ": " +
                     IdentityLine(candidate.camera) + ": " + VersionsOf(candidate.version);
  if (candidate.decision) line += std::string(", ") + UpdateReasonText(candidate.decision->reason);
  return line;
}

std::string SurveyDetails(const std::vector<CameraCandidate>& survey,
                          const CameraChoiceResult& choice) {
  switch (choice.kind) {
    case CameraChoiceResult::Kind::One: {
      const CameraCandidate& c = survey[choice.qualifying.front()];
      return "Camera: " + IdentityLine(c.camera) + "\nFirmware: " + VersionsOf(c.version) + " (" +
             UpdateReasonText(c.decision->reason) + ")";
    }
    case CameraChoiceResult::Kind::Several: {
      std::vector<std::string> lines;
      for (std::size_t i : choice.qualifying) lines.push_back(CandidateLine(survey[i]));
      const std::string head =
          lines.size() == 1 ? "1 camera takes the update, and another could not be read; "
                              "\"Update\" asks which one:"
                            : std::to_string(lines.size()) +
                                  " cameras take the update; \"Update\" asks which one:";
      return Lines(head, lines);
    }
    case CameraChoiceResult::Kind::None:
      break;
  }
  if (survey.empty()) return {};
  return Lines("No camera takes the update:", ReasonLines(survey));
}

WindowPresenter::WindowPresenter(WindowView& view, const UpdaterEnvironment& environment,
                                 FirmwareImage& image)
    : view_(view), environment_(environment), procedure_(view, environment, image) {
  // The camera and its versions are named before the first write, while
  // "Downloading ..." stands.
  procedure_.SetBeforeWrite([this] {
    wrote_ = true;
    SetDetails(StoryDetails(procedure_.story()));
  });
}

void WindowPresenter::SetSelection(const CameraSelection& selection) {
  selection_ = selection;
  procedure_.SetFamilyFilter(selection.filter);
}

void WindowPresenter::OnInitDialog() { procedure_.OnInitDialog(); }

void WindowPresenter::SetDetails(std::string details) {
  details_ = std::move(details);
  view_.ShowDetails(details_);
}

void WindowPresenter::LookAtCameras() {
  // A press has told more than a look would.
  if (pressed_ || !environment_.devices) return;
  const std::vector<std::size_t> named = CamerasNamed(*environment_.devices, selection_.device);
  if (named.empty()) return SetDetails({});
  const auto survey = SurveyCameras(environment_, named, selection_.filter, false,
                                    environment_.observer);
  SetDetails(SurveyDetails(survey, ChooseCamera(survey)));
}

void WindowPresenter::RunProcedure(const std::optional<DeviceChoice>& choice,
                                   std::size_t number) {
  previous_ = std::move(chosen_);
  chosen_ = std::make_unique<ChosenDevices>(environment_, choice);
  procedure_.SetEnvironment(chosen_->environment());
  procedure_.SetCameraNumber(number);
  SetDetails({});
  wrote_ = false;
  const auto started = std::chrono::steady_clock::now();
  procedure_.OnBnClickedUpdate();
  // The procedure has replaced the updater bound through them.
  previous_.reset();
  story_ = procedure_.story();
  lastOutcome_ = procedure_.lastOutcome();
  if (lastOutcome_ == UpdateOutcome::NoCamera && environment_.devices) {
    ExplainNoCamera(*environment_.devices, CameraSelection{selection_.filter, choice},
                    environment_.observer, &story_);
  }
  std::string details = StoryDetails(story_);
  if (wrote_) {
    // Where nothing held off sleep and shutdown during the write, the
    // window says so, as the command line does.
    if (FlashWriteGuard* guard = procedure_.writeGuard()) {
      if (const std::string why = guard->NotKeptAwake(); !why.empty()) {
        if (!details.empty()) details += '\n';
        details += "Sleep: the machine was not kept from sleeping or shutting down during the "
                   "write (";
        details += why;
        details += ')';
      }
    }
    std::string problem;
    RecordInHistory(history_, story_, {}, {},
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                        .count(),
                    &problem);
    // The outcome stands as it is; the details say where the record failed.
    if (!problem.empty()) {
      if (!details.empty()) details += '\n';
      details += "History: ";
      details += problem;
    }
  }
  SetDetails(std::move(details));
}

void WindowPresenter::EndWithoutWrite(const std::vector<CameraCandidate>& survey) {
  story_ = UpdateStory{};
  // A camera that could not be read is tried again by the next press, with
  // the status text of its failed read; every camera read and none
  // taking it is finished, as one camera is.
  const CameraCandidate* unread = nullptr;
  for (const CameraCandidate& c : survey) {
    if (!c.unreadable.empty()) {
      unread = &c;
      break;
    }
  }
  std::string status;
  if (unread) {
    lastOutcome_ = CandidateStory(*unread, false).outcome;
    status = StatusFor(lastOutcome_);
  } else {
    lastOutcome_ = UpdateOutcome::NotQualified;
    view_.SetProgress(0);
    status = std::string(texts::kNotQualifiedPrefix) +
             NotQualifiedSuffix(survey.front().version.value_or(0) >> 8);
  }
  story_.outcome = lastOutcome_;
  procedure_.m_strStatus = status;
  view_.ShowStatus(status);
  if (!unread) {
    procedure_.m_bDone = 1;
    view_.SetButtonCaption(texts::kButtonDone);
  }
  std::vector<std::string> lines = ReasonLines(survey);
  if (!unread) {
    lines.push_back("Next step: none, the cameras keep their firmware; \"Done\" closes the window");
  }
  SetDetails(Lines("No camera takes the update:", lines));
}

void WindowPresenter::OnBnClickedUpdate() {
  pressed_ = true;
  if (procedure_.m_bDone) {
    procedure_.OnBnClickedUpdate();  // "Done" closes
    lastOutcome_ = procedure_.lastOutcome();
    return;
  }
  const std::vector<std::size_t> named =
      environment_.devices ? CamerasNamed(*environment_.devices, selection_.device)
                           : std::vector<std::size_t>{};
  if (named.size() <= 1) return RunProcedure(selection_.device, named.empty() ? 0 : named.front());

  // Several cameras: each is read before any is written.
  const std::string before = procedure_.m_strStatus;
  procedure_.m_strStatus = texts::kPrepare;
  view_.ShowStatus(procedure_.m_strStatus);
  view_.RepaintNow();
  const auto survey = SurveyCameras(environment_, named, selection_.filter, false,
                                    environment_.observer);
  if (survey.empty()) return RunProcedure(selection_.device, 0);
  CameraChoiceResult choice = ChooseCamera(survey);
  // A --device that names several cameras is never taken without asking,
  // even where only one of them takes the update.
  if (choice.kind == CameraChoiceResult::Kind::One && selection_.device) {
    choice.kind = CameraChoiceResult::Kind::Several;
  }
  std::optional<std::size_t> picked;
  if (choice.kind == CameraChoiceResult::Kind::One) {
    picked = choice.qualifying.front();
  } else if (choice.kind == CameraChoiceResult::Kind::Several) {
    std::vector<std::string> rows;
    for (std::size_t i : choice.qualifying) rows.push_back(CandidateLine(survey[i]));
    if (const auto row = view_.AskWhichCamera(rows); row && *row < rows.size()) {
      picked = choice.qualifying[*row];
    } else {
      // Nothing happened: the window stands as it did before the press.
      procedure_.m_strStatus = before;
      view_.ShowStatus(before);
      story_ = UpdateStory{};
      story_.outcome = lastOutcome_ = UpdateOutcome::NotChosen;
      story_.cause = (rows.size() == 1 ? std::string("1 camera takes")
                                       : std::to_string(rows.size()) + " cameras take") +
                     " the update and none was chosen; nothing was written to any of them";
      story_.next = NextStep::ChooseCamera;
      SetDetails(Lines(StoryDetails(story_), rows));
      return;
    }
  } else {
    return EndWithoutWrite(survey);
  }
  const CameraCandidate& c = survey[*picked];
  RunProcedure(DeviceChoice{c.number, c.summary.path}, c.number);
}

}  // namespace torvane
