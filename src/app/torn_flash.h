// Flash states that only a power cut within one of this program's own
// writes leaves: an erase of its image cut off (some bits already 1 again)
// or the valid marker's program cut off (some bits still 1). Flash byte 0
// and the version may then read exactly as on a camera that is up to date.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "channel/chip_family.h"

namespace torvane {

// The flash's first sector (from address 0), as the carried image leaves it
// once confirmed: the image under the family's valid marker.
inline constexpr std::uint32_t kFirstSectorSize = 0x1000;
std::vector<std::uint8_t> ConfirmedFirstSector(std::span<const std::uint8_t> image,
                                               const ChipFamilyTraits& family);

// Whether flash differs from expected only by bits that are 1 where expected
// has 0: what an erase of expected or a program towards it leaves when the
// power is lost within it. Equal ranges are not cut off.
bool CutOffFrom(std::span<const std::uint8_t> flash, std::span<const std::uint8_t> expected);

}  // namespace torvane
