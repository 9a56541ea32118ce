// The Linux backend over a fake sysfs and uvcvideo's rules, with emulated
// cameras behind it: discovery, identification, the version probe and whole
// updates, as the updater runs them on a real system.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "app/update_procedure.h"
#include "channel/camera_discovery.h"
#include "protocol/camera_protocol.h"
#include "emulator/emulated_camera.h"
#include "flash/flash_identification.h"
#include "platform/linux/fake_uvc_system.h"
#include "platform/linux/system_devices.h"
#include "platform/linux/uvc_status.h"
#include "programming/camera_updater.h"
#include "programming/firmware_image.h"
#include "support/emulated_rig.h"
#include "support/recording_sleeper.h"
#include "support/recording_view.h"
#include "support/scripted_camera.h"

namespace torvane::linux_devices {
namespace {

using emulator::CameraConfig;
using emulator::EmulatedCamera;
using fakes::ExtensionUnitSpec;
using fakes::FakeNode;
using fakes::FakeUvcSystem;
using fakes::VideoFunctionSpec;

// Requests and notes, as a trace would hold them.
class Recorder final : public RequestObserver, public DiagnosticSink {
 public:
  // Keeps only the op, selector and status of each request, which is all the tests compare.
  void OnRequest(const RequestRecord& record) override {
    requests.push_back({record.op, record.selector, record.status});
  }
  // Notes from the observer side and from the diagnostic sink land in the one list, so Noted finds
  // a line whichever interface wrote it.
  void OnNote(const std::string& text) override { notes.push_back(text); }
  void Note(const std::string& text) override { notes.push_back(text); }
  // Problems are kept apart from notes; the permission test expects exactly one here.
  void Problem(const std::string& text) override { problems.push_back(text); }

  // Matches on a substring, so a test can pin the telling part of a note without its whole
  // wording; with no notes it is false.
  bool Noted(const std::string& part) const {
    return std::any_of(notes.begin(), notes.end(),
                       [&](const std::string& n) { return n.find(part) != std::string::npos; });
  }
  // One request as the observer saw it, with the status the backend returned for it.
  struct Request {
    RequestOp op;
    std::uint32_t selector;
    HRESULT status;
  };
  std::vector<Request> requests;
  std::vector<std::string> notes;
  std::vector<std::string> problems;
};

// One camera function on set, answered by camera; nodes video0 (capture)
// and video1 (metadata).
void AddCamera(FakeUvcSystem& system, std::shared_ptr<EmulatedCamera> camera,
               const Guid& set = XU_PROPERTY_SET_A,
               std::vector<std::uint8_t> controls = fakes::CatalogueControls(),
               const std::string& first = "video0", const std::string& second = "video1") {
  // The unit gets id 3 in the descriptors; the channel later reports it as node 2, its zero-based
  // place after the input terminal and processing unit.
  VideoFunctionSpec function;
  function.units = {ExtensionUnitSpec{3, set, std::move(controls)}};
  // The returned device index ties both nodes to this USB device and the emulated camera that
  // answers its unit.
  const std::size_t device = system.AddDevice(fakes::UsbCamera({function}, {camera}));
  // The fields are the node name, whether it captures, its driver, its card name, the device index
  // and the VideoControl interface it belongs to.
  system.AddNode(FakeNode{first, true, "uvcvideo", "Camera", device, 0});
  system.AddNode(FakeNode{second, false, "uvcvideo", "Camera", device, 0});
}

// A webcam of some other maker: an extension unit of its own.
void AddForeignCamera(FakeUvcSystem& system, const std::string& first, const std::string& second) {
  VideoFunctionSpec function;
  // A GUID that is neither property set, with every bmControls bit set, so only the GUID can keep
  // the backend away from it.
  function.units = {ExtensionUnitSpec{
      3, Guid{0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}, {0xFF, 0xFF, 0xFF}}};
  // No emulated camera stands behind this device, so any unit request reaching it would go
  // unanswered; the tests expect none.
  const std::size_t device = system.AddDevice(fakes::UsbCamera({function}, {}));
  system.AddNode(FakeNode{first, true, "uvcvideo", "Other", device, 0});
  system.AddNode(FakeNode{second, false, "uvcvideo", "Other", device, 0});
}

// Builds the backend lazily: the first devices() or Environment() call freezes the fake system, so
// every AddDevice and AddNode must come before it.
struct Rig {
  explicit Rig(bool readOnly = false) : readOnly_(readOnly) {}

