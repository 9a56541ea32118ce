// The USB/IP side of torvane-usb-camera, in-process: this test plays the
// kernel's virtual host controller on one end of a socketpair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "emulator/camera_spec.h"
#include "emulator/usbip/remote.h"
#include "emulator/usbip/spec_camera.h"
#include "emulator/usbip/usb_camera.h"
#include "emulator/usbip/usbip_server.h"
#include "emulator/usbip/vhci.h"
#include "platform/guid.h"
#include "platform/linux/camera_probe.h"
#include "platform/linux/uvc_descriptors.h"
#include "support/scratch_directory.h"

namespace torvane::emulator::usbip {
namespace {

// Packs a USB setup packet through EncodeSetup; its 8 bytes go into the USB/IP header unchanged.
std::array<std::uint8_t, 8> Request(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                                  std::uint16_t index, std::uint16_t length) {
  return EncodeSetup({type, request, value, index, length});
}

// An extension-unit request: wIndex carries the unit in its high byte.
std::array<std::uint8_t, 8> Unit(std::uint8_t request, std::uint8_t selector,
                                 std::uint16_t length, std::uint8_t unit = kExtensionUnitId) {
  // Bit 7 of bRequest marks the UVC GET requests (GET_CUR 0x81, GET_LEN 0x85, GET_INFO 0x86),
  // which need the class-interface IN type 0xA1; SET_CUR 0x01 takes 0x21.
  const bool get = (request & 0x80) != 0;
  // The selector goes in the high byte of wValue and the interface in the low byte of wIndex. For
  // example, Unit(0x81, 3, 1) gives type 0xA1, wValue 0x0300 and wIndex kExtensionUnitId << 8 |
  // kControlInterface.
  return Request(get ? 0xA1 : 0x21, request, static_cast<std::uint16_t>(selector << 8),
               static_cast<std::uint16_t>(unit << 8 | kControlInterface), length);
}

// One decoded header and the data that followed it, if any.
struct Reply {
  Header header;
  std::vector<std::uint8_t> data;
};

// The host controller's end: sends commands, reads answers.
class Host {
 public:
  // Owns the descriptor from here on and closes it in Close or the destructor.
  explicit Host(int fd) : fd_(fd) {}
  ~Host() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Each write must take all the bytes at once; a short write fails the test.
  void SendRaw(std::span<const std::uint8_t> bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void Send(const Header& header, std::span<const std::uint8_t> data = {}) {
    SendRaw(Encode(header));
    if (!data.empty()) SendRaw(data);
  }
  // Loops because a stream socket may return fewer bytes than asked for; returns false at end of
  // stream or on an error.
  bool ReadExact(std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t got = read(fd_, buffer.data() + done, buffer.size() - done);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }
  // Reads one answer. Only a RET_SUBMIT marked IN with a positive actual length carries data, so
  // RET_UNLINK answers and OUT completions are a header only.
  std::optional<Reply> Read() {
    HeaderBytes raw;
    if (!ReadExact(raw)) return std::nullopt;
    Reply reply{Decode(raw), {}};
    if (reply.header.command == kRetSubmit && reply.header.actualLength() > 0 &&
        reply.header.direction == kDirIn) {
      reply.data.resize(static_cast<std::size_t>(reply.header.actualLength()));
      if (!ReadExact(reply.data)) return std::nullopt;
    }
    return reply;
  }
  // One control transfer; the answer's direction field is set from the
  // request so that Read knows whether data follows.
  Reply Control(const std::array<std::uint8_t, 8>& setup, std::span<const std::uint8_t> out = {}) {
    // The direction comes from bit 7 of bmRequestType and wLength from the little-endian bytes 6
    // and 7 of the setup packet; both go into the CMD_SUBMIT.
    const bool in = (setup[0] & 0x80) != 0;
    const std::uint16_t length = static_cast<std::uint16_t>(setup[6] | setup[7] << 8);
    // Each transfer takes the next seqnum, starting at 1, on endpoint 0.
    Send(CmdSubmit(++seqnum_, 0x10002, in ? kDirIn : kDirOut, 0, length, setup), out);
    HeaderBytes raw;
    Reply reply;
    // If the header cannot be read, a default Reply with no data comes back.
    if (!ReadExact(raw)) return reply;
    reply.header = Decode(raw);
    // Data is read only for IN transfers, by the length the camera reports rather than the length
    // asked for.
    if (in && reply.header.actualLength() > 0) {
      reply.data.resize(static_cast<std::size_t>(reply.header.actualLength()));
      ReadExact(reply.data);
    }
    return reply;
  }
  std::uint32_t seqnum() const { return seqnum_; }
  std::uint32_t NextSeqnum() { return ++seqnum_; }

 private:
  int fd_;
  std::uint32_t seqnum_ = 0;
};

// A camera on a socketpair, served on its own thread until the host closes.
class Rig {
 public:
  // Parses the spec text (empty for the defaults), builds the camera and its USB face, and serves
  // one end of a socketpair on a thread; Host gets the other end.
  explicit Rig(const std::string& specText = "") {
    std::string error;
    EXPECT_TRUE(ParseSimulateSpec(specText, &spec_, &error)) << error;
    camera_ = MakeSpecCamera(spec_);
    usb_ = std::make_unique<UsbCamera>(camera_, UsbOptionsFor(spec_, camera_));
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    device_ = pair[0];
    host_ = std::make_unique<Host>(pair[1]);
    server_ = std::make_unique<UsbIpServer>(device_, -1, *usb_);
    // end_ is written by the server thread and read only after the join, which orders the two.
    thread_ = std::thread([this] { end_ = server_->Serve(); });
  }
  ~Rig() { Finish(); }
  // Closes the host's end, then waits for the server.
  ServeEnd Finish() {
    // Closing the host's end is what lets a server still waiting to read return, as PeerClosed.
    host_->Close();
    return Join();
  }
  // Waits for a server that ends on its own.
  ServeEnd Join() {
    // Joins before closing device_, so the server never has its descriptor closed under it.
    if (thread_.joinable()) thread_.join();
    if (device_ >= 0) close(device_);
    device_ = -1;
    return end_;
  }
  Host& host() { return *host_; }
  EmulatedCamera& camera() { return *camera_; }
  UsbCamera& usb() { return *usb_; }
  const UsbIpServer& server() const { return *server_; }

