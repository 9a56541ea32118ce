/*
 * Emulates a serial NOR flash one byte at a time: Select starts a command, Transfer takes the
 * opcode through BeginCommand and then gathers address and data or answers reads, and Deselect
 * runs modifying commands through ExecuteAtDeselect. Program, erase and status write go through a
 * write-enable and protection check, may be dropped by Performs, change the array, and then
 * StartOperation records the range before and after and marks the part busy by time, by status
 * polls or for good. LosePower later uses those records to undo or half-apply operations, and then
 * leaves the part unpowered.
 */
#include "emulator/spi_nor_flash.h"

#include <algorithm>
#include <cstdio>

namespace torvane::emulator {
namespace {

// kFlashSize is a power of two, so the mask wraps addresses at 64 KiB: a read that passes 0xFFFF
// goes on at 0x0000.
constexpr std::uint32_t kAddressMask = kFlashSize - 1;

std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  // Pads to at least digits uppercase hex digits, so Hex(0x7A, 2) gives "0x7A"; 16 chars hold
  // "0x", eight digits and the terminator.
  std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
  return text;
}

// EraseSize already returns 0 for commands the part lacks, so this is false for those too.
bool IsErase(const FlashPart& part, std::uint8_t opcode) { return part.EraseSize(opcode) != 0; }

}  // namespace

// The array starts fully erased, 0xFF everywhere.
SpiNorFlash::SpiNorFlash(const FlashPart& part, std::uint32_t wipPollsPerOperation, bool stuckWip,
                         RejectSink reject)
    : part_(part),
      wipPollsPerOperation_(wipPollsPerOperation),
      stuckWipConfig_(stuckWip),
      reject_(std::move(reject)),
      memory_(kFlashSize, 0xFF) {}

void SpiNorFlash::Reject(const std::string& line) const {
  if (reject_) reject_("flash " + Hex(part_.code, 2) + ": " + line);
}

void SpiNorFlash::Select() {
  // Does nothing while unpowered; count_ and address_ are reset so the next byte is taken as an
  // opcode and the address shifts in from zero.
  if (selected_ || !powered_) return;
  selected_ = true;
  phase_ = Phase::Idle;
  count_ = 0;
  address_ = 0;
}

void SpiNorFlash::BeginCommand(std::uint8_t opcode) {
  opcode_ = opcode;
  // Enable-write-status covers only the command right after it.
  statusWriteEnabledByEwsr_ = enableWriteStatusArmed_;
  enableWriteStatusArmed_ = false;
  // Checks run in order: busy, then not implemented, then outside an auto-address-increment
  // sequence; only a status read passes while busy.
  if (WriteInProgress() && opcode != kCmdReadStatus) {
    Reject("command " + Hex(opcode, 2) + " ignored while a write is in progress");
    phase_ = Phase::Ignored;
    return;
  }
  if (!part_.Implements(opcode)) {
    Reject("command " + Hex(opcode, 2) + " not implemented");
    phase_ = Phase::Ignored;
    return;
  }
  if (aai_ && opcode != kCmdAaiProgram && opcode != kCmdWriteDisable &&
      opcode != kCmdReadStatus) {
    Reject("command " + Hex(opcode, 2) + " ignored inside auto-address-increment programming");
    phase_ = Phase::Ignored;
    return;
  }
  phase_ = Phase::Active;
  if (opcode == kCmdProgram) {
    // Clearing the mask means only bytes clocked in by this program are applied at deselect.
    pageMask_.fill(false);
  }
}

std::uint8_t SpiNorFlash::ReadStatusForHost() {
  const std::uint8_t value = PeekStatus();
  // The value is taken before the count drops, so with wipPollsPerOperation 2 (and no time left)
  // two reads show WIP and the third shows it clear. Elapse also shortens busyMicros_.
  if (!wipStuck_ && wipRemaining_ > 0) --wipRemaining_;
  if (timing_) Elapse(timing_->statusReadMicros);
  return value;
}

