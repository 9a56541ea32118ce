#include "platform/linux/system_devices.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/com_object.h"
#include "platform/device_lock.h"
#include "platform/file_io.h"
#include "platform/linux/uvc_descriptors.h"
#include "platform/linux/uvc_status.h"
#include "platform/linux/uvc_sysfs.h"
#include "platform/moniker_list.h"

namespace torvane {

namespace linux_devices {

namespace {

// USB Video Class request codes (UVCIOC_CTRL_QUERY's query).
constexpr std::uint8_t kSetCur = 0x01;
constexpr std::uint8_t kGetCur = 0x81;
constexpr std::uint8_t kGetLen = 0x85;
constexpr std::uint16_t kGetLenSize = 2;

// An interrupted call is made again, a bounded number of times.
constexpr int kInterruptedAttempts = 8;

constexpr std::uint32_t kFlagsGet = KSPROPERTY_TYPE_TOPOLOGY | KSPROPERTY_TYPE_GET;
constexpr std::uint32_t kFlagsSet = KSPROPERTY_TYPE_TOPOLOGY | KSPROPERTY_TYPE_SET;

// Node types the topology gives the units and terminals that are not
// extension units; only KSNODETYPE_DEV_SPECIFIC matters to the node search.
constexpr Guid KSNODETYPE_VIDEO_CAMERA_TERMINAL{
    0xDFF229E6, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr Guid KSNODETYPE_VIDEO_PROCESSING{
    0xDFF229E5, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr Guid KSNODETYPE_VIDEO_SELECTOR{
    0xDFF229E4, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr Guid KSNODETYPE_VIDEO_STREAMING{
    0xDFF229E3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

const Guid& NodeType(UvcNodeKind kind) {
  switch (kind) {
    case UvcNodeKind::ExtensionUnit: return KSNODETYPE_DEV_SPECIFIC;
    case UvcNodeKind::InputTerminal: return KSNODETYPE_VIDEO_CAMERA_TERMINAL;
    case UvcNodeKind::OutputTerminal: return KSNODETYPE_VIDEO_STREAMING;
    case UvcNodeKind::SelectorUnit: return KSNODETYPE_VIDEO_SELECTOR;
    case UvcNodeKind::ProcessingUnit:
    case UvcNodeKind::EncodingUnit: break;
  }
  return KSNODETYPE_VIDEO_PROCESSING;
}

const char* QueryName(std::uint8_t query) {
  switch (query) {
    case kSetCur: return "SET_CUR";
    case kGetCur: return "GET_CUR";
    case kGetLen: return "GET_LEN";
    default: return "query";
  }
}

std::string ErrnoName(int error) {
  const ErrnoStatus row = StatusForErrno(error);
  return *row.name ? row.name : "errno " + std::to_string(error);
}

// "video" followed by digits only; the number's digits are returned.
bool VideoNodeNumber(const std::string& name, std::string* digits) {
  constexpr std::string_view kPrefix = "video";
  if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  const std::string rest = name.substr(kPrefix.size());
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  *digits = rest;
  return true;
}

std::string FixedString(const __u8* text, std::size_t size) {
  const auto* chars = reinterpret_cast<const char*>(text);
  return std::string(chars, ::strnlen(chars, size));
}

bool PermissionError(int error) { return error == EACCES || error == EPERM; }

// What a node offers: its topology and, when it holds our extension unit
// with every selector the update needs, that unit; otherwise why not.
struct NodeAnalysis {
  std::vector<UvcNode> nodes;
  bool usable = false;
  Guid propertySet;
  std::string unavailable;
};

std::string SelectorList(const std::vector<std::uint32_t>& selectors) {
  std::string text;
  for (std::uint32_t s : selectors) text += (text.empty() ? "" : ",") + std::to_string(s);
  return text;
}

NodeAnalysis Analyse(const BackendOptions& options, const VideoCaptureNode& node) {
  NodeAnalysis analysis;
  if (node.driver != "uvcvideo") {
    analysis.unavailable = "not uvcvideo (driver " + (node.driver.empty() ? "unknown" : node.driver) + ")";
    return analysis;
  }
  std::string why;
  auto vc = ReadNodeTopology(options.sysfsRoot, node.name, &why);
  if (!vc) {
    analysis.unavailable = why;
    return analysis;
  }
  analysis.nodes = std::move(vc->nodes);
  const UvcNode* unit = FindOurExtensionUnit(analysis.nodes);
  if (!unit) {
    analysis.unavailable = "no extension unit of ours";
    return analysis;
  }
  const auto enabled = EnabledSelectors(*unit);
  std::vector<std::uint32_t> missing;
  for (std::uint32_t s : options.system.requiredSelectors) {
    if (std::find(enabled.begin(), enabled.end(), s) == enabled.end()) missing.push_back(s);
  }
  if (!missing.empty()) {
    analysis.unavailable = "selectors missing: " + SelectorList(missing);
    return analysis;
  }
  analysis.usable = true;
  analysis.propertySet = unit->guid;
  return analysis;
}

// A bound V4L2 node. It keeps the node open for the life of the filter and,
// when the node holds our extension unit, carries property requests to it.
// The camera locks this process holds, by lock node: a second binding of a
// camera on the same thread shares the first one's lock (its own flock
// would refuse it), and the lock lasts while any binding of the camera
// lives. Another thread's exclusive lock refuses it.
class HeldLocks {
 public:
  int Take(const std::string& node, LockMode mode, unsigned waitMs,
           std::shared_ptr<DeviceLock>* lock, long* holder, std::string* error) {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (!node.empty()) {
      Held& held = held_[node];
      if (auto live = held.lock.lock()) {
        // Another thread's update of the camera (update --all --jobs) keeps
        // this one out, as another process's would.
        if (held.owner != std::this_thread::get_id() && live->exclusive()) {
          if (holder) *holder = static_cast<long>(::getpid());
          return kLockBusy;
        }
        if (live->exclusive() || mode == LockMode::Shared) {
          *lock = std::move(live);
          return kLockTaken;
        }
      }
    }
    auto fresh = std::make_shared<DeviceLock>();
    const int result = TakeDeviceLock(node, mode, fresh.get(), holder, waitMs, error);
    if (result == kLockTaken) {
      held_[node] = Held{fresh, std::this_thread::get_id()};
      *lock = std::move(fresh);
    }
    return result;
  }

 private:
  struct Held {
    std::weak_ptr<DeviceLock> lock;
    std::thread::id owner;
  };
  std::mutex mutex_;
  std::map<std::string, Held> held_;
};

class NodeFilter final
    : public ComObject<NodeFilter, IBaseFilter, IKsControl, IKsTopologyInfo, IAnnouncedLengths> {
 public:
  NodeFilter(VideoCaptureNode node, std::shared_ptr<DeviceLock> lock, NodeHandle handle, NodeAnalysis analysis,
             DiagnosticSink* diagnostics)
      : node_(std::move(node)),
        lock_(std::move(lock)),
        handle_(std::move(handle)),
        analysis_(std::move(analysis)),
        diagnostics_(diagnostics) {}

  HRESULT get_NumNodes(std::uint32_t* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<std::uint32_t>(analysis_.nodes.size());
    return S_OK;
  }

  HRESULT get_NodeType(std::uint32_t nodeIndex, Guid* nodeType) override {
    if (!nodeType) return E_POINTER;
    if (nodeIndex >= analysis_.nodes.size()) return E_INVALIDARG;
    *nodeType = NodeType(analysis_.nodes[nodeIndex].kind);
    return S_OK;
  }

  HRESULT KsProperty(const KSP_NODE* property, std::uint32_t propertyLength, void* data,
                     std::uint32_t dataLength, std::uint32_t* bytesReturned) override {
    if (!property || !bytesReturned) return E_POINTER;
    if (propertyLength < sizeof(KSP_NODE)) return E_INVALIDARG;
    const std::uint32_t flags = property->Property.Flags;
    if (flags != kFlagsGet && flags != kFlagsSet) return E_INVALIDARG;
    if (!data && dataLength != 0) return E_POINTER;
    *bytesReturned = 0;
    if (property->NodeId >= analysis_.nodes.size()) return E_INVALIDARG;
    const UvcNode& unit = analysis_.nodes[property->NodeId];
    // Only an extension unit on exactly this set serves it; nothing reaches
    // the camera otherwise.
    if (unit.kind != UvcNodeKind::ExtensionUnit || !(unit.guid == property->Property.Set)) {
      return STATUS_SET_NOT_FOUND;
    }
    const std::uint32_t selector = property->Property.Id;
    if (selector == 0 || selector > 0xFF) return E_INVALIDARG;
    const auto selector8 = static_cast<std::uint8_t>(selector);

    if (flags == kFlagsGet && !data) {
      std::uint8_t answer[kGetLenSize] = {};
      const HRESULT status = Query(unit.id, selector8, kGetLen, kGetLenSize, answer);
      if (Failed(status)) return status;
      *bytesReturned = static_cast<std::uint32_t>(answer[0] | answer[1] << 8);
      return STATUS_MORE_DATA;
    }
    if (dataLength > 0xFFFF) {
      Note(unit.id, selector8, flags == kFlagsSet ? kSetCur : kGetCur, dataLength,
           "the request size is 16 bits in UVCIOC_CTRL_QUERY; not sent");
      return STATUS_BAD_LENGTH;
    }
    const HRESULT status = Query(unit.id, selector8, flags == kFlagsSet ? kSetCur : kGetCur,
                                 static_cast<std::uint16_t>(dataLength),
                                 static_cast<std::uint8_t*>(data));
    if (Succeeded(status) && flags == kFlagsGet) *bytesReturned = dataLength;
    return status;
  }

 private:
  friend class ComObject<NodeFilter, IBaseFilter, IKsControl, IKsTopologyInfo, IAnnouncedLengths>;
  ~NodeFilter() = default;

  // Only a node with our extension unit and every selector the update
  // needs offers the property interfaces.
  bool Offers(const Guid& iid) const { return iid == IID_IBaseFilter || analysis_.usable; }

  void Note(std::uint8_t unit, std::uint8_t selector, std::uint8_t query, std::uint32_t size,
            const std::string& what) const {
    if (!diagnostics_) return;
    diagnostics_->Note(node_.path + ": unit " + std::to_string(unit) + " selector " +
                       std::to_string(selector) + " " + QueryName(query) + " size " +
                       std::to_string(size) + ": " + what);
  }

  HRESULT Query(std::uint8_t unit, std::uint8_t selector, std::uint8_t query, std::uint16_t size,
                std::uint8_t* data) {
    uvc_xu_control_query request{};
    request.unit = unit;
    request.selector = selector;
    request.query = query;
    request.size = size;
    request.data = data;
    int result = -EINTR;
    for (int attempt = 0; attempt < kInterruptedAttempts && result == -EINTR; ++attempt) {
      result = handle_.io()->QueryExtensionUnit(handle_.fd(), &request);
    }
    if (result == 0) return S_OK;
    if (result > 0) {
      // A kernel that passes a short reply through gives its byte count.
      Note(unit, selector, query, size,
           "short reply of " + std::to_string(result) + " bytes");
      return STATUS_SHORT_REPLY;
    }
    const ErrnoStatus row = StatusForErrno(-result);
    Note(unit, selector, query, size, ErrnoName(-result) + " (" + row.meaning + ")");
    return row.status;
  }

  VideoCaptureNode node_;
  // Held for as long as the camera is bound; released after the node is
  // closed.
  // Shared with every other binding of the camera in this process.
  std::shared_ptr<DeviceLock> lock_;
  NodeHandle handle_;
  NodeAnalysis analysis_;
  DiagnosticSink* diagnostics_;
};

class NodeMoniker final : public ComObject<NodeMoniker, IMoniker> {
 public:
  NodeMoniker(VideoCaptureNode node, std::shared_ptr<const BackendOptions> options,
              std::shared_ptr<HeldLocks> locks)
      : node_(std::move(node)), options_(std::move(options)), locks_(std::move(locks)) {}


  HRESULT BindToObject(const Guid& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    NodeIo& io = *options_->io;
    busy_.clear();
    // The camera's lock comes before anything reaches it; a camera another
    // process holds is not opened at all.
    std::shared_ptr<DeviceLock> lock;
    if (!node_.openError && LockDevice(&lock) != kLockTaken) {
      bindError_ = EBUSY;
      return StatusForErrno(EBUSY).status;
    }
    // The update opens for writing, so that someone who may only read the
    // node cannot rewrite the camera's firmware; uvcvideo itself would take
    // a SET_CUR on a read-only descriptor.
    int fd = node_.openError ? -node_.openError
                             : io.Open(node_.path, options_->system.readOnly ? O_RDONLY : O_RDWR);
    if (fd < 0) {
      bindError_ = -fd;
      if (DiagnosticSink* sink = options_->system.diagnostics) {
        sink->Problem(OpenFailureMessage(node_.path, bindError_));
      }
      return StatusForErrno(bindError_).status;
    }
    bindError_ = 0;
    NodeAnalysis analysis = Analyse(*options_, node_);
    if (DiagnosticSink* sink = options_->system.diagnostics) {
      sink->Note(node_.path + ": driver " + node_.driver + ", " +
                 (analysis.usable ? "extension unit " + analysis.propertySet.ToString()
                                  : analysis.unavailable));
    }
    const auto filter = Ref<IBaseFilter>::Adopt(new NodeFilter(
        node_, std::move(lock), NodeHandle(io, fd), std::move(analysis), options_->system.diagnostics));
    return filter->QueryInterface(iid, out);
  }

  std::string FriendlyName() override { return node_.card; }
  std::string DevicePath() override { return node_.path; }

  DeviceDetails Details() override {
    DeviceDetails details;
    details.node = node_.path;
    details.driver = node_.driver;
    details.physicalDevice = UsbDeviceOf(options_->sysfsRoot, node_.name);
    if (!details.physicalDevice.empty()) {
      const UsbIdentity identity = UsbIdentityOf(options_->sysfsRoot, node_.name);
      details.usbId = identity.usbId;
      details.serial = identity.serial;
    }
    if (!busy_.empty()) {
      details.busy = true;
      details.unavailable = busy_;
    } else if (bindError_) {
      details.unavailable = PermissionError(bindError_) ? "permission denied"
                                                        : "cannot open: " + ErrnoName(bindError_);
    } else {
      const NodeAnalysis analysis = Analyse(*options_, node_);
      if (!analysis.usable) details.unavailable = analysis.unavailable;
    }
    return details;
  }

 private:
  friend class ComObject<NodeMoniker, IMoniker>;
  ~NodeMoniker() = default;

  // Takes the lock of the USB device behind the node: an flock on its first
  // video node, which every process names the same way and which whoever
  // may use the camera may open. A lock that cannot be taken, for whatever
  // reason, refuses the bind: nothing is read or written unlocked.
  int LockDevice(std::shared_ptr<DeviceLock>* lock) {
    const SystemDeviceOptions& system = options_->system;
    const std::string usb = UsbDeviceOf(options_->sysfsRoot, node_.name);
    const std::string lockNode = LockNodeOf(options_->sysfsRoot, options_->deviceRoot, node_.name);
    long holder = 0;
    std::string error;
    // The camera's node, never a folder: only a device node or a file
    // stands for one.
    if (KindOfFile(lockNode) == FileKind::Directory) {
      busy_ = node_.path + " cannot be locked: '" + lockNode + "' is a directory";
      if (system.diagnostics) system.diagnostics->Refusal(busy_);
      return kLockUnavailable;
    }
    const int result = locks_->Take(lockNode, system.lockMode, system.readerWaitMs, lock, &holder,
                                    &error);
    const std::string device =
        usb.empty() ? node_.path : node_.path + " (USB device " + usb + ")";
    if (result == kLockBusy) {
      busy_ = DeviceLockRefusal(device, system.lockMode, holder);
    } else if (result != kLockTaken) {
      busy_ = device + " cannot be locked: " +
              (usb.empty() ? std::string("it is not on USB") : error);
    }
    if (!busy_.empty() && system.diagnostics) system.diagnostics->Refusal(busy_);
    return result;
  }

  VideoCaptureNode node_;
  std::shared_ptr<const BackendOptions> options_;
  std::shared_ptr<HeldLocks> locks_;
  int bindError_ = 0;
  std::string busy_;  // why the last bind was refused by the lock
};

class NodeEnvironment final : public DeviceEnvironment {
 public:
  explicit NodeEnvironment(BackendOptions options)
      : options_(std::make_shared<const BackendOptions>(std::move(options))),
        locks_(std::make_shared<HeldLocks>()) {}

  // There is no apartment to set up.
  HRESULT CoInitialize() override { return S_OK; }

  HRESULT CreateSystemDeviceEnum(Ref<ICreateDevEnum>* out) override {
    if (!out) return E_POINTER;
    // The nodes are listed afresh at every enumeration.
    *out = DeviceListEnum::Create([options = options_, locks = locks_] {
      auto nodes = std::make_shared<std::vector<VideoCaptureNode>>(
          ListVideoCaptureNodes(options->deviceRoot, *options->io, options->sysfsRoot));
      DeviceListEnum::Listing listing;
      listing.count = nodes->size();
      listing.make = [nodes, options, locks](std::size_t index) {
        return Ref<IMoniker>::Adopt(new NodeMoniker((*nodes)[index], options, locks));
      };
      return listing;
    });
    return S_OK;
  }

 private:
  std::shared_ptr<const BackendOptions> options_;
  std::shared_ptr<HeldLocks> locks_;
};

}  // namespace

namespace {

// The first line of a small sysfs attribute, or empty.
std::string ReadAttribute(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  // Attributes are short; a longer one is not what it should be.
  if (line.size() > 126) return {};
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

UsbIdentity UsbIdentityOf(const std::string& sysfsRoot, const std::string& name) {
  UsbIdentity identity;
  std::error_code error;
  const auto interfaceDir = std::filesystem::canonical(
      std::filesystem::path(sysfsRoot) / "class/video4linux" / name / "device", error);
  if (error) return identity;
  const auto device = interfaceDir.parent_path();
  identity.usbId = UsbIdText(ReadAttribute(device / "idVendor"), ReadAttribute(device / "idProduct"));
  std::string serial = ReadAttribute(device / "serial");
  // Only printable text names a camera on a command line.
  if (std::all_of(serial.begin(), serial.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F; })) {
    identity.serial = serial;
  }
  return identity;
}

std::string UsbDeviceOf(const std::string& sysfsRoot, const std::string& name) {
  std::error_code error;
  // device is the node's interface ("1-2.3:1.0"); its parent is the device.
  const auto interfaceDir = std::filesystem::canonical(
      std::filesystem::path(sysfsRoot) / "class/video4linux" / name / "device", error);
  if (error) return {};
  if (interfaceDir.filename().string().find(':') == std::string::npos) return {};
  const std::string device = interfaceDir.parent_path().filename().string();
  // Bus, dash, port chain: "1-2" or "3-1.4.2".
  const auto dash = device.find('-');
  const bool wellFormed =
      dash != std::string::npos && dash > 0 && dash + 1 < device.size() &&
      std::all_of(device.begin(), device.end(),
                  [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; });
  return wellFormed ? device : std::string();
}

std::string LockNodeOf(const std::string& sysfsRoot, const std::string& deviceRoot,
                       const std::string& name) {
  const std::string usb = UsbDeviceOf(sysfsRoot, name);
  if (usb.empty()) return {};
  std::error_code error;
  long lowest = -1;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(sysfsRoot) / "class/video4linux",
                                           error)) {
    const std::string other = entry.path().filename().string();
    if (other.rfind("video", 0) != 0 || other.size() == 5 || other.size() > 12) continue;
    const std::string digits = other.substr(5);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const long number = std::stol(digits);
    if ((lowest < 0 || number < lowest) && UsbDeviceOf(sysfsRoot, other) == usb) lowest = number;
  }
  if (lowest < 0) return {};
  return deviceRoot + "/video" + std::to_string(lowest);
}

std::string OpenFailureMessage(const std::string& path, int error) {
  if (PermissionError(error)) {
    return "cannot open " + path +
           ": permission denied; ask for membership in the 'video' group (then log in again) "
           "or install the udev rule that comes with torvane";
  }
  return "cannot open " + path + ": " + ErrnoName(error) + " (" + std::strerror(error) + ")";
}

std::vector<VideoCaptureNode> ListVideoCaptureNodes(const std::string& directory, NodeIo& io,
                                                    const std::string& sysfsRoot) {
  struct Candidate {
    std::string digits;
    std::string name;
    std::string path;
  };
  std::vector<Candidate> candidates;
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::string digits;
    const std::string name = it->path().filename().string();
    if (VideoNodeNumber(name, &digits)) candidates.push_back({digits, name, it->path().string()});
  }
  // By number, so that video10 follows video9; a number with more digits is
  // the larger one (leading zeros aside, which the kernel does not use).
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.digits.size() != b.digits.size()) return a.digits.size() < b.digits.size();
    return a.digits < b.digits;
  });
  std::vector<VideoCaptureNode> nodes;
  for (const Candidate& candidate : candidates) {
    VideoCaptureNode node;
    node.path = candidate.path;
    node.name = candidate.name;
    const int fd = io.Open(candidate.path, O_RDONLY);
    if (fd < 0) {
      // Kept, so that the search ends on it and says why, as a node that
      // fails to bind does.
      if (PermissionError(-fd)) {
        node.openError = -fd;
        node.card = ReadNodeAttribute(sysfsRoot, candidate.name, "name");
        nodes.push_back(std::move(node));
      }
      continue;
    }
    const NodeHandle handle(io, fd);
    v4l2_capability caps{};
    if (io.QueryCapabilities(fd, &caps) != 0) continue;
    // device_caps describes this node, capabilities the whole device: only
    // device_caps tells a capture node from its metadata sibling.
    const std::uint32_t nodeCaps =
        (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
    if (!(nodeCaps & V4L2_CAP_VIDEO_CAPTURE)) continue;
    node.card = FixedString(caps.card, sizeof caps.card);
    node.driver = FixedString(caps.driver, sizeof caps.driver);
    node.busInfo = FixedString(caps.bus_info, sizeof caps.bus_info);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

std::vector<DeviceTopology> CaptureDeviceTopologies(const std::string& directory,
                                                    const std::string& sysfsRoot, NodeIo& io) {
  std::vector<DeviceTopology> devices;
  for (const VideoCaptureNode& node : ListVideoCaptureNodes(directory, io, sysfsRoot)) {
    DeviceTopology device;
    device.node = node.path;
    std::string why;
    const auto descriptors = ReadNodeDescriptors(sysfsRoot, node.name, &why);
    if (descriptors) {
      device.descriptorsPath = descriptors->descriptorsPath;
      // A device with two VideoControl interfaces has a node for each.
      const bool seen = std::any_of(devices.begin(), devices.end(), [&](const DeviceTopology& d) {
        return d.descriptorsPath == device.descriptorsPath;
      });
      if (seen) continue;
      if (auto interfaces = ParseVideoControlInterfaces(descriptors->bytes)) {
        device.interfaces = std::move(*interfaces);
      } else {
        device.error = "not a USB descriptor set";
      }
    } else {
      device.error = why;
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

std::unique_ptr<DeviceEnvironment> CreateDeviceEnvironment(BackendOptions options) {
  if (!options.io) options.io = &SystemNodeIo();
  return std::make_unique<NodeEnvironment>(std::move(options));
}

std::unique_ptr<DeviceEnvironment> CreateDeviceEnvironment(std::string directory) {
  BackendOptions options;
  options.deviceRoot = std::move(directory);
  return CreateDeviceEnvironment(std::move(options));
}

}  // namespace linux_devices

std::unique_ptr<DeviceEnvironment> CreateSystemDeviceEnvironment(
    const SystemDeviceOptions& options) {
  linux_devices::BackendOptions backend;
  backend.system = options;
  return linux_devices::CreateDeviceEnvironment(std::move(backend));
}

}  // namespace torvane