 private:
  SimulatedDeviceSpec spec_;
  std::shared_ptr<EmulatedCamera> camera_;
  std::unique_ptr<UsbCamera> usb_;
  int device_ = -1;
  std::unique_ptr<Host> host_;
  std::unique_ptr<UsbIpServer> server_;
  std::thread thread_;
  // Stays PeerClosed until Serve returns.
  ServeEnd end_ = ServeEnd::PeerClosed;
};

TEST(UsbIpProtocol, HeadersAreBigEndianAt48Bytes) {
  const Header submit = CmdSubmit(0x01020304, 0x00010002, kDirIn, 0, 0x40,
                                  Request(0x80, 0x06, 0x0100, 0, 0x40));
  const HeaderBytes bytes = Encode(submit);
  // Ten 32-bit big-endian words: command 1, seqnum, devid, direction 1 for IN, endpoint, flags,
  // transfer length 0x40, then three zero words. The setup packet follows and stays little-endian,
  // so wValue 0x0100 appears as 0x00 0x01.
  const std::uint8_t expected[] = {0, 0, 0, 1,  1, 2, 3, 4,  0, 1, 0, 2,  0, 0, 0, 1,  0, 0, 0, 0,
                                   0, 0, 0, 0,  0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0,
                                   0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00};
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), std::begin(expected)));
  const Header back = Decode(bytes);
  EXPECT_EQ(back.seqnum, 0x01020304u);
  EXPECT_EQ(back.transferLength(), 0x40);
  EXPECT_EQ(DecodeSetup(back.setup).value, 0x0100);

  // A RET_SUBMIT with status -EPIPE, the stall code; the command sits in byte 3 and the status in
  // bytes 20 to 23.
  const HeaderBytes ret = Encode(RetSubmit(7, -EPIPE, 0));
  EXPECT_EQ(ret[3], kRetSubmit);
  EXPECT_EQ(Decode(ret).status(), -EPIPE);
  EXPECT_EQ(ret[20], 0xFF);  // -32 as a big-endian 32-bit word
  EXPECT_EQ(ret[23], 0xE0);
}

// Walks a configuration descriptor: (type, subtype or 0, bytes) in order.
struct Descriptor {
  std::uint8_t type;
  std::uint8_t subtype;
  std::span<const std::uint8_t> bytes;
};
// Each descriptor starts with its length and type. A length under 2, or one that runs past the
// end, is reported and ends the walk, since stepping by it could loop forever or read outside the
// buffer.
std::vector<Descriptor> Walk(std::span<const std::uint8_t> all) {
  std::vector<Descriptor> out;
  for (std::size_t at = 0; at + 2 <= all.size();) {
    const std::size_t length = all[at];
    if (length < 2 || at + length > all.size()) {
      ADD_FAILURE() << "bad descriptor length at " << at;
      break;
    }
    // The subtype is byte 2, taken only from descriptors longer than 2 bytes.
    out.push_back({all[at + 1], length > 2 ? all[at + 2] : std::uint8_t{0}, all.subspan(at, length)});
    at += length;
  }
  return out;
}

// Each parameter pairs a spec text with the GUID the extension unit must carry under it.
class UsbDescriptors : public ::testing::TestWithParam<std::pair<const char*, const Guid*>> {};

