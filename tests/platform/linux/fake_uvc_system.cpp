/*
 * Emulates a Linux system with UVC cameras, entirely in a scratch directory and in memory.
 * UsbCamera assembles a device record from video function specs, and AddDevice and AddNode collect
 * devices and video nodes. Build then writes the sysfs tree and empty device files, so it must run
 * after everything is added. Open hands out descriptors that QueryCapabilities and
 * QueryExtensionUnit look up, and each answered call is appended to calls. Extension unit queries
 * pass through injected faults by call number before Xu forwards them to the emulated camera, with
 * a per-device length cache shared across calls.
 */
#include "platform/linux/fake_uvc_system.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>

#include "protocol/camera_protocol.h"

namespace torvane::fakes {

namespace {

namespace fs = std::filesystem;

// Selector n maps to bit n-1 of the little-endian bitmap. For example, selector 10 is bit 9, which
// is byte 1, bit 1. Selector 0 is never enabled, and bits past the vector's end count as off.
bool Enabled(const std::vector<std::uint8_t>& bmControls, std::uint8_t selector) {
  if (selector == 0) return false;
  const std::size_t bit = selector - 1u;
  return bit / 8 < bmControls.size() && (bmControls[bit / 8] >> (bit % 8)) & 1;
}

// GET_INFO as the camera answers it: which selectors take GET_CUR and
// SET_CUR.
constexpr std::uint8_t kInfoGet = 0x01;
constexpr std::uint8_t kInfoSet = 0x02;
// Only these three selectors accept both requests and the checksum is read-only; every other
// selector accepts SET_CUR alone.
std::uint8_t InfoFlags(std::uint8_t selector) {
  switch (selector) {
    case SEL_REG_ADDRESS:
    case SEL_REG_VALUE:
    case SEL_FLASH_DATA:
      return kInfoGet | kInfoSet;
    case SEL_DOWNLOAD_CHECKSUM:
      return kInfoGet;
    default:
      return kInfoSet;
  }
}

// Creating the parent directories first lets callers write anywhere in the tree; any existing file
// is overwritten.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Device index 0 becomes "1-1", a port on bus usb1; QueryCapabilities' bus_info uses the same
// index plus one.
std::string UsbDeviceName(std::size_t device) { return "1-" + std::to_string(device + 1); }

fs::path UsbDeviceDirectory(const fs::path& sysfs, std::size_t device) {
  return sysfs / "devices/pci0000:00/0000:00:14.0/usb1" / UsbDeviceName(device);
}

}  // namespace

// next counts every unit even after cameras run out, so extra units get a null camera and extra
// cameras go unused.
FakeUsbDevice UsbCamera(const std::vector<VideoFunctionSpec>& functions,
                        std::vector<std::shared_ptr<emulator::ExtensionUnitDevice>> cameras,
                        bool withAudio) {
  FakeUsbDevice device;
  device.descriptors = CameraDescriptors(functions, withAudio);
  std::size_t next = 0;
  for (const VideoFunctionSpec& f : functions) {
    for (const ExtensionUnitSpec& unit : f.units) {
      FakeUnit fake;
      fake.controlInterface = f.controlInterface;
      fake.unitId = unit.unitId;
      fake.bmControls = unit.bmControls;
      if (next < cameras.size()) fake.camera = cameras[next];
      ++next;
      device.units.push_back(fake);
    }
  }
  return device;
}

FakeUvcSystem::FakeUvcSystem() = default;
FakeUvcSystem::~FakeUvcSystem() = default;

std::size_t FakeUvcSystem::AddDevice(FakeUsbDevice device) {
  devices_.push_back(std::move(device));
  // The returned index is what FakeNode::device refers to.
  return devices_.size() - 1;
}

void FakeUvcSystem::AddNode(const FakeNode& node) { nodes_.push_back(node); }

std::string FakeUvcSystem::sysfsRoot() const { return (scratch_.Path() / "sys").string(); }
std::string FakeUvcSystem::deviceRoot() const { return (scratch_.Path() / "dev").string(); }

void FakeUvcSystem::Build() {
  const fs::path sysfs = sysfsRoot();
  fs::create_directories(sysfs / "class/video4linux");
  fs::create_directories(deviceRoot());
  for (std::size_t d = 0; d < devices_.size(); ++d) {
    const auto& bytes = devices_[d].descriptors;
    WriteText(UsbDeviceDirectory(sysfs, d) / "descriptors",
              std::string(bytes.begin(), bytes.end()));
    const std::pair<const char*, const std::string*> attributes[] = {
        {"idVendor", &devices_[d].vendor},
        {"idProduct", &devices_[d].product},
        {"serial", &devices_[d].serial}};
    for (const auto& [name, value] : attributes) {
      if (!value->empty()) WriteText(UsbDeviceDirectory(sysfs, d) / name, *value + "\n");
    }
  }
  for (const FakeNode& node : nodes_) {
    char number[8];
    // The attribute is two hex digits, while the directory name uses decimal. For example,
    // interface 10 gives "0a\n" in directory "1-1:1.10".
    std::snprintf(number, sizeof number, "%02x\n", node.controlInterface);
    const fs::path interfaceDir = UsbDeviceDirectory(sysfs, node.device) /
                                  (UsbDeviceName(node.device) + ":1." +
                                   std::to_string(node.controlInterface));
    WriteText(interfaceDir / "bInterfaceNumber", number);
    const fs::path nodeDir = interfaceDir / "video4linux" / node.name;
    WriteText(nodeDir / "name", node.card + "\n");
    // nodeDir sits three levels below the device directory, so this link leads back to the
    // interface directory.
    fs::create_directory_symlink("../../../" + interfaceDir.filename().string(),
                                 nodeDir / "device");
    fs::create_directory_symlink(fs::relative(nodeDir, sysfs / "class/video4linux"),
                                 sysfs / "class/video4linux" / node.name);
    // The empty file only makes the path exist; Open matches by string, not by this file.
    WriteText(fs::path(deviceRoot()) / node.name, "");
  }
}

int FakeUvcSystem::Open(const std::string& path, int flags) {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    // Only an exact deviceRoot()/name match counts; any other path gets -ENOENT and is not
    // recorded.
    if (path != deviceRoot() + "/" + nodes_[i].name) continue;
    SeenCall call{"open", nodes_[i].name, flags};
    if (nodes_[i].openError) {
      call.result = -nodes_[i].openError;
      calls.push_back(call);
      return -nodes_[i].openError;
    }
    // Descriptors start at 100 and are never reused, since Close only erases the entry.
    const int fd = nextFd_++;
    open_[fd] = {i, flags};
    call.result = fd;
    calls.push_back(call);
    return fd;
  }
  return -ENOENT;
}

