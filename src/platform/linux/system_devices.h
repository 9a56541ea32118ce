// Video capture devices on Linux: the V4L2 nodes that capture video, listed
// as device monikers. A bound node is a capture filter; when its driver is
// uvcvideo and its VideoControl interface holds an extension unit on one of
// the camera's property sets, the filter offers the extension-unit binding:
// a topology built from the USB descriptors and property requests carried by
// UVCIOC_CTRL_QUERY.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/device_enumeration.h"
#include "platform/linux/node_io.h"
#include "platform/linux/uvc_descriptors.h"
#include "platform/system_devices.h"
#include "platform/usb_identity.h"

namespace torvane::linux_devices {

struct VideoCaptureNode {
  std::string path;     // e.g. "/dev/video0"
  std::string name;     // e.g. "video0"
  std::string card;     // the driver's name for the device
  std::string driver;   // e.g. "uvcvideo"
  std::string busInfo;  // where it sits, e.g. "usb-0000:00:14.0-1"
  // The node could not be opened to ask what it is (errno); it is listed
  // so that binding it fails and says why.
  int openError = 0;
};

// The character devices named video<N> in directory that answer
// VIDIOC_QUERYCAP with V4L2_CAP_VIDEO_CAPTURE in device_caps (uvcvideo's
// metadata nodes do not), in the order of N. A node that may not be opened
// is kept with its error; anything else that cannot be queried is left out.
std::vector<VideoCaptureNode> ListVideoCaptureNodes(const std::string& directory,
                                                    NodeIo& io = SystemNodeIo(),
                                                    const std::string& sysfsRoot = "/sys");

// The USB device behind one or more capture nodes, with every VideoControl
// interface its descriptors hold (for bug reports).
struct DeviceTopology {
  std::string node;             // the first capture node of the device
  std::string descriptorsPath;  // empty when sysfs does not tell
  std::vector<VideoControlInterface> interfaces;
  std::string error;            // why there are no interfaces, or empty
};

// Each USB device behind the capture nodes of directory, once, in the order
// of its first node; read-only, needing no privilege beyond listing.
std::vector<DeviceTopology> CaptureDeviceTopologies(const std::string& directory,
                                                    const std::string& sysfsRoot = "/sys",
                                                    NodeIo& io = SystemNodeIo());

struct BackendOptions {
  std::string deviceRoot = "/dev";
  std::string sysfsRoot = "/sys";
  NodeIo* io = nullptr;  // null: the system's calls
  SystemDeviceOptions system;
};

// The device environment over the nodes of a device root; the list is taken
// afresh by each class enumerator.
std::unique_ptr<DeviceEnvironment> CreateDeviceEnvironment(BackendOptions options);
std::unique_ptr<DeviceEnvironment> CreateDeviceEnvironment(std::string directory);

// The USB device behind the node named name ("video0"): its directory's name
// under sysfs, the bus and port chain ("1-2.3"); empty when the node is not
// on USB.
std::string UsbDeviceOf(const std::string& sysfsRoot, const std::string& name);
// The IDs and serial number of that USB device, from its idVendor, idProduct
// and serial attributes; empty fields where sysfs has none.
UsbIdentity UsbIdentityOf(const std::string& sysfsRoot, const std::string& name);

// The node whose flock is the camera's lock: of every video node of the USB
// device behind the node named name, the lowest-numbered one, under
// deviceRoot; empty when the node is not on USB. Every process finds the
// same node for one camera, whichever of its nodes it binds.
std::string LockNodeOf(const std::string& sysfsRoot, const std::string& deviceRoot,
                       const std::string& name);

// The message for a node that could not be opened, as the user should see
// it (a permission problem names the video group).
std::string OpenFailureMessage(const std::string& path, int error);

}  // namespace torvane::linux_devices
