// The flash model on its own, at the pins: the rules that make a part refuse
// or ignore a command.
#include "emulator/spi_nor_flash.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "emulator/flash_parts.h"

namespace torvane::emulator {
namespace {

using Bytes = std::vector<std::uint8_t>;

class FlashModel : public ::testing::Test {
 protected:
  // rejections_ is declared before flash_, so the vector exists before the callback can push into
  // it.
  explicit FlashModel(std::uint8_t part = 0x79, std::uint32_t wipPolls = 2)
      : flash_(FlashPartFor(part), wipPolls, false,
               [this](const std::string& line) { rejections_.push_back(line); }) {
    // Starts from an all-0xFF array, the erased state.
    flash_.Load(Bytes(kFlashSize, 0xFF));
  }
  // One chip-select cycle; returns what the part drove on every byte.
  Bytes Cycle(const Bytes& out) {
    // The model judges a command by where chip select ends it, so each call is one whole command.
    flash_.Select();
    Bytes in;
    for (std::uint8_t byte : out) in.push_back(flash_.Transfer(byte));
    flash_.Deselect();
    return in;
  }
  // The status register is the byte clocked after the 0x05 opcode; the first byte returned fills
  // the opcode's slot.
  std::uint8_t Status() { return Cycle({0x05, 0x00})[1]; }
  // Polls bit 0, the busy bit, at most 16 times, far more than the two polls the default part
  // stays busy.
  void WaitReady() {
    for (int i = 0; i < 16 && (Status() & 0x01) != 0; ++i) {
    }
  }

  std::vector<std::string> rejections_;
  SpiNorFlash flash_;
};

TEST_F(FlashModel, IdentificationAnswersRepeatWhileClocked) {
  // The first byte returned is 0xFF while the opcode itself is shifted in; after 0x90, the three
  // address bytes also read 0xFF.
  EXPECT_EQ(Cycle({0x9F, 0, 0, 0, 0, 0, 0}), (Bytes{0xFF, 0xC2, 0x20, 0x10, 0xC2, 0x20, 0x10}));
  EXPECT_EQ(Cycle({0x90, 0, 0, 0, 0, 0, 0, 0}),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xC2, 0x05, 0xC2, 0xC2}));
}

TEST_F(FlashModel, OnlyStatusReadsAreServedWhileAWriteRuns) {
  // A write enable, then a one-byte program of 0x00 at address 0x000010, which leaves the part
  // busy.
  Cycle({0x06});
  Cycle({0x02, 0x00, 0x00, 0x10, 0x00});
  EXPECT_TRUE(flash_.WriteInProgress());
  // A write enable while busy is ignored too; together with the read it makes the two rejections.
  Cycle({0x06});
  EXPECT_EQ(Cycle({0x03, 0x00, 0x00, 0x10, 0x00})[4], 0xFF) << "read ignored while busy";
  EXPECT_EQ(rejections_.size(), 2u);
  // Status reads count down the operation; two of them with the bit set.
  EXPECT_EQ(Cycle({0x05, 0, 0, 0}), (Bytes{0xFF, 0x01, 0x01, 0x00}));
  // Once the part is ready, the read returns the programmed 0x00.
  EXPECT_EQ(Cycle({0x03, 0x00, 0x00, 0x10, 0x00})[4], 0x00);
  // The program used up the first write enable, so a clear bit 0x02 shows the second was never
  // taken.
  EXPECT_EQ(Status() & 0x02, 0) << "the ignored write enable did not latch";
}