  // Later calls return the same environment, so an updater and a procedure built from one rig
  // share its devices and its recorder.
  DeviceEnvironment& devices() {
    if (!devices_) {
      system.Build();
      BackendOptions options;
      options.deviceRoot = system.deviceRoot();
      options.sysfsRoot = system.sysfsRoot();
      options.io = &system;
      options.system.readOnly = readOnly_;
      // A unit whose bmControls lacks any of these selectors is not bound, as
      // ACameraMissingCatalogueSelectorsIsNotBound shows.
      options.system.requiredSelectors.assign(std::begin(kCatalogueSelectors),
                                              std::end(kCatalogueSelectors));
      options.system.diagnostics = &recorder;
      devices_ = CreateDeviceEnvironment(options);
    }
    return *devices_;
  }
  // Each call gives a fresh struct pointing at the rig's one set of devices, settings, sleeper and
  // recorder.
  UpdaterEnvironment Environment() {
    UpdaterEnvironment environment;
    environment.devices = &devices();
    environment.settings = &settings;
    environment.sleeper = &sleeper;
    environment.observer = &recorder;
    return environment;
  }
  // Counts only unit requests ("xu") on the named node, not opens or descriptor reads.
  std::size_t XuCallsOn(const std::string& node) const {
    return static_cast<std::size_t>(std::count_if(
        system.calls.begin(), system.calls.end(),
        [&](const fakes::SeenCall& c) { return c.what == "xu" && c.node == node; }));
  }

  FakeUvcSystem system;
  Recorder recorder;
  fakes::ScriptedSettings settings;
  RecordingSleeper sleeper;

 private:
  bool readOnly_;
  std::unique_ptr<DeviceEnvironment> devices_;
};

// The defaults are the device-download camera of the first case table, announcing 4,096-byte flash
// data blocks.
std::shared_ptr<EmulatedCamera> Camera(std::uint8_t chip = 0xA3, std::uint8_t part = 0x79,
                                       std::uint32_t readBlock = 4096) {
  CameraConfig config;
  config.chipId = chip;
  config.flashPart = part;
  config.flashDataBlockLength = readBlock;
  return std::make_shared<EmulatedCamera>(config);
}

TEST(LinuxBackend, ListsCaptureNodesByNumberAndSaysWhatEachOffers) {
  Rig rig;
  AddForeignCamera(rig.system, "video0", "video1");
  AddCamera(rig.system, Camera(), XU_PROPERTY_SET_B, fakes::CatalogueControls(), "video2", "video3");
  // A node of another driver, numbered so that name order and number order differ.
  rig.system.AddNode(FakeNode{"video10", true, "gspca_zc3xx", "Old", 0, 0});
  rig.system.AddNode(FakeNode{"video9", true, "uvcvideo", "Old", 0, 2});  // the audio interface

  // Builds the system before the free listing function reads it.
  rig.devices();
  // Only capture nodes are listed, and by number: video9 comes before video10 although it sorts
  // after it as text.
  const auto nodes =
      ListVideoCaptureNodes(rig.system.deviceRoot(), rig.system, rig.system.sysfsRoot());
  std::vector<std::string> names;
  for (const auto& n : nodes) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"video0", "video2", "video9", "video10"}));

  // One entry per capture node, in the same number order as above.
  const auto list = ListDevices(rig.devices(), &rig.recorder);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].details.node, rig.system.deviceRoot() + "/video0");
  EXPECT_EQ(list[0].details.driver, "uvcvideo");
  EXPECT_FALSE(list[0].extensionUnit);
  EXPECT_EQ(list[0].details.unavailable, "no extension unit of ours");
  EXPECT_TRUE(list[1].extensionUnit);
  EXPECT_TRUE(list[1].propertySetB);
  EXPECT_EQ(list[1].chipId, 0xA3);
  EXPECT_EQ(list[1].details.unavailable, "");
  // video9 claims interface 2, which the descriptors give no VideoControl interface.
  EXPECT_EQ(list[2].details.unavailable, "no VideoControl interface 2");
  EXPECT_EQ(list[3].details.unavailable, "not uvcvideo (driver gspca_zc3xx)");
  EXPECT_EQ(rig.XuCallsOn("video0"), 0u) << "another maker's unit is never asked";
  // Every descriptor the listing opened was closed again.
  EXPECT_EQ(rig.system.openDescriptors(), 0);
}

