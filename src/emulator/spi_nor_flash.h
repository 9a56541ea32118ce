// A serial NOR flash at the level of its pins: chip select and one byte
// clocked each way per transfer. Commands take effect the way they do on
// the real parts: a program, erase or status write executes when chip
// select is released, needs the write-enable latch beforehand, leaves the
// part busy for a while, and does nothing to a protected array.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "emulator/flash_parts.h"

namespace torvane::emulator {

// Operation times of a slow part, for a flash whose busy time is measured
// in time rather than in status reads. Time passes through Elapse and with
// every status read.
struct FlashTiming {
  std::uint32_t sectorEraseMicros = 0;  // per 4 KiB erased
  std::uint32_t pageProgramMicros = 0;
  std::uint32_t statusWriteMicros = 0;
  std::uint32_t statusReadMicros = 0;
};

// The slowest parts in the field: sector erase up to 400 ms, page program up
// to 5 ms, status write up to 15 ms.
inline constexpr FlashTiming kSlowFlashTiming = {400'000, 5'000, 15'000, 250};

class SpiNorFlash {
 public:
  // Receives one line for each command the part refused or ignored.
  using RejectSink = std::function<void(const std::string&)>;

  // wipPollsPerOperation: status reads for which the write-in-progress bit
  // stays set after an operation; stuckWip keeps it set for good.
  SpiNorFlash(const FlashPart& part, std::uint32_t wipPollsPerOperation, bool stuckWip,
              RejectSink reject);

  // Chip select driven active; starts a new command. No effect while
  // already selected.
  void Select();
  // One byte out to the part and the byte it drives back (0xFF where it
  // drives nothing). Ignored, and answered with 0xFF, while not selected.
  std::uint8_t Transfer(std::uint8_t out);
  // Chip select released: the command ends and executes.
  void Deselect();

  bool selected() const { return selected_; }
  const FlashPart& part() const { return part_; }

  std::span<const std::uint8_t> contents() const { return memory_; }
  // Replaces the array; anything but kFlashSize bytes is refused (false).
  bool Load(std::span<const std::uint8_t> contents);

  // The status byte the next status read would return, without counting as
  // a read.
  std::uint8_t PeekStatus() const;
  // Sets the status register as a test or a factory would: bit 1 (write
  // enable) and bits 2..7 from the value; bit 0 reflects operations only.
  void SetStatus(std::uint8_t value);
  bool WriteInProgress() const { return wipStuck_ || wipRemaining_ > 0 || busyMicros_ > 0; }

  // From now on an operation keeps the part busy for its time under timing
  // instead of for a number of status reads.
  void SetTiming(const FlashTiming& timing) { timing_ = timing; }
  // Time passing outside the part (a USB request, the camera's own work).
  void Elapse(std::uint32_t micros) { busyMicros_ = busyMicros_ > micros ? busyMicros_ - micros : 0; }

  // Programs and erases the part accepted so far, counted from 1.
  std::uint32_t operationCount() const { return operations_; }
  // A worn or marginal part: the programs or erases with these numbers are
  // accepted (write enable consumed, busy for the usual time) but leave the
  // array as it was.
  void SetLostOperations(std::vector<std::uint32_t> numbers) { lostOperations_ = std::move(numbers); }

 private:
  enum class Phase { Idle, Ignored, Active };

  void BeginCommand(std::uint8_t opcode);
  void ExecuteAtDeselect();
  void ExecuteProgram();
  void ExecuteAaiProgram();
  void ExecuteErase(std::uint32_t size);
  void ExecuteStatusWrite();
  // Common gate of the three modifying operations; false when refused.
  bool MayModify(const char* what);
  // Counts an accepted program or erase; false when it is to be lost.
  bool Performs();
  // busyMicros: the operation's time under a timing, if one is set.
  void StartOperation(std::uint64_t busyMicros);
  std::uint8_t ReadStatusForHost();
  void Reject(const std::string& line) const;

  const FlashPart& part_;
  std::uint32_t wipPollsPerOperation_;
  bool stuckWipConfig_;
  RejectSink reject_;

  std::vector<std::uint8_t> memory_;
  std::uint8_t status_ = 0;  // bits 1..7; bit 0 is derived
  std::uint32_t operations_ = 0;
  std::vector<std::uint32_t> lostOperations_;
  std::uint32_t wipRemaining_ = 0;
  std::optional<FlashTiming> timing_;
  std::uint64_t busyMicros_ = 0;
  bool wipStuck_ = false;
  // 0x50 was the last command; a status write right after it is allowed on
  // parts that need it.
  bool enableWriteStatusArmed_ = false;

  // Inside an auto-address-increment sequence: only 0xAF, write disable and
  // status reads are taken, and the write-enable latch stays set.
  bool aai_ = false;
  std::uint32_t aaiAddress_ = 0;
  std::uint8_t aaiData_ = 0;

  bool selected_ = false;
  Phase phase_ = Phase::Idle;
  std::uint8_t opcode_ = 0;
  std::uint32_t count_ = 0;  // bytes of this command, opcode included
  std::uint32_t address_ = 0;
  bool statusWriteEnabledByEwsr_ = false;
  std::uint8_t statusValue_ = 0;
  std::array<std::uint8_t, kPageSize> pageData_{};
  std::array<bool, kPageSize> pageMask_{};
};

}  // namespace torvane::emulator