TEST_P(UsbDescriptors, PresentOneUvcFunctionWithTheUnitOnTheChosenSet) {
  Rig rig(GetParam().first);
  // GET_DESCRIPTOR (0x06) with wValue 0x0100, the 18-byte device descriptor.
  const Reply device = rig.host().Control(Request(0x80, 0x06, 0x0100, 0, 18));
  ASSERT_EQ(device.data.size(), 18u);
  EXPECT_EQ(device.data[4], 0xEF);  // interface association class
  // First the 9-byte configuration header, whose bytes 2 and 3 hold the little-endian total
  // length, then the whole configuration at that length.
  const Reply head = rig.host().Control(Request(0x80, 0x06, 0x0200, 0, 9));
  ASSERT_EQ(head.data.size(), 9u);
  const std::uint16_t total = static_cast<std::uint16_t>(head.data[2] | head.data[3] << 8);
  const Reply config = rig.host().Control(Request(0x80, 0x06, 0x0200, 0, total));
  ASSERT_EQ(config.data.size(), total);

  const auto descriptors = Walk(config.data);
  int units = 0, formats = 0, frames = 0, bulkIn = 0;
  std::vector<std::uint8_t> enabled;
  for (const Descriptor& d : descriptors) {
    // Class-specific interface descriptors have type 0x24; subtype 0x06 is the extension unit.
    if (d.type == 0x24 && d.subtype == 0x06) {
      ++units;
      ASSERT_GE(d.bytes.size(), 24u);
      EXPECT_EQ(d.bytes[3], kExtensionUnitId);
      EXPECT_EQ(Guid::FromBytes(&d.bytes[4]), *GetParam().second);
      // Layout: bUnitID at 3, the GUID at 4 to 19, bNumControls at 20, the input-pin count at 21,
      // then one source id per pin, the control-size byte, the control bitmap and one trailing
      // byte. That makes 24 + pins + controlSize bytes.
      const std::size_t pins = d.bytes[21];
      const std::size_t controlSize = d.bytes[22 + pins];
      ASSERT_EQ(d.bytes.size(), 24 + pins + controlSize);
      // Bit n of the bitmap enables selector n+1, so bit 1 set means selector 2.
      for (std::size_t bit = 0; bit < 8 * controlSize; ++bit) {
        if (d.bytes[23 + pins + bit / 8] & (1u << (bit % 8))) enabled.push_back(bit + 1);
      }
      EXPECT_EQ(d.bytes[20], enabled.size());  // bNumControls
    }
    if (d.type == 0x24 && d.subtype == 0x03) {
      EXPECT_EQ(d.bytes[7], kExtensionUnitId);  // the unit lies in the chain
    }
    if (d.type == 0x24 && d.subtype == 0x04 && d.bytes.size() == 27) ++formats;
    if (d.type == 0x24 && d.subtype == 0x05) ++frames;
    // Type 0x05 is an endpoint; byte 2 is its address, and attributes 0x02 mean bulk.
    if (d.type == 0x05 && d.bytes[2] == kStreamingEndpoint && d.bytes[3] == 0x02) ++bulkIn;
  }
  EXPECT_EQ(units, 1);
  // The selectors the unit announces, the same under either property set.
  EXPECT_EQ(enabled, std::vector<std::uint8_t>({2, 3, 7, 8, 9, 10, 11, 13, 14, 15, 16, 20}));
  EXPECT_EQ(formats, 1);
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(bulkIn, 1);
}

// The default spec puts the unit on XU_PROPERTY_SET_A; binding=xu-b moves it to XU_PROPERTY_SET_B.
INSTANTIATE_TEST_SUITE_P(Sets, UsbDescriptors,
                         ::testing::Values(std::make_pair("", &XU_PROPERTY_SET_A),
                                           std::make_pair("binding=xu-b", &XU_PROPERTY_SET_B)));

TEST(UsbCameraRequests, ExtensionUnitRequestsReachTheCamera) {
  // chip=0x85 sets the value that a GET_CUR of selector 3 returns.
  Rig rig("chip=0x85");
  const std::uint8_t address[2] = {0xFF, 0x20};
  // A SET_CUR of selector 2 with two data bytes.
  const Reply set = rig.host().Control(Unit(0x01, 2, 2), address);
  EXPECT_EQ(set.header.status(), 0);
  // An OUT transfer reports the bytes it moved; the host counts a short one as failed.
  EXPECT_EQ(set.header.actualLength(), 2);
  const Reply chip = rig.host().Control(Unit(0x81, 3, 1));
  EXPECT_EQ(chip.header.status(), 0);
  EXPECT_EQ(chip.data, std::vector<std::uint8_t>({0x85}));

  // GET_LEN answers little-endian 0x1000, that is 4096, the size the GET_CUR of selector 15 then
  // reads in full. GET_INFO 0x03 reports support for both GET and SET.
  const Reply length = rig.host().Control(Unit(0x85, 15, 2));
  EXPECT_EQ(length.data, std::vector<std::uint8_t>({0x00, 0x10}));
  const Reply info = rig.host().Control(Unit(0x86, 15, 1));
  EXPECT_EQ(info.data, std::vector<std::uint8_t>({0x03}));
  const Reply block = rig.host().Control(Unit(0x81, 15, 4096));
  EXPECT_EQ(block.data.size(), 4096u);
  // All five requests count: the SET, the GETs, the GET_LEN and the GET_INFO alike.
  EXPECT_EQ(rig.usb().unitRequests(), 5u);
}

// The udev rule's probe on the emulated camera's descriptors as sysfs
// would keep them: ours on each VideoControl interface with either property
// set, not ours without the unit.
TEST(UsbCameraDescriptors, TheUdevProbeKnowsTheCameraByItsUnit) {
  const struct {
    const char* spec;
    std::uint8_t functions;
    bool ours;
    const Guid* set;
  } cases[] = {
      {"", 1, true, &XU_PROPERTY_SET_A},
      {"binding=xu-b", 1, true, &XU_PROPERTY_SET_B},
      {"", 2, true, &XU_PROPERTY_SET_A},
      {"binding=none", 1, false, nullptr},
      {"binding=none", 2, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " functions " + std::to_string(c.functions));
    SimulatedDeviceSpec spec;
    std::string error;
    ASSERT_TRUE(ParseSimulateSpec(c.spec, &spec, &error)) << error;
    // Builds the descriptors straight from options, with no socket; only the binding comes from
    // the spec.
    UsbCameraOptions options;
    options.binding = spec.binding;
    options.functions = c.functions;
    UsbCamera usb(MakeSpecCamera(spec), options);
    // The device descriptor followed by the configuration, in one buffer, as the probe reads it.
    std::vector<std::uint8_t> file(usb.deviceDescriptor().begin(), usb.deviceDescriptor().end());
    file.insert(file.end(), usb.configurationDescriptor().begin(), usb.configurationDescriptor().end());
    for (std::uint8_t f = 0; f < c.functions; ++f) {
      // VideoControl interfaces sit at even numbers, 0 and 2, each followed by its streaming
      // interface.
      const auto probe = linux_devices::ProbeDescriptors(file, static_cast<std::uint8_t>(2 * f));
      EXPECT_EQ(probe.ours, c.ours) << probe.reason;
      if (c.ours) {
        EXPECT_EQ(probe.unitId, kExtensionUnitId);
        EXPECT_EQ(probe.propertySet, *c.set);
      }
    }
  }
}

