// Restricting discovery to one device the user named: by its number in the
// system's order (as listings show it, counted from 1) or by its path or
// friendly name.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/device_enumeration.h"

namespace torvane {

// The numbers listings give the system's capture devices, in its order:
// one per camera, counted from 1 without gaps; the capture nodes of one USB
// device (the same non-empty bus path) share the number of its first.
// physicalDevices: each device's bus path, empty where unknown.
std::vector<std::size_t> CameraNumbers(const std::vector<std::string>& physicalDevices);

// How many cameras the system lists, numbered as above.
std::size_t CountCameras(DeviceEnvironment& devices);

struct DeviceChoice {
  // 1 and up, a camera as CameraNumbers numbers it (every capture node of
  // it is listed); 0 when the device is chosen by name.
  std::size_t number = 0;
  std::string name;        // a path or a friendly name; chooses where given
};

// An environment whose video capture category lists at most the chosen
// device of inner (borrowed; it must outlive the result). A name matches a
// device's path or friendly name exactly (where both are paths, two names
// for the same node, a symbolic link, match too), or its USB identity; the
// first device that matches is taken. No match gives an empty
// category, which discovery reports as no camera.
// Whether name names the device with this path and friendly name, as above.
bool DeviceNameMatches(const std::string& path, const std::string& friendlyName,
                       const std::string& name);
// Whether name is the device's USB IDs ("1209:0001", any case), its bus and
// port path ("1-2.3") or its serial number.
bool DeviceIdentityMatches(const DeviceDetails& details, const std::string& name);

std::unique_ptr<DeviceEnvironment> SelectDevice(DeviceEnvironment& inner, DeviceChoice choice);

}  // namespace torvane