TEST_F(FlashModel, CommandsEndedAtTheWrongByteAreIgnored) {
  struct Case {
    const char* what;
    Bytes command;
  };
  // Each command must end at its exact byte count: a sector erase takes three address bytes, a
  // chip erase none, and a status write one value byte.
  const Case cases[] = {
      {"sector erase with a short address", {0x20, 0x00, 0x10}},
      {"sector erase with an extra byte", {0x20, 0x00, 0x10, 0x00, 0x00}},
      {"chip erase with an address", {0xC7, 0x00}},
      {"program ended inside its address", {0x02, 0x00, 0x10}},
      {"status write without its value", {0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All-zero contents make an erase visible at 0x001000, the sector the erase cases address. A
    // zero status clears any write enable left over from the last case.
    flash_.Load(Bytes(kFlashSize, 0x00));
    flash_.SetStatus(0x00);
    rejections_.clear();
    Cycle({0x06});
    Cycle(c.command);
    WaitReady();
    EXPECT_EQ(flash_.contents()[0x1000], 0x00);
    EXPECT_EQ(rejections_.size(), 1u);
    EXPECT_NE(Status() & 0x02, 0) << "nothing ran, so write enable is still set";
  }
  // A write enable with a trailing byte does not latch.
  flash_.SetStatus(0x00);
  // 0x06 followed by one more byte, which is one byte too many for a write enable.
  Cycle({0x06, 0x00});
  EXPECT_EQ(Status() & 0x02, 0);
}

// A program that stops right after its three address bytes is still a whole command. It is not
// rejected and it uses up the write enable, unlike one that ends inside its address.
TEST_F(FlashModel, ProgramWithoutDataStillEndsTheWriteEnable) {
  Cycle({0x06});
  Cycle({0x02, 0x00, 0x10, 0x00});
  WaitReady();
  EXPECT_EQ(Status() & 0x02, 0);
  EXPECT_TRUE(rejections_.empty());
}

// A slow part stays busy for its operation's time, however often it is
// polled meanwhile; the lost operation is acknowledged and changes nothing.
TEST_F(FlashModel, SlowPartsAndLostOperations) {
  // Slow timing gives each operation a busy time in microseconds. Operation 2, the first erase, is
  // marked lost.
  flash_.SetTiming(kSlowFlashTiming);
  flash_.SetLostOperations({2});
  struct Step {
    Bytes command;
    std::uint32_t busyMicros;
    std::uint8_t byteAt0;
  };
  const Step steps[] = {
      {{0x02, 0x00, 0x00, 0x00, 0x5A}, kSlowFlashTiming.pageProgramMicros, 0x5A},
      {{0x20, 0x00, 0x00, 0x00}, kSlowFlashTiming.sectorEraseMicros, 0x5A},  // lost
      {{0x20, 0x00, 0x00, 0x00}, kSlowFlashTiming.sectorEraseMicros, 0xFF},
  };
  for (const Step& step : steps) {
    Cycle({0x06});
    Cycle(step.command);
    // Advances to just short of the operation's time, leaving room for the status read that
    // follows, which takes statusReadMicros itself: busy - statusRead - 1 plus statusRead is busy
    // - 1.
    flash_.Elapse(step.busyMicros - kSlowFlashTiming.statusReadMicros - 1);
    EXPECT_EQ(Status() & 0x01, 0x01) << "busy until its time has passed";
    flash_.Elapse(1);
    EXPECT_EQ(Status() & 0x01, 0x00);
    // The lost erase leaves 0x5A in place although it was acknowledged and timed; the next erase
    // brings 0xFF.
    EXPECT_EQ(flash_.contents()[0], step.byteAt0);
  }
  // The lost operation still counts among the three.
  EXPECT_EQ(flash_.operationCount(), 3u);
}

TEST_F(FlashModel, FastReadSkipsOneDummyByte) {
  Cycle({0x06});
  // Two bytes programmed at 0x002000 for the fast read to return.
  Cycle({0x02, 0x00, 0x20, 0x00, 0x11, 0x22});
  WaitReady();
  // The opcode, three address bytes and one dummy byte read 0xFF, so data starts at the sixth
  // byte.
  EXPECT_EQ(Cycle({0x0B, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00}),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x22}));
}

