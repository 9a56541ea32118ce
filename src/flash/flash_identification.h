// Which serial flash part is fitted, and the opcode tables the camera is
// given so that its own firmware drives that part.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "flash/flash_engine.h"

namespace torvane {

inline constexpr FlashTypeCode kFlashTypeUnrecognised = 0x78;

// A recognised identification answer. A new part is one row of the table
// in flash_identification.cpp (and one row of the emulated camera's parts).
struct KnownFlashPart {
  FlashTypeCode code;
  std::uint8_t command;  // the command whose answer identifies the part
  std::array<std::uint8_t, 3> answer;
  FlashKind kind;        // chooses the opcode table and the flash-type byte
};

// Every recognised answer, in the order of the codes.
std::span<const KnownFlashPart> KnownFlashParts();

std::optional<FlashKind> FlashKindForCode(FlashTypeCode code);

// The commands the camera's own firmware uses on the part, one per slot as
// the camera numbers them (0xFF where the part offers none), and the flag
// sent on SEL_OPCODE_FLAGS.
struct FlashOpcodeTable {
  std::uint8_t read;                  // slot 1
  std::uint8_t fastRead;              // slot 2
  std::uint8_t readStatus;            // slot 3
  std::uint8_t writeEnable;           // slot 4
  std::uint8_t writeDisable;          // slot 5
  std::uint8_t sectorErase;           // slot 6
  std::uint8_t blockErase;            // slot 7
  std::uint8_t chipErase;             // slot 8
  std::uint8_t program;               // slot 9
  std::uint8_t autoIncrementProgram;  // slot 10
  std::uint8_t enableWriteStatus;     // slot 11
  std::uint8_t writeStatus;           // slot 12
  std::uint8_t flag;

  static constexpr std::size_t kSlots = 12;
  // Slots 1 to 12 in order, then the flag: what LoadOpcodeTable sends.
  std::array<std::uint32_t, kSlots + 1> Entries() const {
    return {read,        fastRead,   readStatus,
            writeEnable, writeDisable, sectorErase,
            blockErase,  chipErase,  program,
            autoIncrementProgram, enableWriteStatus, writeStatus,
            flag};
  }
};

// The table for a kind: kinds 1 to 5 have their own, 0, 6 and every other
// value take kind 0's.
const FlashOpcodeTable& OpcodeTableForKind(std::uint8_t kind);

// Up to three identification commands; the code is 0x78 when the part is not
// recognised. Always returns 0.
std::int32_t DetectFlashType(FlashEngine& engine, FlashTypeCode* code);

// Sends the table of the kind's low byte (an index and a value set for each
// of the twelve slots, then the flag: 25 sets) and then queries the length
// of SEL_FLASH_DATA, whose status is returned. No set's status is examined.
HRESULT LoadOpcodeTable(FlashEngine& engine, std::uint32_t kind);
HRESULT LoadCurrentOpcodeTable(FlashEngine& engine);

}  // namespace torvane
