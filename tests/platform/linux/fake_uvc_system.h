// A Linux system without hardware: USB descriptor sets of realistic
// cameras, a sysfs tree that holds them, and the video nodes' system calls
// answered the way uvcvideo answers them, carried to emulated cameras.
#pragma once

#include <cstdint>
#include <map>
#include <tuple>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/extension_unit_device.h"
#include "support/usb_descriptors.h"
#include "platform/linux/node_io.h"
#include "support/scratch_directory.h"

namespace torvane::fakes {

// How a kernel passes a short reply on.
enum class KernelVersion { V6_1, V6_12 };

struct FakeNode {
  std::string name;  // "video0"
  bool capture = true;  // false: uvcvideo's metadata node
  std::string driver = "uvcvideo";
  std::string card = "USB Camera";
  // The USB device the node belongs to (index into FakeUvcSystem's devices)
  // and its VideoControl interface.
  std::size_t device = 0;
  std::uint8_t controlInterface = 0;
  // Opening fails with this errno (e.g. EACCES).
  int openError = 0;
};

// An extension unit as uvcvideo set it up from the descriptors: the
// controls it created and the camera that answers them (null: every request
// stalls).
struct FakeUnit {
  std::uint8_t controlInterface = 0;
  std::uint8_t unitId = 3;
  std::vector<std::uint8_t> bmControls;
  std::shared_ptr<emulator::ExtensionUnitDevice> camera;
};

struct FakeUsbDevice {
  std::vector<std::uint8_t> descriptors;
  std::vector<FakeUnit> units;
  // The idVendor, idProduct and serial attributes; empty ones are left out.
  std::string vendor = "1209";
  std::string product = "0001";
  std::string serial;
};

// A USB device with these video functions; cameras[i] answers the i-th
// extension unit in function order (missing ones: none).
FakeUsbDevice UsbCamera(const std::vector<VideoFunctionSpec>& functions,
                        std::vector<std::shared_ptr<emulator::ExtensionUnitDevice>> cameras,
                        bool withAudio = true);

// One system call the fake saw.
struct SeenCall {
  std::string what;  // "open", "querycap", "xu"
  std::string node;
  int flags = 0;  // open
  std::uint8_t unit = 0, selector = 0, query = 0;
  std::uint16_t size = 0;
  int result = 0;
};

// Injected answers to UVCIOC_CTRL_QUERY, by call number (from 1, counting
// every xu call).
struct XuFault {
  int errorCode = 0;     // negative errno answered instead of the call
  int interrupts = 0;    // -EINTR this many times first, then the call
  std::uint16_t shortBy = 0;  // the camera's reply is this many bytes short
};

class FakeUvcSystem final : public torvane::linux_devices::NodeIo {
 public:
  FakeUvcSystem();
  ~FakeUvcSystem() override;

  std::size_t AddDevice(FakeUsbDevice device);
  void AddNode(const FakeNode& node);
  // Writes the sysfs tree and the device root for what was added.
  void Build();

  std::string sysfsRoot() const;
  std::string deviceRoot() const;

  KernelVersion kernel = KernelVersion::V6_12;
  std::map<int, XuFault> faults;  // by xu call number
  // Every call from the given one on answers this errno (an unplug).
  std::optional<std::pair<int, int>> unplugFrom;
  std::vector<SeenCall> calls;
  int xuCalls = 0;

  int Open(const std::string& path, int flags) override;
  void Close(int fd) override;
  int QueryCapabilities(int fd, v4l2_capability* caps) override;
  int QueryExtensionUnit(int fd, uvc_xu_control_query* query) override;

  int openDescriptors() const { return static_cast<int>(open_.size()); }

 private:
  struct OpenNode {
    std::size_t node;
    int flags;
  };
  int Xu(const FakeNode& node, uvc_xu_control_query* query);

  ScratchDirectory scratch_;
  std::vector<FakeUsbDevice> devices_;
  std::vector<FakeNode> nodes_;
  std::map<int, OpenNode> open_;
  int nextFd_ = 100;
  // uvcvideo's per-device cache of each selector's length: (device, unit,
  // selector) -> length.
  std::map<std::tuple<std::size_t, std::uint8_t, std::uint8_t>, std::uint16_t> lengths_;
};

}  // namespace torvane::fakes