// interfaces=2: a second video function (an IR sensor) with its own
// VideoControl interface and the same extension unit, in front of the same
// flash, as uvcvideo sees it in the descriptors.
TEST(UsbCameraRequests, TwoFunctionsReachOneCameraThroughEitherControlInterface) {
  SimulatedDeviceSpec spec;
  std::string error;
  ASSERT_TRUE(ParseSimulateSpec("interfaces=2,chip=0x85", &spec, &error)) << error;
  UsbCameraOptions options;
  // functions takes the spec's interface count.
  options.functions = static_cast<std::uint8_t>(spec.interfaces);
  UsbCamera usb(MakeSpecCamera(spec), options);

  const auto config = usb.configurationDescriptor();
  ASSERT_GE(config.size(), 9u);
  // Two functions of one VideoControl and one streaming interface each make four interfaces.
  EXPECT_EQ(config[4], 4) << "bNumInterfaces";
  // wTotalLength must equal the bytes actually built.
  EXPECT_EQ(static_cast<std::size_t>(config[2] | config[3] << 8), config.size());
  // As sysfs keeps them: the device descriptor, then the configuration.
  std::vector<std::uint8_t> file(usb.deviceDescriptor().begin(), usb.deviceDescriptor().end());
  file.insert(file.end(), config.begin(), config.end());
  // Parses the same buffer into its VideoControl interfaces with their nodes; each function must
  // list an extension unit on XU_PROPERTY_SET_A.
  const auto interfaces = linux_devices::ParseVideoControlInterfaces(file);
  ASSERT_TRUE(interfaces.has_value());
  ASSERT_EQ(interfaces->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*interfaces)[i].number, 2 * i);
    EXPECT_TRUE(std::any_of((*interfaces)[i].nodes.begin(), (*interfaces)[i].nodes.end(),
                            [](const linux_devices::UvcNode& n) {
                              return n.kind == linux_devices::UvcNodeKind::ExtensionUnit &&
                                     n.guid == XU_PROPERTY_SET_A;
                            }));
  }
  int endpoints = 0;
  for (const Descriptor& d : Walk(config)) {
    if (d.type == 0x05) {
      // Endpoint addresses count up from kStreamingEndpoint, one per function.
      EXPECT_EQ(d.bytes[2], kStreamingEndpoint + endpoints) << "one bulk endpoint per function";
      ++endpoints;
    }
  }
  EXPECT_EQ(endpoints, 2);

  struct Case {
    std::uint8_t interface;
    std::int32_t status;
  };
  // Interfaces 0 and 2 carry the unit. Interface 4 does not exist, so both of its requests stall
  // with -EPIPE.
  for (const Case c : {Case{0, 0}, Case{2, 0}, Case{4, -EPIPE}}) {
    SCOPED_TRACE(static_cast<int>(c.interface));
    const auto index = static_cast<std::uint16_t>(kExtensionUnitId << 8 | c.interface);
    const std::uint8_t address[2] = {0xFF, 0x20};
    // Calls UsbCamera::Control directly, with setup fields instead of packed bytes: a SET_CUR of
    // selector 2, then a GET_CUR of selector 3.
    EXPECT_EQ(usb.Control({0x21, 0x01, 2 << 8, index, 2}, address).status, c.status);
    const ControlResult chip = usb.Control({0xA1, 0x81, 3 << 8, index, 1}, {});
    EXPECT_EQ(chip.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(chip.data, std::vector<std::uint8_t>({0x85}));
    }
  }
  // Two sensors, one flash: the camera saw both interfaces' requests.
  EXPECT_EQ(usb.unitRequests(), 4u);
}

TEST(UsbCameraRequests, StallsLeaveTheirReasonInTheErrorCodeControl) {
  struct Case {
    const char* what;
    std::array<std::uint8_t, 8> setup;
    RequestError error;
  };
  const Case cases[] = {
      {"selector not announced", Unit(0x81, 4, 1), RequestError::InvalidControl},
      {"GET_MIN on the unit", Unit(0x82, 3, 1), RequestError::InvalidRequest},
      {"unknown unit", Unit(0x81, 3, 1, 9), RequestError::InvalidUnit},
      {"camera terminal control", Unit(0x81, 3, 1, kCameraTerminalId), RequestError::InvalidControl},
      {"checksum outside download mode", Unit(0x81, 11, 1), RequestError::WrongState},
  };
  for (const Case& c : cases) {
    // A new rig for each case, so each reads the code its own stall left.
    Rig rig;
    const Reply stalled = rig.host().Control(c.setup);
    EXPECT_EQ(stalled.header.status(), -EPIPE) << c.what;
    // A GET_CUR of selector 2 with unit 0 puts only the control interface in wIndex, and so reads
    // the VideoControl request error code; the read itself succeeds.
    const Reply code = rig.host().Control(Unit(0x81, 2, 1, 0));
    EXPECT_EQ(code.header.status(), 0) << c.what;
    EXPECT_EQ(code.data, std::vector<std::uint8_t>({static_cast<std::uint8_t>(c.error)})) << c.what;
  }
}

