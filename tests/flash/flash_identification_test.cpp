/*
 * Tests flash identification and opcode-table loading against a scripted camera whose SPI receive
 * register gives out prepared answers. Detect queues one three-byte answer per identification
 * command, runs DetectFlashType and rebuilds the commands that were sent from the camera's
 * register writes. The tests check the KnownFlashParts rows, the order in which commands 0x90,
 * 0xAB and 0x9F decide, the bridge-failure path and FlashKindForCode over all 256 codes.
 * OpcodeTableForKind and LoadOpcodeTable are checked by the exact request sequence that
 * ExpectLoadSequence expects.
 */
#include "flash/flash_identification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "protocol/camera_protocol.h"
#include "support/scripted_camera.h"

namespace torvane {
namespace {

using fakes::RecordedRequest;
using fakes::RegisterAccess;
using fakes::ScriptedCamera;
using Bytes = std::vector<std::uint8_t>;
using Answer = std::array<std::uint8_t, 3>;

// Both an all-0x00 and an all-0xFF answer count as silence, which makes detection go on to the
// next command.
constexpr Answer kSilent00 = {0x00, 0x00, 0x00};
constexpr Answer kSilentFF = {0xFF, 0xFF, 0xFF};

// The identification commands a camera received: the byte sent right after
// each chip-select assert.
Bytes CommandsSent(const ScriptedCamera& camera, std::uint8_t level) {
  Bytes commands;
  // Every chip-select write sets or clears this flag, so TX bytes written while chip select is
  // released are never taken as commands.
  bool asserted = false;
  for (const RegisterAccess& access : camera.RegisterAccesses()) {
    if (!access.write) continue;
    if (access.address == REG_SPI_CS) {
      asserted = access.value == level;
    } else if (asserted && access.address == REG_SPI_TX) {
      // Only the first TX byte after each assert is kept; later bytes in the same transfer are
      // skipped until the next assert.
      commands.push_back(access.value);
      asserted = false;
    }
  }
  return commands;
}

// Holds the status, the code DetectFlashType wrote and the commands the camera received.
struct Detection {
  std::int32_t result;
  FlashTypeCode code;
  Bytes commands;
};

// Runs DetectFlashType against a camera whose flash gives these answers, one
// per identification command, in order.
Detection Detect(const std::vector<Answer>& answers) {
  ScriptedCamera camera;
  FlashEngine engine;
  fakes::AttachCamera(engine, camera, Family6x);
  for (const Answer& answer : answers) {
    // Answers are queued in order, so the Nth command sent reads the Nth answer.
    camera.ScriptReads(REG_SPI_RX, Bytes(answer.begin(), answer.end()));
  }
  Detection detection{};
  // The code starts at a value that no case expects, so a result left unwritten fails the test.
  detection.code = 0x55;
  detection.result = DetectFlashType(engine, &detection.code);
  // The value 2 is what this scripted setup writes to assert chip select.
  detection.commands = CommandsSent(camera, 2);
  return detection;
}

TEST(KnownFlashParts, EveryRowIsDetectedByItsCommandAndMapsToItsKind) {
  const auto parts = KnownFlashParts();
  // There are nine rows; the strict ordering below also rules out duplicate codes, and every code
  // must lie above kFlashTypeUnrecognised.
  ASSERT_EQ(parts.size(), 9u);
  FlashTypeCode previous = kFlashTypeUnrecognised;
  for (const KnownFlashPart& part : parts) {
    SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << int{part.code});
    EXPECT_GT(part.code, previous) << "rows are in the order of the codes";
    previous = part.code;

    // The second and third commands are reached only through a silent
    // answer; both kinds of silence lead there.
    for (const Answer& silence : {kSilent00, kSilentFF}) {
      std::vector<Answer> answers;
      Bytes commands;
      // Each earlier command gets the silence, and the row's answer goes to its own command, so
      // the answer count matches the command count.
      switch (part.command) {
        case 0x90:
          answers = {part.answer};
          commands = {0x90};
          break;
        case 0xAB:
          answers = {silence, part.answer};
          commands = {0x90, 0xAB};
          break;
        case 0x9F:
          answers = {silence, silence, part.answer};
          commands = {0x90, 0xAB, 0x9F};
          break;
        default:
          // The default case leaves answers empty; Detect still runs, and the expectations after
          // it fail as well.
          ADD_FAILURE() << "unknown command " << int{part.command};
      }
      const Detection detection = Detect(answers);
      EXPECT_EQ(detection.result, 0);
      EXPECT_EQ(detection.code, part.code);
      EXPECT_EQ(detection.commands, commands);
    }
    EXPECT_EQ(FlashKindForCode(part.code), std::optional<FlashKind>(part.kind));
  }
}

struct DetectCase {
  std::vector<Answer> answers;
  FlashTypeCode code;
  Bytes commands;
};

TEST(DetectFlashType, DecidesInOrderAndAsksAgainOnlyAfterSilence) {
  // All three bytes of a 0x90 answer count: {0xC2,0x05,0xC2} gives 0x79 while {0xC2,0x05,0xC3}
  // falls to 0x78. A 0x9F answer {0xC2,0x22,0x10} gives 0x80 only after two silences.
  const DetectCase cases[] = {
      {{{0xC2, 0x05, 0xC2}}, 0x79, {0x90}},
      {{{0xC2, 0x05, 0xC3}}, 0x78, {0x90}},
      {{{0xBF, 0x48, 0xBF}}, 0x7A, {0x90}},
      {{{0x9D, 0x05, 0x7F}}, 0x7B, {0x90}},
      {{{0x1C, 0x05, 0x1C}}, 0x7E, {0x90}},
      {{{0x42, 0x05, 0xC2}}, 0x7F, {0x90}},
      // Answers of the other commands do not count for 0x90.
      {{{0x9D, 0x7B, 0x7F}}, 0x78, {0x90}},
      {{{0x1F, 0x65, 0x00}}, 0x78, {0x90}},
      // Partly silent answers are no reason to ask again.
      {{{0xFF, 0xFF, 0x00}}, 0x78, {0x90}},
      {{{0x00, 0x00, 0xFF}}, 0x78, {0x90}},
      {{kSilent00, {0x9D, 0x7B, 0x7F}}, 0x7C, {0x90, 0xAB}},
      {{kSilentFF, {0x9D, 0x7B, 0x7F}}, 0x7C, {0x90, 0xAB}},
      {{kSilentFF, {0xC2, 0x05, 0xC2}, kSilentFF}, 0x78, {0x90, 0xAB, 0x9F}},
      {{kSilentFF, kSilentFF, kSilentFF}, 0x78, {0x90, 0xAB, 0x9F}},
      {{kSilent00, kSilent00, {0xC2, 0x22, 0x12}}, 0x78, {0x90, 0xAB, 0x9F}},
      {{kSilent00, kSilentFF, {0xC2, 0x22, 0x10}}, 0x80, {0x90, 0xAB, 0x9F}},
      {{kSilentFF, kSilent00, {0xC2, 0x22, 0x11}}, 0x81, {0x90, 0xAB, 0x9F}},
      {{kSilentFF, kSilentFF, {0x1F, 0x65, 0x00}}, 0x7D, {0x90, 0xAB, 0x9F}},
  };
  for (const DetectCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "expecting 0x" << std::hex << int{c.code});
    const Detection detection = Detect(c.answers);
    EXPECT_EQ(detection.result, 0);
    EXPECT_EQ(detection.code, c.code);
    EXPECT_EQ(detection.commands, c.commands);
  }
}

