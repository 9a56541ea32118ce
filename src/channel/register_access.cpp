/*
 * Reads and writes one camera register as two selector requests. The 16-bit address goes
 * little-endian to SEL_REG_ADDRESS, then one value byte goes through SEL_REG_VALUE.
 */
#include "channel/register_access.h"

#include "protocol/camera_protocol.h"

namespace torvane {

namespace {
// The address request's status is dropped here, but a failure still counts in the channel's
// failedRequests.
void SetAddress(ControlChannel& channel, std::uint16_t address) {
  std::uint8_t bytes[2];
  PutLe16(bytes, address);
  channel.SetSelector(SEL_REG_ADDRESS, 2, bytes);
}
}  // namespace

HRESULT WriteRegister(ControlChannel& channel, std::uint16_t address, std::uint8_t value) {
  SetAddress(channel, address);
  return channel.SetSelector(SEL_REG_VALUE, 1, &value);
}

HRESULT ReadRegister(ControlChannel& channel, std::uint16_t address, std::uint8_t* value) {
  SetAddress(channel, address);
  return channel.GetSelector(SEL_REG_VALUE, 1, value);
}

}  // namespace torvane