TEST(UsbCameraRequests, StreamingProbeAnswersEveryQueryWithTheOneMode) {
  Rig rig;
  // GET_CUR, GET_MIN, GET_MAX and GET_DEF of the probe control (wValue 0x0100) all give the single
  // format 1, frame 1.
  for (const std::uint8_t request : {0x81, 0x82, 0x83, 0x87}) {
    const Reply probe = rig.host().Control(Request(0xA1, request, 0x0100, kStreamingInterface, 26));
    EXPECT_EQ(probe.header.status(), 0);
    ASSERT_EQ(probe.data.size(), 26u);
    EXPECT_EQ(probe.data[2], 1);  // format
    EXPECT_EQ(probe.data[3], 1);  // frame
  }
  // Any 26-byte proposal is accepted, for probe (0x0100) and commit (0x0200) alike.
  std::vector<std::uint8_t> proposal(26, 0);
  EXPECT_EQ(rig.host().Control(Request(0x21, 0x01, 0x0100, kStreamingInterface, 26), proposal)
                .header.status(), 0);
  EXPECT_EQ(rig.host().Control(Request(0x21, 0x01, 0x0200, kStreamingInterface, 26), proposal)
                .header.status(), 0);
}

TEST(UsbCameraRequests, FaultsCountExtensionUnitRequests) {
  Rig failing("fail=2");
  // fail=2 counts extension-unit requests only: the GET_INFO is request 1, the first GET_CUR is
  // request 2 and stalls, and the next one passes.
  EXPECT_EQ(failing.host().Control(Unit(0x86, 3, 1)).header.status(), 0);
  EXPECT_EQ(failing.host().Control(Unit(0x81, 3, 1)).header.status(), -EPIPE);
  EXPECT_EQ(failing.host().Control(Unit(0x81, 3, 1)).header.status(), 0);

  Rig unplugged("unplug=2");
  EXPECT_EQ(unplugged.host().Control(Unit(0x86, 3, 1)).header.status(), 0);
  // The second request is never answered: the camera leaves the bus.
  unplugged.host().Send(CmdSubmit(99, 0, kDirIn, 0, 1, Unit(0x81, 3, 1)));
  EXPECT_EQ(unplugged.Join(), ServeEnd::Unplugged);

  // The power goes within the second request: the camera serves it (it
  // starts no flash operation), loses its power and leaves the bus.
  Rig cut("powercut=2,seed=4");
  EXPECT_EQ(cut.host().Control(Unit(0x86, 3, 1)).header.status(), 0);
  cut.host().Send(CmdSubmit(99, 0, kDirIn, 0, 1, Unit(0x81, 3, 1)));
  EXPECT_EQ(cut.Join(), ServeEnd::Unplugged);
  // The power cut also leaves the camera without power, which the rig's camera reports.
  EXPECT_FALSE(cut.camera().powered());
}

TEST(UsbIpServer, HeldBulkTransfersAreUnlinkedAndAnsweredOnce) {
  Rig rig;
  // A bulk IN of 38400 bytes on endpoint 1; the camera holds it unanswered.
  rig.host().Send(CmdSubmit(10, 0, kDirIn, 1, 38400));
  // Unlink 11 names seqnum 10. The first answer is a RET_UNLINK carrying the unlink's own seqnum
  // and -ECONNRESET, not a RET_SUBMIT for 10.
  rig.host().Send(CmdUnlink(11, 0, 10));
  auto unlinked = rig.host().Read();
  ASSERT_TRUE(unlinked);
  EXPECT_EQ(unlinked->header.command, kRetUnlink);
  EXPECT_EQ(unlinked->header.seqnum, 11u);
  EXPECT_EQ(unlinked->header.status(), -ECONNRESET);
  // A transfer already answered: nothing left to cancel.
  rig.host().Send(CmdUnlink(12, 0, 10));
  auto late = rig.host().Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->header.status(), 0);
  // The connection survives both unlinks, since a descriptor request still gets its answer.
  EXPECT_EQ(rig.host().Control(Request(0x80, 0x06, 0x0100, 0, 18)).data.size(), 18u);
}

TEST(UsbIpServer, HostileCommandsDropTheConnection) {
  struct Case {
    const char* what;
    Header header;
  };
  // Headers that break the protocol: for each, the server must stop with ProtocolError and a
  // reason instead of answering.
  Header unknown = CmdSubmit(1, 0, kDirIn, 0, 0);
  unknown.command = 9;
  Header iso = CmdSubmit(1, 0, kDirIn, 0, 0);
  iso.word[3] = 3;
  // Direction 5 is neither IN nor OUT.
  Header direction = CmdSubmit(1, 0, 5, 0, 0);
  const Case cases[] = {
      {"unknown command", unknown},
      {"negative length", CmdSubmit(1, 0, kDirOut, 0, -1)},
      {"length beyond any control transfer", CmdSubmit(1, 0, kDirOut, 0, 0x7FFFFFFF)},
      {"isochronous packets", iso},
      {"bad direction", direction},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.host().Send(c.header);
    EXPECT_EQ(rig.Join(), ServeEnd::ProtocolError) << c.what;
    EXPECT_FALSE(rig.server().reason().empty()) << c.what;
  }
}

