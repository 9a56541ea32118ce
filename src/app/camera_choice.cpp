/*
 * Picks the attached camera an update goes to, and explains an update that ends before any write.
 * CamerasNamed reads only the system's list to turn a --device choice into camera numbers.
 * SurveyCameras then narrows the environment to each number in turn and reads that camera's flash
 * type, first block and installed version, which yields an update decision. ChooseCamera counts
 * the qualifying and the unreadable candidates to pick one camera or hand the choice back.
 * CandidateStory and ExplainNoCamera word a candidate, or a search that found nothing, as a story
 * with a cause and a next step.
 */
#include "app/camera_choice.h"

#include <algorithm>
#include <utility>

#include "app/update_procedure.h"
#include "flash/flash_identification.h"
#include "programming/camera_updater.h"

namespace torvane {

namespace {

// Only a failed bind with exactly this unavailable text counts as missing access; other failed
// binds are told apart from it.
bool PermissionDenied(const DeviceSummary& device) {
  return device.bindFailed && device.details.unavailable == "permission denied";
}

}  // namespace

// An unbound device, or one whose chip matched no family, is never admitted, whatever the filter.
bool DeviceAdmitted(std::uint8_t filter, const DeviceSummary& device) {
  return !device.bindFailed && device.family && FilterAdmits(filter, device.chipId);
}

bool SelectionNames(const CameraSelection& selection, std::size_t number,
                    const DeviceSummary& device) {
  // Without --device every device is named; a numbered choice compares camera numbers, a named one
  // matches path, name or identity.
  if (!selection.device) return true;
  const DeviceChoice& choice = *selection.device;
  return choice.number ? choice.number == number
                       : DeviceNameMatches(device.path, device.name, choice.name) ||
                             DeviceIdentityMatches(device.details, choice.name);
}

std::vector<std::size_t> CamerasNamed(DeviceEnvironment& devices,
                                      const std::optional<DeviceChoice>& choice) {
  std::vector<std::size_t> numbers;
  devices.CoInitialize();
  Ref<IEnumMoniker> monikers = VideoInputDevices(devices);
  if (!monikers) return numbers;
  monikers->Reset();
  std::vector<Ref<IMoniker>> all;
  std::vector<std::string> physical;
  for (;;) {
    Ref<IMoniker> moniker;
    // Enumeration stops at the first result other than S_OK, or at a null moniker.
    if (monikers->Next(&moniker) != S_OK || !moniker) break;
    physical.push_back(moniker->Details().physicalDevice);
    all.push_back(std::move(moniker));
  }
  // Numbered as list numbers them: the capture nodes of one camera are one
  // camera.
  const std::vector<std::size_t> cameraNumbers = CameraNumbers(physical);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // cameraNumbers runs parallel to all, so entry i is the camera number of capture node i.
    const std::size_t number = cameraNumbers[i];
    if (choice) {
      const DeviceDetails details = all[i]->Details();
      const bool named = choice->number ? choice->number == number
                                        : DeviceNameMatches(all[i]->DevicePath(),
                                                            all[i]->FriendlyName(), choice->name) ||
                                              DeviceIdentityMatches(details, choice->name);
      if (!named) continue;
    }
    // Nodes of one camera share a number, so it is kept once, in the order of its first node.
    if (std::find(numbers.begin(), numbers.end(), number) == numbers.end()) {
      numbers.push_back(number);
    }
  }
  return numbers;
}

