// One update or restore as people are told it: which camera, what it holds
// and what it would get, what was decided and why, how far the writing went,
// how it ended, what the flash holds afterwards and what to do next. The
// update procedure and the restore fill it; every front end renders it and
// works none of it out itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/outcome.h"
#include "channel/camera_discovery.h"
#include "channel/chip_family.h"
#include "flash/flash_identification.h"

namespace torvane {

// The code version of the firmware this program carries.
inline constexpr std::uint32_t kCarriedCodeVersion = 0x132;

// Why a camera takes the carried firmware or not.
enum class UpdateReason {
  UpdateAvailable,
  FlashMarkedForRepair,  // blank, invalidated or pending: an update that never finished
  Reinstall,             // up to date, rewritten on request
  UpToDate,
  NewerInstalled,
  OtherFirmware,         // a version no update of ours was made for
  FamilyNotUpdated,
};

struct UpdateDecision {
  bool qualifies = false;
  UpdateReason reason = UpdateReason::OtherFirmware;
};

// In words for the user: "update available", "up to date", ...
const char* UpdateReasonText(UpdateReason reason);

// The camera as people tell it apart.
struct StoryCamera {
  std::size_t number = 0;  // as `list` numbers it; 0 where not known
  std::string device;      // node path, or the name where the system has none
  std::string name;
  std::string usbId;
  std::string serial;
  std::string busPath;
  std::optional<std::uint8_t> chipId;  // none where the read failed
  std::optional<ChipFamily> family;
  std::optional<FlashTypeCode> flashCode;
};

// From the device a search bound; number where the caller knows it.
StoryCamera StoryCameraFor(const BoundDevice& bound, std::optional<ChipFamily> family,
                           std::size_t number);

// The one thing to do after an attempt that did not complete.
enum class NextStep {
  None,
  Reboot,            // the flash holds the new firmware
  TryAgain,          // plug the camera in again and update
  Repair,            // the flash is marked for repair: update again repairs it
  WaitForHolder,     // another process holds the camera
  GetPermission,     // the camera's node is not ours to open
  CheckChoice,       // no camera matched --device or --family
  ChooseCamera,      // several cameras take it: name one, or all
  ReportBug,
};

// Which words the next step is put in.
enum class Wording { CommandLine, Window };

struct UpdateStory {
  const char* operation = "update";  // or "restore"
  std::optional<StoryCamera> camera;
  std::optional<std::uint32_t> versionBefore;  // as the flash read
  std::optional<std::uint32_t> versionAfter;   // verified or read again; none where unknown
  std::optional<UpdateDecision> decision;
  UpdateOutcome outcome = UpdateOutcome::None;
  CameraState state = CameraState::Untouched;
  // How far the write went: the download's last stage and its percent.
  std::uint8_t stage = 0;
  int percent = 0;
  // Why it did not complete, the real cause first, with what it left;
  // empty for a completed attempt.
  std::string cause;
  NextStep next = NextStep::None;
};

// An erased flash reads as all ones: that is no version.
inline constexpr std::uint32_t kErasedVersion = 0xFFFFFF;

// "v132" for a version as the flash holds it (code version in its upper
// bits); "none" for an erased one and "?" where unknown.
std::string CodeVersionText(const std::optional<std::uint32_t>& version);
// "installed v128, carried v132" from the version as read, or "carried
// v132" where it was not read.
std::string VersionsText(const std::optional<std::uint32_t>& installed);

// What a window or a summary shows of a story:
// "/dev/video2 (Camera) [usb 1209:0001, serial X, bus 1-2]".
std::string IdentityLine(const StoryCamera& camera);
// "v128 → v132": installed, then carried.
std::string VersionsLine(const UpdateStory& story);
// The reason an attempt did not complete, empty when it did.
std::string ReasonText(const UpdateStory& story);
// The next step in words; empty for none.
std::string NextStepText(const UpdateStory& story, Wording wording);
// Reason and next step as one text: "CAUSE; NEXT".
std::string ReasonAndNextStep(const UpdateStory& story, Wording wording);

// Fills cause and next step from what the story holds (outcome, decision,
// state, versions); a missing camera keeps a cause the caller gave.
void ExplainStory(UpdateStory* story);

// The version the image carries for this family, as the flash holds it
// once written; none for a family without one.
std::optional<std::uint32_t> ImageVersion(const std::uint8_t* image, std::size_t size,
                                          ChipFamily family);

}  // namespace torvane