TEST(UsbIpServer, TruncatedCommandsEndAsAClosedConnection) {
  {
    Rig rig;
    const HeaderBytes header = Encode(CmdSubmit(1, 0, kDirIn, 0, 18));
    // Only 20 of the 48 header bytes arrive before the host closes, so the server meets end of
    // stream, not a protocol error.
    rig.host().SendRaw(std::span(header).first(20));
    EXPECT_EQ(rig.Finish(), ServeEnd::PeerClosed);
  }
  {
    Rig rig;
    const std::uint8_t part[1] = {0xFF};
    // An OUT transfer of 2 bytes with only 1 sent, so the request never reaches the camera.
    rig.host().Send(CmdSubmit(1, 0, kDirOut, 0, 2, Unit(0x01, 2, 2)), part);
    EXPECT_EQ(rig.Finish(), ServeEnd::PeerClosed);
    EXPECT_EQ(rig.usb().unitRequests(), 0u);
  }
}

TEST(UsbCameraRequests, MismatchedDirectionOrLengthStalls) {
  Rig rig;
  // The header says IN, the setup packet OUT.
  rig.host().Send(CmdSubmit(1, 0, kDirIn, 0, 2, Unit(0x01, 2, 2)));
  // A stall, not a dropped connection: the server answers and carries on.
  auto reply = rig.host().Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.status(), -EPIPE);
  // wLength 2, one data byte.
  const std::uint8_t one[1] = {0};
  rig.host().Send(CmdSubmit(2, 0, kDirOut, 0, 1, Unit(0x01, 2, 2)), one);
  reply = rig.host().Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.status(), -EPIPE);
  // Neither stalled request counted as an extension-unit request.
  EXPECT_EQ(rig.usb().unitRequests(), 0u);
}

// Port 0 shows state 006 with a device and a socket, port 1 is idle, and the idle ss row is
// skipped, so the answer is port 1.
TEST(Vhci, FirstFreeHighSpeedPortSkipsUsedAndSuperSpeedPorts) {
  const char* status =
      "hub port sta spd dev      sockfd local_busid\n"
      "hs  0000 006 003 00010002 000003 1-1\n"
      "hs  0001 004 000 00000000 000000 0-0\n"
      "ss  0008 004 000 00000000 000000 0-0\n";
  EXPECT_EQ(FirstFreeHighSpeedPort(status), 1);
  EXPECT_EQ(FirstFreeHighSpeedPort("hub port sta spd dev sockfd local_busid\n"
                                   "hs  0000 006 003 00010002 000003 1-1\n"
                                   "ss  0008 004 000 00000000 000000 0-0\n"),
            std::nullopt);
  // Empty text and rows that do not parse give no port rather than a wrong one.
  EXPECT_EQ(FirstFreeHighSpeedPort(""), std::nullopt);
  EXPECT_EQ(FirstFreeHighSpeedPort("hs garbage\nhs -3 004\n"), std::nullopt);
}

TEST(Vhci, AttachAndDetachWriteTheKernelsFormat) {
  fakes::ScratchDirectory dir;
  // A fake sysfs directory with one idle high-speed port and empty attach and detach files.
  dir.WriteFile("status", "hub port sta spd dev sockfd local_busid\nhs  0000 004 000 0 0 0-0\n");
  dir.WriteFile("attach", "");
  dir.WriteFile("detach", "");
  const VhciController vhci(dir.String());
  std::string error;
  EXPECT_EQ(vhci.FreePort(&error), 0);
  // Written as port, socket descriptor, devid and speed; kSpeedHigh goes out as 3.
  EXPECT_TRUE(vhci.Attach(0, 4, 65538, kSpeedHigh, &error)) << error;
  EXPECT_TRUE(vhci.Detach(0, &error)) << error;
  std::ifstream attach(dir.Path() / "attach"), detach(dir.Path() / "detach");
  std::string attached, detached;
  std::getline(attach, attached);
  std::getline(detach, detached);
  EXPECT_EQ(attached, "0 4 65538 3");
  EXPECT_EQ(detached, "0");

  // A directory without the controller's files fails every call, and the error points at the
  // vhci-hcd module.
  const VhciController missing((dir.Path() / "absent").string());
  EXPECT_FALSE(missing.FreePort(&error));
  EXPECT_NE(error.find("vhci-hcd"), std::string::npos);
  EXPECT_FALSE(missing.Attach(0, 4, 65538, kSpeedHigh, &error));
}


