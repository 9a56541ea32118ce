// The steps around the download through the command line, each checked on
// the emulated camera's flash file byte for byte: what the decision reads,
// which cameras are written at all, restores cut off anywhere, and info on
// a camera that cannot be read.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/frontends/cli/command_line.h"
#include "app/outcome.h"
#include "channel/chip_family.h"
#include "emulator/emulated_camera.h"
#include "flash/flash_identification.h"
#include "programming/firmware_image.h"
#include "support/recording_sleeper.h"
#include "support/scratch_directory.h"
#include "cli_run.h"

namespace torvane {
namespace {

using namespace clitest;

// 6x and 9x cameras: never written, whatever flash byte 0 reads and
// whichever request of the decision's reads fails.
TEST(UpdateEdges, CamerasOfFamiliesNeverUpdatedAreNeverWritten) {
  struct Case {
    std::uint8_t chip;
    std::uint8_t byte0;
    const char* extra;  // more SPEC keys
  };
  const Case cases[] = {
      {0x6A, 0xFF, ""}, {0x6A, 0x00, ""}, {0x6A, 0xF5, ""},
      {0x9A, 0xFF, ""}, {0x9A, 0x00, ""}, {0x9A, 0xF5, ""},
      // A failed request while the opcode table for the read is loaded left
      // byte 0 reading blank or pending, and the repair rule wrote the image.
      {0x6A, 0x55, ",fail=138"}, {0x6A, 0x55, ",fail=142"},
  };
  for (const Case& c : cases) {
    fakes::ScratchDirectory directory;
    const auto file = directory.Path() / "flash.bin";
    const Bytes before = emulator::FactoryFlash(c.chip, c.byte0, emulator::DefaultVersion(c.chip));
    WriteBytes(file, before);
    char spec[96];
    std::snprintf(spec, sizeof spec, "--simulate=chip=0x%02x%s,image=", c.chip, c.extra);
    SCOPED_TRACE(std::string(spec) + " byte0 " + std::to_string(c.byte0));
    const CliRun run = RunCommand({"update", "--virtual-time", spec + file.string()});
    EXPECT_NE(run.status, kExitSuccess) << run.out;
    EXPECT_FALSE(Contains(run.out, "Downloading ...")) << run.out;
    EXPECT_EQ(ReadBytes(file), before) << "the flash was written";
    if (c.extra[0] == '\0') {
      EXPECT_EQ(run.status, kExitFinished);
      EXPECT_TRUE(Contains(run.out, "FlashCode is v90, finished.\n")) << run.out;
    }
    // Not even on request.
    const CliRun again =
        RunCommand({"update", "--allow-reinstall", "--virtual-time", spec + file.string()});
    EXPECT_NE(again.status, kExitSuccess) << again.out;
    EXPECT_EQ(ReadBytes(file), before) << "the flash was written on request";
  }
}

// 8x cameras hold 0x55 when confirmed: a second update finds the camera up
// to date, alone and under --all.
TEST(UpdateEdges, AnUpdated8xCameraIsUpToDate) {
  fakes::ScratchDirectory directory;
  const auto a = directory.Path() / "a.bin";
  const auto b = directory.Path() / "b.bin";
  const std::string one = "--simulate=chip=0x85,image=" + a.string();
  const std::string two = "--simulate=chip=0x86,part=0x80,image=" + b.string();

  const CliRun first = RunCommand({"update", one});
  ASSERT_EQ(first.status, kExitSuccess) << first.out;
  const Bytes updated = ReadBytes(a);
  EXPECT_EQ(updated, ConfirmedImage(0x85, 0x79));
  const CliRun second = RunCommand({"update", one});
  EXPECT_EQ(second.status, kExitFinished) << second.out;
  EXPECT_TRUE(Contains(second.out, "FlashCode is v132, finished.\n")) << second.out;
  EXPECT_EQ(ReadBytes(a), updated);

  std::filesystem::remove(a);
  const CliRun all = RunCommand({"update", "--all", one, two});
  EXPECT_EQ(all.status, kExitSuccess) << all.out;
  const CliRun settled = RunCommand({"update", "--all", one, two});
  EXPECT_EQ(settled.status, kExitFinished) << settled.out;
  EXPECT_EQ(ReadBytes(a), ConfirmedImage(0x85, 0x79));
  EXPECT_EQ(ReadBytes(b), ConfirmedImage(0x86, 0x80));

  // A user who wants the image written again says so.
  const CliRun reinstall = RunCommand({"update", "--allow-reinstall", one});
  EXPECT_EQ(reinstall.status, kExitSuccess) << reinstall.out;
  EXPECT_TRUE(Contains(reinstall.out, "Downloading ...")) << reinstall.out;
  EXPECT_EQ(ReadBytes(a), ConfirmedImage(0x85, 0x79));
  EXPECT_EQ(RunCommand({"info", "--allow-reinstall", one}).status, kExitUsage);
}

// Flash byte 0 of 0x89 with v132 is a finished camera on every family that
// is updated (8x's own marker is 0x55, but 0x89 is final too); with v128 it
// takes the update, as any byte 0 does.
TEST(UpdateEdges, ByteZero0x89WithV132IsFinishedOnEveryFamily) {
  struct Case {
    std::uint8_t chip;
    std::uint32_t version;
    int status;
  };
  const Case cases[] = {
      {0xA3, 0x13201, kExitFinished}, {0x85, 0x13201, kExitFinished},
      {0xA3, 0x12801, kExitSuccess},  {0x85, 0x12801, kExitSuccess},
  };
  for (const Case& c : cases) {
    fakes::ScratchDirectory directory;
    const auto file = directory.Path() / "flash.bin";
    const Bytes before = emulator::FactoryFlash(c.chip, 0x89, c.version);
    WriteBytes(file, before);
    char spec[64];
    std::snprintf(spec, sizeof spec, "--simulate=chip=0x%02x,image=", c.chip);
    SCOPED_TRACE(std::string(spec) + " version " + std::to_string(c.version));
    const CliRun run = RunCommand({"update", "--virtual-time", spec + file.string()});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.status == kExitFinished) {
      EXPECT_TRUE(Contains(run.out, "FlashCode is v132, finished.\n")) << run.out;
      EXPECT_EQ(ReadBytes(file), before) << "a finished camera was written";
    }
  }
}

// The design's tunnel wins where both bindings are offered; host-driven
// programming still reaches the camera through its extension unit.
TEST(UpdateEdges, HostProgrammingTakesTheUnitWhereBothBindingsAreOffered) {
  fakes::ScratchDirectory directory;
  const auto file = directory.Path() / "flash.bin";
  const CliRun run = RunCommand(
      {"update", "--simulate=chip=0x85,part=0x80,binding=both,image=" + file.string()});
  EXPECT_EQ(run.status, kExitSuccess) << run.out;
  EXPECT_EQ(ReadBytes(file), ConfirmedImage(0x85, 0x80));

  // With the tunnel alone nothing is erased.
  fakes::ScratchDirectory other;
  const auto tunnelFile = other.Path() / "flash.bin";
  const Bytes before = emulator::FactoryFlash(0x85, 0x55, 0x12800, 0x07);
  WriteBytes(tunnelFile, before);
  const CliRun tunnel = RunCommand(
      {"update", "--simulate=chip=0x85,part=0x80,binding=tunnel,image=" + tunnelFile.string()});
  EXPECT_EQ(tunnel.status, kExitFailure) << tunnel.out;
  EXPECT_EQ(ReadBytes(tunnelFile), before);
}

// A restore cut off anywhere leaves a flash that shows it, never the
// backup's valid marker over a mixed flash; the next update repairs it, and
// so does a repeated restore.
TEST(UpdateEdges, ARestoreCutOffAnywhereIsRepaired) {
  for (const auto& [chip, part] : {std::pair{0xA3, 0x79}, std::pair{0x85, 0x80}}) {
    fakes::ScratchDirectory directory;
    const auto flash = directory.Path() / "flash.bin";
    const auto backup = directory.Path() / "backup.bin";
    char camera[64];
    std::snprintf(camera, sizeof camera, "--simulate=chip=0x%02x,part=0x%02x,image=", chip, part);
    const std::string spec = camera + flash.string();
    SCOPED_TRACE(spec);
    // The backup holds the older firmware; the camera then takes the update.
    ASSERT_EQ(RunCommand({"backup", backup.string(), spec}).status, kExitSuccess);
    ASSERT_EQ(RunCommand({"update", spec}).status, kExitSuccess);
    const Bytes updated = ReadBytes(flash);
    const Bytes saved = ReadBytes(backup);
    const ChipFamilyTraits& family = *TraitsFor(FamilyForChipId(static_cast<std::uint8_t>(chip)).value());

    for (std::uint32_t k = 1; k < 1000; k += 29) {
      SCOPED_TRACE("unplug=" + std::to_string(k));
      WriteBytes(flash, updated);
      const CliRun cut =
          RunCommand({"restore", backup.string(), spec + ",unplug=" + std::to_string(k)});
      const Bytes after = ReadBytes(flash);
      if (cut.status == kExitSuccess) {
        EXPECT_EQ(after, saved);
        continue;
      }
      EXPECT_EQ(cut.status, kExitFailure);
      // Untouched, whole (cut off after its valid marker went on, which is
      // only after the flash read back equal), or marked for repair.
      if (after != updated && after != saved) {
        EXPECT_TRUE(FlashAwaitsRepair(family.family, after[0]))
            << "flash byte 0 is 0x" << std::hex << int{after[0]};
      }
      const Bytes cutFlash = after;
      const CliRun repair = RunCommand({"update", spec});
      EXPECT_TRUE(repair.status == kExitSuccess || after == updated) << repair.out;
      EXPECT_EQ(ReadBytes(flash), ConfirmedImage(static_cast<std::uint8_t>(chip),
                                                 static_cast<std::uint8_t>(part)));
      WriteBytes(flash, cutFlash);
      EXPECT_EQ(RunCommand({"restore", backup.string(), spec}).status, kExitSuccess);
      EXPECT_EQ(ReadBytes(flash), saved);
    }
  }
}

// A backup or a verify with each of its requests failed in turn: a backup
// either fails and leaves no file, or holds exactly the flash; a verify of
// the flash's own copy never reports a difference it did not read. A slot
// of the opcode table the camera refused shifted every block read after it
// by a byte while every read succeeded.
TEST(UpdateEdges, EveryFailedRequestOfABackupOrVerifyFailsIt) {
  for (const char* camera : {"", "chip=0x85,part=0x80,"}) {
    fakes::ScratchDirectory directory;
    const auto reference = directory.Path() / "reference.bin";
    const auto trace = directory.Path() / "backup.trace";
    const std::string spec = std::string("--simulate=") + camera;
    SCOPED_TRACE(spec);
    ASSERT_EQ(RunCommand({"backup", reference.string(), spec + "version=0x12801",
                          "--trace", trace.string()})
                  .status,
              kExitSuccess);
    const Bytes flash = ReadBytes(reference);
    const std::size_t requests = TracedRequests(trace).size();
    ASSERT_GT(requests, 100u);

    for (std::size_t k = 1; k <= requests; ++k) {
      SCOPED_TRACE("fail=" + std::to_string(k));
      const std::string faulty = spec + "version=0x12801,fail=" + std::to_string(k);
      const auto copy = directory.Path() / ("copy-" + std::to_string(k) + ".bin");
      const CliRun backup = RunCommand({"backup", copy.string(), faulty});
      if (backup.status == kExitSuccess) {
        EXPECT_EQ(ReadBytes(copy), flash);
      } else {
        EXPECT_EQ(backup.status, kExitFailure);
        EXPECT_FALSE(std::filesystem::exists(copy)) << "a backup of a failed read was written";
      }
      const CliRun verify = RunCommand({"verify", reference.string(), faulty});
      if (verify.status != kExitSuccess) {
        EXPECT_EQ(verify.status, kExitFailure);
        EXPECT_FALSE(Contains(verify.out + verify.err, "differ")) << verify.out << verify.err;
      }
    }
  }
}

// Read failures are failures, with nothing read reported as a value.
TEST(UpdateEdges, InfoFailsOnAFailedRead) {
  struct Case {
    const char* spec;
    const char* step;
    const char* nullFrom;  // the first key reported as null
  };
  const Case cases[] = {
      {"stuck=busy", "flash identification failed", "flash-code"},
      {"unplug=25", "reading the chip ID failed", "chip-id"},
      // A failed request while the opcode table for the read is loaded.
      {"fail=140", "reading flash block 0 failed", "flash-byte0"},
      {"unplug=150", "reading flash block 0 failed", "flash-byte0"},
      {"fail=170", "reading the installed version failed", "version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    const CliRun text = RunCommand({"info", std::string("--simulate=") + c.spec});
    EXPECT_EQ(text.status, kExitFailure) << text.out;
    EXPECT_TRUE(Contains(text.err, c.step)) << text.err;
    EXPECT_TRUE(Contains(text.out, "qualifies: unreadable\n")) << text.out;
    const CliRun json = RunCommand({"info", "--json", std::string("--simulate=") + c.spec});
    EXPECT_EQ(json.status, kExitFailure);
    EXPECT_TRUE(Contains(json.out, std::string("\"") + c.nullFrom + "\": null")) << json.out;
    EXPECT_TRUE(Contains(json.out, "\"qualifies\": null")) << json.out;
  }
}

// info with each of its requests failed in turn either fails or prints
// what it prints without the fault: a register address the camera refused
// left the chip-ID read on the register read before it (0x02 for 0xa3).
TEST(UpdateEdges, InfoWithAnyRequestFailedNeverReportsWhatItDidNotRead) {
  fakes::ScratchDirectory directory;
  const auto trace = directory.Path() / "info.trace";
  const CliRun clean = RunCommand({"info", "--simulate", "--trace", trace.string()});
  ASSERT_EQ(clean.status, kExitSuccess);
  const std::size_t requests = TracedRequests(trace).size();
  ASSERT_GT(requests, 50u);
  for (std::size_t k = 1; k <= requests; ++k) {
    SCOPED_TRACE("fail=" + std::to_string(k));
    const CliRun faulty = RunCommand({"info", "--simulate=fail=" + std::to_string(k)});
    if (faulty.status == kExitSuccess) {
      EXPECT_EQ(faulty.out, clean.out);
    } else {
      EXPECT_EQ(faulty.status, kExitFailure);
    }
  }
}

}  // namespace
}  // namespace torvane
