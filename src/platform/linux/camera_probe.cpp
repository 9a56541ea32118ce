#include "platform/linux/camera_probe.h"

#include <optional>

#include "platform/linux/uvc_descriptors.h"
#include "platform/linux/uvc_sysfs.h"

namespace torvane::linux_devices {

CameraProbe ProbeDescriptors(std::span<const std::uint8_t> descriptors, std::uint8_t interfaceNumber) {
  CameraProbe probe;
  const std::string interfaceName = "VideoControl interface " + std::to_string(interfaceNumber);
  const auto vc = FindVideoControlInterface(descriptors, interfaceNumber);
  if (!vc) {
    probe.reason = "no " + interfaceName;
    return probe;
  }
  const UvcNode* unit = FindOurExtensionUnit(vc->nodes);
  if (!unit) {
    probe.reason = "no extension unit of ours on " + interfaceName;
    return probe;
  }
  probe.ours = true;
  probe.unitId = unit->id;
  probe.propertySet = unit->guid;
  probe.reason = "extension unit " + std::to_string(unit->id) + " " + unit->guid.ToString() + " on " +
                 interfaceName;
  return probe;
}

CameraProbe ProbeNodeDirectory(const std::string& nodeDirectory) {
  std::string why;
  const auto descriptors = ReadNodeDirectoryDescriptors(nodeDirectory, &why);
  if (!descriptors) {
    CameraProbe probe;
    probe.reason = why;
    return probe;
  }
  return ProbeDescriptors(descriptors->bytes, descriptors->interfaceNumber);
}

}  // namespace torvane::linux_devices
