// Power lost in the middle of a flash operation, through the command line:
// the flash file keeps the torn state, info reads it, and the next update
// repairs it; and the up-to-date decision against states only a power cut
// within this program's own writes leaves.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/torn_flash.h"
#include "emulator/emulated_camera.h"
#include "support/scratch_directory.h"
#include "cli_run.h"

namespace torvane {
namespace {

using namespace clitest;

constexpr std::uint8_t kChip = 0xA3;
constexpr std::uint8_t kPart = 0x79;

class PowerCut : public ::testing::Test {
 protected:
  PowerCut() : image_(directory_.Path() / "camera.bin") {}
  // What an Ax camera fitted with part 0x79 leaves the factory with.
  static Bytes Old() {
    return emulator::FactoryFlash(kChip, 0x89, 0x12801, emulator::FirmwareFlashTypeByte(kPart));
  }
  CliRun Update(const std::string& faults = "") const {
    std::string spec = "--simulate=image=" + image_.string();
    if (!faults.empty()) spec += "," + faults;
    return RunCommand({"update", "--virtual-time", spec});
  }
  // The request that sends the nth download block (counted from 1) in a
  // fault-free update of the old flash, counted as powercut= counts.
  std::uint32_t BlockRequest(int n) const {
    WriteBytes(image_, Old());
    const auto trace = directory_.Path() / "trace.txt";
    EXPECT_EQ(RunCommand({"update", "--virtual-time", "--trace", trace.string(),
                          "--simulate=image=" + image_.string()})
                  .status,
              0);
    const std::vector<std::string> requests = TracedRequests(trace);
    int seen = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].rfind("SET 10 ", 0) == 0 && ++seen == n) {
        return static_cast<std::uint32_t>(i + 1);
      }
    }
    ADD_FAILURE() << "no download block " << n;
    return 0;
  }

  fakes::ScratchDirectory directory_;
  std::filesystem::path image_;
};

// Cut off within the erase and programs of the eighth of sixteen blocks:
// some flash byte is neither the old value, the new one nor erased. The
// same seed leaves the same flash; info reads it as it is; the next update
// leaves the carried image confirmed.
TEST_F(PowerCut, LeavesATornByteThatTheNextUpdateRepairs) {
  const std::uint32_t k = BlockRequest(8);
  ASSERT_NE(k, 0u);
  const Bytes old = Old();
  const Bytes confirmed = ConfirmedImage(kChip, kPart);
  for (const int seed : {1, 2, 3}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string faults = "powercut=" + std::to_string(k) + ",seed=" + std::to_string(seed);
    WriteBytes(image_, old);
    const CliRun cut = Update(faults);
    EXPECT_NE(cut.status, 0);
    EXPECT_TRUE(Contains(cut.out, "Upgrade failed")) << cut.out;
    const Bytes torn = ReadBytes(image_);
    ASSERT_EQ(torn.size(), old.size());
    std::size_t tornBytes = 0;
    for (std::size_t i = 0; i < torn.size(); ++i) {
      if (torn[i] != old[i] && torn[i] != confirmed[i] && torn[i] != 0xFF) ++tornBytes;
    }
    EXPECT_GT(tornBytes, 0u);

    WriteBytes(image_, old);
    Update(faults);
    EXPECT_EQ(ReadBytes(image_), torn) << "same seed, same flash";

    const CliRun info =
        RunCommand({"info", "--simulate=image=" + image_.string()});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(Contains(info.out, "flash-byte0: 0xf9")) << info.out;
    EXPECT_EQ(ReadBytes(image_), torn) << "info writes nothing";

    const CliRun repair = Update();
    EXPECT_EQ(repair.status, 0) << repair.out;
    EXPECT_EQ(ReadBytes(image_), confirmed);
  }
}

// Byte 0 and the version read "up to date" on the carried image, and also
// on it with its first sector's erase or its valid marker's program cut off:
// those are repaired. Another firmware of the same version is left alone.
TEST_F(PowerCut, UpToDateOnlyOnACompleteImage) {
  const Bytes confirmed = ConfirmedImage(kChip, kPart);
  Bytes sectorErase = confirmed;
  for (std::size_t i = 2; i < kFirstSectorSize; i += 37) sectorErase[i] |= 0x41;
  Bytes marker = confirmed;
  marker[1] |= 0xA0;  // 0x16 programmed over 0xFF, cut off
  const Bytes foreign =
      emulator::FactoryFlash(kChip, 0x89, 0x13201, emulator::FirmwareFlashTypeByte(kPart));
  struct Case {
    const char* what;
    Bytes flash;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"the carried image", confirmed, 2, "FlashCode is v132, finished."},
      {"its first sector's erase cut off", sectorErase, 0, "Update completed"},
      {"its valid marker's program cut off", marker, 0, "Update completed"},
      {"another firmware reading v132", foreign, 2, "FlashCode is v132, finished."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(image_, c.flash);
    const CliRun run = Update();
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_TRUE(Contains(run.out, c.text)) << run.out;
    EXPECT_EQ(ReadBytes(image_), c.status == 0 ? confirmed : c.flash);
  }
}

TEST(TornFlash, CutOffMeansOnlyBitsStillOne) {
  struct Case {
    const char* what;
    Bytes flash;
    bool cutOff;
  };
  const Bytes expected = {0x55, 0x16, 0x00};
  const Case cases[] = {
      {"equal", {0x55, 0x16, 0x00}, false},
      {"bits still 1", {0x55, 0xB6, 0x01}, true},
      {"all erased", {0xFF, 0xFF, 0xFF}, true},
      {"a bit 0 the image has 1", {0x54, 0x16, 0x00}, false},
      {"other length", {0x55, 0x16}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CutOffFrom(c.flash, expected), c.cutOff);
  }
}

}  // namespace
}  // namespace torvane
