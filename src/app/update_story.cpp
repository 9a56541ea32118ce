/*
 * Turns what an attempt read and decided into the words people are shown: reason names, the
 * camera's identity line, version texts, and a cause with a next step. ExplainStory fills cause
 * and next from the outcome and, after a failed download, from the camera state. NextStepText
 * words that step for the command line or the dialog, and ReasonAndNextStep joins the two.
 * ImageVersion reads an image's version in the same shape as a version read from the camera, so
 * that shifting right by 8 gives the code version in both cases.
 */
#include "app/update_story.h"

#include <cstdio>

namespace torvane {

const char* UpdateReasonText(UpdateReason reason) {
  switch (reason) {
    case UpdateReason::UpdateAvailable: return "update available";
    case UpdateReason::FlashMarkedForRepair: return "flash marked for repair";
    case UpdateReason::Reinstall: return "reinstall requested";
    case UpdateReason::UpToDate: return "up to date";
    case UpdateReason::NewerInstalled: return "newer firmware installed";
    case UpdateReason::OtherFirmware: return "firmware this program has no update for";
    case UpdateReason::FamilyNotUpdated: return "family not updated by this program";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

StoryCamera StoryCameraFor(const BoundDevice& bound, std::optional<ChipFamily> family,
                           std::size_t number) {
  StoryCamera camera;
  camera.number = number;
  // A device with no path is named by its name instead.
  camera.device = bound.path.empty() ? bound.name : bound.path;
  camera.name = bound.name;
  camera.usbId = bound.details.usbId;
  camera.serial = bound.details.serial;
  camera.busPath = bound.details.physicalDevice;
  // 0xFF is what a failed chip-ID read leaves; no family has it.
  if (bound.chipId != 0xFF) camera.chipId = bound.chipId;
  // The family is kept only where TraitsFor knows it.
  if (family && TraitsFor(*family)) camera.family = family;
  return camera;
}

// Gives "?" for a version that was not read and "none" for an erased one. Otherwise the top part
// is shown, so 0x12805 gives "v128".
std::string CodeVersionText(const std::optional<std::uint32_t>& version) {
  if (!version) return "?";
  if (*version == kErasedVersion) return "none";
  char text[16];
  std::snprintf(text, sizeof text, "v%x", static_cast<unsigned>(*version >> 8));
  return text;
}

std::string VersionsText(const std::optional<std::uint32_t>& installed) {
  char text[64];
  if (installed) {
    // With installed 0x12805 the text reads "installed v128, carried v" followed by
    // kCarriedCodeVersion in hex.
    std::snprintf(text, sizeof text, "installed v%x, carried v%x",
                  static_cast<unsigned>(*installed >> 8), static_cast<unsigned>(kCarriedCodeVersion));
  } else {
    std::snprintf(text, sizeof text, "carried v%x", static_cast<unsigned>(kCarriedCodeVersion));
  }
  return text;
}

// Produces "device (name) [usb U, serial S, bus B]". The name is dropped when it is empty or
// equals the device, empty fields are skipped, and the brackets are dropped when all three fields
// are empty.
std::string IdentityLine(const StoryCamera& camera) {
  std::string line = camera.device;
  if (!camera.name.empty() && camera.name != camera.device) line += " (" + camera.name + ")";
  std::string more;
  const auto add = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    // The separator goes only between items, never before the first one.
    more += more.empty() ? "" : ", ";
    more += key;
    more += ' ';
    more += value;
  };
  add("usb", camera.usbId);
  add("serial", camera.serial);
  add("bus", camera.busPath);
  return more.empty() ? line : line + " [" + more + "]";
}

std::string VersionsLine(const UpdateStory& story) {
  char carried[16];
  std::snprintf(carried, sizeof carried, "v%x", static_cast<unsigned>(kCarriedCodeVersion));
  // Built on CodeVersionText, so an unread version shows "?" and an erased one "none" before the
  // arrow (U+2192).
  return CodeVersionText(story.versionBefore) + " \u2192 " + carried;
}

std::string ReasonText(const UpdateStory& story) { return story.cause; }

std::string NextStepText(const UpdateStory& story, Wording wording) {
  const bool cli = wording == Wording::CommandLine;
  const bool restore = std::string(story.operation) == "restore";
  // The dialog always says to press Update. The command line names the restore command for
  // restores and the update command otherwise.
  const std::string again = !cli     ? "press \"Update\""
                            : restore ? "run `torvane-cli restore FILE`"
                                      : "run `torvane-cli update`";
  const char* report = cli ? "if it keeps failing, attach `--trace FILE` to a bug report"
                           : "if it keeps failing, report it with a trace from torvane-cli";
  switch (story.next) {
    // An empty text lets ReasonAndNextStep give the cause alone.
    case NextStep::None: return {};
    case NextStep::Reboot: return "reboot the system";
    case NextStep::TryAgain: return "plug the camera in again and " + again + "; " + report;
    case NextStep::Repair: return "plug the camera in again and " + again + "; it will repair the flash";
    case NextStep::WaitForHolder:
      return "wait for it to finish, then " + again + " again";
    case NextStep::GetPermission:
      return "join the 'video' group (then log in again) or install the udev rule that comes "
             "with torvane, then " + again + " again";
    case NextStep::CheckChoice:
      // CheckChoice and ChooseCamera have their own wording and do not use again.
      return cli ? "plug the camera in, check --device and --family, and run `torvane-cli "
                   "update` again"
                 : "plug the camera in and press \"Update\" again";
    case NextStep::ChooseCamera:
      return cli ? "name one with --device NUMBER (as `torvane-cli list` numbers them), or "
                   "update them all with --all"
                 : "choose one of them";
    case NextStep::ReportBug:
      return cli ? "attach `--trace FILE` to a bug report" : "report it with a trace from torvane-cli";
  }
  return {};
}

std::string ReasonAndNextStep(const UpdateStory& story, Wording wording) {
  const std::string next = NextStepText(story, wording);
  // The two parts are joined with "; ". If either is empty the other stands alone, and if both are
  // empty the result is empty.
  if (story.cause.empty()) return next;
  return next.empty() ? story.cause : story.cause + "; " + next;
}

void ExplainStory(UpdateStory* story) {
  const std::string nothing = "nothing was written to the camera";
  // Every failed read before the download shares one cause shape and asks to try again.
  const auto readFailed = [&](const char* step) {
    story->cause = std::string(step) + " failed; " + nothing;
    story->next = NextStep::TryAgain;
  };
  switch (story->outcome) {
    case UpdateOutcome::NoCamera:
      // A cause or next step set earlier is kept; only empty ones get these defaults.
      if (story->cause.empty()) story->cause = "no camera found; " + nothing;
      if (story->next == NextStep::None) story->next = NextStep::CheckChoice;
      return;
    case UpdateOutcome::FlashTypeFailed: return readFailed("identifying the camera's flash");
    case UpdateOutcome::FirstBlockFailed: return readFailed("reading flash block 0");
    case UpdateOutcome::VersionFailed: return readFailed("reading the installed version");
    case UpdateOutcome::NotQualified: {
      // For example "newer firmware installed (installed v12a, carried v…); nothing was written to
      // the camera". The family name is added only for FamilyNotUpdated when the family is known.
      std::string why = story->decision ? UpdateReasonText(story->decision->reason) : "";
      if (story->decision && story->decision->reason == UpdateReason::FamilyNotUpdated &&
          story->camera && story->camera->family) {
        why += std::string(" (") + FamilyName(*story->camera->family) + ")";
      }
      if (story->versionBefore) why += " (" + VersionsText(story->versionBefore) + ")";
      story->cause = why + "; " + nothing;
      story->next = NextStep::None;
      return;
    }
    case UpdateOutcome::HeaderMismatch:
      story->cause = "the firmware this program carries has the wrong header version; " + nothing;
      story->next = NextStep::ReportBug;
      return;
    case UpdateOutcome::DownloadFailed:
      // The state comes from the read-back after the failure. MarkedForRepair asks for a repair
      // and Untouched asks for a bug report, while Updated and Unknown fall through to the
      // unknown-state text below.
      switch (story->state) {
        case CameraState::MarkedForRepair:
          story->cause = "the download failed; the camera's flash is marked for repair";
          story->next = NextStep::Repair;
          return;
        case CameraState::Untouched:
          story->cause = "the download failed before anything was written; the camera keeps its "
                         "firmware";
          story->next = NextStep::ReportBug;
          return;
        case CameraState::Updated:
        case CameraState::Unknown:
          break;
      }
      story->cause = "the download failed and the camera's flash could not be read back, so its "
                     "state is unknown; it will repair the flash if it needs to";
      story->next = NextStep::TryAgain;
      return;
    case UpdateOutcome::Completed:
      // A completed attempt never carries a cause.
      story->cause.clear();
      story->next = NextStep::Reboot;
      return;
    // These outcomes leave the story as it is.
    case UpdateOutcome::None:
    case UpdateOutcome::Closed:
    case UpdateOutcome::NotChosen:
      break;
  }
}

std::optional<std::uint32_t> ImageVersion(const std::uint8_t* image, std::size_t size,
                                          ChipFamily family) {
  const ChipFamilyTraits* traits = TraitsFor(family);
  if (!traits || !image) return std::nullopt;
  const std::uint32_t at = traits->versionWordOffset;
  // At least two bytes are needed from the version word's offset onwards, or there is no version.
  if (at + 2 > size) return std::nullopt;
  // A little-endian 16-bit word, as the version probe reads it.
  std::uint32_t value =
      static_cast<std::uint32_t>(image[at]) | static_cast<std::uint32_t>(image[at + 1]) << 8;
  if (const auto low = traits->versionLowByteOffset) {
    if (*low >= size) return std::nullopt;
    // A family with a low-byte offset appends that byte. With 0x05 there, 0x0128 becomes 0x12805,
    // and shifting right by 8 gives back 0x128.
    value = value * 256 + image[*low];
  }
  return value;
}

}  // namespace torvane
