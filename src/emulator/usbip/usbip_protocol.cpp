/*
 * Converts USB/IP headers between their struct and the 48-byte big-endian wire form and builds the
 * four header kinds. Encode and Decode place the five basic fields at offsets 0 to 19, the five
 * command-specific words at 20 to 39 and the setup packet at 40 to 47. DecodeSetup and EncodeSetup
 * convert that setup packet, whose fields are little-endian, unlike the header's.
 */
#include "emulator/usbip/usbip_protocol.h"

namespace torvane::emulator::usbip {
namespace {

// Most significant byte first: 0x01020304 becomes 01 02 03 04.
void PutBig32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t Big32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
         static_cast<std::uint32_t>(at[2]) << 8 | static_cast<std::uint32_t>(at[3]);
}

}  // namespace

HeaderBytes Encode(const Header& header) {
  HeaderBytes bytes{};
  PutBig32(&bytes[0], header.command);
  PutBig32(&bytes[4], header.seqnum);
  PutBig32(&bytes[8], header.devid);
  PutBig32(&bytes[12], header.direction);
  PutBig32(&bytes[16], header.ep);
  // Words 0 to 4 land at offsets 20, 24, 28, 32 and 36.
  for (std::size_t i = 0; i < header.word.size(); ++i) PutBig32(&bytes[20 + 4 * i], header.word[i]);
  // Only CMD_SUBMIT has a setup packet; the other commands leave it zero.
  if (header.command == kCmdSubmit) {
    for (std::size_t i = 0; i < header.setup.size(); ++i) bytes[40 + i] = header.setup[i];
  }
  return bytes;
}

Header Decode(std::span<const std::uint8_t, kHeaderSize> bytes) {
  Header header;
  header.command = Big32(&bytes[0]);
  header.seqnum = Big32(&bytes[4]);
  header.devid = Big32(&bytes[8]);
  header.direction = Big32(&bytes[12]);
  header.ep = Big32(&bytes[16]);
  for (std::size_t i = 0; i < header.word.size(); ++i) header.word[i] = Big32(&bytes[20 + 4 * i]);
  // Copied whatever the command.
  for (std::size_t i = 0; i < header.setup.size(); ++i) header.setup[i] = bytes[40 + i];
  return header;
}

Header RetSubmit(std::uint32_t seqnum, std::int32_t status, std::int32_t actualLength) {
  Header header;
  header.command = kRetSubmit;
  header.seqnum = seqnum;
  // A negative status keeps its two's-complement bits: -EPIPE, which is -32, goes out as
  // 0xFFFFFFE0, and status() casts it back.
  header.word[0] = static_cast<std::uint32_t>(status);
  header.word[1] = static_cast<std::uint32_t>(actualLength);
  return header;
}

Header RetUnlink(std::uint32_t seqnum, std::int32_t status) {
  Header header;
  header.command = kRetUnlink;
  header.seqnum = seqnum;
  header.word[0] = static_cast<std::uint32_t>(status);
  return header;
}

Header CmdSubmit(std::uint32_t seqnum, std::uint32_t devid, std::uint32_t direction,
                 std::uint32_t ep, std::int32_t transferLength,
                 const std::array<std::uint8_t, 8>& setup) {
  Header header;
  header.command = kCmdSubmit;
  header.seqnum = seqnum;
  header.devid = devid;
  header.direction = direction;
  header.ep = ep;
  // Only transfer_buffer_length is set; flags, start frame, packet count and interval stay zero.
  header.word[1] = static_cast<std::uint32_t>(transferLength);
  header.setup = setup;
  return header;
}

Header CmdUnlink(std::uint32_t seqnum, std::uint32_t devid, std::uint32_t victim) {
  Header header;
  header.command = kCmdUnlink;
  header.seqnum = seqnum;
  header.devid = devid;
  // The seqnum of the submit to cancel.
  header.word[0] = victim;
  return header;
}

SetupPacket DecodeSetup(const std::array<std::uint8_t, 8>& bytes) {
  SetupPacket setup;
  setup.requestType = bytes[0];
  setup.request = bytes[1];
  // Low byte first: bytes 00 03 give wValue 0x0300.
  setup.value = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
  setup.index = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
  setup.length = static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8);
  return setup;
}

std::array<std::uint8_t, 8> EncodeSetup(const SetupPacket& setup) {
  return {setup.requestType,
          setup.request,
          static_cast<std::uint8_t>(setup.value),
          static_cast<std::uint8_t>(setup.value >> 8),
          static_cast<std::uint8_t>(setup.index),
          static_cast<std::uint8_t>(setup.index >> 8),
          static_cast<std::uint8_t>(setup.length),
          static_cast<std::uint8_t>(setup.length >> 8)};
}

}  // namespace torvane::emulator::usbip