TEST(DetectFlashType, NoChannelOrADeadBridgeEndsUnrecognised) {
  FlashEngine unbound;
  FlashTypeCode code = 0;
  EXPECT_EQ(DetectFlashType(unbound, &code), 0);
  EXPECT_EQ(code, kFlashTypeUnrecognised);

  // This camera's bridge is dead: the busy register stays set and every RX read fails. Detection
  // must still return 0 with the unrecognised code and leave the engine marked as timed out.
  ScriptedCamera camera;
  FlashEngine engine;
  fakes::AttachCamera(engine, camera, Family9x);
  camera.StickRegister(REG_SPI_BUSY, 1);
  camera.failRegister = [](const RegisterAccess& access) {
    return !access.write && access.address == REG_SPI_RX ? E_FAIL : S_OK;
  };
  code = 0;
  EXPECT_EQ(DetectFlashType(engine, &code), 0);
  EXPECT_EQ(code, kFlashTypeUnrecognised);
  EXPECT_TRUE(engine.TimedOut());
  // One full busy bound, then a single read per wait.
  EXPECT_LT(camera.Requests().size(), 2 * (kSpiIdleReadLimit + 200));
}

TEST(FlashKindForCode, OnlyTheRecognisedCodesHaveAKind) {
  const std::map<FlashTypeCode, FlashKind> kinds = {
      {0x79, 0}, {0x7A, 1}, {0x7B, 2}, {0x7C, 2}, {0x7D, 5},
      {0x7E, 3}, {0x7F, 4}, {0x80, 6}, {0x81, 6},
  };
  // Every 8-bit code is tried; codes missing from the map, 0x78 among them, must give no kind.
  for (int code = 0; code < 256; ++code) {
    const auto it = kinds.find(static_cast<FlashTypeCode>(code));
    const std::optional<FlashKind> expected =
        it == kinds.end() ? std::nullopt : std::optional<FlashKind>(it->second);
    EXPECT_EQ(FlashKindForCode(static_cast<FlashTypeCode>(code)), expected) << code;
  }
}

