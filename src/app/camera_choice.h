// Which camera an update takes when the user named none, or named one that
// several cameras answer to: the rule every front end follows. A write never
// goes to a camera the user could not have meant; a choice that is not
// clear is handed back to the user with the candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/camera_selection.h"
#include "app/update_story.h"
#include "channel/camera_discovery.h"
#include "platform/device_selection.h"

namespace torvane {

// The cameras the choice names (every one without a choice), one per
// physical camera under the number of its first capture node, as `list`
// numbers them. Only the system's list is read: no request reaches a camera.
std::vector<std::size_t> CamerasNamed(DeviceEnvironment& devices,
                                      const std::optional<DeviceChoice>& choice);

// One attached camera as an update would find it: what it holds and whether
// it takes the carried firmware.
struct CameraCandidate {
  std::size_t number = 0;
  DeviceSummary summary;
  StoryCamera camera;
  std::optional<std::uint32_t> version;  // none where a read failed
  std::optional<UpdateDecision> decision;
  // Why it could not be read (held, refused, a failed read); empty when read.
  std::string unreadable;
};

// Every camera of numbers that the filter admits (or that another process
// holds), read as the update reads it. observer sees the requests.
std::vector<CameraCandidate> SurveyCameras(const UpdaterEnvironment& environment,
                                           const std::vector<std::size_t>& numbers,
                                           std::uint8_t filter, bool allowReinstall,
                                           RequestObserver* observer);

// What the survey leaves to do.
struct CameraChoiceResult {
  enum class Kind { One, Several, None } kind = Kind::None;
  std::size_t number = 0;                   // Kind::One: the camera to update
  std::vector<std::size_t> qualifying;      // indexes into the survey
  std::size_t unread = 0;                   // cameras that could not be read
};
CameraChoiceResult ChooseCamera(const std::vector<CameraCandidate>& survey);

// Whether a listed device is bound, of a known family and one the filter
// (--family) admits.
bool DeviceAdmitted(std::uint8_t filter, const DeviceSummary& device);
// Whether the listed device, with the number list gives its camera, is one
// the selection (--device) names; any device when it names none.
bool SelectionNames(const CameraSelection& selection, std::size_t number,
                    const DeviceSummary& device);

// A candidate as a story that ends before any write: its reason for not
// taking the update, or for being one of several.
UpdateStory CandidateStory(const CameraCandidate& candidate, bool oneOfSeveral);

// What a search that found no camera saw, as the cause and next step of
// story (the real cause first: a camera held by another process, one whose
// node may not be opened, or what was seen). Lists the devices again.
void ExplainNoCamera(DeviceEnvironment& devices, const CameraSelection& selection,
                     RequestObserver* observer, UpdateStory* story);

}  // namespace torvane
