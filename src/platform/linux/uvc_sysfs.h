// Where a video node's USB descriptors lie in sysfs, readable without any
// privilege: <sysfs>/class/video4linux/videoN/device resolves to the
// VideoControl interface's directory (its bInterfaceNumber file gives the
// number), whose parent, the USB device, keeps the raw descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/uvc_descriptors.h"

namespace torvane::linux_devices {

// Descriptor files are small; anything beyond this is not one.
inline constexpr std::size_t kMaxDescriptorsFile = 1 << 20;

// The file's bytes, at most limit of them; nullopt when it cannot be read.
std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path,
                                                       std::size_t limit = kMaxDescriptorsFile);

struct NodeDescriptors {
  std::string descriptorsPath;
  std::uint8_t interfaceNumber = 0;
  std::vector<std::uint8_t> bytes;
};

// The descriptors of the USB device behind the node named name ("video0"),
// with the number of the node's VideoControl interface; nullopt with a
// reason in why when sysfs does not tell.
std::optional<NodeDescriptors> ReadNodeDescriptors(const std::string& sysfsRoot,
                                                   const std::string& name, std::string* why);

// The same for a node given by its sysfs directory (what udev calls the
// device's path, e.g. /sys/devices/.../video4linux/video0).
std::optional<NodeDescriptors> ReadNodeDirectoryDescriptors(const std::string& nodeDirectory,
                                                            std::string* why);

// The node's own VideoControl interface (never another one of the same
// device); nullopt with a reason in why.
std::optional<VideoControlInterface> ReadNodeTopology(const std::string& sysfsRoot,
                                                      const std::string& name, std::string* why);

// The first line of a small sysfs attribute of the node (e.g. "name"), or
// empty.
std::string ReadNodeAttribute(const std::string& sysfsRoot, const std::string& name,
                              const std::string& attribute);

}  // namespace torvane::linux_devices
