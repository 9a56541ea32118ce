// The emulated camera driven as the updater drives a camera: registers
// through SEL_REG_ADDRESS (low byte first) and SEL_REG_VALUE, serial-flash
// commands byte by byte through the bridge, and the block selectors.
#include "emulator/emulated_camera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "protocol/camera_protocol.h"

namespace torvane::emulator {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Register addresses reached through SEL_REG_ADDRESS; Host uses the bridge ones, and the tests
// rely on kChipId being read-only and kProjectCode being stored.
constexpr std::uint16_t kControl = 0x2020;
constexpr std::uint16_t kBusy = 0x2021;
constexpr std::uint16_t kTx = 0x2022;
constexpr std::uint16_t kRxStart = 0x2023;
constexpr std::uint16_t kRx = 0x2024;
constexpr std::uint16_t kCs = 0x2025;
constexpr std::uint16_t kGpioA = 0x2041;
constexpr std::uint16_t kChipId = 0x20FF;
constexpr std::uint16_t kProjectCode = 0x250F;

// The opcode tables the updater loads, written out here as test data.
constexpr std::array<std::uint8_t, 13> kKind0Table = {0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8,
                                                      0xC7, 0x02, 0xFF, 0xFF, 0x01, 0};
constexpr std::array<std::uint8_t, 13> kKind1Table = {0x03, 0xFF, 0x05, 0x06, 0x04, 0x20, 0x52,
                                                      0x60, 0x02, 0xAF, 0x50, 0x01, 1};
constexpr std::array<std::uint8_t, 13> kKind2Table = {0x03, 0x0B, 0x05, 0x06, 0x04, 0xD7, 0xD8,
                                                      0xC7, 0x02, 0xFF, 0xFF, 0x01, 0};

// Part 0x79 is the default that most tests flash against; chipId picks the family, and with it the
// chip-select level used by Host.
CameraConfig Config(std::uint8_t chipId, std::uint8_t part = 0x79) {
  CameraConfig config;
  config.chipId = chipId;
  config.flashPart = part;
  return config;
}

// Matches a substring in any recorded rejection line, so tests do not depend on the full wording.
bool AnyRejectionContains(const EmulatedCamera& camera, const std::string& text) {
  return std::any_of(camera.rejections().begin(), camera.rejections().end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Deterministic filler that varies with the seed; the i >> 8 term shifts the pattern on each new
// 256-byte page, so consecutive pages differ. E.g. seed 3, i 300: 2100 + 93 + 1 = 2194, and 2194 &
// 0xFF = 0x92.
Bytes Pattern(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>((i * 7 + seed * 31 + (i >> 8)) & 0xFF);
  }
  return bytes;
}

// Little-endian four-byte address, the form SEL_FLASH_ADDRESS and SEL_PROGRAM_ADDRESS take; 0x6000
// becomes {0x00, 0x60, 0x00, 0x00}.
Bytes Address4(std::uint32_t address) {
  return {static_cast<std::uint8_t>(address & 0xFF), static_cast<std::uint8_t>(address >> 8 & 0xFF),
          static_cast<std::uint8_t>(address >> 16 & 0xFF),
          static_cast<std::uint8_t>(address >> 24 & 0xFF)};
}

// The host's side of the register bridge, the way the updater drives it.
class Host {
 public:
  // The level defaults to 2 for a chip ID that ChipSelectAssertLevel does not know, so Assert
  // still has a value to write.
  explicit Host(EmulatedCamera& camera)
      : camera_(camera), level_(ChipSelectAssertLevel(camera.config().chipId).value_or(2)) {}

  HRESULT Set(std::uint32_t selector, const Bytes& data) { return camera_.SetCur(selector, data); }
  HRESULT Get(std::uint32_t selector, Bytes& data) { return camera_.GetCur(selector, data); }
  // Also checks that the call returns S_OK, so a failure is reported in the test that asked.
  std::uint32_t Length(std::uint32_t selector) {
    std::uint32_t length = 0;
    EXPECT_EQ(camera_.GetLen(selector, &length), S_OK);
    return length;
  }

  // Two requests per access: the address goes low byte first, then one value byte. For 0x2025 the
  // address bytes are {0x25, 0x20}.
  void WriteRegister(std::uint16_t address, std::uint8_t value) {
    Set(SEL_REG_ADDRESS,
        {static_cast<std::uint8_t>(address & 0xFF), static_cast<std::uint8_t>(address >> 8)});
    Set(SEL_REG_VALUE, {value});
  }
  // The same address step, then a one-byte read; the camera refuses a value read of any other
  // length, as the wrong-shape test shows.
  std::uint8_t ReadRegister(std::uint16_t address) {
    Set(SEL_REG_ADDRESS,
        {static_cast<std::uint8_t>(address & 0xFF), static_cast<std::uint8_t>(address >> 8)});
    Bytes value(1);
    Get(SEL_REG_VALUE, value);
    return value[0];
  }

  // Release writes the opposite level: 2 - 0 = 2 for a family asserted at 0, and 2 - 2 = 0 for one
  // asserted at 2.
  void Assert() { WriteRegister(kCs, level_); }
  void Release() { WriteRegister(kCs, static_cast<std::uint8_t>(2 - level_)); }
  // Busy reads until idle, bounded.
  int WaitIdle() {
    // Returns how many reads it took, 1 when the bridge is already idle, or -1 after 64 nonzero
    // reads, as with stuckBusy.
    for (int reads = 1; reads <= 64; ++reads) {
      if (ReadRegister(kBusy) == 0) return reads;
    }
    return -1;
  }
  // Each byte waits for the bridge, because a transmit started while it is busy is lost.
  void Send(std::uint8_t byte) {
    WriteRegister(kTx, byte);
    WaitIdle();
  }
  // Reading RX start only launches a reception; the received byte appears in RX after the wait.
  std::uint8_t Receive() {
    ReadRegister(kRxStart);
    WaitIdle();
    return ReadRegister(kRx);
  }

  // One chip-select cycle: the bytes out, then `answer` bytes in.
  Bytes Command(const Bytes& out, std::size_t answer = 0) {
    // The bridge is enabled for every command; bytes sent while it is disabled are rejected and
    // never reach the flash.
    WriteRegister(kControl, 0x80);
    Assert();
    for (std::uint8_t byte : out) Send(byte);
    Bytes in;
    for (std::size_t i = 0; i < answer; ++i) in.push_back(Receive());
    Release();
    return in;
  }
  // 0x9F is answered at once with three bytes; every other identification command is followed by
  // three zero bytes before its three-byte answer.
  Bytes ReadId(std::uint8_t command) {
    return command == 0x9F ? Command({command}, 3) : Command({command, 0, 0, 0}, 3);
  }
  std::uint8_t ReadStatus() { return Command({0x05}, 1)[0]; }
  // Status reads until write-in-progress clears; -1 when it never does.
  int PollReady(int limit = 64) {
    // Bit 0 of the status byte is write-in-progress; the return is the read count, 1 when the bit
    // is already clear.
    for (int reads = 1; reads <= limit; ++reads) {
      if ((ReadStatus() & 0x01) == 0) return reads;
    }
    return -1;
  }
  void WriteEnable() { Command({0x06}); }
  // With enableWriteStatus the enable is 0x50, which part 0x7A needs before a status write,
  // instead of write enable. The final poll keeps the next command from finding the part busy.
  void WriteStatus(std::uint8_t value, bool enableWriteStatus = false) {
    Command({static_cast<std::uint8_t>(enableWriteStatus ? 0x50 : 0x06)});
    Command({0x01, value});
    PollReady();
  }
  // Here the address goes most significant byte first, unlike the little-endian selector
  // addresses; the data follows in the same chip-select cycle.
  void Program(std::uint32_t address, const Bytes& data) {
    WriteEnable();
    Bytes out = {0x02, static_cast<std::uint8_t>(address >> 16),
                 static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    out.insert(out.end(), data.begin(), data.end());
    Command(out);
    PollReady();
  }
  void Erase(std::uint8_t opcode, std::uint32_t address) {
    WriteEnable();
    // 0xC7 and 0x60 take no address; every other erase opcode is followed by three address bytes,
    // high byte first.
    if (opcode == 0xC7 || opcode == 0x60) {
      Command({opcode});
    } else {
      Command({opcode, static_cast<std::uint8_t>(address >> 16),
               static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)});
    }
    PollReady();
  }
  // Slots are numbered 1 to 12, and each is written as an index and then a value; the thirteenth
  // byte goes to the flags selector rather than to a slot.
  void LoadTable(const std::array<std::uint8_t, 13>& table) {
    for (std::uint8_t slot = 1; slot <= 12; ++slot) {
      Set(SEL_OPCODE_INDEX, {slot});
      Set(SEL_OPCODE_VALUE, {table[slot - 1]});
    }
    Set(SEL_OPCODE_FLAGS, {table[12]});
  }
  // Sets the read address, sizes the buffer to the announced length and reads one block; the
  // camera refuses a buffer of any other length.
  Bytes ReadBlock(std::uint32_t address) {
    Set(SEL_FLASH_ADDRESS, Address4(address));
    Bytes block(Length(SEL_FLASH_DATA));
    EXPECT_EQ(Get(SEL_FLASH_DATA, block), S_OK);
    return block;
  }

 private:
  EmulatedCamera& camera_;
  // The chip-select assert level of this camera's family, fixed at construction.
  std::uint8_t level_;
};

// Copies out of the camera's flash; callers keep from + count within the flash size.
Bytes FlashBytes(const EmulatedCamera& camera, std::uint32_t from, std::uint32_t count) {
  const auto flash = camera.flash();
  return Bytes(flash.begin() + from, flash.begin() + from + count);
}

// ---------------------------------------------------------------- registers

TEST(EmulatedCameraRegisters, ChipIdGpioProjectCodeAndAddressProbe) {
  // The address probe must read back the two address bytes exactly as they were set.
  EmulatedCamera camera(Config(0x93));
  Host host(camera);
  EXPECT_EQ(host.ReadRegister(kChipId), 0x93);
  host.WriteRegister(kChipId, 0x12);
  EXPECT_EQ(host.ReadRegister(kChipId), 0x93) << "the chip ID is read-only";
  host.WriteRegister(kGpioA, 0x02);
  EXPECT_EQ(host.ReadRegister(kGpioA), 0x02);
  host.WriteRegister(kProjectCode, 0xC3);
  // The project code is checked on the camera directly rather than through a bridge read.
  EXPECT_EQ(camera.Register(kProjectCode), 0xC3);

  host.Set(SEL_REG_ADDRESS, {0xFF, 0x20});
  Bytes probe(2);
  EXPECT_EQ(host.Get(SEL_REG_ADDRESS, probe), S_OK);
  EXPECT_EQ(probe, (Bytes{0xFF, 0x20}));
}

// Each request is wrong in size, direction, slot range, mode value or selector; each must fail and
// leave the register address, opcode table, mode, flash address and flash as they were.
TEST(EmulatedCameraRegisters, RequestsOfTheWrongShapeFailAndChangeNothing) {
  EmulatedCamera camera(Config(0xA3));
  Host host(camera);
  // A known address is set first, so the check at the end shows that no failing request replaced
  // it.
  host.Set(SEL_REG_ADDRESS, {0x41, 0x20});
  struct Case {
    const char* what;
    LoggedOp op;
    std::uint32_t selector;
    Bytes data;  // Set: bytes sent; Get: a buffer of the length asked
  };
  const Case cases[] = {
      {"address of 1 byte", LoggedOp::Set, SEL_REG_ADDRESS, {0x22}},
      {"address of 3 bytes", LoggedOp::Set, SEL_REG_ADDRESS, {0x22, 0x20, 0x00}},
      {"value of 2 bytes", LoggedOp::Set, SEL_REG_VALUE, {1, 2}},
      {"value read of 2 bytes", LoggedOp::Get, SEL_REG_VALUE, Bytes(2)},
      {"opcode slot 0", LoggedOp::Set, SEL_OPCODE_INDEX, {0}},
      {"opcode slot 13", LoggedOp::Set, SEL_OPCODE_INDEX, {13}},
      {"download mode 2", LoggedOp::Set, SEL_DOWNLOAD_MODE, {2}},
      {"flash address of 3 bytes", LoggedOp::Set, SEL_FLASH_ADDRESS, {0, 0x10, 0}},
      {"program address of 2 bytes", LoggedOp::Set, SEL_PROGRAM_ADDRESS, {0, 0x10}},
      {"read of a set-only selector", LoggedOp::Get, SEL_OPCODE_INDEX, Bytes(1)},
      {"set of a get-only selector", LoggedOp::Set, SEL_DOWNLOAD_CHECKSUM, {0}},
      {"unknown selector set", LoggedOp::Set, 99, {0}},
      {"unknown selector get", LoggedOp::Get, 1, Bytes(1)},
  };
  // Copied, so the comparison after the loop is against the content before any request.
  const std::vector<std::uint8_t> flashBefore(camera.flash().begin(), camera.flash().end());
  for (const Case& c : cases) {
    Bytes data = c.data;
    const HRESULT status =
        c.op == LoggedOp::Set ? host.Set(c.selector, data) : host.Get(c.selector, data);
    EXPECT_EQ(status, STATUS_GEN_FAILURE) << c.what;
  }
  Bytes probe(2);
  host.Get(SEL_REG_ADDRESS, probe);
  EXPECT_EQ(probe, (Bytes{0x41, 0x20})) << "register address kept";
  EXPECT_EQ(camera.opcodeTable().slots, kPowerOnOpcodeTable.slots);
  EXPECT_FALSE(camera.InDownloadMode());
  EXPECT_EQ(camera.flashAddress(), 0u);
  EXPECT_TRUE(std::equal(flashBefore.begin(), flashBefore.end(), camera.flash().begin()));

  // Seeded with 7 so that the test sees a refused GetLen leave its output untouched.
  std::uint32_t length = 7;
  EXPECT_EQ(camera.GetLen(99, &length), STATUS_GEN_FAILURE);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(camera.GetLen(SEL_FLASH_DATA, nullptr), E_POINTER);
  // Slots 0 and 13 were refused and no valid slot was ever chosen, so the value has no slot to go
  // to.
  EXPECT_EQ(camera.SetCur(SEL_OPCODE_VALUE, Bytes{0x03}), STATUS_GEN_FAILURE)
      << "a value before any slot was chosen";
}

TEST(EmulatedCameraRegisters, EveryRequestIsLogged) {
  EmulatedCamera camera(Config(0xA3));
  Host host(camera);
  // Clearing drops the entries from setup, so the indices start at this test's first request:
  // ReadRegister adds two entries, GetLen a third and the refused set a fourth.
  camera.ClearLog();
  EXPECT_EQ(host.ReadRegister(kChipId), 0xA3);
  std::uint32_t length = 0;
  camera.GetLen(SEL_DOWNLOAD_BLOCK, &length);
  host.Set(77, {1});
  ASSERT_EQ(camera.log().size(), 4u);
  const auto& log = camera.log();
  EXPECT_EQ(log[0].op, LoggedOp::Set);
  EXPECT_EQ(log[0].selector, SEL_REG_ADDRESS);
  // Address 0x20FF sent low byte first.
  EXPECT_EQ(log[0].data, (Bytes{0xFF, 0x20}));
  EXPECT_EQ(log[1].op, LoggedOp::Get);
  EXPECT_EQ(log[1].data, (Bytes{0xA3}));
  EXPECT_EQ(log[1].length, 1u);
  EXPECT_EQ(log[2].op, LoggedOp::Length);
  // SEL_DOWNLOAD_BLOCK announces 4096 bytes under the default config.
  EXPECT_EQ(log[2].length, 4096u);
  // Unknown selector 77 is still logged, with its failure status.
  EXPECT_EQ(log[3].status, STATUS_GEN_FAILURE);
}

// ----------------------------------------------------------- serial bridge

// The updater's order of asking, written out independently: the camera's
// answers must lead it to each part's own code.
std::uint8_t DecideAsTheUpdaterDoes(Host& host, int* commands) {
  *commands = 1;
  // For most parts the first answer decides; a matching first byte with the wrong other bytes
  // falls back to 0x78 at once, and only an all-0xFF or an all-zero answer goes on to the next
  // command.
  const Bytes a = host.ReadId(0x90);
  const auto is = [](const Bytes& got, Bytes want) { return got == want; };
  switch (a[0]) {
    case 0xC2:
      return is(a, {0xC2, 0x05, 0xC2}) ? 0x79 : 0x78;
    case 0xBF:
      return is(a, {0xBF, 0x48, 0xBF}) ? 0x7A : 0x78;
    case 0x1C:
      return is(a, {0x1C, 0x05, 0x1C}) ? 0x7E : 0x78;
    case 0x42:
      return is(a, {0x42, 0x05, 0xC2}) ? 0x7F : 0x78;
    case 0x9D:
      return is(a, {0x9D, 0x05, 0x7F}) ? 0x7B : 0x78;
    case 0xFF:
      if (!is(a, {0xFF, 0xFF, 0xFF})) return 0x78;
      break;
    case 0x00:
      if (!is(a, {0x00, 0x00, 0x00})) return 0x78;
      break;
    default:
      return 0x78;
  }
  // Counts each identification command sent, so the test can check that the decision stops as soon
  // as an answer settles it.
  ++*commands;
  if (is(host.ReadId(0xAB), {0x9D, 0x7B, 0x7F})) return 0x7C;
  ++*commands;
  // The last command's answer picks one of three parts; any other answer gives 0x78.
  const Bytes c = host.ReadId(0x9F);
  if (is(c, {0x1F, 0x65, 0x00})) return 0x7D;
  if (is(c, {0xC2, 0x22, 0x10})) return 0x80;
  if (is(c, {0xC2, 0x22, 0x11})) return 0x81;
  return 0x78;
}

// For every part the camera answers its deciding command as listed, and the same answers lead the
// decision to that part's code after the listed number of commands. E.g. 0x7D answers 0x90 and
// 0xAB with nothing decisive and is recognised on the third command, 0x9F.
TEST(EmulatedCameraBridge, IdentificationAnswersLeadToEachPartsCode) {
  struct Case {
    std::uint8_t part;
    std::uint8_t command;  // the command whose answer decides
    Bytes answer;
    int commands;  // how many the updater sends
  };
  const Case cases[] = {
      {0x79, 0x90, {0xC2, 0x05, 0xC2}, 1}, {0x7A, 0x90, {0xBF, 0x48, 0xBF}, 1},
      {0x7B, 0x90, {0x9D, 0x05, 0x7F}, 1}, {0x7C, 0xAB, {0x9D, 0x7B, 0x7F}, 2},
      {0x7D, 0x9F, {0x1F, 0x65, 0x00}, 3}, {0x7E, 0x90, {0x1C, 0x05, 0x1C}, 1},
      {0x7F, 0x90, {0x42, 0x05, 0xC2}, 1}, {0x80, 0x9F, {0xC2, 0x22, 0x10}, 3},
      {0x81, 0x9F, {0xC2, 0x22, 0x11}, 3}, {0x78, 0x90, {0xEF, 0x10, 0xEF}, 1},
  };
  // Both chip-select polarities.
  for (std::uint8_t chip : {std::uint8_t{0xA3}, std::uint8_t{0x63}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "chip " << std::hex << int{chip} << " part " << int{c.part});
      EmulatedCamera camera(Config(chip, c.part));
      Host host(camera);
      EXPECT_EQ(host.ReadId(c.command), c.answer);
      int commands = 0;
      EXPECT_EQ(DecideAsTheUpdaterDoes(host, &commands), c.part);
      EXPECT_EQ(commands, c.commands);
    }
  }
}

// For part 0x79 the first byte after 0x90 and three zeros is 0xC2; it must come from RX after the
// wait, and the value read from RX start at launch must differ from it.
TEST(EmulatedCameraBridge, NoReceivedByteIsReadFromRxStart) {
  EmulatedCamera camera(Config(0xA3, 0x79));
  Host host(camera);
  host.WriteRegister(kControl, 0x80);
  host.Assert();
  for (std::uint8_t byte : {0x90, 0x00, 0x00, 0x00}) host.Send(byte);
  const std::uint8_t fromStart = host.ReadRegister(kRxStart);
  host.WaitIdle();
  const std::uint8_t fromRx = host.ReadRegister(kRx);
  host.Release();
  EXPECT_EQ(fromRx, 0xC2);
  EXPECT_NE(fromStart, 0xC2);
}

// The flash sees a command only when chip select was written with the family's own level; the
// write-enable latch, status bit 1, is the evidence. 0x63 and 0x93 assert at 2, 0x83 and 0xA3 at
// 0, and unknown 0x12 at neither; any other value is logged as a release.
TEST(EmulatedCameraBridge, OnlyTheFamilysAssertLevelReachesTheFlash) {
  struct Case {
    std::uint8_t chip;
    std::uint8_t csValue;
    bool reaches;
  };
  const Case cases[] = {
      {0x63, 2, true},  {0x63, 0, false}, {0x93, 2, true},  {0x93, 0, false},
      {0x83, 0, true},  {0x83, 2, false}, {0xA3, 0, true},  {0xA3, 2, false},
      {0xA3, 1, false}, {0x12, 0, false}, {0x12, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "chip " << std::hex << int{c.chip} << " CS " << int{c.csValue});
    EmulatedCamera camera(Config(c.chip));
    Host host(camera);
    host.WriteRegister(kControl, 0x80);
    host.WriteRegister(kCs, c.csValue);
    host.Send(0x06);
    host.WriteRegister(kCs, 1);  // released on every family
    EXPECT_EQ((camera.flashStatusRegister() & 0x02) != 0, c.reaches);
    EXPECT_EQ(AnyRejectionContains(camera, "chip select released"), !c.reaches);
  }
}

TEST(EmulatedCameraBridge, BytesWithTheBridgeDisabledDoNotReachTheFlash) {
  EmulatedCamera camera(Config(0xA3));
  Host host(camera);
  host.Assert();  // the bridge was never enabled
  host.Send(0x06);
  host.Release();
  EXPECT_EQ(camera.flashStatusRegister() & 0x02, 0);
  EXPECT_TRUE(AnyRejectionContains(camera, "bridge disabled"));
}

// WaitIdle counts the nonzero reads plus the read that finds the bridge idle, so count busy reads
// give count + 1, both after a transmit and after a reception; with stuckBusy the flag never
// clears.
TEST(EmulatedCameraBridge, BusyReadsNonzeroForTheConfiguredCount) {
  for (std::uint32_t count : {0u, 1u, 3u}) {
    CameraConfig config = Config(0xA3);
    config.busyReadsPerTransfer = count;
    EmulatedCamera camera(config);
    Host host(camera);
    host.WriteRegister(kControl, 0x80);
    host.Assert();
    host.WriteRegister(kTx, 0x05);
    EXPECT_EQ(host.WaitIdle(), static_cast<int>(count) + 1) << "after a send, count " << count;
    host.ReadRegister(kRxStart);
    EXPECT_EQ(host.WaitIdle(), static_cast<int>(count) + 1) << "after a reception, count " << count;
    host.Release();
  }
  CameraConfig stuck = Config(0xA3);
  stuck.stuckBusy = true;
  EmulatedCamera camera(stuck);
  Host host(camera);
  EXPECT_EQ(host.WaitIdle(), -1);
}

// The host may start a reception right after the 0x9F command without a
// busy wait: the bridge queues it behind the command byte.
TEST(EmulatedCameraBridge, AReceptionRightAfterACommandByteIsQueued) {
  // With five busy reads per transfer, the first wait covers the queued command byte's five, the
  // reception's own five and the idle read, 11 in all; each later wait is 5 + 1 = 6.
  CameraConfig config = Config(0x83, 0x80);
  config.busyReadsPerTransfer = 5;
  EmulatedCamera camera(config);
  Host host(camera);
  host.WriteRegister(kControl, 0x80);
  host.Assert();
  host.WriteRegister(kTx, 0x9F);
  Bytes answer;
  for (int i = 0; i < 3; ++i) {
    host.ReadRegister(kRxStart);
    EXPECT_EQ(host.WaitIdle(), i == 0 ? 11 : 6);
    answer.push_back(host.ReadRegister(kRx));
  }
  host.Release();
  EXPECT_EQ(answer, (Bytes{0xC2, 0x22, 0x10}));
  // No rejection: a reception started while the command byte is still in flight is queued, not
  // lost like a second transmit.
  EXPECT_TRUE(camera.rejections().empty());
}

// A transfer started before the bridge has reported the last one done is
// lost: a host that drops a busy wait gets wrong answers and a flash that
// ignores its command.
TEST(EmulatedCameraBridge, TransfersStartedWhileBusyAreLost) {
  struct Case {
    const char* name;
    std::uint32_t busyReads;
  };
  for (const Case& c : {Case{"one busy read", 1}, Case{"no busy read", 0}}) {
    SCOPED_TRACE(c.name);
    CameraConfig config = Config(0xA3, 0x79);
    config.busyReadsPerTransfer = c.busyReads;
    EmulatedCamera camera(config);
    // The status is set first, so the one reception that runs has a known value to compare
    // against.
    camera.SetFlashStatusRegister(0x0C);
    Host host(camera);

    // A status read's byte goes out without a wait before the release: it
    // still runs, but the next command byte is lost.
    host.WriteRegister(kControl, 0x80);
    host.Assert();
    // Two transmits back to back, so the second starts while the first is still in flight.
    host.WriteRegister(kTx, 0x05);
    host.WriteRegister(kTx, 0x00);
    EXPECT_TRUE(AnyRejectionContains(camera, "SPI TX 0x00 while the bridge is busy, lost"));
    camera.ClearRejections();

    // A reception read before its wait is the previous byte; a second
    // reception started meanwhile is lost.
    host.WaitIdle();
    host.ReadRegister(kRxStart);
    EXPECT_NE(host.ReadRegister(kRx), 0x0C) << "status not received yet";
    host.ReadRegister(kRxStart);
    EXPECT_TRUE(AnyRejectionContains(camera, "SPI reception while the bridge is busy, lost"));
    host.WaitIdle();
    EXPECT_EQ(host.ReadRegister(kRx), 0x0C) << "the one reception that ran";
    host.Release();

    // With every wait, the same sequence is clean.
    camera.ClearRejections();
    EXPECT_EQ(host.ReadStatus(), 0x0C);
    EXPECT_TRUE(camera.rejections().empty());
  }
}

// ------------------------------------------------------ flash through bridge

class BridgeWrites : public ::testing::Test {
 protected:
  // Part 0x79 on chip 0xA3, with a fully erased flash and the status register cleared, so programs
  // are neither blocked nor ANDed with old data.
  BridgeWrites() : camera_(Config(0xA3, 0x79)), host_(camera_) {}
  void SetUp() override {
    camera_.LoadFlash(Bytes(kFlashSize, 0xFF));
    camera_.SetFlashStatusRegister(0x00);
  }
  EmulatedCamera camera_;
  Host host_;
};

// Builds its own 0x63 camera for each poll count instead of using the fixture's;
// wipPollsPerOperation status reads still show write-in-progress after an operation, so PollReady
// returns polls + 1.
TEST_F(BridgeWrites, WriteEnableProgramAndPollChangeTheFlash) {
  for (std::uint32_t polls : {0u, 1u, 4u}) {
    CameraConfig config = Config(0x63, 0x79);
    config.wipPollsPerOperation = polls;
    EmulatedCamera camera(config);
    Host host(camera);
    camera.SetFlashStatusRegister(0x00);
    // Erasing the 4 KiB sector first makes everything around 0x1234 read 0xFF, so the program
    // result is exactly the bytes sent.
    host.Erase(0x20, 0x1000);
    host.WriteEnable();
    EXPECT_EQ(host.ReadStatus(), 0x02) << "write enable latched";
    host.Command({0x02, 0x00, 0x12, 0x34, 0xDE, 0xAD});
    EXPECT_EQ(host.PollReady(), static_cast<int>(polls) + 1);
    EXPECT_EQ(FlashBytes(camera, 0x1234, 2), (Bytes{0xDE, 0xAD}));
    // Reading from 0x1233 shows one erased byte on each side of the two programmed ones.
    EXPECT_EQ(host.Command({0x03, 0x00, 0x12, 0x33}, 4), (Bytes{0xFF, 0xDE, 0xAD, 0xFF}));
    EXPECT_EQ(host.ReadStatus(), 0x00) << "write enable cleared by the program";
  }
}

// Each case is refused, either because write enable is missing or because status bits block
// protection; PollReady returns 1 because no operation started, and the flash keeps its 0x5A fill.
TEST_F(BridgeWrites, RefusedWritesLeaveTheFlashAsItWas) {
  enum class Op { Program, SectorErase, ChipErase };
  struct Case {
    const char* what;
    Op op;
    std::uint8_t status;
    bool writeEnable;
    const char* rejection;
  };
  const Case cases[] = {
      {"program without write enable", Op::Program, 0x00, false, "without write enable"},
      {"erase without write enable", Op::SectorErase, 0x00, false, "without write enable"},
      {"program protected 0x0C", Op::Program, 0x0C, true, "block protection"},
      {"program protected 0x04", Op::Program, 0x04, true, "block protection"},
      {"program protected 0x10", Op::Program, 0x10, true, "block protection"},
      {"sector erase protected", Op::SectorErase, 0x0C, true, "block protection"},
      {"chip erase protected", Op::ChipErase, 0x08, true, "block protection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Refilled for every case, so one refused case cannot hide a change made by another.
    camera_.LoadFlash(Bytes(kFlashSize, 0x5A));
    camera_.SetFlashStatusRegister(c.status);
    camera_.ClearRejections();
    if (c.writeEnable) host_.WriteEnable();
    switch (c.op) {
      case Op::Program:
        host_.Command({0x02, 0x00, 0x20, 0x00, 0x00, 0x00});
        break;
      case Op::SectorErase:
        host_.Command({0x20, 0x00, 0x20, 0x00});
        break;
      case Op::ChipErase:
        host_.Command({0xC7});
        break;
    }
    EXPECT_EQ(host_.PollReady(), 1) << "nothing ran";
    EXPECT_TRUE(std::all_of(camera_.flash().begin(), camera_.flash().end(),
                            [](std::uint8_t b) { return b == 0x5A; }));
    EXPECT_TRUE(AnyRejectionContains(camera_, c.rejection));
  }
}

// Programming ANDs with the current content: 0x3C & 0xF0 = 0x30, and 0xF0 & 0xFF = 0xF0.
TEST_F(BridgeWrites, ProgramOnlyClearsBits) {
  host_.Program(0x0100, {0x3C, 0xF0});
  host_.Program(0x0100, {0xF0, 0xFF});
  EXPECT_EQ(FlashBytes(camera_, 0x0100, 2), (Bytes{0x30, 0xF0}));
}

TEST_F(BridgeWrites, ProgramWrapsWithinItsPage) {
  // Starting at offset 0xFE of the page at 0x1000, the third and fourth bytes wrap to 0x1000 and
  // 0x1001.
  host_.Program(0x10FE, {0x01, 0x02, 0x03, 0x04});
  EXPECT_EQ(FlashBytes(camera_, 0x10FE, 2), (Bytes{0x01, 0x02}));
  EXPECT_EQ(FlashBytes(camera_, 0x1000, 2), (Bytes{0x03, 0x04}));
  EXPECT_EQ(camera_.flash()[0x1100], 0xFF) << "nothing spills into the next page";

  // More than a page: the last byte sent for an offset is the one
  // programmed, not the AND of all of them.
  Bytes data(258, 0xFF);
  data[0] = 0x00;
  data[256] = 0xAA;
  data[257] = 0xBB;
  host_.Program(0x2000, data);
  // 258 bytes from a page start write offsets 0 and 1 twice; the later 0xAA and 0xBB replace 0x00
  // and 0xFF, and offset 2 stays 0xFF.
  EXPECT_EQ(FlashBytes(camera_, 0x2000, 3), (Bytes{0xAA, 0xBB, 0xFF}));
}

// The flash starts all zero, so erased ranges read 0xFF, and checking the first and last byte of
// every 256-byte page is enough to find their edges. E.g. 0x20 at 0x1234 on 0x79 erases 0x1000 to
// 0x2000, and 0x52 at 0x9000 on 0x7A erases 0x8000 to 0x10000. An empty range means the opcode is
// not the part's own: nothing is erased and a "not implemented" rejection is logged.
TEST(EmulatedCameraErase, EachPartErasesWithItsOwnCommands) {
  struct Case {
    std::uint8_t part;
    std::uint8_t opcode;
    std::uint32_t address;
    std::uint32_t erasedFrom, erasedTo;  // empty when the command is not the part's
  };
  const Case cases[] = {
      {0x79, 0x20, 0x1234, 0x1000, 0x2000},
      {0x79, 0xD8, 0x1234, 0x0000, 0x10000},
      {0x79, 0xC7, 0x0000, 0x0000, 0x10000},
      {0x81, 0x60, 0x0000, 0x0000, 0x10000},
      {0x7A, 0x52, 0x9000, 0x8000, 0x10000},
      {0x7A, 0x20, 0x3FFF, 0x3000, 0x4000},
      {0x7A, 0xD8, 0x1234, 0, 0},
      {0x7B, 0xD7, 0x3000, 0x3000, 0x4000},
      {0x7C, 0x20, 0x3000, 0, 0},
      {0x79, 0xD7, 0x3000, 0, 0},
      {0x79, 0x52, 0x3000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "part " << std::hex << int{c.part} << " opcode " << int{c.opcode});
    EmulatedCamera camera(Config(0x83, c.part));
    Host host(camera);
    camera.LoadFlash(Bytes(kFlashSize, 0x00));
    camera.SetFlashStatusRegister(0x00);
    host.Erase(c.opcode, c.address);
    for (std::uint32_t a = 0; a < kFlashSize; a += 0x100) {
      const bool erased = a >= c.erasedFrom && a < c.erasedTo;
      ASSERT_EQ(camera.flash()[a], erased ? 0xFF : 0x00) << "address " << a;
      ASSERT_EQ(camera.flash()[a + 0xFF], erased ? 0xFF : 0x00) << "address " << a + 0xFF;
    }
    EXPECT_EQ(AnyRejectionContains(camera, "not implemented"), c.erasedFrom == c.erasedTo);
  }
}

// The status write 0x01 clears the power-on protection only after the part's own enable: write
// enable for 0x79, and 0x50 sent immediately before for 0x7A. Bit 1, the write-enable latch, is
// masked off because it depends on which enable was sent.
TEST(EmulatedCameraStatus, StatusWriteNeedsTheRightEnable) {
  struct Case {
    const char* what;
    std::uint8_t part;
    bool enableWriteStatus;  // 0x50 instead of 0x06
    bool statusReadBetween;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {"ordinary part, write enable", 0x79, false, false, 0x00},
      {"ordinary part, 0x50 is not its command", 0x79, true, false, 0x0C},
      {"0x7A, enable-write-status", 0x7A, true, false, 0x00},
      {"0x7A, write enable is not enough", 0x7A, false, false, 0x0C},
      {"0x7A, 0x50 must come right before", 0x7A, true, true, 0x0C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EmulatedCamera camera(Config(0x93, c.part));
    Host host(camera);
    ASSERT_EQ(host.ReadStatus(), kPowerOnFlashStatus);
    host.Command({static_cast<std::uint8_t>(c.enableWriteStatus ? 0x50 : 0x06)});
    // A status read in between separates 0x50 from the write, which is then refused.
    if (c.statusReadBetween) host.ReadStatus();
    host.Command({0x01, 0x00});
    host.PollReady();
    EXPECT_EQ(host.ReadStatus() & 0xFD, c.expected) << "write enable aside";
  }
  // And back to protected, as after an update.
  EmulatedCamera camera(Config(0x93, 0x79));
  Host host(camera);
  host.WriteStatus(0x00);
  host.WriteStatus(0x0C);
  EXPECT_EQ(host.ReadStatus(), 0x0C);
}

// With stuckWip the status write leaves write-in-progress set, and later commands such as write
// enable are refused, so the latch stays clear.
TEST(EmulatedCameraStatus, StuckWriteInProgressNeverClearsAndBlocksCommands) {
  CameraConfig config = Config(0xA3, 0x79);
  config.stuckWip = true;
  EmulatedCamera camera(config);
  Host host(camera);
  host.WriteStatus(0x00);  // the write itself leaves the part busy
  EXPECT_EQ(host.PollReady(200), -1);
  host.WriteEnable();
  EXPECT_EQ(host.ReadStatus() & 0x02, 0);
  EXPECT_TRUE(AnyRejectionContains(camera, "while a write is in progress"));
}

// --------------------------------------------------------------- block reads

TEST(EmulatedCameraBlockRead, ServesTheAnnouncedLengthAndAdvances) {
  // The block length comes from the config and need not divide the flash; each read advances the
  // flash address by it, and a read of the wrong size is refused without moving. E.g. length 3000
  // from 0x6000 ends at 0x6000 + 6000.
  for (std::uint32_t length : {4096u, 1024u, 3000u}) {
    SCOPED_TRACE(length);
    CameraConfig config = Config(0xA3, 0x79);
    config.flashDataBlockLength = length;
    EmulatedCamera camera(config);
    Host host(camera);
    const Bytes expected = Pattern(kFlashSize, length);
    camera.LoadFlash(expected);
    ASSERT_EQ(host.Length(SEL_FLASH_DATA), length);
    EXPECT_EQ(host.ReadBlock(0x6000), FlashBytes(camera, 0x6000, length));
    Bytes next(length);
    EXPECT_EQ(host.Get(SEL_FLASH_DATA, next), S_OK);
    EXPECT_EQ(next, FlashBytes(camera, 0x6000 + length, length)) << "continues where it ended";
    EXPECT_EQ(camera.flashAddress(), 0x6000 + 2 * length);

    Bytes wrong(length + 1);
    EXPECT_EQ(host.Get(SEL_FLASH_DATA, wrong), STATUS_GEN_FAILURE);
    EXPECT_EQ(camera.flashAddress(), 0x6000 + 2 * length) << "a refused read does not advance";
  }
}

// Chips 0x63 and 0x93 scramble every byte of a block read when the project code register differs
// from the expected code; 0x83 and 0xA3 read clear either way. E.g. 0x93 with 0xC4 against 0xC3 is
// scrambled, while 0x63 with 0x04 against 0x04 is clear.
TEST(EmulatedCameraBlockRead, ProjectCodeUnscramblesOn6xAnd9xOnly) {
  struct Case {
    std::uint8_t chip;
    std::optional<std::uint8_t> projectCode;  // written before reading; none: the power-on code
    std::uint8_t expectedCode;
    bool clear;
  };
  const Case cases[] = {
      {0x63, std::nullopt, 0xC3, true},  {0x63, 0xC3, 0xC3, true}, {0x93, 0xC4, 0xC3, false},
      {0x93, 0xC3, 0xC3, true},          {0x63, 0x04, 0x04, true}, {0x83, std::nullopt, 0xC3, true},
      {0xA3, 0x00, 0xC3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "chip " << std::hex << int{c.chip});
    CameraConfig config = Config(c.chip, 0x79);
    // The value the camera compares the project code register against.
    config.expectedProjectCode = c.expectedCode;
    EmulatedCamera camera(config);
    Host host(camera);
    if (c.projectCode) host.WriteRegister(kProjectCode, *c.projectCode);
    const Bytes block = host.ReadBlock(0x8000);
    const Bytes truth = FlashBytes(camera, 0x8000, 4096);
    if (c.clear) {
      EXPECT_EQ(block, truth);
    } else {
      for (std::size_t i = 0; i < block.size(); ++i) ASSERT_NE(block[i], truth[i]) << i;
    }
  }
}

// ------------------------------------------------------------- download mode

class Download : public ::testing::Test {
 protected:
  // A camera as the updater finds it before a download: table loaded,
  // status register cleared.
  static void Prepare(Host& host, EmulatedCamera& camera) {
    host.LoadTable(kKind0Table);
    // Only 0xA_ chips accept the prepare selector; other chips refuse it.
    if (camera.config().chipId >> 4 == 0xA) host.Set(SEL_FAMILY_AX_PREPARE, {1});
    host.WriteStatus(0x00);
  }
  // The checksum the camera reports is the XOR of every byte received in the session.
  static std::uint8_t Xor(const Bytes& bytes) {
    return std::accumulate(bytes.begin(), bytes.end(), std::uint8_t{0},
                           [](std::uint8_t a, std::uint8_t b) { return std::uint8_t(a ^ b); });
  }
};

// Block sizes that do not divide 64 KiB leave a short last block, which the host pads with 0xFF.
// E.g. with 7, 9362 full blocks cover 65534 bytes and the last one carries 2 image bytes and 5
// fill bytes. The flash must still equal the image, and the checksum covers the fill.
TEST_F(Download, StoresTheImageInOrderAndAnswersTheChecksum) {
  struct Case {
    std::uint8_t chip;
    std::uint32_t blockSize;
  };
  const Case cases[] = {{0x63, 4096}, {0x83, 4096}, {0xA3, 4096}, {0xA3, 64}, {0x93, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "chip " << std::hex << int{c.chip} << std::dec << " block " << c.blockSize);
    CameraConfig config = Config(c.chip, 0x79);
    config.downloadBlockSize = c.blockSize;
    EmulatedCamera camera(config);
    Host host(camera);
    Prepare(host, camera);
    const Bytes image = Pattern(kFlashSize, 3);
    ASSERT_EQ(host.Set(SEL_DOWNLOAD_MODE, {1}), S_OK);
    // The announced block size follows downloadBlockSize.
    const std::uint32_t size = host.Length(SEL_DOWNLOAD_BLOCK);
    ASSERT_EQ(size, c.blockSize);
    Bytes sent;
    for (std::uint32_t offset = 0; offset < kFlashSize; offset += size) {
      Bytes block(size, 0xFF);  // the short last block is filled as the updater does
      std::copy_n(image.begin() + offset, std::min<std::uint32_t>(size, kFlashSize - offset),
                  block.begin());
      ASSERT_EQ(host.Set(SEL_DOWNLOAD_BLOCK, block), S_OK);
      sent.insert(sent.end(), block.begin(), block.end());
    }
    Bytes checksum(1);
    ASSERT_EQ(host.Get(SEL_DOWNLOAD_CHECKSUM, checksum), S_OK);
    EXPECT_EQ(checksum[0], Xor(sent)) << "every byte received, fill included";
    EXPECT_TRUE(std::equal(image.begin(), image.end(), camera.flash().begin()));
    EXPECT_EQ(host.Set(SEL_DOWNLOAD_MODE, {0}), S_OK);
    EXPECT_FALSE(camera.InDownloadMode());
  }
}

// The camera's own erase and programs take the part's time on its clock:
// one 4 KiB block costs a sector erase and sixteen page programs beyond the
// request's millisecond, and the slow part's times under flash=slow.
TEST_F(Download, TheCamerasOwnEraseAndProgramsTakeThePartsTime) {
  struct Case {
    const char* what;
    std::uint8_t part;
    bool slow;
    std::uint64_t micros;
  };
  // Expected cost in microseconds: one sector erase plus sixteen page programs for
  // page-programming parts, and one erase plus 4096 single-byte programs for 0x7A.
  const Case cases[] = {
      {"page programming part", 0x79, false, 60'000 + 16 * 1'400},
      {"slowest part", 0x79, true, 400'000 + 16 * 5'000},
      {"byte programming part", 0x7A, false, 18'000 + 4'096 * 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CameraConfig config = Config(0x83, c.part);
    config.slowFlash = c.slow;
    EmulatedCamera camera(config);
    Host host(camera);
    // The byte programming part takes its own table: auto-address-increment.
    host.WriteStatus(0x00, c.part == 0x7A);
    host.LoadTable(c.part == 0x7A ? kKind1Table : kKind0Table);
    ASSERT_EQ(host.Set(SEL_DOWNLOAD_MODE, {1}), S_OK);
    const std::uint64_t before = camera.clockMicros();
    ASSERT_EQ(host.Set(SEL_DOWNLOAD_BLOCK, Pattern(4096, 5)), S_OK);
    // The 1000 subtracted is the request's own millisecond.
    const std::uint64_t spent = camera.clockMicros() - before - 1'000;
    EXPECT_GE(spent, c.micros);
    // Its status reads find each operation done within a few reads' time.
    const std::uint64_t operations = c.part == 0x7A ? 4'097 : 17;
    EXPECT_LE(spent, c.micros + (operations + 2) * 3 * (c.slow ? 250u : 20u));
    EXPECT_TRUE(std::equal(camera.flash().begin(), camera.flash().begin() + 4096,
                           Pattern(4096, 5).begin()));
  }
}

// The protection status 0x0C that a new camera starts with blocks the download's own erase and
// programs: the flash stays as it was and a block-protection rejection is logged.
TEST_F(Download, BlocksEraseTheirSectorsFirstUnlessProtected) {
  EmulatedCamera camera(Config(0x83, 0x79));
  Host host(camera);
  host.LoadTable(kKind0Table);
  const Bytes before = FlashBytes(camera, 0, kFlashSize);
  const Bytes block = Pattern(4096, 1);

  // Status still 0x0C: the block's sector is neither erased nor written.
  ASSERT_EQ(host.Set(SEL_DOWNLOAD_MODE, {1}), S_OK);
  // Entering the mode alone touches nothing.
  EXPECT_EQ(FlashBytes(camera, 0, kFlashSize), before);
  host.Set(SEL_DOWNLOAD_BLOCK, block);
  EXPECT_EQ(FlashBytes(camera, 0, kFlashSize), before);
  EXPECT_TRUE(AnyRejectionContains(camera, "block protection"));
  host.Set(SEL_DOWNLOAD_MODE, {0});

  // Entering and leaving without blocks changes nothing.
  host.WriteStatus(0x00);
  ASSERT_EQ(host.Set(SEL_DOWNLOAD_MODE, {1}), S_OK);
  ASSERT_EQ(host.Set(SEL_DOWNLOAD_MODE, {0}), S_OK);
  EXPECT_EQ(FlashBytes(camera, 0, kFlashSize), before);

  // A block erases the sector it lands in before it is written; the rest
  // keeps the old firmware until its own blocks come.
  ASSERT_EQ(host.Set(SEL_DOWNLOAD_MODE, {1}), S_OK);
  Bytes checksum(1);
  ASSERT_EQ(host.Get(SEL_DOWNLOAD_CHECKSUM, checksum), S_OK);
  EXPECT_EQ(checksum[0], 0) << "reset on entering";
  ASSERT_EQ(host.Set(SEL_DOWNLOAD_BLOCK, block), S_OK);
  EXPECT_EQ(FlashBytes(camera, 0, 4096), block);
  EXPECT_EQ(FlashBytes(camera, 4096, kFlashSize - 4096),
            Bytes(before.begin() + 4096, before.end()));
}

// Blocks and checksum reads are refused outside the mode. Inside it only blocks of exactly the
// announced 4096 bytes are taken, and a refused block neither erases nor counts toward the
// checksum.
TEST_F(Download, RefusesBlocksOutOfTurn) {
  EmulatedCamera camera(Config(0x63, 0x79));
  Host host(camera);
  Prepare(host, camera);
  const Bytes before = FlashBytes(camera, 0, kFlashSize);
  Bytes checksum(1);
  EXPECT_EQ(host.Set(SEL_DOWNLOAD_BLOCK, Bytes(4096, 0x11)), STATUS_GEN_FAILURE) << "not in mode";
  EXPECT_EQ(host.Get(SEL_DOWNLOAD_CHECKSUM, checksum), STATUS_GEN_FAILURE) << "not in mode";
  ASSERT_EQ(host.Set(SEL_DOWNLOAD_MODE, {1}), S_OK);
  EXPECT_EQ(host.Set(SEL_DOWNLOAD_BLOCK, Bytes(4095, 0x11)), STATUS_GEN_FAILURE);
  EXPECT_EQ(host.Set(SEL_DOWNLOAD_BLOCK, Bytes(4097, 0x11)), STATUS_GEN_FAILURE);
  ASSERT_EQ(host.Get(SEL_DOWNLOAD_CHECKSUM, checksum), S_OK);
  EXPECT_EQ(checksum[0], 0);
  EXPECT_EQ(FlashBytes(camera, 0, kFlashSize), before) << "refused blocks erase and store nothing";
  EXPECT_EQ(host.Set(SEL_FAMILY_AX_PREPARE, {1}), STATUS_GEN_FAILURE) << "not an 0xA_ chip";
}

// The prepare step lasts one session: after leaving download mode FamilyAxPrepared is false, and
// the next session refuses blocks until the chip is prepared again.
TEST_F(Download, AxChipsNeedThePrepareStepBeforeEachSession) {
  EmulatedCamera camera(Config(0xA3, 0x79));
  Host host(camera);
  host.LoadTable(kKind0Table);
  host.WriteStatus(0x00);
  const Bytes block = Pattern(4096, 9);

  ASSERT_EQ(host.Set(SEL_DOWNLOAD_MODE, {1}), S_OK);
  EXPECT_EQ(host.Set(SEL_DOWNLOAD_BLOCK, block), STATUS_GEN_FAILURE) << "not prepared";
  host.Set(SEL_DOWNLOAD_MODE, {0});

  ASSERT_EQ(host.Set(SEL_FAMILY_AX_PREPARE, {1}), S_OK);
  ASSERT_EQ(host.Set(SEL_DOWNLOAD_MODE, {1}), S_OK);
  EXPECT_EQ(host.Set(SEL_DOWNLOAD_BLOCK, block), S_OK);
  EXPECT_EQ(FlashBytes(camera, 0, 4096), block);
  host.Set(SEL_DOWNLOAD_MODE, {0});
  EXPECT_FALSE(camera.FamilyAxPrepared()) << "leaving the mode ends the preparation";

  ASSERT_EQ(host.Set(SEL_DOWNLOAD_MODE, {1}), S_OK);
  // Still unprepared from the previous session, so the block is refused.
  EXPECT_EQ(host.Set(SEL_DOWNLOAD_BLOCK, block), STATUS_GEN_FAILURE);
}

// The updater programs the markers and reads the status through the bridge
// while the camera is in download mode.
TEST_F(Download, BridgeCommandsWorkInDownloadMode) {
  EmulatedCamera camera(Config(0x63, 0x79));
  Host host(camera);
  Prepare(host, camera);
  const Bytes image = Pattern(kFlashSize, 5);
  ASSERT_EQ(host.Set(SEL_DOWNLOAD_MODE, {1}), S_OK);
  host.Set(SEL_DOWNLOAD_BLOCK, Bytes(image.begin(), image.begin() + 4096));
  // Programming 0xF5 over byte 0 ANDs with the block just stored.
  host.Program(0x000000, {0xF5});
  EXPECT_EQ(camera.flash()[0], image[0] & 0xF5);
  // The version field goes in early too; its sector is erased and written
  // again when its block comes, with the same bytes.
  host.Program(0x00800C, Bytes(image.begin() + 0x800C, image.begin() + 0x8010));
  // The block at 0x8000 erases its sector, so the early version bytes are written again with the
  // same data.
  for (std::uint32_t offset = 4096; offset < kFlashSize; offset += 4096) {
    ASSERT_EQ(
        host.Set(SEL_DOWNLOAD_BLOCK, Bytes(image.begin() + offset, image.begin() + offset + 4096)),
        S_OK);
  }
  // 0xF5 & 0x55 = 0x55, so after both programs byte 0 is image[0] & 0x55.
  host.Program(0x000000, {0x55});
  // Protection is restored last, as after an update.
  host.WriteStatus(0x0C);
  EXPECT_EQ(camera.flash()[0], image[0] & 0x55);
  EXPECT_EQ(FlashBytes(camera, 1, kFlashSize - 1), Bytes(image.begin() + 1, image.end()));
  EXPECT_EQ(host.ReadStatus(), 0x0C);
}

// --------------------------------------------------------- host programming

TEST(EmulatedCameraHostProgramming, TwoBlocksLayDownAWholeChunk) {
  EmulatedCamera camera(Config(0x63, 0x80));
  Host host(camera);
  host.LoadTable(kKind0Table);
  host.WriteStatus(0x00);
  const Bytes old = FlashBytes(camera, 0, kFlashSize);
  const std::uint32_t address = 0x3000;
  const Bytes chunk = Pattern(4096, 11);
  Bytes a(4096, 0xFF), b(4096, 0xFF);
  for (std::uint32_t g = 0; g < 64; ++g) {
    for (std::uint32_t j = 0; j < 32; ++j) {
      a[64 * g + 32 + j] = chunk[64 * g + j];
      b[64 * g + 32 + j] = chunk[64 * g + 32 + j];
    }
  }

  ASSERT_EQ(host.Set(SEL_PROGRAM_ADDRESS, Address4(address)), S_OK);
  EXPECT_EQ(FlashBytes(camera, address, 4096), Bytes(4096, 0xFF)) << "the named sector is erased";
  EXPECT_EQ(FlashBytes(camera, address - 4096, 4096),
            Bytes(old.begin() + address - 4096, old.begin() + address));
  EXPECT_EQ(FlashBytes(camera, address + 4096, 4096),
            Bytes(old.begin() + address + 4096, old.begin() + address + 8192));

  host.Set(SEL_FLASH_ADDRESS, Address4(address));
  ASSERT_EQ(host.Set(SEL_FLASH_DATA, a), S_OK);
  // After A only the lower half of every group is written.
  EXPECT_EQ(FlashBytes(camera, address, 32), Bytes(chunk.begin(), chunk.begin() + 32));
  EXPECT_EQ(FlashBytes(camera, address + 32, 32), Bytes(32, 0xFF));
  host.Set(SEL_FLASH_ADDRESS, Address4(address + 32));
  ASSERT_EQ(host.Set(SEL_FLASH_DATA, b), S_OK);
  EXPECT_EQ(FlashBytes(camera, address, 4096), chunk);

  // A data block of any size other than 4096 is refused.
  EXPECT_EQ(host.Set(SEL_FLASH_DATA, Bytes(4095, 0)), STATUS_GEN_FAILURE);
}

// ------------------------------------------------------------ opcode tables

TEST(EmulatedCameraOpcodeTable, ATableThatDoesNotFitThePartMakesBlockWorkFail) {
  struct Case {
    const char* what;
    std::uint8_t part;
    const std::array<std::uint8_t, 13>* table;
    bool fits;
  };
  const Case cases[] = {
      {"kind 0 table on 0x79", 0x79, &kKind0Table, true},
      {"kind 2 table on 0x79 (0xD7 erase)", 0x79, &kKind2Table, false},
      {"kind 2 table on 0x7B", 0x7B, &kKind2Table, true},
      {"kind 0 table on 0x7B (0x20 erase)", 0x7B, &kKind0Table, false},
      {"kind 1 table on 0x7A", 0x7A, &kKind1Table, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EmulatedCamera camera(Config(0x83, c.part));
    Host host(camera);
    host.LoadTable(*c.table);
    EXPECT_EQ(camera.opcodeTable().flag, (*c.table)[12]);
    // When slot 11 (index 10) holds 0x50 the status write uses 0x50 as its enable, which part 0x7A
    // requires.
    host.WriteStatus(0x00, (*c.table)[10] == 0x50);

    host.Set(SEL_PROGRAM_ADDRESS, Address4(0x2000));
    // Only an erase that ran leaves the whole sector at 0xFF; most of the factory content differs
    // from 0xFF.
    EXPECT_EQ(FlashBytes(camera, 0x2000, 4096) == Bytes(4096, 0xFF), c.fits) << "sector erase";

    ASSERT_EQ(host.Set(SEL_DOWNLOAD_MODE, {1}), S_OK);
    const Bytes block = Pattern(4096, 2);
    ASSERT_EQ(host.Set(SEL_DOWNLOAD_BLOCK, block), S_OK);
    EXPECT_EQ(FlashBytes(camera, 0, 4096) == block, c.fits) << "download (erase, then program)";
  }

  // A read opcode the part lacks reads nothing.
  EmulatedCamera camera(Config(0x83, 0x79));
  Host host(camera);
  auto table = kKind0Table;
  // Slot 1 set to 0xFF: block reads then return all 0xFF even though the flash at 0x1000 holds
  // data.
  table[0] = 0xFF;
  host.LoadTable(table);
  EXPECT_EQ(host.ReadBlock(0x1000), Bytes(4096, 0xFF));
  EXPECT_NE(FlashBytes(camera, 0x1000, 4096), Bytes(4096, 0xFF));
}

// With the table's flag set the camera programs with the auto-address-
// increment command of slot 10 and ends each run with slot 5's write
// disable; the part must carry both.
TEST(EmulatedCameraOpcodeTable, TheFlagProgramsWithSlotsTenAndFive) {
  // Three variants of the kind 1 table: slot 10 emptied, slot 5 emptied, and the flag cleared so
  // that blocks are page-programmed instead.
  auto noAai = kKind1Table;
  noAai[9] = 0xFF;
  auto noWriteDisable = kKind1Table;
  noWriteDisable[4] = 0xFF;
  auto pageProgram = kKind1Table;
  pageProgram[12] = 0;
  struct Case {
    const char* what;
    std::uint8_t part;
    std::array<std::uint8_t, 13> table;
    bool fits;
  };
  const Case cases[] = {
      {"kind 1 table on 0x7A", 0x7A, kKind1Table, true},
      {"flag clear: page programs", 0x7A, pageProgram, true},
      {"no command in slot 10", 0x7A, noAai, false},
      {"no write disable in slot 5: the sequence never ends", 0x7A, noWriteDisable, false},
      {"kind 1 table on a part without 0xAF", 0x79, kKind1Table, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EmulatedCamera camera(Config(0x83, c.part));
    Host host(camera);
    // 0x7A needs 0x50 before its status write, so in every case the flash starts unprotected.
    host.WriteStatus(0x00, c.part == 0x7A);
    ASSERT_EQ(camera.flashStatusRegister(), 0x00);
    host.LoadTable(c.table);
    ASSERT_EQ(host.Set(SEL_DOWNLOAD_MODE, {1}), S_OK);
    const Bytes first = Pattern(4096, 3);
    const Bytes second = Pattern(4096, 4);
    ASSERT_EQ(host.Set(SEL_DOWNLOAD_BLOCK, first), S_OK);
    ASSERT_EQ(host.Set(SEL_DOWNLOAD_BLOCK, second), S_OK);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(FlashBytes(camera, 0, 8192) == both, c.fits);
    // A table that fits logs no rejection; one that does not fit logs at least one.
    EXPECT_EQ(camera.rejections().empty(), c.fits);
  }
}

// Before any LoadTable the camera reads with its power-on table, so a block read at 0 already
// matches the flash.
TEST(EmulatedCameraOpcodeTable, PowerOnTableServesReadsBeforeAnyLoad) {
  EmulatedCamera camera(Config(0xA3, 0x7D));
  Host host(camera);
  EXPECT_EQ(host.ReadBlock(0), FlashBytes(camera, 0, 4096));
}

// ------------------------------------------------------ factory and files

// A directory of its own for one test, removed with its contents.
class TempDirectory {
 public:
  TempDirectory() {
    // TORVANE_TEST_TMP, when set and not empty, replaces the system temp directory.
    const char* configured = std::getenv("TORVANE_TEST_TMP");
    const std::filesystem::path base = configured && *configured
                                           ? std::filesystem::path(configured)
                                           : std::filesystem::temp_directory_path();
    std::random_device random;
    // Two random numbers in the name make a clash between concurrent runs unlikely.
    path_ = base / ("torvane-emucam-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDirectory() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Not copyable, since a copy's destructor would remove the directory the original still uses.
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  // Fills with size bytes of 'x'; only the size matters to the file tests.
  std::string WriteFile(const std::string& name, std::size_t size) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream out(file, std::ios::binary);
    out << std::string(size, 'x');
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

// FactoryFlash puts byte0 at address 0 and the version at family-specific places. For 0x63 and
// 0x93 the low two bytes go little-endian at 0x800C, so 0x12345 gives 0x45 and 0x23. For 0x83,
// version >> 8 goes little-endian at 0xB70E and the low byte at 0xDB40: 0x12800 gives 0x28, 0x01
// and 0x00.
TEST(EmulatedCameraFactory, VersionLiesWhereTheFamilysProbeReadsIt) {
  struct Case {
    std::uint8_t chip;
    std::uint32_t version;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> bytes;
  };
  const Case cases[] = {
      {0x63, 0x9001, {{0x800C, 0x01}, {0x800D, 0x90}}},
      {0x93, 0x12345, {{0x800C, 0x45}, {0x800D, 0x23}}},
      {0x83, 0x12800, {{0xB70E, 0x28}, {0xB70F, 0x01}, {0xDB40, 0x00}}},
      {0xA3, 0x13205, {{0x678E, 0x32}, {0x678F, 0x01}, {0x6040, 0x05}}},
  };
  for (const Case& c : cases) {
    const Bytes flash = FactoryFlash(c.chip, 0x42, c.version);
    ASSERT_EQ(flash.size(), kFlashSize);
    EXPECT_EQ(flash[0], 0x42);
    for (const auto& [address, value] : c.bytes) {
      EXPECT_EQ(flash[address], value) << std::hex << "chip " << int{c.chip} << " at " << address;
    }
    // Most of the image is filled rather than left erased: more than 60000 of its 65536 bytes
    // differ from 0xFF.
    EXPECT_GT(std::count_if(flash.begin(), flash.end(), [](std::uint8_t b) { return b != 0xFF; }),
              60000);
  }
}

// A camera built from only a chip ID holds that family's factory flash with the default byte 0 and
// version, and starts with status 0x0C.
TEST(EmulatedCameraFactory, NewCameraStartsProtectedWithTheDefaults) {
  struct Case {
    std::uint8_t chip;
    std::uint8_t byte0;
    std::uint32_t version;
  };
  const Case cases[] = {
      {0xA3, 0x89, 0x12801}, {0x83, 0x55, 0x12800}, {0x63, 0x55, 0x9001}, {0x93, 0x55, 0x9001}};
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultByte0(c.chip), c.byte0);
    EXPECT_EQ(DefaultVersion(c.chip), c.version);
    EmulatedCamera camera(Config(c.chip));
    EXPECT_EQ(FlashBytes(camera, 0, kFlashSize), FactoryFlash(c.chip, c.byte0, c.version));
    EXPECT_EQ(camera.flashStatusRegister(), 0x0C);
  }
}

// A flash file must be exactly kFlashSize bytes. Short, long, missing and unwritable paths all
// fail and leave the flash unchanged, as does LoadFlash with a wrongly sized buffer.
TEST(EmulatedCameraFiles, SaveAndLoadRoundTripAndBadFilesAreRefused) {
  TempDirectory dir;
  const std::string path = (dir.Path() / "flash.bin").string();
  EmulatedCamera camera(Config(0xA3));
  const Bytes original = FlashBytes(camera, 0, kFlashSize);
  ASSERT_TRUE(camera.SaveFlashFile(path));
  EXPECT_EQ(std::filesystem::file_size(path), kFlashSize);

  camera.LoadFlash(Bytes(kFlashSize, 0x00));
  ASSERT_TRUE(camera.LoadFlashFile(path));
  EXPECT_EQ(FlashBytes(camera, 0, kFlashSize), original);

  camera.LoadFlash(Bytes(kFlashSize, 0x00));
  const std::string shortFile = dir.WriteFile("short.bin", kFlashSize - 1);
  const std::string longFile = dir.WriteFile("long.bin", kFlashSize + 1);
  EXPECT_FALSE(camera.LoadFlashFile(shortFile));
  EXPECT_FALSE(camera.LoadFlashFile(longFile));
  EXPECT_FALSE(camera.LoadFlashFile((dir.Path() / "missing.bin").string()));
  EXPECT_FALSE(camera.SaveFlashFile((dir.Path() / "no-dir" / "x.bin").string()));
  EXPECT_EQ(FlashBytes(camera, 0, kFlashSize), Bytes(kFlashSize, 0x00));

  camera.LoadFlash(Bytes(100, 0x11));
  EXPECT_EQ(camera.flash()[0], 0x00) << "a wrongly sized image is refused";
}

// Each failure's message must contain both the reason and the path. Saving through a symbolic link
// writes the target it names and keeps the link; that part is built only off Windows.
TEST(EmulatedCameraFiles, ErrorsSayWhyAndALinkStaysALink) {
  TempDirectory dir;
  EmulatedCamera camera(Config(0xA3));
  const std::string shortFile = dir.WriteFile("short.bin", 10);
  const std::string longFile = dir.WriteFile("long.bin", kFlashSize + 1);
  const std::pair<std::string, const char*> refused[] = {
      {shortFile, "holds 10 bytes, not 65536"},
      {longFile, "is too large"},
      {(dir.Path() / "missing.bin").string(), "No such file or directory"},
      {dir.Path().string(), "is a directory"},
  };
  for (const auto& [path, why] : refused) {
    std::string error;
    EXPECT_FALSE(camera.LoadFlashFile(path, &error));
    EXPECT_NE(error.find(why), std::string::npos) << error;
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(camera.SaveFlashFile((dir.Path() / "no-dir" / "x.bin").string(), &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;

#ifndef _WIN32
  // Written back through a link to the file it names; the link stays.
  const std::string target = dir.WriteFile("target.bin", kFlashSize);
  // A relative target, resolved from the link's own directory.
  std::filesystem::create_symlink("target.bin", dir.Path() / "link.bin");
  camera.LoadFlash(Bytes(kFlashSize, 0x5A));
  ASSERT_TRUE(camera.SaveFlashFile((dir.Path() / "link.bin").string(), &error)) << error;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Path() / "link.bin"));
  std::ifstream in(target, std::ios::binary);
  const Bytes saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, Bytes(kFlashSize, 0x5A));
#endif
}

}  // namespace
}  // namespace torvane::emulator