// Each part has its own command set: the same opcode may be implemented on one code and not
// another, as 0x50 is on 0x7A but not on 0x79.
TEST(FlashModelParts, PartsLackingACommandIgnoreIt) {
  struct Case {
    std::uint8_t part;
    std::uint8_t command;
    bool implemented;
  };
  const Case cases[] = {
      {0x7A, 0x0B, false}, {0x7A, 0x50, true},  {0x79, 0x50, false}, {0x7B, 0x20, false},
      {0x7B, 0xD7, true},  {0x7A, 0xD8, false}, {0x7A, 0x52, true},  {0x81, 0xAF, false},
      {0x78, 0x03, true},  {0x7C, 0x9F, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FlashPartFor(c.part).Implements(c.command), c.implemented)
        << std::hex << "part " << int{c.part} << " command " << int{c.command};
  }
  EXPECT_EQ(FlashPartFor(0x55).code, kUnrecognisedPart) << "unknown codes fit the unknown part";
}

TEST(FlashModelParts, TransfersWithoutChipSelectAreRejected) {
  std::vector<std::string> rejections;
  SpiNorFlash flash(FlashPartFor(0x79), 0, false,
                    [&](const std::string& line) { rejections.push_back(line); });
  flash.SetStatus(0x00);
  // Outside a chip-select cycle the part drives 0xFF and the write-enable opcode has no effect, as
  // the zero status after Deselect shows.
  EXPECT_EQ(flash.Transfer(0x06), 0xFF);
  flash.Deselect();
  EXPECT_EQ(flash.PeekStatus(), 0x00);
  EXPECT_EQ(rejections.size(), 1u);
}

TEST(FlashModelParts, SetStatusNeverFakesAnOperationAndLoadNeedsTheWholeArray) {
  SpiNorFlash flash(FlashPartFor(0x79), 3, false, nullptr);
  // SetStatus keeps every bit except bit 0, the busy bit, so 0xFF reads back as 0xFE and no
  // operation is in progress.
  flash.SetStatus(0xFF);
  EXPECT_EQ(flash.PeekStatus(), 0xFE);
  EXPECT_FALSE(flash.WriteInProgress());
  // Load refuses an array one byte short and leaves the contents as they were, 0xFF here.
  EXPECT_FALSE(flash.Load(Bytes(kFlashSize - 1, 0)));
  EXPECT_EQ(flash.contents()[0], 0xFF);
  EXPECT_TRUE(flash.Load(Bytes(kFlashSize, 0)));
  EXPECT_EQ(flash.contents()[0], 0x00);
}


// A part on its datasheet's clock: the 512 Kbit part with
// auto-address-increment programming (0x7A) erases a 4 KiB sector or a
// 32 KiB block in 18 ms, the chip in 70 ms, and programs a byte in 14 us.
class TimedPart : public ::testing::Test {
 protected:
  // No busy polls; the part's typical timing from TypicalTiming sets the busy time instead.
  explicit TimedPart(std::uint8_t part = 0x7A)
      : flash_(FlashPartFor(part), 0, false, nullptr) {
    flash_.SetTiming(TypicalTiming(FlashPartFor(part)));
  }
  void Cycle(const Bytes& out) {
    flash_.Select();
    for (std::uint8_t byte : out) flash_.Transfer(byte);
    flash_.Deselect();
  }
  // Write enable, then the command.
  void Start(const Bytes& command) {
    // Clears the status first, so a write enable or other bits left by a previous case cannot
    // carry over.
    flash_.SetStatus(0x00);
    Cycle({0x06});
    Cycle(command);
  }
  // Counts set bits. An erase sets bits and a program clears them, so this measures how far either
  // has got.
  static std::size_t OnesIn(std::span<const std::uint8_t> bytes) {
    std::size_t ones = 0;
    for (std::uint8_t byte : bytes) ones += static_cast<std::size_t>(std::popcount(byte));
    return ones;
  }
  SpiNorFlash flash_;
};

