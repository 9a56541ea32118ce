// Camera register access through the control channel (the register map and
// the access sequence: protocol/camera_protocol.h).
#pragma once

#include <cstdint>

#include "channel/control_channel.h"
#include "protocol/camera_protocol.h"

namespace torvane {

// The status of the value request; the address request's is not examined.
HRESULT WriteRegister(ControlChannel& channel, std::uint16_t address, std::uint8_t value);
// The status of the value request; *value is meaningful only on success.
HRESULT ReadRegister(ControlChannel& channel, std::uint16_t address, std::uint8_t* value);

}  // namespace torvane
