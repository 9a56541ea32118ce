// The question the udev rule asks of each video node: is it one of a
// camera this program updates? Asked of the descriptor sets the other tests
// use (the fuzz corpus's seeds, the fake cameras), of other devices and
// other cameras, and of sets cut short; then of sysfs trees as the kernel
// lays them out.
#include "platform/linux/camera_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/fake_uvc_system.h"
#include "support/scratch_directory.h"

namespace torvane::linux_devices {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fakes::CameraDescriptors;
using fakes::ExtensionUnitSpec;
using fakes::VideoFunctionSpec;

Bytes CorpusSet(const char* name) {
  const std::string text =
      fakes::FileText(std::filesystem::path(TORVANE_UVC_DESCRIPTOR_CORPUS) / name);
  return Bytes(text.begin(), text.end());
}

// Another maker's extension unit.
constexpr Guid kForeignUnit{0x0F3F95DC, 0x2632, 0x4C4E, {0x92, 0xC9, 0xA0, 0x47, 0x82, 0xF4, 0x3B, 0xC8}};

// A keyboard: one HID interface, no video function.
Bytes Keyboard() {
  return {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x08, 0x09, 0x12, 0x01, 0x00, 0x00, 0x01,
          0x01, 0x02, 0x00, 0x01,  // device
          0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0xA0, 0x32,  // configuration
          0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x01, 0x00,  // HID interface
          0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x3F, 0x00,  // HID descriptor
          0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0A};
}

// A vendor-specific interface whose class-specific descriptor has the
// shape of an extension unit with our GUID: not a VideoControl interface,
// so not a camera.
Bytes VendorInterfaceWithOurGuid() {
  Bytes bytes = {0x12, 0x01, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x40, 0x09, 0x12, 0x01, 0x00, 0x00, 0x01,
                 0x01, 0x02, 0x00, 0x01,
                 0x09, 0x02, 0x00, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
                 0x09, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x01, 0x00, 0x00};
  Bytes xu = {0x1A, 0x24, 0x06, 0x03};
  const auto guid = XU_PROPERTY_SET_A.Bytes();
  xu.insert(xu.end(), guid.begin(), guid.end());
  xu.insert(xu.end(), {0x01, 0x01, 0x02, 0x01, 0x02, 0x00});
  bytes.insert(bytes.end(), xu.begin(), xu.end());
  bytes[20] = static_cast<std::uint8_t>(bytes.size() - 18);
  return bytes;
}

VideoFunctionSpec Function(std::uint8_t controlInterface, std::vector<ExtensionUnitSpec> units) {
  VideoFunctionSpec f;
  f.controlInterface = controlInterface;
  f.units = std::move(units);
  return f;
}

struct ProbeCase {
  const char* name;
  Bytes descriptors;
  std::uint8_t interfaceNumber;
  bool ours;
  std::uint8_t unitId;  // when ours
  Guid propertySet;     // when ours
  const char* reason;
};

std::vector<ProbeCase> ProbeCases() {
  const Guid a = XU_PROPERTY_SET_A;
  const Guid b = XU_PROPERTY_SET_B;
  return {
      // The seeds of the descriptor parser's fuzz corpus.
      {"corpus one camera with audio", CorpusSet("one-camera-audio"), 0, true, 3, a,
       "extension unit 3 {63610682-5070-49AB-B8CC-B3855E8D221D} on VideoControl interface 0"},
      {"corpus RGB function of RGB and IR", CorpusSet("rgb-and-ir-uvc11"), 0, true, 3, a,
       "extension unit 3 {63610682-5070-49AB-B8CC-B3855E8D221D} on VideoControl interface 0"},
      {"corpus IR function of RGB and IR", CorpusSet("rgb-and-ir-uvc11"), 2, true, 6, b,
       "extension unit 6 {7D5A1D99-5B32-428B-8CAD-671B8A65F37A} on VideoControl interface 2"},
      {"corpus camera without an extension unit", CorpusSet("no-extension-unit"), 0, false, 0, {},
       "no extension unit of ours on VideoControl interface 0"},
      {"corpus device without a video function", CorpusSet("no-video-function"), 0, false, 0, {},
       "no VideoControl interface 0"},
      // Our unit answering to either property set, whatever else the
      // function holds.
      {"property set B", CameraDescriptors({Function(0, {{3, b, fakes::CatalogueControls()}})}), 0, true, 3,
       b, "extension unit 3 {7D5A1D99-5B32-428B-8CAD-671B8A65F37A} on VideoControl interface 0"},
      {"another maker's unit before ours",
       CameraDescriptors({Function(0, {{3, kForeignUnit, {0x0F}}, {6, a, fakes::CatalogueControls()}})}), 0,
       true, 6, a, "extension unit 6 {63610682-5070-49AB-B8CC-B3855E8D221D} on VideoControl interface 0"},
      // Announcing fewer selectors than the update needs is still our
      // camera: the command line says what is missing.
      {"ours without every selector", CameraDescriptors({Function(0, {{3, a, {0x02}}})}), 0, true, 3, a,
       "extension unit 3 {63610682-5070-49AB-B8CC-B3855E8D221D} on VideoControl interface 0"},
      // Other cameras and other devices.
      {"another maker's camera", CameraDescriptors({Function(0, {{3, kForeignUnit, {0xFF, 0x03}}})}), 0,
       false, 0, {}, "no extension unit of ours on VideoControl interface 0"},
      {"a camera with no unit at all", CameraDescriptors({Function(0, {})}, false), 0, false, 0, {},
       "no extension unit of ours on VideoControl interface 0"},
      {"our unit on the other function only",
       CameraDescriptors({Function(0, {{3, kForeignUnit, {0x01}}}), Function(4, {{5, a, {0x02}}})}), 0, false,
       0, {}, "no extension unit of ours on VideoControl interface 0"},
      {"asked for an interface the device lacks", CameraDescriptors({Function(0, {})}), 2, false, 0, {},
       "no VideoControl interface 2"},
      {"keyboard", Keyboard(), 0, false, 0, {}, "no VideoControl interface 0"},
      {"our GUID in a vendor interface", VendorInterfaceWithOurGuid(), 0, false, 0, {},
       "no VideoControl interface 0"},
      {"no bytes", {}, 0, false, 0, {}, "no VideoControl interface 0"},
      {"not a device descriptor", Bytes(64, 0xFF), 0, false, 0, {}, "no VideoControl interface 0"},
  };
}

TEST(CameraProbe, AnswersEachDescriptorSet) {
  for (const ProbeCase& c : ProbeCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.descriptors.empty() && std::string(c.name) != "no bytes") << "fixture missing";
    const CameraProbe probe = ProbeDescriptors(c.descriptors, c.interfaceNumber);
    EXPECT_EQ(probe.ours, c.ours);
    EXPECT_EQ(probe.reason, c.reason);
    if (c.ours) {
      EXPECT_EQ(probe.unitId, c.unitId);
      EXPECT_EQ(probe.propertySet, c.propertySet);
    }
  }
}

