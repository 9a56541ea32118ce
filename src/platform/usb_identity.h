// Naming a USB camera the way people and scripts tell cameras apart: its
// vendor and product IDs, its serial number where it has one.
#pragma once

#include <string>

namespace torvane {

struct UsbIdentity {
  std::string usbId;   // "vvvv:pppp", lower-case hexadecimal; empty where unknown
  std::string serial;  // empty where the device has none or it is unknown
};

// From a Windows device path ("\\?\usb#vid_1209&pid_0001&mi_00#6&1a2b&0&0000#{...}"):
// the IDs, and the serial number where the instance part is one (a device
// that is not composite and has a serial: no '&' in the instance part).
UsbIdentity UsbIdentityFromDevicePath(const std::string& path);

// "vvvv:pppp" from the two 4-digit hexadecimal texts sysfs keeps, or empty
// when either is not one.
std::string UsbIdText(const std::string& vendor, const std::string& product);

}  // namespace torvane