TEST(RemoteCamera, RequestLinesParseOrAreRefused) {
  struct Case {
    const char* line;
    bool ok;
    RemoteRequest::Kind kind;
    bool verbose;
    std::optional<std::size_t> flash;
    const char* spec;
    const char* key;
  };
  using K = RemoteRequest::Kind;
  // A line is either camera, a verbose flag of 0 or 1, a flash size or '-', and then the spec,
  // which runs to the end of the line and may hold spaces; or result and one key. Verbose 2, a
  // size with trailing letters, a size of 2000000, a key with path characters or a space, and any
  // other verb are all refused.
  const Case cases[] = {
      {"camera 0 -", true, K::Camera, false, std::nullopt, "", ""},
      {"camera 1 65536 chip=0x85,image=/tmp/a b.bin", true, K::Camera, true, 65536,
       "chip=0x85,image=/tmp/a b.bin", ""},
      {"result Ab3xZ9", true, K::Result, false, std::nullopt, "", "Ab3xZ9"},
      {"", false, K::Camera, false, std::nullopt, "", ""},
      {"camera", false, K::Camera, false, std::nullopt, "", ""},
      {"camera 2 - x", false, K::Camera, false, std::nullopt, "", ""},
      {"camera 0 12x", false, K::Camera, false, std::nullopt, "", ""},
      {"camera 0 2000000 x", false, K::Camera, false, std::nullopt, "", ""},
      {"result", false, K::Camera, false, std::nullopt, "", ""},
      {"result ../lock", false, K::Camera, false, std::nullopt, "", ""},
      {"result a b", false, K::Camera, false, std::nullopt, "", ""},
      {"attach 0", false, K::Camera, false, std::nullopt, "", ""},
  };
  // A refused line must leave an error message; its other fields are not checked.
  for (const Case& c : cases) {
    RemoteRequest request;
    std::string error;
    ASSERT_EQ(ParseRemoteRequest(c.line, &request, &error), c.ok) << c.line;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.line;
      continue;
    }
    EXPECT_EQ(request.kind, c.kind) << c.line;
    EXPECT_EQ(request.verbose, c.verbose) << c.line;
    EXPECT_EQ(request.flashBytes, c.flash) << c.line;
    EXPECT_EQ(request.spec, c.spec) << c.line;
    EXPECT_EQ(request.key, c.key) << c.line;
  }
  // What the guest sends is what the host reads.
  RemoteRequest request;
  std::string error;
  // CameraRequestLine must produce a line that ParseRemoteRequest takes back once its newline is
  // removed.
  std::string line = CameraRequestLine(true, 3, "image=x");
  ASSERT_EQ(line.back(), '\n');
  line.pop_back();
  ASSERT_TRUE(ParseRemoteRequest(line, &request, &error)) << error;
  EXPECT_EQ(request.flashBytes, 3u);
  EXPECT_EQ(request.spec, "image=x");
}

// The host's side of a guest's connections, each on its own thread, the
// guest's side played here through the same calls torvane-usb-camera makes.
class GuestConnection {
 public:
  // ServeGuestConnection runs on the host end of a socketpair with the given directory; its return
  // is the exit status Join hands back.
  explicit GuestConnection(const std::string& directory) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    guest_ = pair[0];
    host_ = pair[1];
    thread_ = std::thread([this, directory] { status_ = ServeGuestConnection(host_, -1, directory); });
  }
  // Closing the guest end first lets a server still reading meet end of stream and return, so the
  // join can finish.
  ~GuestConnection() {
    CloseGuest();
    Join();
  }
  int guest() const { return guest_; }
  void CloseGuest() {
    if (guest_ >= 0) close(guest_);
    guest_ = -1;
  }
  // Joins before closing host_, so the server keeps its descriptor until it returns.
  int Join() {
    if (thread_.joinable()) thread_.join();
    if (host_ >= 0) close(host_);
    host_ = -1;
    return status_;
  }

 private:
  int guest_ = -1;
  int host_ = -1;
  int status_ = -1;
  std::thread thread_;
};

// Repeatable bytes i*7+3, so a flash that comes back can be compared with the one sent.
std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

TEST(RemoteCamera, ServesTheGuestsFlashAndHandsBackTheOutcome) {
  fakes::ScratchDirectory dir;
  const std::vector<std::uint8_t> flash = Pattern(65536);
  std::string key;
  std::string error;
  RemoteResult result;
  {
    GuestConnection camera(dir.String());
    // The guest asks for a camera with its own 64 KiB flash. The answer yields the key for
    // fetching the outcome, and the same connection then carries USB/IP.
    ASSERT_TRUE(RequestRemoteCamera(camera.guest(), false, "chip=0x85,image=/guest/only.bin",
                                    flash, &key, &error))
        << error;
    // The Host takes over the guest's descriptor and closes it.
    Host host(camera.guest());
    EXPECT_EQ(host.Control(Request(0x80, 0x06, 0x0100, 0, 18)).data.size(), 18u);
    EXPECT_EQ(host.Control(Unit(0x86, 3, 1)).header.status(), 0);
    // Asked for while the camera still serves: the answer waits for its end.
    GuestConnection outcome(dir.String());
    // Fetched on its own thread, because FetchRemoteResult waits for the camera to end, which
    // happens only when host.Close below detaches it.
    std::thread fetch([&] {
      EXPECT_TRUE(FetchRemoteResult(outcome.guest(), key, &result, &error)) << error;
    });
    host.Close();
    fetch.join();
    // Both connections exit with status 0.
    EXPECT_EQ(camera.Join(), 0);
    EXPECT_EQ(outcome.Join(), 0);
  }
  EXPECT_EQ(result.status, 0);
  // The log's last line reports a detach by the host and the one extension-unit request made.
  EXPECT_TRUE(result.log.ends_with("detached by the host; 1 extension-unit requests\n"))
      << result.log;
  ASSERT_TRUE(result.flash);
  // The flash comes back byte for byte as the guest sent it.
  EXPECT_TRUE(*result.flash == flash);
  // An outcome is handed back once; nothing of the camera stays behind.
  GuestConnection again(dir.String());
  // A second fetch of the same key fails, with an error naming no camera and exit status 1.
  EXPECT_FALSE(FetchRemoteResult(again.guest(), key, &result, &error));
  EXPECT_NE(error.find("no camera"), std::string::npos) << error;
  EXPECT_EQ(again.Join(), 1);
  EXPECT_EQ(fakes::FileText(dir.Path() / "host.log"), "");
  std::size_t left = 0;
  // The scratch directory must end up empty: no file of the camera or its outcome remains.
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    ADD_FAILURE() << "left behind: " << entry.path();
    ++left;
  }
  EXPECT_EQ(left, 0u);
}

