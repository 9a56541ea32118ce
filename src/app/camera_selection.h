// Which camera a front end works on when several are present: the family
// filter of the search (--family) and the one device the user named
// (--device). Both programs read the choice with the same function.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/front_end_options.h"
#include "channel/camera_discovery.h"
#include "channel/chip_family.h"
#include "platform/device_selection.h"
#include "programming/camera_updater.h"

namespace torvane {

struct CameraSelection {
  std::uint8_t filter = AnyFamily;
  std::optional<DeviceChoice> device;
};

// From --family and --device; false with a usage message.
bool CameraSelectionFor(const FrontEndOptions& options, CameraSelection* selection,
                        std::string* error);

// What is said when --device names a camera number past the cameras the
// system lists (count of them): given is the number as the user wrote it.
std::string MissingCameraProblem(const std::string& given, std::size_t count);

// An environment narrowed to the chosen device, or the whole environment
// when none was chosen. inner's devices are borrowed and must outlive it.
class ChosenDevices {
 public:
  ChosenDevices(const UpdaterEnvironment& inner, const std::optional<DeviceChoice>& choice);
  const UpdaterEnvironment& environment() const { return environment_; }

 private:
  std::unique_ptr<DeviceEnvironment> selected_;
  UpdaterEnvironment environment_;
};

}  // namespace torvane
