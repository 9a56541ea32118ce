// What both windows show around the update procedure, through a fake
// window over emulated cameras: the camera and its versions named before
// the write, the reason and the next step after every attempt that did not
// complete, and the question which camera where several take the update.
#include "app/window_presenter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/flash_write_guard.h"
#include "app/history.h"
#include "app/outcome.h"
#include "app/simulation.h"
#include "emulator/device_environment.h"
#include "programming/firmware_image.h"
#include "support/recorded_request.h"
#include "support/scratch_directory.h"
#include "support/recording_sleeper.h"
#include "support/scripted_camera.h"

namespace torvane {
namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A window that records what it is told and answers the chooser as the
// test says.
class FakeWindow final : public WindowView {
 public:
  void ShowStatus(const std::string& text) override {
    status = text;
    statuses.push_back(text);
    // What the details said while the write began.
    if (text == texts::kDownloading) detailsAtDownload = details;
  }
  void RepaintNow() override {}
  void SetProgressRange(int, int) override {}
  void SetProgress(int position) override { progress = position; }
  void EnableButton(bool on) override { enabled = on; }
  void SetButtonCaption(const std::string& text) override { caption = text; }
  void Close() override { ++closes; }
  void ShowDetails(const std::string& text) override { details = text; }
  std::optional<std::size_t> AskWhichCamera(const std::vector<std::string>& offered) override {
    ++asked;
    rows = offered;
    return answer;
  }

  std::string status;
  std::vector<std::string> statuses;
  std::string details;
  std::string detailsAtDownload;
  int progress = -1;
  bool enabled = true;
  std::string caption = "Update";
  int closes = 0;
  int asked = 0;
  std::vector<std::string> rows;
  std::optional<std::size_t> answer;
};

std::vector<SimulatedDeviceSpec> Specs(const std::vector<std::string>& texts) {
  std::vector<SimulatedDeviceSpec> specs;
  for (const std::string& text : texts) {
    SimulatedDeviceSpec spec;
    std::string error;
    EXPECT_TRUE(ParseSimulateSpec(text, &spec, &error)) << text << ": " << error;
    specs.push_back(spec);
  }
  return specs;
}

// The window's presenter over emulated cameras that do not wait.
struct Rig {
  explicit Rig(const std::vector<std::string>& specs) : simulation(Specs(specs)) {}

  std::vector<std::uint8_t> Flash(std::size_t camera) {
    const auto flash = simulation.camera(camera).flash();
    return std::vector<std::uint8_t>(flash.begin(), flash.end());
  }
  // What each camera would get now, read again.
  std::vector<std::optional<UpdateDecision>> Decisions() {
    std::vector<std::optional<UpdateDecision>> out;
    for (const CameraCandidate& c :
         SurveyCameras(environment, CamerasNamed(simulation.devices(), std::nullopt), AnyFamily,
                       false, nullptr)) {
      out.push_back(c.decision);
    }
    return out;
  }

