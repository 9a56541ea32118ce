// The USB/IP wire protocol as the kernel's virtual host controller (vhci_hcd)
// speaks it to a device: 48-byte big-endian headers, CMD_SUBMIT carrying an
// URB (OUT data follows the header), RET_SUBMIT answering it (IN data
// follows), CMD_UNLINK / RET_UNLINK cancelling one. Layout as in the
// kernel's drivers/usb/usbip/usbip_common.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace torvane::emulator::usbip {

inline constexpr std::uint32_t kCmdSubmit = 1;
inline constexpr std::uint32_t kCmdUnlink = 2;
inline constexpr std::uint32_t kRetSubmit = 3;
inline constexpr std::uint32_t kRetUnlink = 4;

inline constexpr std::uint32_t kDirOut = 0;
inline constexpr std::uint32_t kDirIn = 1;

inline constexpr std::size_t kHeaderSize = 48;
using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

// The device speed code the attach file takes (USB_SPEED_HIGH).
inline constexpr int kSpeedHigh = 3;

struct Header {
  std::uint32_t command = 0;
  std::uint32_t seqnum = 0;
  std::uint32_t devid = 0;
  std::uint32_t direction = 0;
  std::uint32_t ep = 0;
  // The five words after the basic header:
  //   CMD_SUBMIT: transfer_flags, transfer_buffer_length, start_frame,
  //               number_of_packets, interval
  //   RET_SUBMIT: status, actual_length, start_frame, number_of_packets,
  //               error_count
  //   CMD_UNLINK: the seqnum to unlink;  RET_UNLINK: the status
  std::array<std::uint32_t, 5> word{};
  // CMD_SUBMIT: the control transfer's setup packet, as on the bus.
  std::array<std::uint8_t, 8> setup{};

  std::int32_t transferLength() const { return static_cast<std::int32_t>(word[1]); }
  std::int32_t numberOfPackets() const { return static_cast<std::int32_t>(word[3]); }
  std::int32_t status() const { return static_cast<std::int32_t>(word[0]); }
  std::int32_t actualLength() const { return static_cast<std::int32_t>(word[1]); }
  std::uint32_t unlinkSeqnum() const { return word[0]; }
};

HeaderBytes Encode(const Header& header);
Header Decode(std::span<const std::uint8_t, kHeaderSize> bytes);

// Answers, as the device side sends them.
Header RetSubmit(std::uint32_t seqnum, std::int32_t status, std::int32_t actualLength);
Header RetUnlink(std::uint32_t seqnum, std::int32_t status);
// Requests, as the host side sends them (for tools and tests).
Header CmdSubmit(std::uint32_t seqnum, std::uint32_t devid, std::uint32_t direction,
                 std::uint32_t ep, std::int32_t transferLength,
                 const std::array<std::uint8_t, 8>& setup = {});
Header CmdUnlink(std::uint32_t seqnum, std::uint32_t devid, std::uint32_t victim);

// The setup packet of a control transfer (little-endian on the bus).
struct SetupPacket {
  std::uint8_t requestType = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;

  bool in() const { return (requestType & 0x80) != 0; }
  std::uint8_t type() const { return (requestType >> 5) & 3; }       // 0 standard, 1 class
  std::uint8_t recipient() const { return requestType & 0x1F; }     // 0 device, 1 interface, 2 endpoint
};

SetupPacket DecodeSetup(const std::array<std::uint8_t, 8>& bytes);
std::array<std::uint8_t, 8> EncodeSetup(const SetupPacket& setup);

}  // namespace torvane::emulator::usbip
