/*
 * Drives the camera's serial flash by hand through single-byte register writes. Chip select is
 * asserted, then the opcode and its address or data bytes go to the transmit register one at a
 * time, each followed by a busy wait, and then chip select is released. WaitSpiIdle and
 * PollFlashStatus share the timedOut_ latch, so once either bound expires, later loops make only
 * one attempt. ProgramRecord folds that latch into its result.
 */
#include "flash/flash_engine.h"

#include "channel/register_access.h"
#include "protocol/camera_protocol.h"

namespace torvane {

namespace {
constexpr std::uint8_t kOpWriteDisable = 0x04;
constexpr std::uint8_t kOpWriteEnable = 0x06;
constexpr std::uint8_t kOpEnableWriteStatus = 0x50;
constexpr std::uint8_t kOpReadStatus = 0x05;
constexpr std::uint8_t kOpWriteStatus = 0x01;
constexpr std::uint8_t kOpProgram = 0x02;
}  // namespace

HRESULT FlashEngine::WriteRegister(std::uint16_t address, std::uint8_t value) {
  if (!channel()) return E_POINTER;
  return torvane::WriteRegister(*channel(), address, value);
}

HRESULT FlashEngine::ReadRegister(std::uint16_t address, std::uint8_t* value) {
  if (!channel()) return E_POINTER;
  return torvane::ReadRegister(*channel(), address, value);
}

bool FlashEngine::WaitSpiIdle() {
  // After one expiry the bridge is taken as dead: one read, no spinning.
  const std::uint32_t limit = timedOut_ ? 1 : kSpiIdleReadLimit;
  for (std::uint32_t i = 0; i < limit; ++i) {
    // A failed read leaves the preset nonzero byte, so it counts as busy.
    std::uint8_t busy = 0xFF;
    ReadRegister(REG_SPI_BUSY, &busy);
    // The first zero read ends the wait, so a bridge that never clears costs 1000 reads.
    if (busy == 0) return true;
  }
  timedOut_ = true;
  return false;
}

void FlashEngine::SendWriteDisable() {
  WriteRegister(REG_SPI_CONTROL, kSpiBridgeEnable);
  Send(kOpWriteDisable);
  WaitSpiIdle();
}

int FlashEngine::CycleDownloadMode() {
  if (!channel()) return 0;
  const std::uint8_t enter = 1;
  const std::uint8_t leave = 0;
  channel()->SetSelector(SEL_DOWNLOAD_MODE, 1, &enter);
  // The enter request's status is ignored, and only leaving decides the result.
  return Succeeded(channel()->SetSelector(SEL_DOWNLOAD_MODE, 1, &leave)) ? 1 : 0;
}

int FlashEngine::ReadFlashId(std::uint8_t command, std::uint8_t out[3]) {
  SendWriteDisable();
  Assert();
  Send(command);
  // For any command other than kCmdJedecId, three zero bytes are clocked out after the opcode
  // before the answer is read.
  if (command != kCmdJedecId) {
    WaitSpiIdle();
    for (int i = 0; i < 3; ++i) {
      Send(0x00);
      WaitSpiIdle();
    }
  }
  for (int i = 0; i < 3; ++i) {
    std::uint8_t discarded = 0;
    // Each answer byte is preceded by a read of REG_SPI_RX_START whose value is dropped, and the
    // byte itself then comes from REG_SPI_RX.
    ReadRegister(REG_SPI_RX_START, &discarded);
    WaitSpiIdle();
    ReadRegister(REG_SPI_RX, &out[i]);
    WaitSpiIdle();
  }
  Release();
  return 1;
}

HRESULT FlashEngine::EnableCommand(std::uint8_t opcode) {
  WriteRegister(REG_SPI_CONTROL, kSpiBridgeEnable);
  Assert();
  Send(opcode);
  WaitSpiIdle();
  return Release();
}

HRESULT FlashEngine::WriteEnable() { return EnableCommand(kOpWriteEnable); }

HRESULT FlashEngine::EnableWriteStatus() { return EnableCommand(kOpEnableWriteStatus); }

std::uint8_t FlashEngine::PollFlashStatus() {
  WriteRegister(REG_SPI_CONTROL, kSpiBridgeEnable);
  const std::uint32_t limit = timedOut_ ? 1 : kFlashStatusPollLimit;
  std::uint8_t status = 0;
  for (std::uint32_t cycle = 0; cycle < limit; ++cycle) {
    Assert();
    Send(kOpReadStatus);
    WaitSpiIdle();
    std::uint8_t discarded = 0;
    ReadRegister(REG_SPI_RX_START, &discarded);
    WaitSpiIdle();
    // A failed read keeps the preset busy bit, so it is polled again.
    status = 0x01;
    ReadRegister(REG_SPI_RX, &status);
    Release();
    // Bit 0 set means busy, so 0x02 returns at once while 0x03 is polled again.
    if ((status & 0x01) == 0) return status;
  }
  timedOut_ = true;
  return status;
}

int FlashEngine::ProgramRecord(const FlashWriteRecord& record) {
  if (Failed(WriteRegister(REG_SPI_CONTROL, kSpiBridgeEnable))) return 0;
  WriteEnable();
  if (Failed(Assert())) return 0;
  if (Failed(Send(kOpProgram))) return 0;
  WaitSpiIdle();
  for (std::uint8_t byte : record.address) {
    if (Failed(Send(byte))) return 0;
    WaitSpiIdle();
  }
  // count is clamped to the 33 data bytes, so a count of 40 sends 33.
  const std::uint16_t count = record.count > record.data.size()
                                  ? static_cast<std::uint16_t>(record.data.size())
                                  : record.count;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (Failed(Send(record.data[i]))) return 0;
    WaitSpiIdle();
  }
  if (Failed(Release())) return 0;
  PollFlashStatus();
  SendWriteDisable();
  const bool disabled = Succeeded(WriteRegister(REG_SPI_CONTROL, 0));
  // An expired bound, whether during this record or earlier and not cleared, fails the record even
  // when every write succeeded.
  return disabled && !timedOut_ ? 1 : 0;
}

void FlashEngine::WriteStatusRegister(std::uint8_t value, bool useEnableWriteStatus) {
  // Nothing is written when the polled status already equals value.
  if (PollFlashStatus() == value) return;
  if (useEnableWriteStatus) {
    EnableWriteStatus();
  } else {
    WriteEnable();
  }
  WriteRegister(REG_SPI_CONTROL, kSpiBridgeEnable);
  Assert();
  Send(kOpWriteStatus);
  WaitSpiIdle();
  Send(value);
  WaitSpiIdle();
  Release();
  PollFlashStatus();
}

}  // namespace torvane