std::uint8_t SpiNorFlash::Transfer(std::uint8_t out) {
  // A dead part answers 0xFF and reports nothing.
  if (!powered_) return 0xFF;
  if (!selected_) {
    Reject("byte " + Hex(out, 2) + " clocked with chip select released");
    return 0xFF;
  }
  ++count_;
  if (count_ == 1) {
    BeginCommand(out);
    return 0xFF;
  }
  // After an ignored opcode every further byte gets 0xFF and nothing is recorded.
  if (phase_ != Phase::Active) return 0xFF;

  // Bytes 2..4 of addressed commands carry the address, most significant
  // first.
  const auto takeAddress = [&] {
    if (count_ >= 2 && count_ <= 4) {
      // Bytes 0x01, 0x23, 0x45 give 0x012345; the value is not masked here but wherever it is
      // used.
      address_ = (address_ << 8) | out;
      return true;
    }
    return false;
  };
  switch (opcode_) {
    case kCmdRead:
      if (takeAddress()) return 0xFF;
      return memory_[address_++ & kAddressMask];
    case kCmdFastRead:
      // Byte 5 is the dummy byte, so data starts at byte 6.
      if (takeAddress() || count_ == 5) return 0xFF;  // one dummy byte
      return memory_[address_++ & kAddressMask];
    case kCmdReadStatus:
      return ReadStatusForHost();
    case kCmdReadIdLegacy:
      if (takeAddress()) return 0xFF;
      // Answers begin at byte 5; (count_ - 5) % 3 repeats the three bytes, so byte 8 gives the
      // first byte again.
      return part_.answer90[(count_ - 5) % 3];
    case kCmdReadSignature:
      if (takeAddress()) return 0xFF;
      return part_.answerAB[(count_ - 5) % 3];
    case kCmdJedecId:
      // No address bytes, so the answer starts at byte 2.
      return part_.answer9F[(count_ - 2) % 3];
    case kCmdProgram:
      if (takeAddress()) return 0xFF;
      // The page buffer wraps: byte k lands at page offset (start + k), and
      // a later byte replaces an earlier one at the same offset.
      {
        // Only the low byte of the address matters: start offset 0xF0 and data byte 17 (count_ 21)
        // give (0xF0 + 16) % 256 = 0, the start of the page.
        const std::uint32_t offset = (address_ + (count_ - 5)) % kPageSize;
        pageData_[offset] = out;
        pageMask_[offset] = true;
      }
      return 0xFF;
    case kCmdWriteStatus:
      // Only the second byte is kept; any more make the length check at deselect fail.
      if (count_ == 2) statusValue_ = out;
      return 0xFF;
    case kCmdAaiProgram:
      // The first command of a sequence carries the address.
      if (!aai_ && takeAddress()) return 0xFF;
      // Data is byte 5 in the first cycle (after the address) and byte 2 in each later one.
      if (count_ == (aai_ ? 2u : 5u)) aaiData_ = out;
      return 0xFF;
    default:
      if (IsErase(part_, opcode_)) takeAddress();
      return 0xFF;
  }
}

void SpiNorFlash::Deselect() {
  if (!selected_) return;
  selected_ = false;
  // Commands that were ignored at their opcode do nothing when deselected.
  if (phase_ == Phase::Active) ExecuteAtDeselect();
  phase_ = Phase::Idle;
  count_ = 0;
}

void SpiNorFlash::ExecuteAtDeselect() {
  // Single-byte commands latch only when chip select rises right after the
  // eighth bit.
  const auto exactLength = [&](std::uint32_t expected) {
    // Write enable followed by one stray byte ends with count_ 2 and is refused.
    if (count_ == expected) return true;
    Reject("command " + Hex(opcode_, 2) + " ended after " + std::to_string(count_) +
           " bytes, ignored");
    return false;
  };
  switch (opcode_) {
    case kCmdWriteEnable:
      if (exactLength(1)) status_ |= kStatusWel;
      return;
    case kCmdWriteDisable:
      if (exactLength(1)) {
        status_ &= static_cast<std::uint8_t>(~kStatusWel);
        // Write disable also ends an auto-address-increment sequence.
        aai_ = false;
      }
      return;
    case kCmdAaiProgram:
      if (exactLength(aai_ ? 2 : 5)) ExecuteAaiProgram();
      return;
    case kCmdEnableWriteStatus:
      if (exactLength(1)) enableWriteStatusArmed_ = true;
      return;
    case kCmdWriteStatus:
      if (exactLength(2)) ExecuteStatusWrite();
      return;
    case kCmdProgram:
      // With count_ exactly 4 the program still runs with no data bytes: nothing changes, but
      // write enable is used and the time of one byte is taken.
      if (count_ < 4) {
        Reject("program ended inside its address, ignored");
        return;
      }
      ExecuteProgram();
      return;
    default:
      break;
  }
  // Reads and identification commands reach this point too; their EraseSize is 0, so nothing
  // happens.
  const std::uint32_t eraseSize = part_.EraseSize(opcode_);
  if (eraseSize != 0) {
    const bool chipErase = opcode_ == kCmdChipEraseC7 || opcode_ == kCmdChipErase60;
    std::uint64_t micros = 0;
    if (timing_) {
      micros = chipErase                 ? timing_->chipEraseMicros
               : eraseSize == 0x10000    ? timing_->block64EraseMicros
               : eraseSize == 0x8000     ? timing_->block32EraseMicros
                                         : timing_->sectorEraseMicros;
    }
    // Chip erase must be the opcode alone; the other erases need exactly the opcode and three
    // address bytes.
    if (exactLength(chipErase ? 1 : 4)) ExecuteErase(eraseSize, micros);
  }
}