std::vector<CameraCandidate> SurveyCameras(const UpdaterEnvironment& environment,
                                           const std::vector<std::size_t>& numbers,
                                           std::uint8_t filter, bool allowReinstall,
                                           RequestObserver* observer) {
  std::vector<CameraCandidate> survey;
  if (!environment.devices) return survey;
  for (std::size_t number : numbers) {
    const DeviceChoice choice{number, {}};
    // Each number gets its own narrowed environment, so the listing and the updater below see only
    // that camera.
    const ChosenDevices one(environment, choice);
    const auto listed = ListDevices(*one.environment().devices, observer);
    if (listed.empty()) continue;
    CameraCandidate candidate;
    candidate.number = number;
    candidate.summary = listed.front();
    const DeviceSummary& d = candidate.summary;
    // A held or refused camera is kept without being opened, so ChooseCamera counts it as unread
    // and cannot call another camera a clear choice.
    if (d.details.busy || PermissionDenied(d)) {
      candidate.unreadable = d.details.unavailable;
      BoundDevice bound{d.name, d.path, d.details, d.chipId};
      candidate.camera = StoryCameraFor(bound, d.family, number);
      survey.push_back(std::move(candidate));
      continue;
    }
    // Other failed binds, unknown chips and families the filter rejects leave no candidate at all.
    if (!DeviceAdmitted(filter, d)) continue;
    CameraUpdater updater(one.environment());
    FlashTypeCode code = 0;
    std::vector<std::uint8_t> block(UpdateProcedure::kFlashBufferSize, 0);
    std::uint32_t version = 0;
    // The reads go in the update's order, and the first failure records why and skips the rest.
    // The first block is read with the flash kind of the identified code (0 when the code maps to
    // none). The decision takes block[0] and the version shifted right by 8.
    if (updater.Open(filter) != 0) {
      candidate.unreadable = "it did not answer";
    } else if (updater.DetectFlashType(&code) != 0) {
      candidate.unreadable = "identifying its flash failed";
    } else if (updater.ReadFirstBlock(block.data(), block.size(), 0,
                                      FlashKindForCode(code).value_or(0)) != 0) {
      candidate.unreadable = "reading its flash block 0 failed";
    } else if (updater.ReadFirmwareVersion(&version) != 0) {
      candidate.unreadable = "reading its installed version failed";
    } else {
      candidate.version = version;
      candidate.decision =
          DecideUpdate(updater.channel()->chipFamily, block[0], version >> 8, allowReinstall);
    }
    const BoundDevice fallback{d.name, d.path, d.details, d.chipId};
    // The updater's bound device is preferred when a channel was opened; otherwise the listing's
    // details stand in.
    candidate.camera = StoryCameraFor(updater.channel() ? updater.bound() : fallback, d.family,
                                      number);
    // The flash code is kept only when every read succeeded, since only then is version set.
    if (candidate.version) candidate.camera.flashCode = code;
    survey.push_back(std::move(candidate));
  }
  return survey;
}

// For example, one qualifying camera with one busy camera gives Several; one qualifying with none
// unread gives One; no qualifying camera gives None, however many are unread.
CameraChoiceResult ChooseCamera(const std::vector<CameraCandidate>& survey) {
  CameraChoiceResult result;
  for (std::size_t i = 0; i < survey.size(); ++i) {
    if (survey[i].decision && survey[i].decision->qualifies) result.qualifying.push_back(i);
  }
  for (const CameraCandidate& c : survey) {
    if (!c.unreadable.empty()) ++result.unread;
  }
  // A camera that could not be read may take the update too: the one that
  // can is then no clear choice.
  if (result.qualifying.size() == 1 && result.unread == 0) {
    result.kind = CameraChoiceResult::Kind::One;
    result.number = survey[result.qualifying.front()].number;
  } else if (!result.qualifying.empty()) {
    result.kind = CameraChoiceResult::Kind::Several;
  }
  return result;
}