// ---------------------------------------------------------------------------
// Opcode tables.

using Entries = std::array<std::uint32_t, 13>;
// Twelve opcode slots followed by the flag value in the thirteenth entry; kind 1 differs in most
// slots and sets the flag to 1.
constexpr Entries kCommonEntries = {0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8,
                                    0xC7, 0x02, 0xFF, 0xFF, 0x01, 0};
constexpr Entries kKind1Entries = {0x03, 0xFF, 0x05, 0x06, 0x04, 0x20, 0x52,
                                   0x60, 0x02, 0xAF, 0x50, 0x01, 1};
constexpr Entries kKind2Entries = {0x03, 0x0B, 0x05, 0x06, 0x04, 0xD7, 0xD8,
                                   0xC7, 0x02, 0xFF, 0xFF, 0x01, 0};

// Any kind other than 1 or 2 expects the common table.
const Entries& ExpectedEntries(std::uint8_t kind) {
  if (kind == 1) return kKind1Entries;
  if (kind == 2) return kKind2Entries;
  return kCommonEntries;
}

TEST(OpcodeTableForKind, EveryKindGetsItsTableAndAllOthersKindZeros) {
  for (int kind = 0; kind < 256; ++kind) {
    const FlashOpcodeTable& table = OpcodeTableForKind(static_cast<std::uint8_t>(kind));
    EXPECT_EQ(table.Entries(), ExpectedEntries(static_cast<std::uint8_t>(kind))) << kind;
    // Every entry must fit in a byte, because each slot is sent as a single byte.
    for (std::uint32_t entry : table.Entries()) EXPECT_LE(entry, 0xFFu);
  }
  // Kinds without their own table must return the very object used for kind 0, not an equal copy.
  EXPECT_EQ(&OpcodeTableForKind(6), &OpcodeTableForKind(0));
  EXPECT_EQ(&OpcodeTableForKind(200), &OpcodeTableForKind(0));
}

// Twelve index/value pairs, the flag, the length query.
constexpr std::size_t kLoadRequests = 12 * 2 + 1 + 1;