bool SpiNorFlash::MayModify(const char* what) {
  if ((status_ & kStatusWel) == 0) {
    Reject(std::string(what) + " without write enable, ignored");
    return false;
  }
  // Any protect bit refuses every address, not just a protected region.
  if ((status_ & kStatusBlockProtect) != 0) {
    Reject(std::string(what) + " refused: block protection set (status " + Hex(PeekStatus(), 2) +
           ")");
    return false;
  }
  return true;
}

void SpiNorFlash::StartOperation(FlashOperation operation, std::uint64_t busyMicros) {
  // Every started operation clears the latch; ExecuteAaiProgram sets it again afterwards.
  status_ &= static_cast<std::uint8_t>(~kStatusWel);
  const std::uint64_t duration = timing_ ? busyMicros : 0;
  if (stuckWipConfig_) {
    wipStuck_ = true;
  } else {
    const bool timeAlone = timing_ && busyUntil_ == BusyUntil::Time;
    // With a timing and BusyUntil::Time, polls count for nothing; without a timing the duration is
    // 0 and only polls keep WIP set.
    wipRemaining_ = timeAlone ? 0 : wipPollsPerOperation_;
    busyMicros_ = duration;
  }
  operation.start = now_;
  operation.duration = duration;
  // Only operations started after Watch go into watched_.
  if (watching_) watched_.push_back(operation);
  last_ = std::move(operation);
}

std::vector<std::uint8_t> SpiNorFlash::Range(std::uint32_t address, std::uint32_t size) const {
  return {memory_.begin() + address, memory_.begin() + address + size};
}

std::uint64_t SpiNorFlash::ProgramMicros(std::uint32_t count) const {
  if (!timing_) return 0;
  const std::uint64_t bytes = std::uint64_t{timing_->byteProgramMicros} * std::max(count, 1u);
  // With 9 us a byte and 1400 us a page, 10 bytes take 90 us and 256 bytes are capped at 1400 us.
  return std::min<std::uint64_t>(bytes, timing_->pageProgramMicros);
}

bool SpiNorFlash::Performs() {
  // Counting starts at 1, so SetLostOperations({2}) drops the second accepted program or erase;
  // status writes are not counted.
  ++operations_;
  return std::find(lostOperations_.begin(), lostOperations_.end(), operations_) ==
         lostOperations_.end();
}

void SpiNorFlash::ExecuteProgram() {
  const std::uint32_t start = address_ & kAddressMask;
  if (!MayModify(("program at " + Hex(start, 4)).c_str())) return;
  // The whole page of the start address is recorded, since the wrapped buffer may touch any of its
  // bytes.
  const std::uint32_t page = start & ~(kPageSize - 1);
  FlashOperation operation;
  operation.address = page;
  operation.before = Range(page, kPageSize);
  const auto count =
      static_cast<std::uint32_t>(std::count(pageMask_.begin(), pageMask_.end(), true));
  if (Performs()) {
    for (std::uint32_t offset = 0; offset < kPageSize; ++offset) {
      // Programming can only clear bits: 0xF0 programmed with 0x3C leaves 0x30.
      if (pageMask_[offset]) memory_[page + offset] &= pageData_[offset];
    }
  }
  // A lost operation ends with after equal to before, so a later power loss has nothing to change
  // in it.
  operation.after = Range(page, kPageSize);
  StartOperation(std::move(operation), ProgramMicros(count));
}

void SpiNorFlash::ExecuteAaiProgram() {
  const std::uint32_t at = (aai_ ? aaiAddress_ : address_) & kAddressMask;
  if (!MayModify(("auto-address-increment program at " + Hex(at, 4)).c_str())) return;
  FlashOperation operation;
  operation.address = at;
  operation.before = Range(at, 1);
  if (Performs()) memory_[at] &= aaiData_;
  operation.after = Range(at, 1);
  aai_ = true;
  // Not masked here; the next cycle masks it, so 0xFFFF is followed by 0x0000.
  aaiAddress_ = at + 1;
  StartOperation(std::move(operation), timing_ ? timing_->aaiProgramMicros : 0);
  // Kept set so the next 0xAF cycle needs no write enable of its own.
  status_ |= kStatusWel;
}

