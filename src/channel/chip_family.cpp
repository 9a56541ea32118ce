/*
 * Keeps one constant row per chip family and answers lookups over it: by family value, by the high
 * nibble of a chip ID and by search filter. Each lookup scans the four rows in table order and
 * takes the first match. ChipSelectLevelFor and FamilyName build on TraitsFor and fall back to 0
 * and "unknown" when it finds no row.
 */
#include "channel/chip_family.h"

namespace torvane {

namespace {

// This is a static array so that the rows' validMarker span points at storage that lives as long
// as the program. The 6x, 9x and 8x rows share this one-byte marker, and the Ax row points at the
// two-byte MARK_VALID_AX instead.
constexpr std::uint8_t kValid[] = {MARK_VALID};

// clang-format off
constexpr std::array<ChipFamilyTraits, 4> kFamilies = {{
    {.family = Family6x, .name = "6x", .chipIdHighBits = 0x60, .filter = Only6x,
     .chipSelectLevel = 2, .flashTypeOffset = 0xC006,
     .versionWordOffset = 0x800C, .versionLowByteOffset = std::nullopt,
     .usesProjectCode = true, .pendingMarker = MARK_PENDING, .validMarker = kValid,
     .axDownload = false, .updatable = false},
    {.family = Family9x, .name = "9x", .chipIdHighBits = 0x90, .filter = Only9x,
     .chipSelectLevel = 2, .flashTypeOffset = 0xC006,
     .versionWordOffset = 0x800C, .versionLowByteOffset = std::nullopt,
     .usesProjectCode = true, .pendingMarker = MARK_PENDING, .validMarker = kValid,
     .axDownload = false, .updatable = false},
    {.family = Family8x, .name = "8x", .chipIdHighBits = 0x80, .filter = Only8x,
     .chipSelectLevel = 0, .flashTypeOffset = 0x501F,
     .versionWordOffset = 0xB70E, .versionLowByteOffset = 0xDB40,
     .usesProjectCode = false, .pendingMarker = MARK_PENDING, .validMarker = kValid,
     .axDownload = false, .updatable = true},
    {.family = FamilyAx, .name = "Ax", .chipIdHighBits = 0xA0, .filter = OnlyAx,
     .chipSelectLevel = 0, .flashTypeOffset = 0x6010,
     .versionWordOffset = 0x678E, .versionLowByteOffset = 0x6040,
     .usesProjectCode = false, .pendingMarker = MARK_PENDING_AX, .validMarker = MARK_VALID_AX,
     .axDownload = true, .updatable = true},
}};
// clang-format on

}  // namespace

// The span views the static table, so callers may keep it for the program's whole life.
std::span<const ChipFamilyTraits> ChipFamilies() { return kFamilies; }

const ChipFamilyTraits* TraitsFor(ChipFamily family) {
  for (const ChipFamilyTraits& traits : kFamilies) {
    if (traits.family == family) return &traits;
  }
  return nullptr;
}

std::optional<ChipFamily> FamilyForChipId(std::uint8_t chipId) {
  for (const ChipFamilyTraits& traits : kFamilies) {
    // Only the high nibble is compared. 0xA3 & 0xF0 = 0xA0 matches the Ax row, while 0x73 gives
    // 0x70, which no row has, so the result is empty.
    if ((chipId & 0xF0) == traits.chipIdHighBits) return traits.family;
  }
  return std::nullopt;
}

bool FilterAdmits(std::uint8_t familyFilter, std::uint8_t chipId) {
  // AnyFamily admits every ID, even one that FamilyForChipId places in no family.
  if (familyFilter == AnyFamily) return true;
  for (const ChipFamilyTraits& traits : kFamilies) {
    if (traits.filter == familyFilter) return (chipId & 0xF0) == traits.chipIdHighBits;
  }
  // A filter value that names no row, such as 100, admits nothing.
  return false;
}

std::uint8_t ChipSelectLevelFor(ChipFamily family) {
  const ChipFamilyTraits* traits = TraitsFor(family);
  return traits ? traits->chipSelectLevel : 0;
}

const char* FamilyName(ChipFamily family) {
  const ChipFamilyTraits* traits = TraitsFor(family);
  return traits ? traits->name : "unknown";
}

}  // namespace torvane
