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

#include "emulator/deterministic_random.h"
#include "emulator/flash_parts.h"

namespace torvane::emulator {

// One program, erase or status write as it ran on the part's clock, with
// what it changed, so that power lost within it can leave it part done.
struct FlashOperation {
  std::uint64_t start = 0;  // on the part's clock, in microseconds
  std::uint64_t duration = 0;
  std::uint32_t address = 0;         // first byte of the range it covers
  std::vector<std::uint8_t> before;  // the range as it was
  std::vector<std::uint8_t> after;   // as the operation leaves it when it completes
  bool statusWrite = false;
  std::uint8_t statusBefore = 0;  // a status write: the register before it
};

// Whether a timed part's write-in-progress bit follows its operation's time
// alone, or clears only once both the time and the configured status reads
// have passed.
enum class BusyUntil { Time, TimeAndPolls };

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

  // From now on an operation takes its time under timing on the part's
  // clock and keeps the part busy for it (and, with TimeAndPolls, for the
  // configured number of status reads too).
  void SetTiming(const FlashTiming& timing, BusyUntil until = BusyUntil::Time) {
    timing_ = timing;
    busyUntil_ = until;
  }
  // Time passing outside the part (a USB request, the camera's own work).
  void Elapse(std::uint32_t micros) {
    now_ += micros;
    busyMicros_ = busyMicros_ > micros ? busyMicros_ - micros : 0;
  }
  // The part's clock: microseconds elapsed and status reads timed so far.
  std::uint64_t now() const { return now_; }

  // Power loss. The operation running at the instant (on the part's clock)
  // is left part done: of the bits it changes (0s an erase sets, 1s a
  // program clears) each has changed with the probability of the elapsed
  // fraction of its time, drawn from random; a status write keeps the old
  // value. Operations noted since Watch that start after the instant never
  // happen. From then on the part is dead: it answers nothing and changes
  // nothing.
  void LosePower(std::uint64_t instant, SplitMix64& random);
  // Notes every operation started from now on, for LosePower and
  // watchedOperations; ends with LosePower.
  void Watch();
  const std::vector<FlashOperation>& watchedOperations() const { return watched_; }
  // The last operation the part started, running or not.
  const std::optional<FlashOperation>& lastOperation() const { return last_; }
  // Whether an operation runs at this instant of the clock.
  bool RunningAt(std::uint64_t instant) const;
  bool powered() const { return powered_; }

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
  void ExecuteErase(std::uint32_t size, std::uint64_t micros);
  void ExecuteStatusWrite();
  // Common gate of the three modifying operations; false when refused.
  bool MayModify(const char* what);
  // Counts an accepted program or erase; false when it is to be lost.
  bool Performs();
  // Starts the operation's time (under a timing, if one is set) and notes
  // it; operation.before and after are the range it changed.
  void StartOperation(FlashOperation operation, std::uint64_t busyMicros);
  // A range as it is now, for an operation's before or after.
  std::vector<std::uint8_t> Range(std::uint32_t address, std::uint32_t size) const;
  // The time of a program of count bytes.
  std::uint64_t ProgramMicros(std::uint32_t count) const;
  void LeavePartDone(const FlashOperation& operation, std::uint64_t elapsed,
                     SplitMix64& random);
  void Undo(const FlashOperation& operation);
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
  BusyUntil busyUntil_ = BusyUntil::Time;
  std::uint64_t busyMicros_ = 0;
  std::uint64_t now_ = 0;
  std::optional<FlashOperation> last_;
  bool watching_ = false;
  std::vector<FlashOperation> watched_;
  bool powered_ = true;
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