  Simulation simulation;
  fakes::ScriptedSettings settings;
  RecordingSleeper sleeper;
  fakes::RequestLog requests;
  // Filled before the presenter below copies it.
  UpdaterEnvironment environment{&simulation.devices(), &settings, &sleeper, &requests};
  FirmwareImage image;
  FakeWindow window;
  WindowPresenter presenter{window, environment, image};
};

const std::string kUpToDate = "byte0=0x89,version=0x13201";

TEST(WindowPresenter, NamesTheCameraAndBothVersionsBeforeTheUpdate) {
  Rig rig({""});
  rig.presenter.OnInitDialog();
  rig.presenter.LookAtCameras();
  // Only read: the status is the welcome, the flash as it was.
  EXPECT_EQ(rig.window.status, texts::kWelcome);
  EXPECT_TRUE(Contains(rig.window.details, "Camera: Emulated camera 1 [usb 1209:0001, serial "))
      << rig.window.details;
  EXPECT_TRUE(Contains(rig.window.details, "Firmware: v128 \u2192 v132 (update available)"))
      << rig.window.details;
  EXPECT_EQ(rig.window.details, rig.presenter.details());

  rig.presenter.OnBnClickedUpdate();
  EXPECT_EQ(rig.presenter.lastOutcome(), UpdateOutcome::Completed);
  EXPECT_EQ(rig.window.status, texts::kCompleted);
  EXPECT_EQ(rig.window.asked, 0);
  // While "Downloading ..." stood, the details named the camera written.
  EXPECT_TRUE(Contains(rig.window.detailsAtDownload, "Camera: Emulated camera 1 ["))
      << rig.window.detailsAtDownload;
  EXPECT_TRUE(Contains(rig.window.detailsAtDownload, "Firmware: v128 \u2192 v132"));
  EXPECT_FALSE(Contains(rig.window.detailsAtDownload, "Reason:"));
  EXPECT_TRUE(Contains(rig.window.details, "Next step: reboot the system")) << rig.window.details;

  // "Done" closes, and the details stay.
  const std::string details = rig.window.details;
  rig.presenter.OnBnClickedUpdate();
  EXPECT_EQ(rig.window.closes, 1);
  EXPECT_EQ(rig.window.details, details);
}

TEST(WindowPresenter, EveryAttemptThatDidNotCompleteTellsItsReasonAndNextStep) {
  struct Case {
    const char* spec;
    UpdateOutcome outcome;
    const char* status;   // the status text, unchanged
    const char* reason;   // a part of the reason
    const char* next;     // a part of the next step
  };
  const std::string notQualified = std::string(texts::kNotQualifiedPrefix) + "v132, finished.\r\n";
  const Case cases[] = {
      {"binding=none", UpdateOutcome::NoCamera, texts::kNoCamera, "no camera found",
       "plug the camera in and press \"Update\" again"},
      {kUpToDate.c_str(), UpdateOutcome::NotQualified, notQualified.c_str(),
       "up to date (installed v132, carried v132)", "\"Done\" closes the window"},
      {"readblock=0", UpdateOutcome::FirstBlockFailed, texts::kFirstBlockFailed,
       "reading flash block 0 failed", "press \"Update\""},
      // Unplugged right after the first block was read.
      {"unplug=165", UpdateOutcome::VersionFailed, texts::kVersionFailed,
       "reading the installed version failed", "plug the camera in again"},
      {"stuck=wip", UpdateOutcome::DownloadFailed, texts::kDownloadFailed, "the download failed",
       "press \"Update\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    Rig rig({c.spec});
    rig.presenter.OnInitDialog();
    rig.presenter.OnBnClickedUpdate();
    EXPECT_EQ(rig.presenter.lastOutcome(), c.outcome);
    EXPECT_EQ(rig.window.status, c.status);
    const std::string& details = rig.window.details;
    EXPECT_TRUE(Contains(details, std::string("Reason: ") + ReasonText(rig.presenter.story())))
        << details;
    EXPECT_TRUE(Contains(details, c.reason)) << details;
    EXPECT_TRUE(Contains(details, "Next step: ")) << details;
    EXPECT_TRUE(Contains(details, c.next)) << details;
    // The window's words, not the command line's.
    EXPECT_FALSE(Contains(details, "torvane-cli update")) << details;
    if (c.outcome != UpdateOutcome::NoCamera) {
      EXPECT_TRUE(Contains(details, "Camera: Emulated camera 1 [")) << details;
    }
  }
}

// Two cameras that both take the update (an 8x and an Ax).
const std::vector<std::string> kTwoQualifying = {"chip=0x85", "chip=0xa3"};

TEST(WindowPresenter, SeveralCamerasTakingTheUpdateAreAskedAboutAndTheChosenOneIsWritten) {
  Rig rig(kTwoQualifying);
  rig.presenter.OnInitDialog();
  rig.presenter.LookAtCameras();
  EXPECT_TRUE(Contains(rig.window.details, "2 cameras take the update; \"Update\" asks which one"))
      << rig.window.details;
  EXPECT_EQ(rig.window.asked, 0);  // looking asks nothing

  const auto firstBefore = rig.Flash(0);
  rig.window.answer = 1;
  rig.presenter.OnBnClickedUpdate();
  ASSERT_EQ(rig.window.asked, 1);
  ASSERT_EQ(rig.window.rows.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Contains(rig.window.rows[i], "camera " + std::to_string(i + 1) + ": Emulated camera " +
                                                 std::to_string(i + 1)))
        << rig.window.rows[i];
    EXPECT_TRUE(Contains(rig.window.rows[i], "v128 \u2192 v132, update available"))
        << rig.window.rows[i];
  }
  EXPECT_EQ(rig.presenter.lastOutcome(), UpdateOutcome::Completed);
  ASSERT_TRUE(rig.presenter.story().camera);
  EXPECT_EQ(rig.presenter.story().camera->number, 2u);
  EXPECT_TRUE(Contains(rig.window.detailsAtDownload, "Camera: Emulated camera 2 ["))
      << rig.window.detailsAtDownload;
  // The second camera is up to date now, the first untouched.
  EXPECT_EQ(rig.Flash(0), firstBefore);
  const auto decisions = rig.Decisions();
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[0]->reason, UpdateReason::UpdateAvailable);
  EXPECT_EQ(decisions[1]->reason, UpdateReason::UpToDate);
}