TEST_F(TimedPart, EachOperationTakesTheDatasheetsTypicalTime) {
  struct Case {
    const char* what;
    Bytes command;
    std::uint64_t micros;
  };
  // On this part both erases take 18 ms, a chip erase 70 ms, and a one-byte program, plain or
  // auto-address-increment, 14 us.
  const Case cases[] = {
      {"4 KiB sector erase", {0x20, 0x00, 0x10, 0x00}, 18'000},
      {"32 KiB block erase", {0x52, 0x00, 0x80, 0x00}, 18'000},
      {"chip erase", {0x60}, 70'000},
      {"byte program", {0x02, 0x00, 0x20, 0x00, 0x00}, 14},
      {"auto-address-increment program", {0xAF, 0x00, 0x30, 0x00, 0x00}, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reloaded in each case, so earlier operations leave no mark.
    flash_.Load(Bytes(kFlashSize, 0x00));
    const std::uint64_t start = flash_.now();
    Start(c.command);
    ASSERT_TRUE(flash_.lastOperation());
    // The test expects the operation to start at the clock reading taken before its bytes were
    // sent, so clocking the command in takes no simulated time.
    EXPECT_EQ(flash_.lastOperation()->start, start);
    EXPECT_EQ(flash_.lastOperation()->duration, c.micros);
    flash_.Elapse(static_cast<std::uint32_t>(c.micros - 1));
    EXPECT_TRUE(flash_.WriteInProgress()) << "busy until its time has passed";
    flash_.Elapse(1);
    EXPECT_FALSE(flash_.WriteInProgress());
    Cycle({0x04});  // ends an auto-address-increment sequence
  }
}

// An erase cut off at a fraction of its time has set about that share of
// the 0-bits of its range, chosen by the seed, and nothing outside it; a
// program cut off has cleared only bits it meant to clear.
TEST_F(TimedPart, PowerLostWithinAnEraseSetsItsShareOfTheZeroBits) {
  struct Case {
    std::uint64_t elapsed;  // of the 18 ms
    double share;
  };
  // elapsed/18000 gives the expected share: 4500 us is 0.25 of the bits set, and 18000 us is all
  // of them.
  const Case cases[] = {{0, 0.0}, {4'500, 0.25}, {9'000, 0.5}, {13'500, 0.75}, {18'000, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed);
    // A fresh part for each case, so each cut starts from the same zeroed array.
    SpiNorFlash flash(FlashPartFor(0x7A), 0, false, nullptr);
    flash.SetTiming(TypicalTiming(FlashPartFor(0x7A)));
    flash.Load(Bytes(kFlashSize, 0x00));
    flash.SetStatus(0x00);
    for (const Bytes& command : {Bytes{0x06}, Bytes{0x20, 0x00, 0x10, 0x00}}) {
      flash.Select();
      for (std::uint8_t byte : command) flash.Transfer(byte);
      flash.Deselect();
    }
    // A fixed seed keeps the choice of bits repeatable.
    SplitMix64 random(42);
    flash.LosePower(flash.lastOperation()->start + c.elapsed, random);
    const auto sector = flash.contents().subspan(0x1000, kSectorSize);
    // The share is the count of ones over all bits of the 4 KiB sector at 0x1000; the neighbours
    // below 0x1000 and from 0x2000 on must stay zero.
    const double share = static_cast<double>(OnesIn(sector)) / (kSectorSize * 8.0);
    EXPECT_NEAR(share, c.share, 0.02);
    EXPECT_EQ(OnesIn(flash.contents().first(0x1000)), 0u);
    EXPECT_EQ(OnesIn(flash.contents().subspan(0x2000)), 0u);
    EXPECT_FALSE(flash.powered());
    flash.Select();
    EXPECT_EQ(flash.Transfer(0x9F), 0xFF) << "a dead part answers nothing";
  }
}

TEST_F(TimedPart, PowerLostWithinAProgramClearsPartOfItsBitsTheSameForTheSameSeed) {
  // Programs a full page at 0x000300 over old bytes 0xF0|i with data i*7, cuts the power halfway,
  // and returns the whole array.
  const auto programmed = [](std::uint64_t seed) {
    SpiNorFlash flash(FlashPartFor(0x79), 0, false, nullptr);
    flash.SetTiming(TypicalTiming(FlashPartFor(0x79)));
    Bytes old(kFlashSize, 0xFF);
    for (std::uint32_t i = 0; i < kPageSize; ++i) old[0x300 + i] = static_cast<std::uint8_t>(0xF0 | i);
    flash.Load(old);
    flash.SetStatus(0x00);
    Bytes command = {0x02, 0x00, 0x03, 0x00};
    for (std::uint32_t i = 0; i < kPageSize; ++i) command.push_back(static_cast<std::uint8_t>(i * 7));
    for (const Bytes& c : {Bytes{0x06}, command}) {
      flash.Select();
      for (std::uint8_t byte : c) flash.Transfer(byte);
      flash.Deselect();
    }
    // A whole page takes the part's 1.4 ms; the power goes halfway.
    EXPECT_EQ(flash.lastOperation()->duration, 1'400u);
    SplitMix64 random(seed);
    flash.LosePower(flash.lastOperation()->start + 700, random);
    return Bytes(flash.contents().begin(), flash.contents().end());
  };
  const Bytes torn = programmed(5);
  std::size_t neither = 0;
  for (std::uint32_t i = 0; i < kPageSize; ++i) {
    const std::uint8_t old = static_cast<std::uint8_t>(0xF0 | i);
    // Programming only clears bits, so the finished byte is old & data. For i = 1, old 0xF1 and
    // data 0x07 give 0x01.
    const std::uint8_t intended = static_cast<std::uint8_t>(old & (i * 7));
    const std::uint8_t byte = torn[0x300 + i];
    // The torn byte therefore lies between the two: every bit of intended stays set, and no bit
    // outside old appears.
    EXPECT_EQ(byte & intended, intended) << "no bit cleared that the program keeps";
    EXPECT_EQ(byte & ~old, 0) << "no bit set";
    // A byte counts as torn only if it matches neither end state.
    if (byte != old && byte != intended) ++neither;
  }
  EXPECT_GT(neither, 0u) << "some byte is neither old nor new";
  // The same seed gives the same tear; another seed tears differently.
  EXPECT_EQ(programmed(5), torn);
  EXPECT_NE(programmed(6), torn);
}

// Power lost within the first of two operations noted since Watch: the
// second never happens, and the part's status keeps its old value when a
// status write is the one cut off.
TEST_F(TimedPart, OperationsAfterTheInstantNeverHappen) {
  flash_.Load(Bytes(kFlashSize, 0x00));
  // Watch starts the list of noted operations that LosePower judges against its instant.
  flash_.Watch();
  Start({0x20, 0x00, 0x00, 0x00});
  // The erase runs its full 18 ms before the program starts.
  flash_.Elapse(18'000);
  Start({0x02, 0x00, 0x00, 0x10, 0x5A});
  ASSERT_EQ(flash_.watchedOperations().size(), 2u);
  SplitMix64 random(1);
  // One microsecond before the erase's end, so the erase is cut there, and the program that began
  // later does not survive, though both had been acknowledged.
  flash_.LosePower(flash_.watchedOperations()[0].start + 18'000 - 1, random);
  EXPECT_EQ(flash_.contents()[0x10], 0xFF) << "erased almost whole, never programmed";
  // More than 90% of the sector's bits are set, in line with 17999 of 18000 us.
  EXPECT_GT(OnesIn(flash_.contents().first(kSectorSize)), kSectorSize * 8 * 9 / 10);

  SpiNorFlash status(FlashPartFor(0x79), 0, false, nullptr);
  status.SetTiming(TypicalTiming(FlashPartFor(0x79)));
  // 0x1C is set beforehand, so a status write of 0x00 would visibly change it.
  status.SetStatus(0x1C);
  for (const Bytes& c : {Bytes{0x06}, Bytes{0x01, 0x00}}) {
    status.Select();
    for (std::uint8_t byte : c) status.Transfer(byte);
    status.Deselect();
  }
  EXPECT_EQ(status.lastOperation()->duration, 5'000u);
  // A cut one microsecond before the 5 ms status write ends, so those bits keep their old value.
  status.LosePower(status.lastOperation()->start + 4'999, random);
  EXPECT_EQ(status.PeekStatus() & 0x1C, 0x1C);
}

}  // namespace
}  // namespace torvane::emulator
