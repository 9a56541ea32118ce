// The values the flash layer puts on the wire, written out as literals
// rather than taken from the shared constants: the opcode-table, block-read
// selectors, the register addresses of the flash bridge and the tables
// themselves. A wrong shared constant fails here even though the host and
// the emulated camera would still agree on it.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "flash/flash_engine.h"
#include "flash/flash_identification.h"
#include "flash/flash_readback.h"
#include "support/scripted_camera.h"

namespace torvane {
namespace {

using fakes::RecordedRequest;
using fakes::ScriptedCamera;
using fakes::ScriptedSettings;
using Bytes = std::vector<std::uint8_t>;

// A request as compared on the wire. Equality ignores data except for sets, so gets and length
// queries match whatever bytes were recorded.
struct Wire {
  RequestOp op;
  std::uint32_t selector;
  Bytes data;  // Set: the bytes sent; Get: ignored
  std::uint32_t length;

  friend bool operator==(const Wire& a, const Wire& b) {
    return a.op == b.op && a.selector == b.selector && a.length == b.length &&
           (a.op != RequestOp::Set || a.data == b.data);
  }
};
// Gives gtest readable failure output. std::dec after each byte restores decimal so later values
// print as usual.
void PrintTo(const Wire& w, std::ostream* os) {
  *os << (w.op == RequestOp::Set ? "SET " : w.op == RequestOp::Get ? "GET " : "LEN ") << w.selector
      << " length " << w.length << " [";
  for (std::uint8_t b : w.data) *os << ' ' << std::hex << int{b} << std::dec;
  *os << " ]";
}

// A set's length is the number of bytes sent, so an address set of {lo, hi} has length 2.
Wire Set(std::uint32_t selector, Bytes data) {
  const auto length = static_cast<std::uint32_t>(data.size());
  return {RequestOp::Set, selector, std::move(data), length};
}
Wire Get(std::uint32_t selector, std::uint32_t length) { return {RequestOp::Get, selector, {}, length}; }
Wire Len(std::uint32_t selector, std::uint32_t length) { return {RequestOp::Length, selector, {}, length}; }
// One register write and one register read: address low byte first.
std::vector<Wire> W(std::uint16_t address, std::uint8_t value) {
  // Selector 2 takes the register address as two little-endian bytes, 0x2025 as {0x25, 0x20}, and
  // selector 3 then carries the value.
  return {Set(2, {static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8)}),
          Set(3, {value})};
}
std::vector<Wire> R(std::uint16_t address) {
  // A register read sets the same address and then gets a single byte from selector 3.
  return {Set(2, {static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8)}),
          Get(3, 1)};
}
std::vector<Wire> Join(std::initializer_list<std::vector<Wire>> parts) {
  std::vector<Wire> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<Wire> Seen(const ScriptedCamera& camera) {
  std::vector<Wire> out;
  for (const RecordedRequest& r : camera.Requests()) {
    // Data is dropped for anything but sets, matching what Wire's equality compares.
    out.push_back({r.op, r.selector, r.op == RequestOp::Set ? r.data : Bytes{}, r.length});
  }
  return out;
}

TEST(WireLiterals, OpcodeTablesAsTheFlashKindsNeedThem) {
  // Thirteen bytes per kind: the values for slots 1 to 12, then the flag sent on selector 16.
  const std::array<std::uint8_t, 13> common = {0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8,
                                               0xC7, 0x02, 0xFF, 0xFF, 0x01, 0};
  const std::array<std::uint8_t, 13> kind1 = {0x03, 0xFF, 0x05, 0x06, 0x04, 0x20, 0x52,
                                              0x60, 0x02, 0xAF, 0x50, 0x01, 1};
  const std::array<std::uint8_t, 13> kind2 = {0x03, 0x0B, 0x05, 0x06, 0x04, 0xD7, 0xD8,
                                              0xC7, 0x02, 0xFF, 0xFF, 0x01, 0};
  const std::array<const std::array<std::uint8_t, 13>*, 8> byKind = {
      &common, &kind1, &kind2, &common, &common, &common, &common, &common};
  // Kinds 0 and 3 to 7 share the common table; only kinds 1 and 2 differ from it.
  for (std::uint32_t kind = 0; kind < byKind.size(); ++kind) {
    SCOPED_TRACE(kind);
    ScriptedCamera camera;
    // The scripted length makes the table's closing length query record 4096.
    camera.SetSelectorLength(15, 4096);
    FlashEngine engine;
    fakes::AttachCamera(engine, camera, FamilyAx);
    LoadOpcodeTable(engine, kind);
    std::vector<Wire> expected;
    // Each slot goes out as its number on selector 7 and then its value on selector 8, slots
    // counted from 1.
    for (std::uint8_t slot = 1; slot <= 12; ++slot) {
      expected.push_back(Set(7, {slot}));
      expected.push_back(Set(8, {(*byKind[kind])[slot - 1]}));
    }
    expected.push_back(Set(16, {(*byKind[kind])[12]}));
    expected.push_back(Len(15, 4096));
    EXPECT_EQ(Seen(camera), expected);
  }
}

TEST(WireLiterals, BridgeRegistersOfTheSerialFlashCommands) {
  ScriptedCamera camera;
  FlashEngine engine;
  fakes::AttachCamera(engine, camera, Family6x);  // chip select asserted with 2
  engine.WriteEnable();
  // The command byte is written to 0x2022 between the writes of 2 and then 0 to 0x2025, after
  // 0x2020 is set to 0x80, and is followed by one read of 0x2021.
  EXPECT_EQ(Seen(camera), Join({W(0x2020, 0x80), W(0x2025, 0x02), W(0x2022, 0x06), R(0x2021),
                                W(0x2025, 0x00)}));

  camera.ClearLog();
  engine.PollFlashStatus();
  EXPECT_EQ(Seen(camera), Join({W(0x2020, 0x80), W(0x2025, 0x02), W(0x2022, 0x05), R(0x2021),
                                R(0x2023), R(0x2021), R(0x2024), W(0x2025, 0x00)}));

  camera.ClearLog();
  std::uint8_t id[3] = {};
  // After the command, each of the three id bytes takes reads of 0x2023, 0x2021, 0x2024 and 0x2021
  // in turn.
  engine.ReadFlashId(0x9F, id);
  EXPECT_EQ(Seen(camera),
            Join({W(0x2020, 0x80), W(0x2022, 0x04), R(0x2021), W(0x2025, 0x02), W(0x2022, 0x9F),
                  R(0x2023), R(0x2021), R(0x2024), R(0x2021), R(0x2023), R(0x2021), R(0x2024),
                  R(0x2021), R(0x2023), R(0x2021), R(0x2024), R(0x2021), W(0x2025, 0x00)}));
}

TEST(WireLiterals, FlashRangeReadWritesTheProjectCodeThenReadsByAddress) {
  ScriptedCamera camera;
  camera.SetSelectorLength(15, 4096);
  FlashEngine engine;
  fakes::AttachCamera(engine, camera, Family9x);
  const ScriptedSettings settings("ASDF");
  std::vector<std::uint8_t> flash(0x10000);
  // The range read reports success as 1.
  ASSERT_EQ(ReadFlashRange(engine, settings, flash.data(), flash.size(), 0x8000, 0x9000), 1);
  const std::vector<Wire> seen = Seen(camera);
  ASSERT_GE(seen.size(), 5u);
  // The project code of "ASDF" is 0xC3, in register 0x250F.
  EXPECT_EQ(std::vector<Wire>(seen.begin(), seen.begin() + 2), W(0x250F, 0xC3));
  // The read ends with one length query, the little-endian address 0x8000 on selector 14 and a
  // single 4096-byte get on selector 15.
  EXPECT_EQ(std::vector<Wire>(seen.end() - 3, seen.end()),
            (std::vector<Wire>{Len(15, 4096), Set(14, {0x00, 0x80, 0x00, 0x00}), Get(15, 4096)}));
}

}  // namespace
}  // namespace torvane
