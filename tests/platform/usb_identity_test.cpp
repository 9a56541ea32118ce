#include "platform/usb_identity.h"

#include <gtest/gtest.h>

namespace torvane {
namespace {

// Windows names a capture device by its path; the IDs and the serial are in
// it, the serial only where the system did not make the instance part up.
TEST(UsbIdentity, ComesFromAWindowsDevicePath) {
  struct Case {
    const char* path;
    const char* usbId;
    const char* serial;
  };
  const Case cases[] = {
      {"\\\\?\\usb#vid_1209&pid_0001#TVEMU0001#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global",
       "1209:0001", "TVEMU0001"},
      // Upper-case hexadecimal, as some drivers write it.
      {"\\\\?\\USB#VID_0C45&PID_64AB#SN123#{guid}\\global", "0c45:64ab", "SN123"},
      // One interface of a composite device: the instance part is made up.
      {"\\\\?\\usb#vid_1209&pid_0001&mi_00#6&1a2b3c4d&0&0000#{guid}\\global", "1209:0001", ""},
      // No serial: the instance part is made up too.
      {"\\\\?\\usb#vid_1209&pid_0001#5&2f0b3b0c&0&2#{guid}\\global", "1209:0001", ""},
      // Not a USB path, or one cut short.
      {"\\\\?\\root#image#0000#{guid}\\global", "", ""},
      {"\\\\?\\usb#vid_12", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const UsbIdentity identity = UsbIdentityFromDevicePath(c.path);
    EXPECT_EQ(identity.usbId, c.usbId);
    EXPECT_EQ(identity.serial, c.serial);
  }
}

TEST(UsbIdentity, IdsAreFourHexDigitsEach) {
  EXPECT_EQ(UsbIdText("1209", "0001"), "1209:0001");
  EXPECT_EQ(UsbIdText("0C45", "64aB"), "0c45:64ab");
  EXPECT_EQ(UsbIdText("120", "0001"), "");
  EXPECT_EQ(UsbIdText("12g9", "0001"), "");
  EXPECT_EQ(UsbIdText("", ""), "");
}

}  // namespace
}  // namespace torvane