// Discovery, identification, the version probe and a whole update, on both
// property sets and both programming paths.
TEST(LinuxBackend, UpdatesOnBothPropertySetsAndBothProgrammingPaths) {
  struct Case {
    const char* name;
    Guid set;
    std::uint8_t chip;
    std::uint8_t part;
    const char* binding;
  };
  // Chip 0xA3 with part 0x79 takes the device-download path and chip 0x85 host programming, each
  // tried on both property sets.
  const Case cases[] = {
      {"set A, device download", XU_PROPERTY_SET_A, 0xA3, 0x79, "xu"},
      {"set B, device download", XU_PROPERTY_SET_B, 0xA3, 0x79, "xu-b"},
      {"set A, host programming", XU_PROPERTY_SET_A, 0x85, 0x80, "xu"},
      {"set B, host programming", XU_PROPERTY_SET_B, 0x85, 0x81, "xu-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case, so calls and flash contents of one case never reach the next.
    Rig rig;
    // The foreign camera comes first, so the search must pass it over before binding video2.
    AddForeignCamera(rig.system, "video0", "video1");
    const auto camera = Camera(c.chip, c.part);
    AddCamera(rig.system, camera, c.set, fakes::CatalogueControls(), "video2", "video3");

    {
      CameraUpdater updater(rig.Environment());
      ASSERT_EQ(updater.Open(AnyFamily), 0);
      const ControlChannel& channel = *updater.engine().channel();
      EXPECT_EQ(channel.mode, ChannelMode::ExtensionUnit);
      EXPECT_EQ(channel.nodeProperty().Property.Set, c.set);
      EXPECT_TRUE(channel.announcedLengthsOnly);
      EXPECT_EQ(channel.nodeId(), 2u) << "the unit is the third node of the topology";
      EXPECT_EQ(ReadChipId(*updater.engine().channel()), c.chip);
      std::uint32_t version = 0;
      std::vector<std::uint8_t> block(4096);
      FlashTypeCode code = 0;
      updater.DetectFlashType(&code);
      EXPECT_EQ(code, c.part);
      // Dereferencing assumes the detected code names a known flash kind; a failed detection stops
      // the case at the code check above.
      ASSERT_EQ(updater.ReadFirstBlock(block.data(), block.size(), 0, *FlashKindForCode(code)), 0);
      EXPECT_EQ(block[0], emulator::DefaultByte0(c.chip));
      ASSERT_EQ(updater.ReadFirmwareVersion(&version), 0);
      EXPECT_EQ(version, emulator::DefaultVersion(c.chip));
    }

    fakes::RecordingView view;
    FirmwareImage image;
    UpdateProcedure procedure(view, rig.Environment(), image);
    // Runs the whole update as a button press would, with the default image.
    procedure.OnBnClickedUpdate();
    EXPECT_EQ(procedure.lastOutcome(), UpdateOutcome::Completed);
    // The first two bytes hold the valid marker; the rest of the image is in
    // the flash as sent.
    std::vector<std::size_t> differ;
    // Starts at 2 because the camera writes the valid marker over the first two bytes; every byte
    // after them must match.
    for (std::size_t i = 2; i < image.size(); ++i) {
      if (image.bytes()[i] != camera->flash()[i]) differ.push_back(i);
    }
    EXPECT_EQ(differ, std::vector<std::size_t>{});
    // Every unit request of the run went to video2's unit 3 and none failed, so the foreign camera
    // was never asked.
    for (const auto& call : rig.system.calls) {
      if (call.what != "xu") continue;
      EXPECT_EQ(call.node, "video2");
      EXPECT_EQ(call.unit, 3);
      EXPECT_GE(call.result, 0) << int(call.selector) << " " << int(call.query);
    }
  }
}

// uvcvideo takes SEL_FLASH_DATA only at the announced length: host
// programming on a camera announcing another one is refused before the
// first erase, and the trace says why.
TEST(LinuxBackend, HostProgrammingRefusesAnotherFlashBlockLengthBeforeErasing) {
  Rig rig;
  // A host-programming camera announcing 512-byte flash data blocks, where the host writes
  // 4,096-byte ones.
  const auto camera = Camera(0x85, 0x80, 512);
  AddCamera(rig.system, camera);
  // Snapshot of the flash, to prove the refused update changed nothing.
  const std::vector<std::uint8_t> before(camera->flash().begin(), camera->flash().end());
  fakes::RecordingView view;
  FirmwareImage image;
  UpdateProcedure procedure(view, rig.Environment(), image);
  procedure.OnBnClickedUpdate();
  EXPECT_EQ(procedure.lastOutcome(), UpdateOutcome::DownloadFailed);
  EXPECT_EQ(std::vector<std::uint8_t>(camera->flash().begin(), camera->flash().end()), before);
  // No program address was ever set on the camera, so no erase or write began.
  EXPECT_EQ(fakes::CountRequests(camera->log(), emulator::LoggedOp::Set, SEL_PROGRAM_ADDRESS), 0u);
  EXPECT_TRUE(rig.recorder.Noted("host programming refused before erasing: the camera announces "
                                 "512-byte flash data blocks"));

  // What the driver would have said to a 4,096-byte block.
  CameraUpdater updater(rig.Environment());
  ASSERT_EQ(updater.Open(AnyFamily), 0);
  std::vector<std::uint8_t> block(4096, 0xFF);
  // uvcvideo refuses the length with ENOBUFS, which the backend turns into STATUS_BAD_LENGTH and
  // notes under selector number 15.
  EXPECT_EQ(updater.engine().channel()->SetSelector(SEL_FLASH_DATA, 4096, block.data()),
            STATUS_BAD_LENGTH);
  EXPECT_TRUE(rig.recorder.Noted("selector 15 SET_CUR size 4096: ENOBUFS"));
}

TEST(LinuxBackend, ACameraMissingCatalogueSelectorsIsNotBound) {
  Rig rig;
  const auto camera = Camera();
  // Selectors 20 and 9 drop out of bmControls; the note lists the missing ones in ascending order.
  AddCamera(rig.system, camera, XU_PROPERTY_SET_A, fakes::ControlsWithout({20, 9}));
  CameraUpdater updater(rig.Environment());
  // Open fails, with 1, from the descriptors alone: the unit is not asked anything.
  EXPECT_EQ(updater.Open(AnyFamily), 1);
  EXPECT_TRUE(rig.recorder.Noted("selectors missing: 9,20"));
  EXPECT_EQ(rig.XuCallsOn("video0"), 0u);

  // Listing also takes a null observer.
  const auto list = ListDevices(rig.devices(), nullptr);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].extensionUnit);
  EXPECT_EQ(list[0].details.unavailable, "selectors missing: 9,20");
}