TEST(RemoteCamera, AnUnplugClosesTheConnectionAndAFreshFlashComesBack) {
  fakes::ScratchDirectory dir;
  std::string key;
  std::string error;
  RemoteResult result;
  {
    GuestConnection camera(dir.String());
    // unplug=1 makes the first extension-unit request unplug the camera. With no flash sent, the
    // camera starts from a fresh 64 KiB one, which is what comes back.
    ASSERT_TRUE(RequestRemoteCamera(camera.guest(), false, "unplug=1,image=x.bin", std::nullopt,
                                    &key, &error))
        << error;
    Host host(camera.guest());
    host.Send(CmdSubmit(1, 0, kDirIn, 0, 1, Unit(0x86, 3, 1)));
    // The host closes its end: the guest's controller reads the end of the
    // stream, as at a real unplug.
    EXPECT_FALSE(host.Read());
    EXPECT_EQ(camera.Join(), 0);
    GuestConnection outcome(dir.String());
    ASSERT_TRUE(FetchRemoteResult(outcome.guest(), key, &result, &error)) << error;
  }
  EXPECT_NE(result.log.find("unplugged itself"), std::string::npos) << result.log;
  ASSERT_TRUE(result.flash);
  EXPECT_EQ(result.flash->size(), 65536u);

  // Without image= no flash comes back.
  {
    GuestConnection camera(dir.String());
    // Verbose, with an empty spec and no flash; closing the guest at once ends the camera before
    // any request.
    ASSERT_TRUE(RequestRemoteCamera(camera.guest(), true, "", std::nullopt, &key, &error)) << error;
    camera.CloseGuest();
    EXPECT_EQ(camera.Join(), 0);
    GuestConnection outcome(dir.String());
    ASSERT_TRUE(FetchRemoteResult(outcome.guest(), key, &result, &error)) << error;
  }
  EXPECT_EQ(result.status, 0);
  // With no image= in the spec, the result carries no flash.
  EXPECT_FALSE(result.flash);
}

TEST(RemoteCamera, RefusedCamerasLeaveNothingBehind) {
  struct Case {
    const char* spec;
    std::optional<std::size_t> flash;
    int status;
    const char* says;
  };
  // A bad chip value and a binding with no USB form exit 64, and a flash other than 65536 bytes
  // exits 1; each error names its cause.
  const Case cases[] = {
      {"chip=zz", std::nullopt, 64, "chip"},
      {"binding=tunnel", std::nullopt, 64, "no USB form"},
      {"image=short.bin", 100, 1, "65536"},
  };
  for (const Case& c : cases) {
    fakes::ScratchDirectory dir;
    GuestConnection camera(dir.String());
    std::optional<std::vector<std::uint8_t>> flash;
    if (c.flash) flash = Pattern(*c.flash);
    std::string key;
    std::string error;
    EXPECT_FALSE(RequestRemoteCamera(camera.guest(), false, c.spec, flash, &key, &error)) << c.spec;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.spec << ": " << error;
    EXPECT_EQ(camera.Join(), c.status) << c.spec;
    // Only host.log may remain after a refusal.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      EXPECT_EQ(entry.path().filename(), "host.log") << c.spec;
    }
  }
  // Lines that are no request at all.
  fakes::ScratchDirectory dir;
  // Malformed lines get an error line back and exit 64, the same status as a refused spec.
  for (const char* line : {"camera\n", "result ../x\n", "hello\n"}) {
    GuestConnection connection(dir.String());
    ASSERT_TRUE(WriteAll(connection.guest(), std::string_view(line)));
    std::string answer;
    ASSERT_TRUE(ReadLine(connection.guest(), kMaxRequestLine, &answer)) << line;
    EXPECT_TRUE(answer.starts_with("error ")) << line << answer;
    EXPECT_EQ(connection.Join(), 64) << line;
  }
}

TEST(RemoteCamera, ConnectTcpTakesAnAddressAndPortOnly) {
  // Host names, missing or out-of-range ports (0, 70000) and empty text are refused, and the error
  // shows the accepted A.B.C.D:PORT form.
  for (const char* address : {"10.0.2.100", "host:3240", "1.2.3.4:0", "1.2.3.4:70000", ":80", ""}) {
    std::string error;
    EXPECT_EQ(ConnectTcp(address, &error), -1) << address;
    EXPECT_NE(error.find("A.B.C.D:PORT"), std::string::npos) << address << ": " << error;
  }
  // A listener on loopback: the connection comes with Nagle off.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof local;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length), 0);
  std::string error;
  const int fd = ConnectTcp("127.0.0.1:" + std::to_string(ntohs(local.sin_port)), &error);
  ASSERT_GE(fd, 0) << error;
  int nodelay = 0;
  socklen_t size = sizeof nodelay;
  EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
  EXPECT_NE(nodelay, 0);
  close(fd);
  close(listener);
}

}  // namespace
}  // namespace torvane::emulator::usbip