// Cut short anywhere, the answer is yes exactly when our unit's descriptor
// arrived whole, as the command line would find the unit in the same bytes.
TEST(CameraProbe, ASetCutShortIsOursOnlyWithOurUnitWhole) {
  const Bytes whole = CameraDescriptors({VideoFunctionSpec{}});
  const auto guid = XU_PROPERTY_SET_A.Bytes();
  const auto at = std::search(whole.begin(), whole.end(), guid.begin(), guid.end());
  ASSERT_NE(at, whole.end());
  const std::size_t unitStart = static_cast<std::size_t>(at - whole.begin()) - 4;
  const std::size_t unitEnd = unitStart + whole[unitStart];
  const struct {
    const char* where;
    std::size_t length;
    bool ours;
  } cuts[] = {
      {"inside the device descriptor", 10, false},
      {"after the device descriptor", 18, false},
      {"inside the configuration descriptor", 22, false},
      {"before the unit", unitStart, false},
      {"inside the unit's GUID", unitStart + 8, false},
      {"one byte short of the unit's end", unitEnd - 1, false},
      {"right after the unit", unitEnd, true},
      {"one byte short of the whole set", whole.size() - 1, true},
      {"whole", whole.size(), true},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.where);
    const Bytes bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut.length));
    EXPECT_EQ(ProbeDescriptors(bytes, 0).ours, cut.ours);
  }
}

// The node's sysfs directory leads to its VideoControl interface and the
// USB device's descriptors, as udev hands it over (%S%p).
TEST(CameraProbe, FollowsTheNodeToItsOwnInterface) {
  fakes::FakeUvcSystem system;
  VideoFunctionSpec ir;
  ir.controlInterface = 2;
  ir.units = {ExtensionUnitSpec{5, kForeignUnit, {0x01}}};
  const std::size_t camera = system.AddDevice(fakes::UsbCamera({VideoFunctionSpec{}, ir}, {}));
  // Both devices have the same USB IDs (the fake's): they decide nothing.
  const std::size_t foreign = system.AddDevice(fakes::UsbCamera({Function(0, {{3, kForeignUnit, {0xFF}}})}, {}));
  system.AddNode({.name = "video0", .device = camera, .controlInterface = 0});
  system.AddNode({.name = "video1", .capture = false, .device = camera, .controlInterface = 0});
  system.AddNode({.name = "video2", .device = camera, .controlInterface = 2});
  system.AddNode({.name = "video3", .device = foreign, .controlInterface = 0});
  system.Build();
  // A node of another driver: no USB interface behind it.
  const std::filesystem::path loopback = std::filesystem::path(system.sysfsRoot()) / "devices/virtual/video4linux/video9";
  std::filesystem::create_directories(loopback);

  const std::string nodes = system.sysfsRoot() + "/class/video4linux/";
  const struct {
    std::string directory;
    bool ours;
    const char* reason;
  } cases[] = {
      {nodes + "video0", true,
       "extension unit 3 {63610682-5070-49AB-B8CC-B3855E8D221D} on VideoControl interface 0"},
      {nodes + "video1", true,
       "extension unit 3 {63610682-5070-49AB-B8CC-B3855E8D221D} on VideoControl interface 0"},
      {nodes + "video2", false, "no extension unit of ours on VideoControl interface 2"},
      {nodes + "video3", false, "no extension unit of ours on VideoControl interface 0"},
      {loopback.string(), false, "no USB interface in sysfs"},
      {nodes + "video7", false, "no USB interface in sysfs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    const CameraProbe probe = ProbeNodeDirectory(c.directory);
    EXPECT_EQ(probe.ours, c.ours);
    EXPECT_EQ(probe.reason, c.reason);
  }
}

}  // namespace
}  // namespace torvane::linux_devices