// A camera with two VideoControl interfaces: each node sees its own.
TEST(LinuxBackend, EachNodeSeesOnlyItsOwnVideoControlInterface) {
  Rig rig;
  VideoFunctionSpec rgb;
  // The RGB interface has no extension unit; only the IR one on interface 4 carries unit 7.
  rgb.units = {};
  VideoFunctionSpec ir;
  ir.controlInterface = 4;
  ir.units = {ExtensionUnitSpec{7, XU_PROPERTY_SET_A, fakes::CatalogueControls()}};
  const auto camera = Camera();
  const std::size_t device = rig.system.AddDevice(fakes::UsbCamera({rgb, ir}, {camera}));
  rig.system.AddNode(FakeNode{"video0", true, "uvcvideo", "RGB", device, 0});
  rig.system.AddNode(FakeNode{"video1", false, "uvcvideo", "RGB", device, 0});
  rig.system.AddNode(FakeNode{"video2", true, "uvcvideo", "IR", device, 4});
  rig.system.AddNode(FakeNode{"video3", false, "uvcvideo", "IR", device, 4});

  CameraUpdater updater(rig.Environment());
  ASSERT_EQ(updater.Open(AnyFamily), 0);
  // The RGB nodes on interface 0 are never asked; the bind happens on video2, whose interface has
  // the unit.
  EXPECT_EQ(rig.XuCallsOn("video0"), 0u);
  EXPECT_GT(rig.XuCallsOn("video2"), 0u);
  const auto list = ListDevices(rig.devices(), nullptr);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].details.unavailable, "no extension unit of ours");
  EXPECT_TRUE(list[1].extensionUnit);
}

