// The camera's register bridge to its serial flash and the hand-built
// serial-flash commands sent through it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "channel/camera_discovery.h"
#include "channel/control_channel.h"
#include "channel/register_access.h"
#include "platform/kernel_streaming.h"

namespace torvane {

using FlashKind = std::uint8_t;
using FlashTypeCode = std::uint8_t;

// Bounds on the two busy loops. A byte transfer ends within microseconds,
// so a thousand busy reads (about a second at a millisecond per USB request)
// means the bridge is dead. A status poll cycle costs about fourteen
// requests; 2,000 cycles (roughly half a minute on a camera) outlast any
// erase of the parts in use.
inline constexpr std::uint32_t kSpiIdleReadLimit = 1000;
inline constexpr std::uint32_t kFlashStatusPollLimit = 2000;

// The identification commands, asked by flash identification in this order: 0xAB and 0x9F only
// after a silent 0x90 answer.
inline constexpr std::uint8_t kCmdManufacturerId = 0x90;
inline constexpr std::uint8_t kCmdElectronicSignature = 0xAB;
inline constexpr std::uint8_t kCmdJedecId = 0x9F;

struct FlashWriteRecord {
  std::array<std::uint8_t, 3> address{};  // most significant byte first
  std::array<std::uint8_t, 33> data{};
  std::uint16_t count = 0;
};

class FlashEngine {
 public:
  FlashEngine() = default;
  FlashEngine(const FlashEngine&) = delete;
  FlashEngine& operator=(const FlashEngine&) = delete;

  HRESULT WriteRegister(std::uint16_t address, std::uint8_t value);
  HRESULT ReadRegister(std::uint16_t address, std::uint8_t* value);

  // Reads REG_SPI_BUSY until it reads 0. False when the bound expired (the
  // expiry is also latched, see TimedOut).
  bool WaitSpiIdle();
  void SendWriteDisable();
  // 1 when leaving download mode succeeded, else 0; 0 without a channel.
  int CycleDownloadMode();
  // Always 1.
  int ReadFlashId(std::uint8_t command, std::uint8_t out[3]);
  HRESULT WriteEnable();
  HRESULT EnableWriteStatus();
  // The status byte last read; bit 0 clear unless the bound expired.
  std::uint8_t PollFlashStatus();
  // 1 on success, 0 when a write that must succeed failed or a busy bound
  // expired.
  int ProgramRecord(const FlashWriteRecord& record);
  void WriteStatusRegister(std::uint8_t value, bool useEnableWriteStatus);

  // Whether a busy bound has expired since the last ClearTimeout. Once it
  // has, later waits give up at once instead of spinning again on a camera
  // that has stopped answering; the requests themselves still go out.
  bool TimedOut() const { return timedOut_; }
  void ClearTimeout() { timedOut_ = false; }

  // The channel of the bound camera; null when none is bound.
  ControlChannel* channel() const { return connection.channel(); }

  CameraConnection connection;
  FlashKind flashKind = 0;
  // Written to REG_SPI_CS to assert chip select; 2 minus it releases.
  std::uint8_t chipSelectLevel = 0;

 private:
  HRESULT Assert() { return WriteRegister(REG_SPI_CS, chipSelectLevel); }
  HRESULT Release() {
    return WriteRegister(REG_SPI_CS, static_cast<std::uint8_t>(2 - chipSelectLevel));
  }
  HRESULT Send(std::uint8_t byte) { return WriteRegister(REG_SPI_TX, byte); }
  HRESULT EnableCommand(std::uint8_t opcode);

  bool timedOut_ = false;
};

}  // namespace torvane
