/*
 * Supplies the firmware image and the facts about it that downloads need: the type byte for each
 * flash kind, each chip family's type-byte and version offsets, the header version and the XOR
 * checksum. FirmwareImage holds its own copy of the bytes, the embedded image by default, so
 * callers can patch it freely.
 */
#include "programming/firmware_image.h"

#include <array>

#include "embedded_firmware.h"

namespace torvane {

namespace {
constexpr std::uint32_t kHeaderVersionOffset = 0x678E;
}  // namespace

std::uint8_t FlashTypeByteFor(FlashKind kind) {
  // Not monotonic: kinds 2, 3 and 4 take 4, 5 and 6, kind 5 takes 3.
  static constexpr std::array<std::uint8_t, 7> kBytes = {0x00, 0x01, 0x04, 0x05,
                                                         0x06, 0x03, 0x07};
  // Kinds 7 to 255 fall outside the seven-entry table and get 0x00, the same byte as kind 0.
  return kind < kBytes.size() ? kBytes[kind] : 0x00;
}

std::optional<std::uint32_t> FlashTypeOffsetFor(ChipFamily family) {
  const ChipFamilyTraits* traits = TraitsFor(family);
  if (!traits) return std::nullopt;
  return traits->flashTypeOffset;
}

std::optional<std::uint32_t> VersionOffsetFor(ChipFamily family) {
  const ChipFamilyTraits* traits = TraitsFor(family);
  if (!traits) return std::nullopt;
  return traits->versionWordOffset;
}

std::uint16_t ImageHeaderVersion(std::span<const std::uint8_t> image) {
  // The image needs at least 0x6790 bytes; 0x32 at 0x678E and 0x01 at 0x678F give 0x0132.
  if (image.size() < kHeaderVersionOffset + 2) return 0;
  return static_cast<std::uint16_t>(image[kHeaderVersionOffset + 1] << 8 |
                                    image[kHeaderVersionOffset]);
}

std::uint8_t ImageChecksum(const std::uint8_t* image, std::uint32_t length) {
  std::uint8_t checksum = 0;
  // For example, bytes 0x12 and 0x34 give 0x26. Appending a byte twice leaves the result
  // unchanged.
  for (std::uint32_t i = 0; i < length; ++i) checksum ^= image[i];
  return checksum;
}

std::span<const std::uint8_t> EmbeddedFirmware() {
  return {kEmbeddedFirmware, kEmbeddedFirmwareSize};
}

FirmwareImage::FirmwareImage() : FirmwareImage(EmbeddedFirmware()) {}

FirmwareImage::FirmwareImage(std::span<const std::uint8_t> bytes)
    : bytes_(bytes.begin(), bytes.end()) {}

}  // namespace torvane