TEST(LinuxBackend, UpdateOpensReadWriteAndTheOtherCommandsReadOnly) {
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "read-write");
    Rig rig(readOnly);
    AddCamera(rig.system, Camera());
    CameraUpdater updater(rig.Environment());
    ASSERT_EQ(updater.Open(AnyFamily), 0);
    std::vector<int> modes;
    for (const auto& call : rig.system.calls) {
      // O_ACCMODE keeps just the access mode from the open flags.
      if (call.what == "open") modes.push_back(call.flags & O_ACCMODE);
    }
    // The listing asks both nodes what they are, reading; the bind opens
    // the capture node.
    ASSERT_EQ(modes.size(), 3u);
    EXPECT_EQ(modes[0], O_RDONLY);
    EXPECT_EQ(modes[1], O_RDONLY);
    EXPECT_EQ(modes[2], readOnly ? O_RDONLY : O_RDWR);
  }
}

// A node the user may not open ends the search, as any node that fails to
// bind does, and the user learns which one and what to do.
TEST(LinuxBackend, ANodeThatMayNotBeOpenedEndsTheSearchAndNamesTheVideoGroup) {
  Rig rig;
  VideoFunctionSpec function;
  const std::size_t locked = rig.system.AddDevice(fakes::UsbCamera({function}, {Camera()}));
  // The last field makes the open fail with EACCES; this device has no metadata node.
  rig.system.AddNode(FakeNode{"video0", true, "uvcvideo", "Locked", locked, 0, EACCES});
  AddCamera(rig.system, Camera(), XU_PROPERTY_SET_A, fakes::CatalogueControls(), "video2", "video3");

  CameraUpdater updater(rig.Environment());
  // Open fails even though a good camera waits at video2, because the search stops at the first
  // node that fails to bind.
  EXPECT_EQ(updater.Open(AnyFamily), 1);
  ASSERT_EQ(rig.recorder.problems.size(), 1u);
  EXPECT_NE(rig.recorder.problems[0].find(rig.system.deviceRoot() + "/video0: permission denied"),
            std::string::npos);
  EXPECT_NE(rig.recorder.problems[0].find("'video' group"), std::string::npos);
  EXPECT_EQ(rig.XuCallsOn("video2"), 0u) << "the search ended at the locked node";

  const auto list = ListDevices(rig.devices(), nullptr);
  ASSERT_EQ(list.size(), 2u);
  // Listing still goes on past the locked node, marking it bindFailed with its card name and
  // reason.
  EXPECT_TRUE(list[0].bindFailed);
  EXPECT_EQ(list[0].name, "Locked");
  EXPECT_EQ(list[0].details.unavailable, "permission denied");
  EXPECT_TRUE(list[1].extensionUnit);
}

