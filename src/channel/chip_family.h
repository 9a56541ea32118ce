// The chip families, as one table: everything the updater does differently
// from one family to the next is a field of its row.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace torvane {

enum ChipFamily : std::int32_t {
  Family6x = 0,
  Family9x = 1,
  Family8x = 2,
  FamilyAx = 3,
  FamilyUnknown = 4,
};

// Which families a search admits.
enum FamilyFilter : std::uint8_t {
  AnyFamily = 101,
  Only6x = 102,
  Only9x = 103,
  Only8x = 104,
  OnlyAx = 105,
};

// The markers written at flash address 0: pending while a download runs,
// valid once the image is confirmed.
inline constexpr std::uint8_t MARK_PENDING = 0xF5;
inline constexpr std::uint8_t MARK_PENDING_AX = 0xF9;
inline constexpr std::uint8_t MARK_VALID = 0x55;
inline constexpr std::uint8_t MARK_VALID_AX[2] = {0x89, 0x16};

struct ChipFamilyTraits {
  ChipFamily family;
  const char* name;
  // Chip IDs whose high four bits are these belong to the family.
  std::uint8_t chipIdHighBits;
  FamilyFilter filter;
  // Written to REG_SPI_CS to assert the flash's chip select; 2 minus it
  // releases.
  std::uint8_t chipSelectLevel;
  // Where the download patches the flash-type byte into the image.
  std::uint32_t flashTypeOffset;
  // The installed version: the little-endian word at versionWordOffset, or,
  // with a low byte, word x 256 + the byte at versionLowByteOffset. The
  // download programs the version field (4 bytes) at versionWordOffset
  // together with the pending marker.
  std::uint32_t versionWordOffset;
  std::optional<std::uint32_t> versionLowByteOffset;
  // Flash reads need REG_PROJECT_CODE written first.
  bool usesProjectCode;
  std::uint8_t pendingMarker;
  std::span<const std::uint8_t> validMarker;
  // The download sets SEL_FAMILY_AX_PREPARE before the status clear, and
  // flash kind 6 is downloaded by the camera rather than programmed from
  // the host.
  bool axDownload;
  // Whether this program ever writes the family's flash. The others keep a
  // 16-bit version that no update of ours was made for; not even a flash
  // that looks blank or half-written is written on them.
  bool updatable;
};

// The four known families, in the order of ChipFamily.
std::span<const ChipFamilyTraits> ChipFamilies();

// The row of a family; null for FamilyUnknown.
const ChipFamilyTraits* TraitsFor(ChipFamily family);

// The family a chip identification byte belongs to, decided by its high four
// bits; none for IDs outside the four known ranges.
std::optional<ChipFamily> FamilyForChipId(std::uint8_t chipId);

// Whether a search with this filter takes a chip with this ID.
bool FilterAdmits(std::uint8_t familyFilter, std::uint8_t chipId);

// The level that asserts the flash's chip select on a family's cameras (0
// for FamilyUnknown).
std::uint8_t ChipSelectLevelFor(ChipFamily family);

const char* FamilyName(ChipFamily family);

}  // namespace torvane