void FakeUvcSystem::Close(int fd) { open_.erase(fd); }

int FakeUvcSystem::QueryCapabilities(int fd, v4l2_capability* caps) {
  const auto it = open_.find(fd);
  // Unknown or closed descriptors get -EBADF without being recorded.
  if (it == open_.end()) return -EBADF;
  const FakeNode& node = nodes_[it->second.node];
  *caps = v4l2_capability{};
  std::snprintf(reinterpret_cast<char*>(caps->driver), sizeof caps->driver, "%s",
                node.driver.c_str());
  std::snprintf(reinterpret_cast<char*>(caps->card), sizeof caps->card, "%s", node.card.c_str());
  // For example, device 0 gives "usb-0000:00:14.0-1".
  std::snprintf(reinterpret_cast<char*>(caps->bus_info), sizeof caps->bus_info, "usb-0000:00:14.0-%zu",
                node.device + 1);
  // Both bits on both nodes; only device_caps tells them apart.
  caps->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING |
                       V4L2_CAP_DEVICE_CAPS;
  caps->device_caps = (node.capture ? V4L2_CAP_VIDEO_CAPTURE : V4L2_CAP_META_CAPTURE) |
                      V4L2_CAP_STREAMING;
  calls.push_back({"querycap", node.name});
  return 0;
}