// What the property control does before any ioctl, and how it asks for a
// length.
TEST(LinuxBackend, PropertyRequestsAreCheckedBeforeTheDriverIsAsked) {
  Rig rig;
  // A camera announcing 1,024-byte flash data blocks, so the length answer below is told apart
  // from the 4,096 default.
  AddCamera(rig.system, Camera(0xA3, 0x79, 1024));
  CameraUpdater updater(rig.Environment());
  ASSERT_EQ(updater.Open(AnyFamily), 0);
  IKsControl* control = updater.engine().channel()->control();
  ASSERT_NE(control, nullptr);
  // Calls counted before the checks: the first four requests must add none.
  const int before = rig.system.xuCalls;

  KSP_NODE property{};
  property.Property.Set = XU_PROPERTY_SET_B;
  property.Property.Id = SEL_REG_VALUE;
  property.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
  property.NodeId = 2;
  std::uint8_t byte = 0;
  std::uint32_t returned = 0;
  // The unit is on set A, so set B is refused as unknown without an ioctl.
  EXPECT_EQ(control->KsProperty(&property, sizeof property, &byte, 1, &returned),
            STATUS_SET_NOT_FOUND)
      << "another set";
  property.Property.Set = XU_PROPERTY_SET_A;
  // Node 1 is the processing unit, which has no property set of ours.
  property.NodeId = 1;
  EXPECT_EQ(control->KsProperty(&property, sizeof property, &byte, 1, &returned),
            STATUS_SET_NOT_FOUND)
      << "the processing unit";
  // Node 9 lies beyond the four-node topology, which is an invalid argument rather than an unknown
  // set.
  property.NodeId = 9;
  EXPECT_EQ(control->KsProperty(&property, sizeof property, &byte, 1, &returned), E_INVALIDARG);
  property.NodeId = 2;
  // A 0x10000-byte buffer is refused as a bad length before the driver sees it.
  std::vector<std::uint8_t> huge(0x10000);
  EXPECT_EQ(control->KsProperty(&property, sizeof property, huge.data(), 0x10000, &returned),
            STATUS_BAD_LENGTH);
  EXPECT_EQ(rig.system.xuCalls, before);

  // What the driver itself refuses: a selector whose bmControls bit is
  // clear, and a GET_CUR that the control's GET_INFO rules out.
  property.Property.Id = 1;
  EXPECT_EQ(control->KsProperty(&property, sizeof property, &byte, 1, &returned), STATUS_NOT_FOUND);
  EXPECT_TRUE(rig.recorder.Noted("selector 1 GET_CUR size 1: ENOENT"));
  // The note shows the driver refusing GET_CUR on selector 7.
  property.Property.Id = SEL_OPCODE_INDEX;
  EXPECT_EQ(control->KsProperty(&property, sizeof property, &byte, 1, &returned),
            STATUS_INVALID_FUNCTION);
  EXPECT_TRUE(rig.recorder.Noted("selector 7 GET_CUR size 1: EBADRQC"));

  property.Property.Id = SEL_FLASH_DATA;
  // A null buffer of size zero asks for the length; returned carries the announced 1,024, from a
  // two-byte query.
  EXPECT_EQ(control->KsProperty(&property, sizeof property, nullptr, 0, &returned),
            STATUS_MORE_DATA);
  EXPECT_EQ(returned, 1024u);
  const auto& last = rig.system.calls.back();
  EXPECT_EQ(last.query, 0x85);
  EXPECT_EQ(last.size, 2);
  EXPECT_EQ(last.selector, SEL_FLASH_DATA);
}

