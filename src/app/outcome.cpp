#include "app/outcome.h"

#include <cstdio>

namespace torvane {

std::string NotQualifiedSuffix(std::uint32_t codeVersion) {
  char text[32];
  std::snprintf(text, sizeof text, "v%x, finished.\r\n", static_cast<unsigned>(codeVersion));
  return text;
}

std::string HeaderMismatchSuffix() {
  char text[32];
  std::snprintf(text, sizeof text, "%s, finished!\r\n", "V132");
  return text;
}

int ExitStatusFor(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::Completed:
    case UpdateOutcome::Closed:
      return kExitSuccess;
    case UpdateOutcome::NotQualified:
    case UpdateOutcome::HeaderMismatch:
      return kExitFinished;
    case UpdateOutcome::None:
    case UpdateOutcome::NoCamera:
    case UpdateOutcome::FlashTypeFailed:
    case UpdateOutcome::FirstBlockFailed:
    case UpdateOutcome::VersionFailed:
    case UpdateOutcome::DownloadFailed:
      break;
  }
  return kExitFailure;
}

const char* CameraStateText(CameraState state) {
  switch (state) {
    case CameraState::Untouched: return "untouched";
    case CameraState::Updated: return "updated";
    case CameraState::MarkedForRepair: return "marked for repair";
    case CameraState::Unknown: break;
  }
  return "unknown";
}

std::string ReasonLine(UpdateOutcome outcome, CameraState state, const std::string& why,
                       const std::string& versions) {
  constexpr const char* kAgain = "plug the camera in again and run `torvane-cli update`";
  constexpr const char* kReport = "if it keeps failing, attach `--trace FILE` to a bug report";
  const std::string nothing = "nothing was written to the camera";
  const auto readFailed = [&](const char* step) {
    return std::string("reason: ") + step + " failed; " + nothing + "; " + kAgain + "; " + kReport;
  };
  switch (outcome) {
    case UpdateOutcome::NoCamera:
      return "reason: no camera found (" + why + "); " + nothing +
             "; plug the camera in, check --device and --family, and run `torvane-cli update` "
             "again";
    case UpdateOutcome::FlashTypeFailed: return readFailed("identifying the camera's flash");
    case UpdateOutcome::FirstBlockFailed: return readFailed("reading flash block 0");
    case UpdateOutcome::VersionFailed: return readFailed("reading the installed version");
    case UpdateOutcome::NotQualified:
      return "reason: " + why + (versions.empty() ? "" : " (" + versions + ")") + "; " + nothing;
    case UpdateOutcome::HeaderMismatch:
      return "reason: the firmware this program carries has the wrong header version; " + nothing +
             "; attach `--trace FILE` to a bug report";
    case UpdateOutcome::DownloadFailed:
      switch (state) {
        case CameraState::MarkedForRepair:
          return std::string("reason: the download failed; the camera's flash is marked for "
                             "repair; ") + kAgain + "; it will repair the flash";
        case CameraState::Untouched:
          return std::string("reason: the download failed before anything was written; the "
                             "camera keeps its firmware; ") + kReport;
        case CameraState::Updated:
        case CameraState::Unknown:
          break;
      }
      return std::string("reason: the download failed and the camera's flash could not be read "
                         "back, so its state is unknown; ") + kAgain +
             "; it will repair the flash if it needs to; " + kReport;
    case UpdateOutcome::None:
    case UpdateOutcome::Completed:
    case UpdateOutcome::Closed:
      break;
  }
  return {};
}

const char* OutcomeName(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::None: return "none";
    case UpdateOutcome::NoCamera: return "no-camera";
    case UpdateOutcome::FlashTypeFailed: return "flash-type-failed";
    case UpdateOutcome::FirstBlockFailed: return "first-block-failed";
    case UpdateOutcome::VersionFailed: return "version-failed";
    case UpdateOutcome::NotQualified: return "not-qualified";
    case UpdateOutcome::HeaderMismatch: return "header-mismatch";
    case UpdateOutcome::DownloadFailed: return "download-failed";
    case UpdateOutcome::Completed: return "completed";
    case UpdateOutcome::Closed: return "closed";
  }
  return "none";
}

}  // namespace torvane
