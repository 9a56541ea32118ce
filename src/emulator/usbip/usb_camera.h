// The emulated camera as a USB device: a UVC 1.00 function with a
// VideoControl interface (camera terminal, the vendor extension unit,
// output terminal) and a VideoStreaming interface with one bulk endpoint,
// one format and one frame, as uvcvideo accepts it. Control transfers on
// endpoint 0 are answered here; the extension unit's requests go to an
// ExtensionUnitDevice.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "emulator/bindings.h"
#include "emulator/extension_unit_device.h"
#include "emulator/fault_injection.h"
#include "emulator/usbip/usbip_protocol.h"

namespace torvane::emulator::usbip {

// Entity and interface numbers of the (first) function.
inline constexpr std::uint8_t kControlInterface = 0;
inline constexpr std::uint8_t kStreamingInterface = 1;
inline constexpr std::uint8_t kCameraTerminalId = 1;
inline constexpr std::uint8_t kExtensionUnitId = 3;
inline constexpr std::uint8_t kOutputTerminalId = 4;
inline constexpr std::uint8_t kStreamingEndpoint = 0x81;

// The selectors the extension unit announces in bmControls (bit i enables
// selector i + 1): every one the updater uses.
inline constexpr std::array<std::uint8_t, 12> kAnnouncedSelectors = {2,  3,  7,  8,  9,  10,
                                                                     11, 13, 14, 15, 16, 20};

// The VideoControl interface's request error codes (GET_CUR of selector 2
// on entity 0 after a stall).
enum class RequestError : std::uint8_t {
  None = 0,
  NotReady = 1,
  WrongState = 2,
  OutOfRange = 4,
  InvalidUnit = 5,
  InvalidControl = 6,
  InvalidRequest = 7,
};

// What a control transfer comes to.
struct ControlResult {
  // 0, or a negative errno as the host controller reports it: -EPIPE for a
  // stall.
  std::int32_t status = 0;
  std::vector<std::uint8_t> data;  // IN transfers: the answer
  // The device leaves the bus at this request, which stays unanswered.
  bool unplug = false;
};

struct UsbCameraOptions {
  // ExtensionUnit (set A) or ExtensionUnitSetB; None presents a camera
  // without our extension unit. Tunnel bindings have no USB form.
  BindingKind binding = BindingKind::ExtensionUnit;
  // Counts the extension unit's requests as they arrive; may be null.
  std::shared_ptr<FaultPlan> faults;
  // Video functions (1 or 2), each a VideoControl interface with the same
  // extension unit and its VideoStreaming interface, numbered 2f and
  // 2f + 1 with streaming endpoint 0x81 + f: one camera with an RGB and an
  // IR sensor in front of one flash.
  std::uint8_t functions = 1;
};

// Whether a binding has a USB form.
bool HasUsbForm(BindingKind binding);

class UsbCamera {
 public:
  UsbCamera(std::shared_ptr<ExtensionUnitDevice> unit, UsbCameraOptions options);

  ControlResult Control(const SetupPacket& setup, std::span<const std::uint8_t> out);

  std::span<const std::uint8_t> deviceDescriptor() const { return device_; }
  std::span<const std::uint8_t> configurationDescriptor() const { return configuration_; }
  // Extension-unit requests received (GET_LEN and GET_INFO included).
  std::uint32_t unitRequests() const { return unitRequests_; }
  RequestError lastError() const { return error_; }

 private:
  ControlResult Standard(const SetupPacket& setup);
  ControlResult ControlInterface(const SetupPacket& setup, std::span<const std::uint8_t> out);
  std::uint8_t LastInterface() const {
    return static_cast<std::uint8_t>(2 * options_.functions - 1);
  }
  ControlResult ExtensionUnit(const SetupPacket& setup, std::span<const std::uint8_t> out);
  ControlResult ServeExtensionUnit(const SetupPacket& setup, std::span<const std::uint8_t> out);
  ControlResult Streaming(const SetupPacket& setup, std::span<const std::uint8_t> out);
  ControlResult Stall(RequestError error);
  ControlResult Answer(const SetupPacket& setup, std::span<const std::uint8_t> data);

  std::shared_ptr<ExtensionUnitDevice> unit_;
  UsbCameraOptions options_;
  std::vector<std::uint8_t> device_;
  std::vector<std::uint8_t> configuration_;
  std::uint8_t configurationValue_ = 0;
  RequestError error_ = RequestError::None;
  std::uint32_t unitRequests_ = 0;
};

}  // namespace torvane::emulator::usbip