// The topology command's view of the system: each USB device once, with
// all of its VideoControl interfaces.
TEST(LinuxBackend, TopologiesListEachCaptureDeviceOnce) {
  Rig rig;
  VideoFunctionSpec rgb;
  VideoFunctionSpec ir;
  ir.controlInterface = 4;
  // No emulated camera is needed: listing topologies only reads descriptors.
  const std::size_t device = rig.system.AddDevice(fakes::UsbCamera({rgb, ir}, {}));
  rig.system.AddNode(FakeNode{"video0", true, "uvcvideo", "RGB", device, 0});
  rig.system.AddNode(FakeNode{"video1", false, "uvcvideo", "RGB", device, 0});
  // The IR capture node has no metadata node beside it.
  rig.system.AddNode(FakeNode{"video2", true, "uvcvideo", "IR", device, 4});
  AddForeignCamera(rig.system, "video3", "video4");
  rig.devices();

  // Nodes of one USB device fold into one entry named by its first capture node; the foreign
  // camera is the second entry.
  const auto devices =
      CaptureDeviceTopologies(rig.system.deviceRoot(), rig.system.sysfsRoot(), rig.system);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].node, rig.system.deviceRoot() + "/video0");
  EXPECT_NE(devices[0].descriptorsPath.find("/usb1/1-1/descriptors"), std::string::npos);
  ASSERT_EQ(devices[0].interfaces.size(), 2u);
  EXPECT_EQ(devices[0].interfaces[1].number, 4);
  EXPECT_EQ(devices[1].node, rig.system.deviceRoot() + "/video3");
  EXPECT_EQ(devices[1].interfaces.size(), 1u);
  // Reading topologies never sends a unit request.
  EXPECT_EQ(rig.system.xuCalls, 0);
}

struct ErrnoCase {
  const char* name;
  fakes::XuFault fault;
  HRESULT status;
  // The expected note fragment; null where success leaves none to check.
  const char* noted;  // in the trace, or null
};

