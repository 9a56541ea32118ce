// Confirming from the flash itself what a download claims: the camera's own
// acknowledgements and checksum cover what it received, not what its flash
// now holds.
#pragma once

#include <cstdint>

#include "flash/flash_engine.h"
#include "flash/settings_source.h"

namespace torvane {

// Whether flash bytes 0 .. length-1 equal expected. The whole flash is read
// back and every request of the read must succeed: bytes the camera did not
// deliver never pass.
bool FlashHolds(FlashEngine& engine, const SettingsSource& settings, const std::uint8_t* expected,
                std::uint32_t length);

// After a failed download that may have touched the flash: leaves flash
// byte 0 showing an unconfirmed update (FlashAwaitsRepair), so that the next
// update takes the camera whatever its half-written version field reads.
// Reads byte 0 and programs MARK_INVALIDATED over it when it does not show
// that already, at most twice. True when byte 0 was read back so.
bool MarkFlashForRepair(FlashEngine& engine, const SettingsSource& settings);

}  // namespace torvane
