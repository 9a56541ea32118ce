// What the "Update" button runs: one attempt from finding the camera to the
// download, reported through a view. Written once for every front end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/flash_write_guard.h"
#include "app/outcome.h"
#include "app/update_story.h"
#include "app/update_view.h"
#include "channel/camera_discovery.h"
#include "channel/chip_family.h"
#include "programming/camera_updater.h"
#include "programming/firmware_image.h"

namespace torvane {

// Whether a camera of this family, with this flash byte 0 and code version,
// takes the update. A flash byte 0 holding the family's own valid marker
// asks for the version before the carried one, as 0x89 does on Ax; any
// other takes the carried one again or the one before it. A flash that shows
// an update that never finished takes it whatever its version reads.
// allowReinstall writes an up-to-date camera; nothing writes a family this
// program does not update.
UpdateDecision DecideUpdate(ChipFamily family, std::uint8_t flashByte0, std::uint32_t codeVersion,
                            bool allowReinstall = false);
class UpdateProcedure {
 public:
  // view, image and the environment's members are borrowed and must outlive
  // the procedure.
  UpdateProcedure(UpdateView& view, const UpdaterEnvironment& environment, FirmwareImage& image);
  UpdateProcedure(const UpdateProcedure&) = delete;
  UpdateProcedure& operator=(const UpdateProcedure&) = delete;

  // The dialog's initialisation: the welcome text, not yet done.
  void OnInitDialog();
  // One press of the button.
  void OnBnClickedUpdate();

  UpdateOutcome lastOutcome() const { return m_lastOutcome; }

  // The devices the next press searches (a window narrows them to the
  // camera the person chose); borrowed as the constructor's.
  void SetEnvironment(const UpdaterEnvironment& environment) { environment_ = environment; }
  // Which chip families the camera search admits; AnyFamily unless a front
  // end narrows it.
  void SetFamilyFilter(std::uint8_t filter) { familyFilter_ = filter; }
  // Writes a camera that already holds the carried firmware.
  void SetAllowReinstall(bool allow) { allowReinstall_ = allow; }
  // Held around the download, where the flash is written; borrowed, may be
  // null.
  void SetWriteGuard(FlashWriteGuard* guard) { writeGuard_ = guard; }
  FlashWriteGuard* writeGuard() const { return writeGuard_; }
  // Told of the download's own progress (blocks, erases and programs, the
  // verification), for front ends that show more than the dialog's fixed
  // positions; borrowed, may be null.
  void SetProgressListener(ProgressListener* listener) { progressListener_ = listener; }
  // Called once the camera qualified, before the first write to it (the
  // command line names the camera there).
  void SetBeforeWrite(std::function<void()> callback) { beforeWrite_ = std::move(callback); }

  // What the last attempt read from the camera, for reports; empty where it
  // did not get that far.
  struct Readings {
    std::optional<FlashTypeCode> flashCode;
    std::optional<std::uint32_t> version;
    std::optional<std::uint8_t> flashByte0;
    std::optional<UpdateDecision> decision;
  };
  const Readings& readings() const { return readings_; }
  // The last attempt as people are told it: filled as it goes, whole once
  // OnBnClickedUpdate returns.
  const UpdateStory& story() const { return story_; }
  // The camera's number as `list` gives it, where the front end chose it by
  // number; the story names it so.
  void SetCameraNumber(std::size_t number) { cameraNumber_ = number; }

  // Dialog state, in the dialog's declaration order.
  std::unique_ptr<CameraUpdater> m_pUpdater;
  std::int32_t m_nLastResult = 0;
  std::string m_strStatus;
  std::unique_ptr<std::uint8_t[]> m_pFlashBuffer;
  std::int32_t m_bDone = 0;

  static constexpr std::size_t kFlashBufferSize = 0x10000;

 private:
  void ShowStatus(const std::string& text);
  void Finish(UpdateOutcome outcome);
  // After a failed download: the one read of what the flash holds now,
  // through the camera's own binding.
  void ReadBackAfterFailure(CameraUpdater& updater, FlashKind kind);
  enum class SectorCheck { Complete, CutOff, Unread };
  SectorCheck CheckFirstSector(CameraUpdater& updater, ChipFamily family);

  UpdateView& view_;
  UpdaterEnvironment environment_;
  FirmwareImage& image_;
  UpdateOutcome m_lastOutcome = UpdateOutcome::None;
  std::uint8_t familyFilter_ = AnyFamily;
  bool allowReinstall_ = false;
  FlashWriteGuard* writeGuard_ = nullptr;
  ProgressListener* progressListener_ = nullptr;
  std::function<void()> beforeWrite_;
  Readings readings_;
  UpdateStory story_;
  std::size_t cameraNumber_ = 0;
};

}  // namespace torvane