UpdateStory CandidateStory(const CameraCandidate& candidate, bool oneOfSeveral) {
  UpdateStory story;
  story.camera = candidate.camera;
  story.versionBefore = candidate.version;
  story.versionAfter = candidate.version;
  story.decision = candidate.decision;
  // This branch reads decision->reason, so it is only for a candidate that has a decision, as the
  // qualifying ones do.
  if (oneOfSeveral) {
    story.outcome = UpdateOutcome::NotChosen;
    story.cause = std::string(UpdateReasonText(candidate.decision->reason)) + " (" +
                  VersionsText(candidate.version) +
                  "), as are other cameras; nothing was written to the camera";
    story.next = NextStep::ChooseCamera;
    return story;
  }
  if (!candidate.unreadable.empty()) {
    // Held or refused gives NoCamera; any other failed read gives FirstBlockFailed. The next step
    // is WaitForHolder, GetPermission or TryAgain in the same order.
    story.outcome = candidate.summary.details.busy || PermissionDenied(candidate.summary)
                        ? UpdateOutcome::NoCamera
                        : UpdateOutcome::FirstBlockFailed;
    story.cause = candidate.unreadable + "; nothing was written to the camera";
    story.next = candidate.summary.details.busy ? NextStep::WaitForHolder
                 : PermissionDenied(candidate.summary) ? NextStep::GetPermission
                                                       : NextStep::TryAgain;
    return story;
  }
  // Read and decided but not qualifying: ExplainStory fills in the cause from the decision.
  story.outcome = UpdateOutcome::NotQualified;
  ExplainStory(&story);
  return story;
}

void ExplainNoCamera(DeviceEnvironment& devices, const CameraSelection& selection,
                     RequestObserver* observer, UpdateStory* story) {
  const std::string nothing = "; nothing was written to the camera";
  const auto list = ListDevices(devices, observer);
  // Numbered as list numbers them: the capture nodes of one camera share one.
  std::vector<std::string> physical;
  for (const DeviceSummary& d : list) physical.push_back(d.details.physicalDevice);
  const std::vector<std::size_t> numbers = CameraNumbers(physical);
  std::size_t notChosen = 0, otherFamily = 0, unbound = 0, busy = 0, notOurs = 0, unknownChip = 0;
  const DeviceSummary* held = nullptr;
  const DeviceSummary* denied = nullptr;
  // Each device counts in only the first bucket it fits, in this order; an admitted device counts
  // in none. Only the first held and the first refused device are kept.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const DeviceSummary& d = list[i];
    if (!SelectionNames(selection, numbers[i], d)) {
      ++notChosen;
      continue;
    }
    if (d.details.busy) {
      ++busy;
      if (!held) held = &d;
    } else if (d.bindFailed) {
      ++unbound;
      if (!denied && PermissionDenied(d)) denied = &d;
    } else if (!d.extensionUnit && !d.tunnel) {
      ++notOurs;
    } else if (!d.family) {
      ++unknownChip;
    } else if (!DeviceAdmitted(selection.filter, d)) {
      ++otherFamily;
    }
  }
  // A held camera is named before a refused one, and both before any counts.
  if (held) {
    story->cause = held->details.unavailable + nothing;
    story->next = NextStep::WaitForHolder;
    return;
  }
  if (denied) {
    // The node path is named when there is one, else the device name.
    story->cause = (denied->path.empty() ? denied->name : denied->path) + ": permission denied" +
                   nothing;
    story->next = NextStep::GetPermission;
    return;
  }
  std::string seen;
  if (list.empty()) {
    seen = "no video capture device was seen";
  } else {
    seen = std::to_string(list.size()) + " video device" + (list.size() == 1 ? "" : "s") + " seen";
    // Zero counts are left out: three devices, two not named and one of another family, read "3
    // video devices seen, 2 not the one --device names, 1 of another family than --family".
    const std::pair<std::size_t, const char*> parts[] = {
        {notChosen, "not the one --device names"},
        {otherFamily, "of another family than --family"},
        {busy, "held by another process"},
        {unbound, "could not be opened"},
        {notOurs, "without an extension unit of ours"},
        {unknownChip, "with a chip of no known family"},
    };
    for (const auto& [count, what] : parts) {
      if (count) seen += ", " + std::to_string(count) + " " + what;
    }
  }
  story->cause = "no camera found (" + seen + ")" + nothing;
  story->next = NextStep::CheckChoice;
}

}  // namespace torvane