// Every errno the driver may answer keeps its own meaning; the trace names
// it.
TEST(LinuxBackend, EachErrnoBecomesItsStatusAndTheTraceNamesIt) {
  // A fault holds an errno to return, or with zero errno the number of EINTR interruptions before
  // an answer; 3 are retried through, 100 end the request as aborted.
  const ErrnoCase cases[] = {
      {"unplugged", {-ENODEV}, STATUS_DEVICE_NOT_CONNECTED, "ENODEV"},
      {"gone mid-transfer", {-ESHUTDOWN}, STATUS_DEVICE_NOT_CONNECTED, "ESHUTDOWN"},
      {"broken transfer", {-EPROTO}, STATUS_DEVICE_NOT_CONNECTED, "EPROTO"},
      {"timeout", {-ETIMEDOUT}, STATUS_TIMEOUT, "ETIMEDOUT"},
      {"stall", {-EPIPE}, STATUS_GEN_FAILURE, "EPIPE"},
      {"bad length", {-ENOBUFS}, STATUS_BAD_LENGTH, "ENOBUFS"},
      {"selector disabled", {-ENOENT}, STATUS_NOT_FOUND, "ENOENT"},
      {"request ruled out", {-EBADRQC}, STATUS_INVALID_FUNCTION, "EBADRQC"},
      {"not ready", {-EBUSY}, STATUS_BUSY, "EBUSY"},
      {"wrong state (6.1)", {-EILSEQ}, STATUS_INVALID_STATE, "EILSEQ"},
      {"wrong state (6.12)", {-EACCES}, STATUS_ACCESS_DENIED, "EACCES"},
      {"power", {-EREMOTE}, STATUS_NOT_READY, "EREMOTE"},
      {"out of range", {-ERANGE}, STATUS_INVALID_DATA, "ERANGE"},
      {"invalid unit, control or request", {-EIO}, STATUS_IO_DEVICE, "EIO"},
      {"invalid value", {-EINVAL}, E_INVALIDARG, "EINVAL"},
      {"not an extension-unit node", {-ENOTTY}, STATUS_NOT_SUPPORTED, "ENOTTY"},
      {"unexpected", {-EXDEV}, E_FAIL, "errno 18"},
      {"interrupted, then answered", {0, 3}, S_OK, nullptr},
      {"interrupted for good", {0, 100}, STATUS_OPERATION_ABORTED, "EINTR"},
  };
  for (const ErrnoCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The table is run on the 6.1 rules.
    rig.system.kernel = fakes::KernelVersion::V6_1;
    AddCamera(rig.system, Camera());
    CameraUpdater updater(rig.Environment());
    ASSERT_EQ(updater.Open(AnyFamily), 0);
    // Faults are keyed by call number, so this one hits the next unit request, the GetSelector
    // below, and not the calls Open made.
    rig.system.faults[rig.system.xuCalls + 1] = c.fault;
    // Cleared so Noted sees only what this one request wrote.
    rig.recorder.notes.clear();
    // An unknown errno, EXDEV here, becomes E_FAIL and is noted by number, 18.
    std::uint8_t value = 0;
    EXPECT_EQ(updater.engine().channel()->GetSelector(SEL_REG_VALUE, 1, &value), c.status);
    if (c.noted) {
      EXPECT_TRUE(rig.recorder.Noted(c.noted)) << rig.recorder.notes.size();
    }
  }
  // The causes a user tells apart stay apart.
  const HRESULT distinct[] = {StatusForErrno(ENODEV).status, StatusForErrno(ETIMEDOUT).status,
                              StatusForErrno(EPIPE).status, StatusForErrno(ENOBUFS).status,
                              StatusForErrno(EACCES).status};
  for (std::size_t i = 0; i < std::size(distinct); ++i) {
    EXPECT_LT(distinct[i], 0);
    for (std::size_t j = i + 1; j < std::size(distinct); ++j) EXPECT_NE(distinct[i], distinct[j]);
  }
}

// 6.1 passes a short reply's byte count on; 6.12 fills the rest with
// zeros and reports success, which no caller can tell from a whole reply.
TEST(LinuxBackend, AShortReplyFailsWhereTheKernelReportsIt) {
  for (const auto kernel : {fakes::KernelVersion::V6_1, fakes::KernelVersion::V6_12}) {
    Rig rig;
    rig.system.kernel = kernel;
    AddCamera(rig.system, Camera());
    CameraUpdater updater(rig.Environment());
    ASSERT_EQ(updater.Open(AnyFamily), 0);
    // The address is set first so the GET below has something to answer.
    const std::uint8_t address[2] = {0xFF, 0x20};
    ASSERT_EQ(updater.engine().channel()->SetSelector(SEL_REG_ADDRESS, 2, address), S_OK);
    // The third fault field is a short reply: one byte of the two asked for.
    rig.system.faults[rig.system.xuCalls + 1] = fakes::XuFault{0, 0, 1};
    // Prefilled with 0x55 so the zero fill of 6.12 is visible in reply[1].
    std::uint8_t reply[2] = {0x55, 0x55};
    const HRESULT status = updater.engine().channel()->GetSelector(SEL_REG_ADDRESS, 2, reply);
    if (kernel == fakes::KernelVersion::V6_1) {
      EXPECT_EQ(status, STATUS_SHORT_REPLY);
      EXPECT_TRUE(rig.recorder.Noted("short reply of 1 bytes"));
    } else {
      EXPECT_EQ(status, S_OK);
      EXPECT_EQ(reply[1], 0x00);
    }
  }
}

}  // namespace
}  // namespace torvane::linux_devices