int FakeUvcSystem::QueryExtensionUnit(int fd, uvc_xu_control_query* query) {
  const auto it = open_.find(fd);
  if (it == open_.end()) return -EBADF;
  const FakeNode& node = nodes_[it->second.node];
  // Numbering starts at 1, and calls that fail still take a number.
  const int number = ++xuCalls;
  SeenCall call{"xu", node.name, 0, query->unit, query->selector, query->query, query->size};
  int result = 0;
  XuFault fault;
  if (const auto f = faults.find(number); f != faults.end()) {
    fault = f->second;
    if (fault.interrupts > 0) {
      // The call is repeated under a later number; keep the rest for it.
      --faults[number].interrupts;
      --xuCalls;
      result = -EINTR;
    }
  }
  // The pair holds the first affected call number and a positive errno, which is negated here.
  if (result == 0 && unplugFrom && number >= unplugFrom->first) result = -unplugFrom->second;
  if (result == 0 && fault.errorCode) result = fault.errorCode;
  if (result == 0) result = Xu(node, query);
  // Short replies skip GET_LEN and apply only when shortBy fits the size. With size 4 and shortBy
  // 1, V6_1 returns 3, while the later kernel returns 0 with data[3] zeroed.
  if (result == 0 && fault.shortBy && query->query != 0x85 && fault.shortBy <= query->size) {
    const int got = query->size - fault.shortBy;
    if (kernel == KernelVersion::V6_1) {
      result = got;
    } else {
      std::memset(query->data + got, 0, fault.shortBy);
    }
  }
  call.result = result;
  calls.push_back(call);
  return result;
}

int FakeUvcSystem::Xu(const FakeNode& node, uvc_xu_control_query* query) {
  // The metadata node rejects the ioctl entirely.
  if (!node.capture) return -ENOTTY;
  FakeUnit* unit = nullptr;
  for (FakeUnit& u : devices_[node.device].units) {
    // If units repeat an id on one interface, the last one wins.
    if (u.controlInterface == node.controlInterface && u.unitId == query->unit) unit = &u;
  }
  if (!unit || !Enabled(unit->bmControls, query->selector)) return -ENOENT;
  if (!unit->camera) return -EPIPE;
  emulator::ExtensionUnitDevice& camera = *unit->camera;
  // The driver learns the length (GET_LEN) and the flags (GET_INFO) at a
  // control's first use and keeps them.
  const auto key = std::make_tuple(node.device, query->unit, query->selector);
  // The cache fills on the first query of any kind, GET_LEN included, and is never refreshed.
  // Later GET_CUR and SET_CUR size checks keep the first length even if the camera changes, and
  // the length is truncated to 16 bits.
  auto cached = lengths_.find(key);
  if (cached == lengths_.end()) {
    std::uint32_t length = 0;
    if (Failed(camera.GetLen(query->selector, &length))) return -EPIPE;
    cached = lengths_.emplace(key, static_cast<std::uint16_t>(length)).first;
  }
  const std::uint8_t info = InfoFlags(query->selector);
  switch (query->query) {
    case 0x85: {  // GET_LEN
      // GET_LEN asks the camera again each time and answers in two little-endian bytes.
      if (query->size != 2) return -ENOBUFS;
      std::uint32_t length = 0;
      if (Failed(camera.GetLen(query->selector, &length))) return -EPIPE;
      query->data[0] = static_cast<std::uint8_t>(length);
      query->data[1] = static_cast<std::uint8_t>(length >> 8);
      return 0;
    }
    case 0x81:  // GET_CUR
      // The size is checked before the info flags, so a wrongly sized request gets -ENOBUFS even
      // where the flags would refuse it.
      if (query->size != cached->second) return -ENOBUFS;
      if (!(info & kInfoGet)) return -EBADRQC;
      return Succeeded(camera.GetCur(query->selector, std::span(query->data, query->size))) ? 0
                                                                                            : -EPIPE;
    case 0x01:  // SET_CUR
      if (query->size != cached->second) return -ENOBUFS;
      if (!(info & kInfoSet)) return -EBADRQC;
      return Succeeded(camera.SetCur(query->selector,
                                     std::span<const std::uint8_t>(query->data, query->size)))
                 ? 0
                 : -EPIPE;
    default:
      // Any other request code gets -EINVAL.
      return -EINVAL;
  }
}

}  // namespace torvane::fakes
