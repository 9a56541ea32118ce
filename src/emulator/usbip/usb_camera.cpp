/*
 * Builds the descriptors of a UVC camera with one or two video functions and answers its
 * endpoint-0 control transfers. The constructor renders the device and configuration descriptors
 * once. Control then routes each setup packet by type and recipient to Standard, to
 * ControlInterface or to Streaming; ControlInterface hands extension-unit requests to
 * ExtensionUnit, which consults the fault plan around the ExtensionUnitDevice call. Each refusal
 * passes through Stall, which records the request error code that a later GET_CUR of the
 * error-code control on entity 0 reads back. Requests that succeed reset that code to None.
 */
#include "emulator/usbip/usb_camera.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/guid.h"

namespace torvane::emulator::usbip {
namespace {

// UVC request codes: GET requests have bit 7 set and SET_CUR does not, which ServeExtensionUnit
// checks against the transfer direction.
constexpr std::uint8_t kGetCur = 0x81;
constexpr std::uint8_t kSetCur = 0x01;
constexpr std::uint8_t kGetMin = 0x82;
constexpr std::uint8_t kGetMax = 0x83;
constexpr std::uint8_t kGetLen = 0x85;
constexpr std::uint8_t kGetInfo = 0x86;
constexpr std::uint8_t kGetDef = 0x87;
// GET_INFO: the control supports GET and SET.
constexpr std::uint8_t kInfoGetSet = 0x03;

// Selector of the VideoControl interface's own error-code control; probe and commit are
// VideoStreaming selectors.
constexpr std::uint8_t kErrorCodeControl = 0x02;
constexpr std::uint8_t kProbeControl = 0x01;
constexpr std::uint8_t kCommitControl = 0x02;

// A test vendor/product ID pair (pid.codes test range), no real product's.
constexpr std::uint16_t kVendorId = 0x1209;
constexpr std::uint16_t kProductId = 0x0001;

// The one video mode: 160x120 YUY2 at 30 frames a second.
constexpr std::uint16_t kWidth = 160;
constexpr std::uint16_t kHeight = 120;
// YUY2 stores two bytes per pixel, so 160 * 120 * 2 = 38400 bytes a frame, and the bit rate is
// 38400 * 8 * 30 = 9216000.
constexpr std::uint32_t kFrameBytes = kWidth * kHeight * 2;
// 333333 * 100 ns is about 33.3 ms, one frame at 30 frames a second.
constexpr std::uint32_t kFrameInterval = 333333;  // 100 ns units
constexpr std::uint32_t kBitRate = kFrameBytes * 8 * 30;
// DefaultProbe writes exactly this many bytes: 2 + 1 + 1 + 4 + 5 * 2 + 4 + 4 = 26.
constexpr std::size_t kProbeLength = 26;  // UVC 1.00

// String descriptor indices 1 to 3, the manufacturer, product and serial number indices in the
// device descriptor.
constexpr std::string_view kStrings[] = {"Torvane", "Torvane emulated camera", "TVEMU0001"};

// Appends fields little-endian, as USB descriptors lay them out; u16 and u32 are built from u8
// calls, low byte first.
class Bytes {
 public:
  Bytes& u8(std::uint32_t v) {
    out_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Bytes& u16(std::uint32_t v) { return u8(v).u8(v >> 8); }
  Bytes& u32(std::uint32_t v) { return u16(v).u16(v >> 16); }
  Bytes& raw(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  std::size_t size() const { return out_.size(); }
  // Fills in a 16-bit total-length field after the descriptors it covers have been appended; at
  // must already lie inside the buffer.
  void Patch16(std::size_t at, std::size_t v) {
    out_[at] = static_cast<std::uint8_t>(v);
    out_[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  // Moves the buffer out, so each Bytes is taken from once.
  std::vector<std::uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

std::vector<std::uint8_t> DeviceDescriptor() {
  Bytes d;
  // Device descriptor: 18 bytes, type 1, USB 2.0.
  d.u8(18).u8(0x01).u16(0x0200);
  d.u8(0xEF).u8(0x02).u8(0x01);  // miscellaneous class: interface association
  // Endpoint 0 takes 64-byte packets; the string indices 1, 2 and 3 select kStrings entries; one
  // configuration follows.
  d.u8(64).u16(kVendorId).u16(kProductId).u16(0x0100);
  d.u8(1).u8(2).u8(3).u8(1);
  return d.Take();
}

// Selector s sets bit s - 1, so selector 20 sets bit 19, which is bit 3 of byte 2; three bytes
// cover selectors up to 24.
std::array<std::uint8_t, 3> AnnouncedControls() {
  std::array<std::uint8_t, 3> bits{};
  for (const std::uint8_t selector : kAnnouncedSelectors) {
    const unsigned bit = selector - 1u;
    bits[bit / 8] = static_cast<std::uint8_t>(bits[bit / 8] | 1u << (bit % 8));
  }
  return bits;
}

// One video function: its interface association, VideoControl interface
// (vc) and VideoStreaming interface (vc + 1) with bulk endpoint.
void AppendFunction(Bytes& d, BindingKind binding, std::uint8_t vc, std::uint8_t endpoint) {
  const bool withUnit = binding != BindingKind::None;
  const auto vs = static_cast<std::uint8_t>(vc + 1);
  // Interface association: one video function over both interfaces.
  d.u8(8).u8(0x0B).u8(vc).u8(2).u8(0x0E).u8(0x03).u8(0x00).u8(2);
  // VideoControl interface, no endpoint.
  d.u8(9).u8(0x04).u8(vc).u8(0).u8(0).u8(0x0E).u8(0x01).u8(0x00).u8(2);
  // The VideoControl header's wTotalLength sits at offset 5 and is patched once the unit and
  // terminals are written.
  const std::size_t vcStart = d.size();
  // UVC 1.00, a 48 MHz clock and one streaming interface, vs.
  d.u8(13).u8(0x24).u8(0x01).u16(0x0100).u16(0).u32(48000000).u8(1).u8(vs);
  // Camera terminal, no controls.
  d.u8(18).u8(0x24).u8(0x02).u8(kCameraTerminalId).u16(0x0201).u8(0).u8(0);
  // The camera terminal's focal-length fields are zero and its 3-byte bmControls announces
  // nothing.
  d.u16(0).u16(0).u16(0).u8(3).u8(0).u8(0).u8(0);
  // The output terminal reads from the extension unit when there is one, otherwise straight from
  // the camera terminal.
  std::uint8_t outputSource = kCameraTerminalId;
  if (withUnit) {
    const auto guid = UnitPropertySet(binding).Bytes();
    const auto controls = AnnouncedControls();
    // 24 fixed bytes, then bmControls, then iExtension: 28 bytes with three control bytes; the
    // unit's one input pin is the camera terminal.
    d.u8(24 + 1 + controls.size()).u8(0x24).u8(0x06).u8(kExtensionUnitId).raw(guid);
    d.u8(kAnnouncedSelectors.size()).u8(1).u8(kCameraTerminalId);
    d.u8(controls.size()).raw(controls).u8(0);
    outputSource = kExtensionUnitId;
  }
  // Output terminal: USB streaming.
  d.u8(9).u8(0x24).u8(0x03).u8(kOutputTerminalId).u16(0x0101).u8(0).u8(outputSource).u8(0);
  // Covers everything from the VideoControl header to the end of the output terminal.
  d.Patch16(vcStart + 5, d.size() - vcStart);

  // VideoStreaming interface with its bulk endpoint.
  d.u8(9).u8(0x04).u8(vs).u8(0).u8(1).u8(0x0E).u8(0x02).u8(0x00).u8(0);
  const std::size_t vsStart = d.size();
  // Input header: one format, wTotalLength at offset 4 patched below, the function's endpoint,
  // linked to the output terminal.
  d.u8(14).u8(0x24).u8(0x01).u8(1).u16(0).u8(endpoint).u8(0).u8(kOutputTerminalId);
  d.u8(0).u8(0).u8(0).u8(1).u8(0);
  static constexpr std::uint8_t kYuy2[16] = {0x59, 0x55, 0x59, 0x32, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  d.u8(27).u8(0x24).u8(0x04).u8(1).u8(1).raw(kYuy2).u8(16).u8(1).u8(0).u8(0).u8(0).u8(0);
  // One frame with a single discrete interval, so the interval appears once as default and once as
  // the list.
  d.u8(30).u8(0x24).u8(0x05).u8(1).u8(0).u16(kWidth).u16(kHeight);
  d.u32(kBitRate).u32(kBitRate).u32(kFrameBytes).u32(kFrameInterval).u8(1).u32(kFrameInterval);
  d.u8(6).u8(0x24).u8(0x0D).u8(1).u8(1).u8(4);
  d.Patch16(vsStart + 4, d.size() - vsStart);
  // Bulk IN endpoint with 512-byte packets.
  d.u8(7).u8(0x05).u8(endpoint).u8(0x02).u16(512).u8(0);
}

std::vector<std::uint8_t> ConfigurationDescriptor(BindingKind binding, std::uint8_t functions) {
  Bytes d;
  // Configuration value 1, bus-powered, 250 * 2 mA = 500 mA; wTotalLength at offset 2 is patched
  // after the functions are appended.
  d.u8(9).u8(0x02).u16(0).u8(static_cast<std::uint8_t>(2 * functions)).u8(1).u8(0).u8(0x80).u8(250);
  // Function f gets interfaces 2f and 2f + 1 and endpoint 0x81 + f: with two functions, interfaces
  // 0 to 3 and endpoints 0x81 and 0x82.
  for (std::uint8_t f = 0; f < functions; ++f) {
    AppendFunction(d, binding, static_cast<std::uint8_t>(kControlInterface + 2 * f),
                   static_cast<std::uint8_t>(kStreamingEndpoint + f));
  }
  d.Patch16(2, d.size());
  return d.Take();
}

std::vector<std::uint8_t> StringDescriptor(std::uint8_t index) {
  Bytes d;
  // Index 0 lists the supported language IDs, here only 0x0409.
  if (index == 0) {
    d.u8(4).u8(0x03).u16(0x0409);
    return d.Take();
  }
  // Standard passes only indices 1 to 3 here, so index - 1 stays inside kStrings.
  const std::string_view text = kStrings[index - 1];
  // Each character becomes one UTF-16 unit by zero extension: "Torvane" gives 2 + 2 * 7 = 16
  // bytes.
  d.u8(2 + 2 * text.size()).u8(0x03);
  for (const char c : text) d.u16(static_cast<std::uint8_t>(c));
  return d.Take();
}

std::vector<std::uint8_t> DefaultProbe() {
  Bytes d;
  // bmHint 1, format 1, frame 1 and the fixed interval; then five zeroed 16-bit fields; then the
  // frame size as both maximum frame and maximum payload size.
  d.u16(1).u8(1).u8(1).u32(kFrameInterval);
  d.u16(0).u16(0).u16(0).u16(0).u16(0);
  d.u32(kFrameBytes).u32(kFrameBytes);
  return d.Take();
}

bool Announced(std::uint32_t selector) {
  return std::find(kAnnouncedSelectors.begin(), kAnnouncedSelectors.end(), selector) !=
         kAnnouncedSelectors.end();
}

}  // namespace

// Only the two extension-unit bindings and None qualify; any other binding returns false.
bool HasUsbForm(BindingKind binding) {
  return binding == BindingKind::ExtensionUnit || binding == BindingKind::ExtensionUnitSetB ||
         binding == BindingKind::None;
}

UsbCamera::UsbCamera(std::shared_ptr<ExtensionUnitDevice> unit, UsbCameraOptions options)
    : unit_(std::move(unit)),
      options_(std::move(options)),
      device_(DeviceDescriptor()),
      configuration_(ConfigurationDescriptor(options_.binding, options_.functions)) {}

ControlResult UsbCamera::Answer(const SetupPacket& setup, std::span<const std::uint8_t> data) {
  // Never answers more than the host asked for: a 9-byte request for the configuration descriptor
  // gets just its header.
  const std::size_t length = std::min<std::size_t>(data.size(), setup.length);
  return {0, std::vector<std::uint8_t>(data.begin(), data.begin() + length), false};
}

ControlResult UsbCamera::Stall(RequestError error) {
  // The recorded code is what the error-code control reports; status -EPIPE with no data is a
  // stall.
  error_ = error;
  return {-EPIPE, {}, false};
}

ControlResult UsbCamera::Control(const SetupPacket& setup, std::span<const std::uint8_t> out) {
  // An OUT transfer must carry exactly wLength bytes.
  if (!setup.in() && out.size() != setup.length) return {-EPIPE, {}, false};
  switch (setup.type()) {
    case 0:
      return Standard(setup);
    case 1:
      // Class requests go only to interfaces, and the interface number in wIndex's low byte must
      // exist.
      if (setup.recipient() != 1 || (setup.index & 0xFF) > LastInterface()) {
        return {-EPIPE, {}, false};
      }
      // Every function's interfaces answer alike: control, then streaming.
      if ((setup.index & 0xFF) % 2 == kControlInterface) return ControlInterface(setup, out);
      return Streaming(setup, out);
    default:
      return {-EPIPE, {}, false};
  }
}

ControlResult UsbCamera::Standard(const SetupPacket& setup) {
  constexpr ControlResult kStall{-EPIPE, {}, false};
  constexpr std::uint8_t kZeroStatus[2] = {0, 0};
  switch (setup.request) {
    case 0x00:  // GET_STATUS
      return setup.in() ? Answer(setup, kZeroStatus) : kStall;
    case 0x01:  // CLEAR_FEATURE
    case 0x03:  // SET_FEATURE
    case 0x05:  // SET_ADDRESS
      // Accepted without effect when sent as OUT.
      return setup.in() ? kStall : ControlResult{};
    case 0x06: {  // GET_DESCRIPTOR
      if (!setup.in() || setup.recipient() != 0) return kStall;
      const std::uint8_t type = setup.value >> 8;
      const std::uint8_t index = setup.value & 0xFF;
      if (type == 0x01) return Answer(setup, device_);
      if (type == 0x02 && index == 0) return Answer(setup, configuration_);
      // index <= 3 keeps StringDescriptor inside kStrings.
      if (type == 0x03 && index <= std::size(kStrings)) return Answer(setup, StringDescriptor(index));
      if (type == 0x06) {  // device qualifier: the same device at full speed
        const std::uint8_t qualifier[10] = {10, 0x06, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 1, 0};
        return Answer(setup, qualifier);
      }
      return kStall;
    }
    case 0x08: {  // GET_CONFIGURATION
      const std::uint8_t value[1] = {configurationValue_};
      return setup.in() ? Answer(setup, value) : kStall;
    }
    case 0x09:  // SET_CONFIGURATION
      // Only 0 (unconfigured) and 1 exist; the value is kept for GET_CONFIGURATION.
      if (setup.in() || setup.value > 1) return kStall;
      configurationValue_ = static_cast<std::uint8_t>(setup.value);
      return {};
    case 0x0A: {  // GET_INTERFACE
      const std::uint8_t alternate[1] = {0};
      if (!setup.in() || setup.recipient() != 1 || (setup.index & 0xFF) > LastInterface()) {
        return kStall;
      }
      return Answer(setup, alternate);
    }
    case 0x0B:  // SET_INTERFACE: alternate setting 0 is the only one
      if (setup.in() || setup.recipient() != 1 || (setup.index & 0xFF) > LastInterface() ||
          setup.value != 0) {
        return kStall;
      }
      return {};
    default:
      return kStall;
  }
}

ControlResult UsbCamera::ControlInterface(const SetupPacket& setup,
                                          std::span<const std::uint8_t> out) {
  // wIndex's high byte names the entity and wValue's high byte the control selector.
  const std::uint8_t entity = setup.index >> 8;
  const std::uint8_t selector = setup.value >> 8;
  // Entity 0 is the interface itself; reading its error code leaves the recorded code in place.
  if (entity == 0) {
    if (selector == kErrorCodeControl && setup.request == kGetCur && setup.in()) {
      const std::uint8_t code[1] = {static_cast<std::uint8_t>(error_)};
      return Answer(setup, code);
    }
    return Stall(RequestError::InvalidControl);
  }
  // A camera without the unit treats entity 3 as unknown and stalls with InvalidUnit.
  if (entity == kExtensionUnitId && options_.binding != BindingKind::None) {
    return ExtensionUnit(setup, out);
  }
  if (entity == kCameraTerminalId || entity == kOutputTerminalId) {
    return Stall(RequestError::InvalidControl);
  }
  return Stall(RequestError::InvalidUnit);
}

ControlResult UsbCamera::ExtensionUnit(const SetupPacket& setup,
                                       std::span<const std::uint8_t> out) {
  // Counted before faults apply, so refused and unplugging requests count too.
  ++unitRequests_;
  if (options_.faults) {
    const HRESULT fault = options_.faults->NextRequest();
    // The request stays unanswered and the device leaves the bus.
    if (fault == STATUS_DEVICE_NOT_CONNECTED) return {0, {}, true};
    if (Failed(fault)) return Stall(RequestError::NotReady);
  }
  ControlResult result = ServeExtensionUnit(setup, out);
  // Power lost within the request: the camera leaves the bus.
  if (options_.faults && options_.faults->AfterRequest(S_OK) == STATUS_DEVICE_NOT_CONNECTED) {
    return {0, {}, true};
  }
  return result;
}

ControlResult UsbCamera::ServeExtensionUnit(const SetupPacket& setup,
                                            std::span<const std::uint8_t> out) {
  const std::uint8_t selector = setup.value >> 8;
  // Only announced selectors, and wValue's low byte must be zero.
  if (!Announced(selector) || (setup.value & 0xFF) != 0) return Stall(RequestError::InvalidControl);
  // A GET must read, a SET must write.
  if (((setup.request & 0x80) != 0) != setup.in()) return Stall(RequestError::InvalidRequest);
  // The camera refuses a request its state rules out; the host learns why
  // from the error code.
  switch (setup.request) {
    case kSetCur:
      if (Failed(unit_->SetCur(selector, out))) return Stall(RequestError::WrongState);
      error_ = RequestError::None;
      return {};
    case kGetCur: {
      // The unit fills a buffer of exactly wLength bytes, and the whole buffer is answered.
      std::vector<std::uint8_t> data(setup.length);
      if (Failed(unit_->GetCur(selector, data))) return Stall(RequestError::WrongState);
      error_ = RequestError::None;
      return {0, std::move(data), false};
    }
    case kGetLen: {
      std::uint32_t length = 0;
      // The answer needs two bytes.
      if (setup.length < 2) return Stall(RequestError::InvalidRequest);
      if (Failed(unit_->GetLen(selector, &length))) return Stall(RequestError::WrongState);
      // GET_LEN answers 16 bits; a longer block cannot be announced.
      if (length > 0xFFFF) return Stall(RequestError::OutOfRange);
      error_ = RequestError::None;
      // Little-endian: a length of 26 answers {26, 0}.
      const std::uint8_t answer[2] = {static_cast<std::uint8_t>(length),
                                      static_cast<std::uint8_t>(length >> 8)};
      return Answer(setup, answer);
    }
    case kGetInfo: {
      error_ = RequestError::None;
      const std::uint8_t info[1] = {kInfoGetSet};
      return Answer(setup, info);
    }
    default:
      // GET_MIN, GET_MAX and GET_DEF are among the requests refused for the extension unit.
      return Stall(RequestError::InvalidRequest);
  }
}

ControlResult UsbCamera::Streaming(const SetupPacket& setup, std::span<const std::uint8_t> out) {
  const std::uint8_t selector = setup.value >> 8;
  // Streaming requests address the interface itself (entity 0) and only the probe or commit
  // control.
  if ((setup.index >> 8) != 0 || (selector != kProbeControl && selector != kCommitControl)) {
    return Stall(RequestError::InvalidControl);
  }
  // One format, one frame: whatever the host proposes, the camera settles on it.
  switch (setup.request) {
    case kSetCur:
      // Only the proposal's length is checked; its content is not kept.
      if (out.size() < kProbeLength) return Stall(RequestError::OutOfRange);
      error_ = RequestError::None;
      return {};
    case kGetCur:
    case kGetMin:
    case kGetMax:
    case kGetDef:
      error_ = RequestError::None;
      // Every GET answers the same probe, cut to wLength.
      return Answer(setup, DefaultProbe());
    case kGetLen: {
      error_ = RequestError::None;
      const std::uint8_t length[2] = {kProbeLength, 0};
      return Answer(setup, length);
    }
    case kGetInfo: {
      error_ = RequestError::None;
      const std::uint8_t info[1] = {kInfoGetSet};
      return Answer(setup, info);
    }
    default:
      return Stall(RequestError::InvalidRequest);
  }
}

}  // namespace torvane::emulator::usbip
