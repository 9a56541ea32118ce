#include "flash/flash_identification.h"

#include <algorithm>

#include "protocol/camera_protocol.h"

namespace torvane {

namespace {

// clang-format off
constexpr std::array<KnownFlashPart, 9> kKnownParts = {{
    {.code = 0x79, .command = kCmdManufacturerId,      .answer = {0xC2, 0x05, 0xC2}, .kind = 0},
    {.code = 0x7A, .command = kCmdManufacturerId,      .answer = {0xBF, 0x48, 0xBF}, .kind = 1},
    {.code = 0x7B, .command = kCmdManufacturerId,      .answer = {0x9D, 0x05, 0x7F}, .kind = 2},
    {.code = 0x7C, .command = kCmdElectronicSignature, .answer = {0x9D, 0x7B, 0x7F}, .kind = 2},
    {.code = 0x7D, .command = kCmdJedecId,             .answer = {0x1F, 0x65, 0x00}, .kind = 5},
    {.code = 0x7E, .command = kCmdManufacturerId,      .answer = {0x1C, 0x05, 0x1C}, .kind = 3},
    {.code = 0x7F, .command = kCmdManufacturerId,      .answer = {0x42, 0x05, 0xC2}, .kind = 4},
    {.code = 0x80, .command = kCmdJedecId,             .answer = {0xC2, 0x22, 0x10}, .kind = 6},
    {.code = 0x81, .command = kCmdJedecId,             .answer = {0xC2, 0x22, 0x11}, .kind = 6},
}};
// clang-format on

constexpr FlashOpcodeTable kCommonTable{
    .read = 0x03, .fastRead = 0x0B, .readStatus = 0x05, .writeEnable = 0x06,
    .writeDisable = 0x04, .sectorErase = 0x20, .blockErase = 0xD8, .chipErase = 0xC7,
    .program = 0x02, .autoIncrementProgram = 0xFF, .enableWriteStatus = 0xFF,
    .writeStatus = 0x01, .flag = 0};
// The part that needs 0x50 before a status write, with 32 KiB blocks and
// auto-increment programming but no fast read.
constexpr FlashOpcodeTable kEnableWriteStatusTable{
    .read = 0x03, .fastRead = 0xFF, .readStatus = 0x05, .writeEnable = 0x06,
    .writeDisable = 0x04, .sectorErase = 0x20, .blockErase = 0x52, .chipErase = 0x60,
    .program = 0x02, .autoIncrementProgram = 0xAF, .enableWriteStatus = 0x50,
    .writeStatus = 0x01, .flag = 1};
// Parts whose 4 KiB erase is 0xD7.
constexpr FlashOpcodeTable kSectorEraseD7Table{
    .read = 0x03, .fastRead = 0x0B, .readStatus = 0x05, .writeEnable = 0x06,
    .writeDisable = 0x04, .sectorErase = 0xD7, .blockErase = 0xD8, .chipErase = 0xC7,
    .program = 0x02, .autoIncrementProgram = 0xFF, .enableWriteStatus = 0xFF,
    .writeStatus = 0x01, .flag = 0};
// Indexed by flash kind.
constexpr std::array<FlashOpcodeTable, 6> kOpcodeTables = {{
    kCommonTable,
    kEnableWriteStatusTable,
    kSectorEraseD7Table,
    kCommonTable,
    kCommonTable,
    kCommonTable,
}};

// The code of the recognised part that gives this answer to this command.
std::optional<FlashTypeCode> MatchAnswer(std::uint8_t command,
                                         const std::array<std::uint8_t, 3>& answer) {
  for (const KnownFlashPart& part : kKnownParts) {
    if (part.command == command && part.answer == answer) return part.code;
  }
  return std::nullopt;
}

std::array<std::uint8_t, 3> Identify(FlashEngine& engine, std::uint8_t command) {
  // Bytes whose read fails keep 0xFF, the answer of a flash that is silent.
  std::array<std::uint8_t, 3> answer;
  answer.fill(0xFF);
  engine.ReadFlashId(command, answer.data());
  return answer;
}

bool AllBytesAre(const std::array<std::uint8_t, 3>& answer, std::uint8_t value) {
  return std::all_of(answer.begin(), answer.end(), [value](std::uint8_t b) { return b == value; });
}

}  // namespace

std::span<const KnownFlashPart> KnownFlashParts() { return kKnownParts; }

std::optional<FlashKind> FlashKindForCode(FlashTypeCode code) {
  for (const KnownFlashPart& part : kKnownParts) {
    if (part.code == code) return part.kind;
  }
  return std::nullopt;
}

const FlashOpcodeTable& OpcodeTableForKind(std::uint8_t kind) {
  return kind < kOpcodeTables.size() ? kOpcodeTables[kind] : kOpcodeTables[0];
}

std::int32_t DetectFlashType(FlashEngine& engine, FlashTypeCode* code) {
  FlashTypeCode result = kFlashTypeUnrecognised;
  const auto first = Identify(engine, kCmdManufacturerId);
  if (const auto match = MatchAnswer(kCmdManufacturerId, first)) {
    result = *match;
  } else if (AllBytesAre(first, 0x00) || AllBytesAre(first, 0xFF)) {
    // Some parts do not answer the manufacturer command at all; ask them
    // for their electronic signature, then for their JEDEC identification.
    if (const auto signature = MatchAnswer(kCmdElectronicSignature,
                                           Identify(engine, kCmdElectronicSignature))) {
      result = *signature;
    } else if (const auto jedec = MatchAnswer(kCmdJedecId, Identify(engine, kCmdJedecId))) {
      result = *jedec;
    }
  }
  if (code) *code = result;
  return 0;
}

HRESULT LoadOpcodeTable(FlashEngine& engine, std::uint32_t kind) {
  if (!engine.channel()) return E_POINTER;
  ControlChannel& channel = *engine.channel();
  const FlashOpcodeTable& table = OpcodeTableForKind(static_cast<std::uint8_t>(kind & 0xFF));
  // The camera takes whatever arrives; a refused entry shows only in the
  // block operations that follow.
  const auto entries = table.Entries();
  for (std::uint8_t slot = 1; slot <= FlashOpcodeTable::kSlots; ++slot) {
    const auto value = static_cast<std::uint8_t>(entries[slot - 1]);
    channel.SetSelector(SEL_OPCODE_INDEX, 1, &slot);
    channel.SetSelector(SEL_OPCODE_VALUE, 1, &value);
  }
  channel.SetSelector(SEL_OPCODE_FLAGS, 1, &table.flag);
  std::uint32_t length = 0;
  return channel.GetSelectorLength(SEL_FLASH_DATA, &length);
}

HRESULT LoadCurrentOpcodeTable(FlashEngine& engine) {
  return LoadOpcodeTable(engine, engine.flashKind);
}

}  // namespace torvane
