// The outcomes of an update attempt and everything the user is told about
// them: status texts and command-line exit statuses, in one place.
#pragma once

#include <cstdint>
#include <string>

namespace torvane {

enum class UpdateOutcome {
  None,             // no attempt has ended yet
  NoCamera,
  FlashTypeFailed,
  FirstBlockFailed,
  VersionFailed,
  NotQualified,     // finished without download
  HeaderMismatch,   // finished without download
  DownloadFailed,
  Completed,
  Closed,           // the press after a final outcome
};

namespace texts {
inline constexpr const char* kWelcome =
    "Please connect your Zanfor QV-5830 webcam to the system and press the \"Update\" button "
    "below.\r\n";
inline constexpr const char* kPrepare = "Prepare information...\r\n";
inline constexpr const char* kNoCamera = "Please plug in Zanfor 5830 webcam(2).\r\n";
inline constexpr const char* kFound = "Zanfor Webcam is found.\r\n";
inline constexpr const char* kFlashTypeFailed = "can't get Flash type";
inline constexpr const char* kFirstBlockFailed = "upload flash error, please plug usb again!";
inline constexpr const char* kVersionFailed = "Get flash version err, plug again!";
inline constexpr const char* kNotQualifiedPrefix = "FlashCode is ";
inline constexpr const char* kHeaderMismatchPrefix = "HeaderFile isn't ";
inline constexpr const char* kDownloading = "Downloading ...";
inline constexpr const char* kDownloadFailed = "Upgrade failed\r\n";
inline constexpr const char* kCompleted = "Update completed,please reboot your system.\r\n";
inline constexpr const char* kButtonUpdate = "Update";
inline constexpr const char* kButtonDone = "Done";
}  // namespace texts

// "v%x, finished.\r\n" with the code version.
std::string NotQualifiedSuffix(std::uint32_t codeVersion);
// "%s, finished!\r\n" with "V132".
std::string HeaderMismatchSuffix();

// Command-line exit statuses.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitFinished = 2;
inline constexpr int kExitUsage = 64;

int ExitStatusFor(UpdateOutcome outcome);

// What an attempt left on the camera's flash, as far as the program knows.
enum class CameraState { Untouched, Updated, MarkedForRepair, Unknown };
const char* CameraStateText(CameraState state);  // "untouched", "marked for repair", ...

// The one line the command line adds on standard error after an update that
// did not complete: the step, the camera's state now and what to do next.
// why: the decision in words for a camera that did not qualify ("up to
// date"), or what the search saw for a missing camera; versions: "installed
// v128, carried v132" where read.
std::string ReasonLine(UpdateOutcome outcome, CameraState state, const std::string& why,
                       const std::string& versions);
// A short machine-readable name ("completed", "no-camera", ...).
const char* OutcomeName(UpdateOutcome outcome);

}  // namespace torvane
