// Whether a video node belongs to a camera this program updates, told from
// the USB descriptors alone, without opening the node: udev asks this
// (torvane-udev-probe) before it gives the node to the user at the seat and
// to group video, so that a camera is known by its extension unit whatever
// USB IDs its maker gave it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/guid.h"

namespace torvane::linux_devices {

struct CameraProbe {
  bool ours = false;
  // The unit found, when ours.
  std::uint8_t unitId = 0;
  Guid propertySet;
  // What was found, or why the node is not one of ours.
  std::string reason;
};

// The answer for the VideoControl interface numbered interfaceNumber of a
// USB device with these raw descriptors. A unit is taken as the rest of the
// program takes it: a set cut short still counts up to its last whole
// descriptor.
CameraProbe ProbeDescriptors(std::span<const std::uint8_t> descriptors, std::uint8_t interfaceNumber);

// The answer for the video node whose sysfs directory this is. A node that
// is not a USB interface's (another driver's) is not ours.
CameraProbe ProbeNodeDirectory(const std::string& nodeDirectory);

}  // namespace torvane::linux_devices