void ExpectLoadSequence(const ScriptedCamera& camera, const Entries& entries) {
  const auto& requests = camera.Requests();
  ASSERT_EQ(requests.size(), kLoadRequests);
  // Slots are numbered from 1: slot 3 uses requests 4 (index 3) and 5 (value entries[2]).
  for (std::size_t slot = 1; slot <= 12; ++slot) {
    const RecordedRequest& index = requests[2 * (slot - 1)];
    const RecordedRequest& value = requests[2 * (slot - 1) + 1];
    EXPECT_EQ(index.op, RequestOp::Set);
    EXPECT_EQ(index.selector, SEL_OPCODE_INDEX);
    EXPECT_EQ(index.data, Bytes{static_cast<std::uint8_t>(slot)});
    EXPECT_EQ(value.op, RequestOp::Set);
    EXPECT_EQ(value.selector, SEL_OPCODE_VALUE);
    EXPECT_EQ(value.data, Bytes{static_cast<std::uint8_t>(entries[slot - 1])}) << "slot " << slot;
  }
  // The flag follows the 24 pair requests, and the length query on the flash-data selector comes
  // last.
  EXPECT_EQ(requests[24].op, RequestOp::Set);
  EXPECT_EQ(requests[24].selector, SEL_OPCODE_FLAGS);
  EXPECT_EQ(requests[24].data, Bytes{static_cast<std::uint8_t>(entries[12])});
  EXPECT_EQ(requests[25].op, RequestOp::Length);
  EXPECT_EQ(requests[25].selector, SEL_FLASH_DATA);
}

TEST(LoadOpcodeTable, SendsTwelvePairsAndTheFlagThenOneLengthQueryForTheKindsLowByte) {
  // Only the low byte of the kind picks the table: 0x101 gets the kind-1 table, and 0xFFFFFFFF
  // (low byte 0xFF) gets the common one.
  for (const std::uint32_t kind :
       {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 255u, 0x101u, 0x102u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(kind);
    ScriptedCamera camera;
    FlashEngine engine;
    fakes::AttachCamera(engine, camera, FamilyAx);
    // A length is set so the closing length query succeeds and the call returns S_OK.
    camera.SetSelectorLength(SEL_FLASH_DATA, 4096);
    EXPECT_EQ(LoadOpcodeTable(engine, kind), S_OK);
    ExpectLoadSequence(camera, ExpectedEntries(static_cast<std::uint8_t>(kind & 0xFF)));
  }
}

TEST(LoadOpcodeTable, IgnoresRefusedEntriesAndReturnsTheLengthQueryStatus) {
  ScriptedCamera camera;
  FlashEngine engine;
  fakes::AttachCamera(engine, camera, Family8x);
  // Every Set is refused and the length query fails with another status; all 26 requests must
  // still be sent, and that second status must be returned.
  camera.failRequest = [](const RecordedRequest& request, std::size_t) {
    return request.op == RequestOp::Set ? E_FAIL : STATUS_GEN_FAILURE;
  };
  EXPECT_EQ(LoadOpcodeTable(engine, 2), STATUS_GEN_FAILURE);
  EXPECT_EQ(camera.Requests().size(), kLoadRequests);

  FlashEngine unbound;
  // With no camera attached, the load must report failure.
  EXPECT_TRUE(Failed(LoadOpcodeTable(unbound, 0)));
}

TEST(LoadCurrentOpcodeTable, UsesTheStoredKind) {
  ScriptedCamera camera;
  FlashEngine engine;
  fakes::AttachCamera(engine, camera, Family6x);
  // The stored kind 1 must lead to the kind-1 table being sent.
  engine.flashKind = 1;
  EXPECT_EQ(LoadCurrentOpcodeTable(engine), S_OK);
  ExpectLoadSequence(camera, kKind1Entries);
}

}  // namespace
}  // namespace torvane