TEST(WindowPresenter, ACancelledChoiceWritesNothingAndLeavesTheWindowAsItWas) {
  Rig rig(kTwoQualifying);
  rig.presenter.OnInitDialog();
  const auto first = rig.Flash(0);
  const auto second = rig.Flash(1);
  rig.window.answer = std::nullopt;
  rig.presenter.OnBnClickedUpdate();
  EXPECT_EQ(rig.window.asked, 1);
  EXPECT_EQ(rig.presenter.lastOutcome(), UpdateOutcome::NotChosen);
  EXPECT_EQ(rig.window.status, texts::kWelcome);
  EXPECT_EQ(rig.window.caption, "Update");
  EXPECT_EQ(rig.presenter.procedure().m_bDone, 0);
  EXPECT_FALSE(Contains(std::string(rig.window.statuses.back()), texts::kDownloading));
  EXPECT_TRUE(Contains(rig.window.details, "none was chosen; nothing was written"))
      << rig.window.details;
  EXPECT_TRUE(Contains(rig.window.details, "Next step: choose one of them")) << rig.window.details;
  EXPECT_EQ(rig.Flash(0), first);
  EXPECT_EQ(rig.Flash(1), second);

  // A row past the list is no choice either.
  rig.window.answer = 2;
  rig.presenter.OnBnClickedUpdate();
  EXPECT_EQ(rig.presenter.lastOutcome(), UpdateOutcome::NotChosen);
  EXPECT_EQ(rig.Flash(0), first);
  EXPECT_EQ(rig.Flash(1), second);
}

