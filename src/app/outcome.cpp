/*
 * Maps update outcomes and camera states to exit statuses and fixed lowercase names, and formats
 * two fixed closing lines ending in CR LF.
 */
#include "app/outcome.h"

#include <cstdio>

namespace torvane {

std::string NotQualifiedSuffix(std::uint32_t codeVersion) {
  char text[32];
  // The version goes out in lowercase hex without 0x, e.g. 0x13201 gives "v13201, finished.\r\n".
  std::snprintf(text, sizeof text, "v%x, finished.\r\n", static_cast<unsigned>(codeVersion));
  return text;
}

std::string HeaderMismatchSuffix() {
  char text[32];
  std::snprintf(text, sizeof text, "%s, finished!\r\n", "V132");
  return text;
}

// Completed and Closed succeed, NotQualified and HeaderMismatch give kExitFinished, and every
// other listed outcome fails; a value outside the enum also falls through to kExitFailure.
int ExitStatusFor(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::Completed:
    case UpdateOutcome::Closed:
      return kExitSuccess;
    case UpdateOutcome::NotQualified:
    case UpdateOutcome::HeaderMismatch:
      return kExitFinished;
    case UpdateOutcome::None:
    case UpdateOutcome::NotChosen:
    case UpdateOutcome::NoCamera:
    case UpdateOutcome::FlashTypeFailed:
    case UpdateOutcome::FirstBlockFailed:
    case UpdateOutcome::VersionFailed:
    case UpdateOutcome::DownloadFailed:
      break;
  }
  return kExitFailure;
}

// A value outside the enum gives the same text as Unknown.
const char* CameraStateText(CameraState state) {
  switch (state) {
    case CameraState::Untouched: return "untouched";
    case CameraState::Updated: return "updated";
    case CameraState::MarkedForRepair: return "marked for repair";
    case CameraState::Unknown: break;
  }
  return "unknown";
}

// A value outside the enum gives "none", as None does.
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
    case UpdateOutcome::NotChosen: return "not-chosen";
  }
  return "none";
}

}  // namespace torvane
