/*
 * Checks the flash by reading it back, and marks a failed update in flash byte 0. FlashHolds fills
 * its buffer with the complement of each expected byte, reads the image range over it and
 * compares. MarkFlashForRepair repeats read, check and program on byte 0 until the check holds or
 * its attempts run out.
 */
#include "programming/flash_confirmation.h"

#include <algorithm>
#include <array>
#include <vector>

#include "flash/flash_readback.h"
#include "programming/firmware_image.h"

namespace torvane {

namespace {

// MarkFlashForRepair reads byte 0 up to three times and programs it between reads, at most twice.
constexpr int kInvalidationAttempts = 2;

// Blocks of up to kMaxFlashBlockLength starting below the image's end stay
// within twice the image.
constexpr std::size_t kReadBackAreaSize = 2 * static_cast<std::size_t>(kImageSize);

bool ReadFlashByte0(FlashEngine& engine, const SettingsSource& settings, std::uint8_t* byte0) {
  std::array<std::uint8_t, 1> area{};
  // A read that does not report 1 leaves byte0 untouched.
  if (ReadFlashRange(engine, settings, area.data(), area.size(), 0, 1) != 1) return false;
  *byte0 = area[0];
  return true;
}

}  // namespace

bool FlashHolds(FlashEngine& engine, const SettingsSource& settings, const std::uint8_t* expected,
                std::uint32_t length) {
  // A length of 0 compares nothing, so it passes whenever the read-back succeeds.
  if (length > kImageSize || (length > 0 && !expected)) return false;
  // Pre-filled with the complement: a byte the camera leaves unwritten
  // cannot match.
  std::vector<std::uint8_t> area(kReadBackAreaSize);
  std::transform(expected, expected + length, area.begin(),
                 [](std::uint8_t b) { return static_cast<std::uint8_t>(~b); });
  // The read always covers all 0x10000 addresses, whatever length is.
  if (ReadFlashRange(engine, settings, area.data(), area.size(), 0, kImageSize) != 1) {
    return false;
  }
  return std::equal(expected, expected + length, area.begin());
}

bool MarkFlashForRepair(FlashEngine& engine, const SettingsSource& settings) {
  if (!engine.channel()) return false;
  const ChipFamily family = engine.channel()->chipFamily;
  FlashWriteRecord invalidate;
  invalidate.data[0] = MARK_INVALIDATED;
  invalidate.count = 1;
  for (int attempt = 0;; ++attempt) {
    std::uint8_t byte0 = 0;
    if (ReadFlashByte0(engine, settings, &byte0) && FlashAwaitsRepair(family, byte0)) return true;
    // Checked after the read, so the last attempt only reads and does not program.
    if (attempt == kInvalidationAttempts) return false;
    engine.ProgramRecord(invalidate);
  }
}

}  // namespace torvane
