/*
 * Computes the first flash sector that a confirmed download leaves, and tests whether a flash
 * range is the remnant of an erase or program of an expected range cut off by power loss.
 */
#include "app/torn_flash.h"

#include <algorithm>

namespace torvane {

std::vector<std::uint8_t> ConfirmedFirstSector(std::span<const std::uint8_t> image,
                                               const ChipFamilyTraits& family) {
  std::vector<std::uint8_t> sector(image.begin(),
                                   image.begin() + std::min<std::size_t>(image.size(), kFirstSectorSize));
  // The download programs the valid marker over the bytes it sent.
  for (std::size_t i = 0; i < family.validMarker.size() && i < sector.size(); ++i) {
    // Programming only clears bits, so the result is the image ANDed with the marker; for example,
    // 0xFF under 0x5A gives 0x5A.
    sector[i] &= family.validMarker[i];
  }
  return sector;
}

bool CutOffFrom(std::span<const std::uint8_t> flash, std::span<const std::uint8_t> expected) {
  if (flash.size() != expected.size()) return false;
  bool differs = false;
  for (std::size_t i = 0; i < flash.size(); ++i) {
    // Any bit that is 0 in flash but 1 in expected rules out a cut-off. For example, with expected
    // 0x0F, flash 0x1F qualifies, while 0x0E does not.
    if ((flash[i] & expected[i]) != expected[i]) return false;
    differs = differs || flash[i] != expected[i];
  }
  return differs;
}

}  // namespace torvane
