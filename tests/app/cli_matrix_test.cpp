// The whole update through the command line, for every chip family, flash
// part and binding the emulator offers: what ends up in the flash file, what
// `info` then reads, and what a second run does.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/frontends/cli/command_line.h"
#include "app/outcome.h"
#include "channel/chip_family.h"
#include "emulator/emulated_camera.h"
#include "flash/flash_identification.h"
#include "programming/firmware_image.h"
#include "support/recording_sleeper.h"
#include "support/scratch_directory.h"

namespace torvane {
namespace {

// One string for both streams, so searches cover standard output and standard error together.
struct CliRun {
  int status;
  std::string out;
};

// RecordingSleeper keeps waits from stalling the run. Standard error is appended after standard
// output, not interleaved with it, so the text only answers "was this printed", not in what order
// across the two streams.
CliRun RunCommand(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  RecordingSleeper sleeper;
  const int status = RunCli(args, out, err, false, &sleeper);
  return {status, out.str() + err.str()};
}

// A file that cannot be opened reads as an empty vector.
std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>());
}

using MatrixParam = std::tuple<std::uint8_t, std::uint8_t, std::string>;

// Each parameter is a chip ID, a flash part code and a binding name; the suite crosses 4 chips, 10
// parts and 4 bindings, giving 160 cases.
class UpdateMatrix : public ::testing::TestWithParam<MatrixParam> {};

TEST_P(UpdateMatrix, UpdatesOrDeclinesAsTheFamilyAndPathAllow) {
  const auto [chip, part, binding] = GetParam();
  // value() throws for a chip with no family, so every chip in the instantiation must have one.
  const ChipFamily family = FamilyForChipId(chip).value();
  // A part code with no kind is treated as kind 0.
  const FlashKind kind = FlashKindForCode(part).value_or(0);
  // A camera that offers both bindings is programmed through its unit.
  const bool tunnelBound = binding == "tunnel";
  // Depends on the part's kind and is always false for the Ax family.
  const bool hostDriven = kind == 6 && family != FamilyAx;

  fakes::ScratchDirectory directory;
  const auto file = directory.Path() / "flash.bin";
  // The flash file starts as the chip's factory contents, which the unchanged checks compare
  // against.
  const auto factory =
      emulator::FactoryFlash(chip, emulator::DefaultByte0(chip), emulator::DefaultVersion(chip));
  directory.WriteFile("flash.bin", std::string(factory.begin(), factory.end()));
  char device[64];
  std::snprintf(device, sizeof device, "--simulate=chip=0x%02x,part=0x%02x,binding=%s", chip,
                part, binding.c_str());
  const std::string spec = std::string(device) + ",image=" + file.string();

  const CliRun update = RunCommand({"update", spec});
  // 6x and 9x chips are declined whatever the part and binding: the run reports v90 as finished
  // and leaves the file as it was.
  if (family == Family6x || family == Family9x) {
    EXPECT_EQ(update.status, kExitFinished) << update.out;
    EXPECT_NE(update.out.find("FlashCode is v90, finished.\n"), std::string::npos) << update.out;
    EXPECT_EQ(ReadBytes(file), factory);
    return;
  }
  if (hostDriven && tunnelBound) {
    // The tunnel cannot carry host-driven programming.
    EXPECT_EQ(update.status, kExitFailure) << update.out;
    EXPECT_EQ(ReadBytes(file), factory) << "the flash was changed";
    return;
  }
  ASSERT_EQ(update.status, kExitSuccess) << update.out;

  // The expected flash is the embedded firmware with the family's flash-type byte for the part,
  // then the valid marker: two bytes for Ax, one for the other families.
  std::vector<std::uint8_t> expected(EmbeddedFirmware().begin(), EmbeddedFirmware().end());
  expected[FlashTypeOffsetFor(family).value()] = FlashTypeByteFor(kind);
  if (family == FamilyAx) {
    expected[0] = MARK_VALID_AX[0];
    expected[1] = MARK_VALID_AX[1];
  } else {
    expected[0] = MARK_VALID;
  }
  const std::vector<std::uint8_t> flash = ReadBytes(file);
  ASSERT_EQ(flash.size(), expected.size());
  // Stops at the first differing offset and prints it in hex, instead of reporting two whole
  // vectors.
  for (std::size_t i = 0; i < flash.size(); ++i) {
    ASSERT_EQ(flash[i], expected[i]) << "first difference at 0x" << std::hex << i;
  }

  const CliRun info = RunCommand({"info", spec});
  EXPECT_EQ(info.status, kExitSuccess) << info.out;
  EXPECT_NE(info.out.find("version: 0x13201\n"), std::string::npos) << info.out;
  // Each family's own valid marker with the carried version: up to date, and
  // a second update leaves the flash as it is.
  EXPECT_NE(info.out.find("qualifies: no\nreason: up to date\n"), std::string::npos) << info.out;
  // A second update declines as finished with the carried version and leaves the bytes exactly as
  // the first update wrote them.
  const CliRun again = RunCommand({"update", spec});
  EXPECT_EQ(again.status, kExitFinished) << again.out;
  EXPECT_NE(again.out.find("FlashCode is v132, finished.\n"), std::string::npos) << again.out;
  EXPECT_EQ(ReadBytes(file), flash);
}

// Names use two hex digits for chip and part, and turn '-' into '_' because gtest names take
// letters, digits and underscores only: 0xA3, 0x7A and xu-b give chipa3_part7a_xu_b.
std::string MatrixName(const ::testing::TestParamInfo<MatrixParam>& info) {
  const auto [chip, part, binding] = info.param;
  char name[64];
  std::snprintf(name, sizeof name, "chip%02x_part%02x_%s", chip, part, binding.c_str());
  std::string text = name;
  for (char& c : text) {
    if (c == '-') c = '_';
  }
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    EveryFamilyPartAndBinding, UpdateMatrix,
    ::testing::Combine(::testing::Values(std::uint8_t{0x63}, std::uint8_t{0x93},
                                         std::uint8_t{0x85}, std::uint8_t{0xA3}),
                       ::testing::Values(std::uint8_t{0x78}, std::uint8_t{0x79},
                                         std::uint8_t{0x7A}, std::uint8_t{0x7B},
                                         std::uint8_t{0x7C}, std::uint8_t{0x7D},
                                         std::uint8_t{0x7E}, std::uint8_t{0x7F},
                                         std::uint8_t{0x80}, std::uint8_t{0x81}),
                       ::testing::Values(std::string("xu"), std::string("xu-b"),
                                         std::string("tunnel"), std::string("both"))),
    MatrixName);

}  // namespace
}  // namespace torvane