TEST(WindowPresenter, AmongSeveralCamerasTheOneThatTakesTheUpdateIsChosenWithoutAsking) {
  struct Case {
    std::vector<std::string> specs;
    std::size_t written;  // the camera number written
  };
  const Case cases[] = {
      {{"chip=0x85", "chip=0xa3," + kUpToDate}, 1},
      {{"chip=0x85," + kUpToDate, "chip=0xa3"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    Rig rig(c.specs);
    rig.presenter.OnInitDialog();
    rig.presenter.LookAtCameras();
    const std::string name = "Emulated camera " + std::to_string(c.written);
    EXPECT_TRUE(Contains(rig.window.details, "Camera: " + name + " [")) << rig.window.details;
    const std::size_t other = c.written == 1 ? 1 : 0;
    const auto untouched = rig.Flash(other);
    rig.presenter.OnBnClickedUpdate();
    EXPECT_EQ(rig.window.asked, 0);
    EXPECT_EQ(rig.presenter.lastOutcome(), UpdateOutcome::Completed);
    EXPECT_TRUE(Contains(rig.window.detailsAtDownload, "Camera: " + name + " ["));
    EXPECT_EQ(rig.Flash(other), untouched);
  }
}

// The cameras' shared USB IDs name both: the window asks even where only
// one of them takes the update, as the command line refuses to guess.
TEST(WindowPresenter, ADeviceThatNamesSeveralCamerasIsAlwaysAskedAbout) {
  Rig rig({"chip=0x85", "chip=0xa3," + kUpToDate});
  rig.presenter.SetSelection(CameraSelection{AnyFamily, DeviceChoice{0, "1209:0001"}});
  rig.presenter.OnInitDialog();
  const auto first = rig.Flash(0);
  rig.window.answer = std::nullopt;
  rig.presenter.OnBnClickedUpdate();
  EXPECT_EQ(rig.window.asked, 1);
  ASSERT_EQ(rig.window.rows.size(), 1u);
  EXPECT_TRUE(Contains(rig.window.rows[0], "camera 1: Emulated camera 1 [")) << rig.window.rows[0];
  EXPECT_EQ(rig.presenter.lastOutcome(), UpdateOutcome::NotChosen);
  EXPECT_TRUE(Contains(rig.window.details, "1 camera takes the update and none was chosen"))
      << rig.window.details;
  EXPECT_EQ(rig.Flash(0), first);

  rig.window.answer = 0;
  rig.presenter.OnBnClickedUpdate();
  EXPECT_EQ(rig.presenter.lastOutcome(), UpdateOutcome::Completed);
  EXPECT_NE(rig.Flash(0), first);
}

TEST(WindowPresenter, WhenNoneOfSeveralTakesItTheWindowFinishesWithEachOnesReason) {
  Rig rig({"chip=0x85," + kUpToDate, "chip=0xa3," + kUpToDate});
  rig.presenter.OnInitDialog();
  rig.presenter.LookAtCameras();
  EXPECT_TRUE(Contains(rig.window.details, "No camera takes the update:")) << rig.window.details;
  const auto first = rig.Flash(0);
  const auto second = rig.Flash(1);

  rig.presenter.OnBnClickedUpdate();
  EXPECT_EQ(rig.window.asked, 0);
  EXPECT_EQ(rig.presenter.lastOutcome(), UpdateOutcome::NotQualified);
  EXPECT_EQ(rig.window.status, std::string(texts::kNotQualifiedPrefix) + "v132, finished.\r\n");
  EXPECT_EQ(rig.window.caption, "Done");
  EXPECT_EQ(rig.window.progress, 0);
  EXPECT_EQ(rig.presenter.procedure().m_bDone, 1);
  for (const char* camera : {"camera 1: Emulated camera 1 [", "camera 2: Emulated camera 2 ["}) {
    EXPECT_TRUE(Contains(rig.window.details, camera)) << rig.window.details;
  }
  EXPECT_TRUE(Contains(rig.window.details, "up to date (installed v132, carried v132)"));
  EXPECT_TRUE(Contains(rig.window.details, "Next step: none")) << rig.window.details;
  EXPECT_EQ(rig.Flash(0), first);
  EXPECT_EQ(rig.Flash(1), second);

  rig.presenter.OnBnClickedUpdate();  // "Done"
  EXPECT_EQ(rig.window.closes, 1);
}

TEST(WindowPresenter, LookingAfterAPressChangesNothing) {
  Rig rig({"stuck=wip"});
  rig.presenter.OnInitDialog();
  rig.presenter.OnBnClickedUpdate();
  const std::string details = rig.window.details;
  const std::size_t requests = rig.requests.requests.size();
  rig.presenter.LookAtCameras();
  EXPECT_EQ(rig.window.details, details);
  EXPECT_EQ(rig.requests.requests.size(), requests);
}


// The window's writes are in the history as the command line's are: one
// entry for each attempt that reached a write, none for one that did not.
TEST(WindowPresenter, EveryWriteIsRecordedInTheHistory) {
  fakes::ScratchDirectory directory;
  const std::string path = (directory.Path() / "history.jsonl").string();
  HistoryLog history(path, 0700);
  struct Case {
    std::string spec;
    const char* outcome;  // the entry's, or none
  };
  const Case cases[] = {
      {"", "completed"},
      {"stuck=wip", "download-failed"},
      {kUpToDate, nullptr},
  };
  std::size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    Rig rig({c.spec});
    rig.presenter.SetHistory(&history);
    rig.presenter.OnInitDialog();
    rig.presenter.OnBnClickedUpdate();
    std::vector<HistoryEntry> entries;
    std::string error;
    ASSERT_TRUE(ReadHistory(path, &entries, &error)) << error;
    if (c.outcome) ++expected;
    ASSERT_EQ(entries.size(), expected);
    if (!c.outcome) continue;
    EXPECT_EQ(entries.back().operation, "update");
    EXPECT_EQ(entries.back().outcome, c.outcome);
    EXPECT_EQ(entries.back().serial, "TVEMU0001");
    EXPECT_EQ(entries.back().versionBefore, "0x12801");
  }
}


// A guard over writes that nothing kept from sleep (no logind, no bus).
class UnheldGuard final : public FlashWriteGuard {
 public:
  void Enter() override {}
  void Leave() override {}
  std::string NotKeptAwake() override { return "no logind inhibitor: no system bus"; }
};

// The window says, as the command line does, that a write went on without
// anything holding off sleep; a press that wrote nothing says nothing of it.
TEST(WindowPresenter, AWriteThatNothingKeptAwakeSaysSoInTheDetails) {
  const std::string said =
      "Sleep: the machine was not kept from sleeping or shutting down during the write (no "
      "logind inhibitor: no system bus)";
  for (const std::string& spec : {std::string(), kUpToDate}) {
    SCOPED_TRACE(spec);
    Rig rig({spec});
    UnheldGuard guard;
    rig.presenter.procedure().SetWriteGuard(&guard);
    rig.presenter.OnInitDialog();
    rig.presenter.OnBnClickedUpdate();
    EXPECT_EQ(Contains(rig.window.details, said), spec.empty()) << rig.window.details;
  }
}

}  // namespace
}  // namespace torvane