void SpiNorFlash::ExecuteErase(std::uint32_t size, std::uint64_t micros) {
  // Aligns down to the erase size: a sector erase at 0x1234 clears 0x1000 to 0x1FFF, and a chip
  // erase always starts at 0.
  const std::uint32_t base = address_ & kAddressMask & ~(size - 1);
  if (!MayModify(("erase of " + Hex(size, 5) + " bytes at " + Hex(base, 4)).c_str())) return;
  FlashOperation operation;
  operation.address = base;
  operation.before = Range(base, size);
  if (Performs()) std::fill_n(memory_.begin() + base, size, std::uint8_t{0xFF});
  operation.after = Range(base, size);
  StartOperation(std::move(operation), micros);
}

void SpiNorFlash::ExecuteStatusWrite() {
  // Parts needing 0x50 ignore the write-enable latch for this check.
  const bool allowed = part_.StatusWriteNeedsEnableWriteStatus() ? statusWriteEnabledByEwsr_
                                                                 : (status_ & kStatusWel) != 0;
  if (!allowed) {
    Reject(part_.StatusWriteNeedsEnableWriteStatus()
               ? "status write without enable-write-status (0x50) right before it, ignored"
               : "status write without write enable, ignored");
    return;
  }
  FlashOperation operation;
  operation.statusWrite = true;
  operation.statusBefore = status_;
  // Bits 0 and 1 are not writable.
  status_ = static_cast<std::uint8_t>((statusValue_ & 0xFC) | (status_ & kStatusWel));
  StartOperation(std::move(operation), timing_ ? timing_->statusWriteMicros : 0);
}

bool SpiNorFlash::Load(std::span<const std::uint8_t> contents) {
  // Only an image of exactly 64 KiB is taken, replacing the whole array.
  if (contents.size() != kFlashSize) return false;
  std::copy(contents.begin(), contents.end(), memory_.begin());
  return true;
}

std::uint8_t SpiNorFlash::PeekStatus() const {
  return static_cast<std::uint8_t>(status_ | (WriteInProgress() ? kStatusWip : 0));
}

void SpiNorFlash::SetStatus(std::uint8_t value) {
  // Bit 0 is dropped because WIP comes from the busy state alone.
  status_ = static_cast<std::uint8_t>(value & 0xFE);
}

void SpiNorFlash::Watch() {
  watched_.clear();
  watching_ = true;
}

bool SpiNorFlash::RunningAt(std::uint64_t instant) const {
  // An operation of duration 0 is never running; the first test keeps the subtraction from
  // wrapping.
  return last_ && instant >= last_->start && instant - last_->start < last_->duration;
}

void SpiNorFlash::Undo(const FlashOperation& operation) {
  if (operation.statusWrite) {
    status_ = operation.statusBefore;
    return;
  }
  std::copy(operation.before.begin(), operation.before.end(), memory_.begin() + operation.address);
}

void SpiNorFlash::LeavePartDone(const FlashOperation& operation, std::uint64_t elapsed,
                                SplitMix64& random) {
  // A status register is written as a whole at the end of its write.
  if (operation.statusWrite) {
    status_ = operation.statusBefore;
    return;
  }
  // A changed bit counts as done when random.Below(duration) draws below elapsed; bits the
  // operation did not change keep their before value.
  for (std::size_t i = 0; i < operation.before.size(); ++i) {
    const std::uint8_t changes = operation.before[i] ^ operation.after[i];
    std::uint8_t done = 0;
    for (std::uint8_t bit = 1; bit != 0; bit = static_cast<std::uint8_t>(bit << 1)) {
      if ((changes & bit) != 0 && random.Below(operation.duration) < elapsed) done |= bit;
    }
    memory_[operation.address + i] = static_cast<std::uint8_t>(operation.before[i] ^ done);
  }
}

void SpiNorFlash::LosePower(std::uint64_t instant, SplitMix64& random) {
  if (!powered_) return;
  std::vector<const FlashOperation*> operations;
  for (const FlashOperation& operation : watched_) operations.push_back(&operation);
  // Without Watch, only the last operation is looked at.
  if (operations.empty() && last_) operations.push_back(&*last_);
  // Latest first, so that each range goes back to what the earlier
  // operations left.
  for (auto it = operations.rbegin(); it != operations.rend(); ++it) {
    const FlashOperation& operation = **it;
    // Operations that start after the instant are undone; ones already finished by it are left
    // complete.
    if (instant < operation.start) {
      Undo(operation);
    } else if (instant - operation.start < operation.duration) {
      LeavePartDone(operation, instant - operation.start, random);
    }
  }
  // From here Select and Transfer do nothing, and the busy state is cleared.
  powered_ = false;
  watching_ = false;
  selected_ = false;
  busyMicros_ = 0;
  wipRemaining_ = 0;
  wipStuck_ = false;
}

}  // namespace torvane::emulator
