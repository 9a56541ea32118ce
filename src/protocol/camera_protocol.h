// The camera's wire protocol, as both ends speak it: the extension unit's
// control selectors, the USB Video Class request codes that travel in tunnel
// frames, the frame sizes, the controller's register map and the
// little-endian codecs. The host's channel and the emulated camera both
// include this header and nothing of each other.
#pragma once

#include <cstdint>
#include <span>

namespace torvane {

// --- Extension unit control selectors ---

inline constexpr std::uint32_t SEL_REG_ADDRESS = 2;
inline constexpr std::uint32_t SEL_REG_VALUE = 3;
inline constexpr std::uint32_t SEL_OPCODE_INDEX = 7;
inline constexpr std::uint32_t SEL_OPCODE_VALUE = 8;
inline constexpr std::uint32_t SEL_DOWNLOAD_MODE = 9;
inline constexpr std::uint32_t SEL_DOWNLOAD_BLOCK = 10;
inline constexpr std::uint32_t SEL_DOWNLOAD_CHECKSUM = 11;
inline constexpr std::uint32_t SEL_PROGRAM_ADDRESS = 13;
inline constexpr std::uint32_t SEL_FLASH_ADDRESS = 14;
inline constexpr std::uint32_t SEL_FLASH_DATA = 15;
inline constexpr std::uint32_t SEL_OPCODE_FLAGS = 16;
inline constexpr std::uint32_t SEL_FAMILY_AX_PREPARE = 20;

// --- Tunnel frames ---

// USB Video Class request codes, as they appear in tunnel frames.
inline constexpr std::uint8_t UVC_SET_CUR = 0x01;
inline constexpr std::uint8_t UVC_GET_CUR = 0x81;
inline constexpr std::uint8_t UVC_GET_LEN = 0x85;

// SET_CUR and GET_LEN travel in a 72-byte frame, GET_CUR requests and
// replies in 4096-byte buffers. A frame starts with the request word; a
// SET_CUR's data follows it.
inline constexpr std::uint32_t kTunnelSmallFrame = 72;
inline constexpr std::uint32_t kTunnelLargeFrame = 4096;
inline constexpr std::uint32_t kTunnelMaxSetData = kTunnelSmallFrame - 4;
inline constexpr std::uint32_t kTunnelMaxGetData = kTunnelLargeFrame;

// The request word, little-endian at the start of a frame: selector in bits
// 24..31, request code in 16..23, data length in 0..15. GET_LEN always
// names the 2-byte answer size of the USB Video Class.
constexpr std::uint32_t TunnelRequestWord(std::uint8_t requestCode, std::uint32_t selector,
                                          std::uint32_t length) {
  if (requestCode == UVC_GET_LEN) length = 2;
  return (selector << 24) | (static_cast<std::uint32_t>(requestCode) << 16) | (length & 0xFFFF);
}
constexpr std::uint32_t TunnelWordSelector(std::uint32_t word) { return word >> 24; }
constexpr std::uint8_t TunnelWordRequest(std::uint32_t word) {
  return static_cast<std::uint8_t>(word >> 16);
}
constexpr std::uint32_t TunnelWordLength(std::uint32_t word) { return word & 0xFFFF; }

// --- Controller registers ---
// A register access is a set of SEL_REG_ADDRESS with the 16-bit address
// (little-endian), then a set or get of one byte of SEL_REG_VALUE.

inline constexpr std::uint16_t REG_SPI_CONTROL = 0x2020;
inline constexpr std::uint16_t REG_SPI_BUSY = 0x2021;
inline constexpr std::uint16_t REG_SPI_TX = 0x2022;
inline constexpr std::uint16_t REG_SPI_RX_START = 0x2023;
inline constexpr std::uint16_t REG_SPI_RX = 0x2024;
inline constexpr std::uint16_t REG_SPI_CS = 0x2025;
inline constexpr std::uint16_t REG_GPIO_A = 0x2041;
inline constexpr std::uint16_t REG_GPIO_B = 0x2043;
inline constexpr std::uint16_t REG_CHIP_ID = 0x20FF;
inline constexpr std::uint16_t REG_PROJECT_CODE = 0x250F;

// REG_SPI_CONTROL bit that connects the byte bridge to the flash.
inline constexpr std::uint8_t kSpiBridgeEnable = 0x80;

// --- Little-endian codecs ---
// SEL_FLASH_ADDRESS and SEL_PROGRAM_ADDRESS carry a 4-byte little-endian
// field of which the camera uses the low 16 bits.

inline constexpr void PutLe16(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value & 0xFF);
  out[1] = static_cast<std::uint8_t>(value >> 8);
}
inline constexpr void PutLe32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline constexpr std::uint16_t GetLe16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}
inline constexpr std::uint32_t GetLe32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
         (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

}  // namespace torvane
