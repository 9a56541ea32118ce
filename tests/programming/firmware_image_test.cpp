/*
 * Tests for the firmware-image layout helpers, the synthetic image the updater carries, and the
 * build's CMake image check. The layout tests pin the flash-type byte for each kind, the
 * flash-type and version offsets for each family, the little-endian header version and the XOR
 * checksum. The carried-image tests check four things: the generator is deterministic and writes
 * the version fields each family reads; its bytes are spread like noise; the committed file equals
 * its output; and copies of the embedded image can be changed on their own. The fixture runs the
 * check script through CMake on files written to a per-process directory and reads back its exit
 * status and flattened output.
 */
#include "programming/firmware_image.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "image_generator.h"
#include "tooling_paths.h"

namespace torvane {
namespace {

// Reads a 16-bit little-endian value, with image[offset] as the low byte, so bytes 0x01 then 0x91
// give 0x9101. There is no bounds check, so callers keep offset + 1 inside the image.
std::uint32_t Word(const std::vector<std::uint8_t>& image, std::size_t offset) {
  return static_cast<std::uint32_t>(image[offset] | image[offset + 1] << 8);
}

TEST(FirmwareLayout, FlashTypeBytesFollowTheKindTable) {
  const std::array<std::uint8_t, 7> expected = {0x00, 0x01, 0x04, 0x05, 0x06, 0x03, 0x07};
  // The table is indexed by the kind value itself, so kind 2 must give 0x04 and kind 5 must give
  // 0x03.
  for (FlashKind kind = 0; kind < expected.size(); ++kind) {
    EXPECT_EQ(FlashTypeByteFor(kind), expected[kind]) << "kind " << int(kind);
  }
}

TEST(FirmwareLayout, OffsetsByFamily) {
  struct Case {
    ChipFamily family;
    std::optional<std::uint32_t> typeOffset;
    std::optional<std::uint32_t> versionOffset;
  };
  // Families 6x and 9x share both offsets, and FamilyUnknown must give empty optionals rather than
  // any default offset.
  const Case cases[] = {
      {Family6x, 0xC006, 0x800C},      {Family9x, 0xC006, 0x800C},
      {Family8x, 0x501F, 0xB70E},      {FamilyAx, 0x6010, 0x678E},
      {FamilyUnknown, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FlashTypeOffsetFor(c.family), c.typeOffset) << FamilyName(c.family);
    EXPECT_EQ(VersionOffsetFor(c.family), c.versionOffset) << FamilyName(c.family);
  }
}

TEST(FirmwareLayout, HeaderVersionIsLittleEndianAt678E) {
  std::vector<std::uint8_t> image(kImageSize, 0);
  image[0x678E] = 0x32;
  image[0x678F] = 0x01;
  // The low byte 0x32 sits at 0x678E and the high byte 0x01 at 0x678F, giving 0x0132. Swapping
  // them gives 0x3201, which shows that the byte order is read and not assumed.
  EXPECT_EQ(ImageHeaderVersion(image), 0x0132);
  std::swap(image[0x678E], image[0x678F]);
  EXPECT_EQ(ImageHeaderVersion(image), 0x3201);
  // Too short to hold the field: no version, no read past the end.
  EXPECT_EQ(ImageHeaderVersion(std::span(image).first(0x678F)), 0);
}

TEST(FirmwareLayout, ChecksumIsTheXorOfTheFirstLengthBytes) {
  const std::uint8_t bytes[] = {0x0F, 0xF0, 0x11, 0x80};
  EXPECT_EQ(ImageChecksum(bytes, 0), 0x00);
  EXPECT_EQ(ImageChecksum(bytes, 2), 0xFF);
  // 0x0F ^ 0xF0 = 0xFF, then ^ 0x11 = 0xEE, then ^ 0x80 = 0x6E. A length of 0 XORs nothing and
  // gives 0.
  EXPECT_EQ(ImageChecksum(bytes, 4), 0x6E);
}

// The synthetic image the updater carries.
TEST(CarriedFirmware, GeneratorMakesTheFieldsTheUpdaterAndProbeRead) {
  const auto image = GenerateSyntheticFirmware();
  ASSERT_EQ(image.size(), kImageSize);
  EXPECT_EQ(image, GenerateSyntheticFirmware()) << "the generator must be deterministic";
  EXPECT_EQ(image[0], 0xFF);
  EXPECT_EQ(image[1], 0xFF);
  EXPECT_EQ(ImageHeaderVersion(image), kRequiredHeaderVersion);
  // Newer than a factory-fresh emulated camera of every family.
  const std::uint32_t family6x = Word(image, 0x800C);
  // Family 8x and Ax versions are the 16-bit header word shifted up a byte plus one extra byte.
  // For example, word 0x0132 with byte 0x01 gives 0x13201.
  const std::uint32_t family8x = Word(image, 0xB70E) * 256 + image[0xDB40];
  // The Ax word is read from the same 0x678E field as ImageHeaderVersion, so 0x13201 here means
  // the header word is 0x0132 and byte 0x6040 is 0x01.
  const std::uint32_t familyAx = Word(image, 0x678E) * 256 + image[0x6040];
  EXPECT_EQ(family6x, 0x9101u);
  EXPECT_EQ(family8x, 0x13201u);
  EXPECT_EQ(familyAx, 0x13201u);
  EXPECT_GT(family6x, 0x9001u);
  EXPECT_GT(family8x, 0x12800u);
  EXPECT_GT(familyAx, 0x12801u);
}

TEST(CarriedFirmware, ContentLooksLikeNoise) {
  const auto image = GenerateSyntheticFirmware();
  std::array<std::size_t, 256> histogram{};
  std::size_t longestRun = 1;
  std::size_t run = 1;
  for (std::size_t i = 0; i < image.size(); ++i) {
    ++histogram[image[i]];
    // Counts equal neighbouring bytes and drops back to 1 on every change, so longestRun is the
    // longest stretch of one repeated value.
    run = i > 0 && image[i] == image[i - 1] ? run + 1 : 1;
    longestRun = std::max(longestRun, run);
  }
  // 65,536 bytes over 256 values: 256 each on average.
  for (std::size_t value = 0; value < 256; ++value) {
    // The accepted band runs from 150 to 370 around the mean of 256, which allows wide but bounded
    // unevenness.
    EXPECT_GT(histogram[value], 150u) << "value " << value;
    EXPECT_LT(histogram[value], 370u) << "value " << value;
  }
  // No byte value may repeat six or more times in a row.
  EXPECT_LT(longestRun, 6u);
}

TEST(CarriedFirmware, CommittedFileIsTheGeneratorsOutput) {
  std::ifstream in(kCarriedFirmwareFile, std::ios::binary);
  ASSERT_TRUE(in) << kCarriedFirmwareFile;
  // The extra parentheses around the first iterator stop the declaration from being parsed as a
  // function declaration. The whole file is read as raw bytes.
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  EXPECT_EQ(file, GenerateSyntheticFirmware());
}

TEST(CarriedFirmware, EmbeddedImageIsAcceptedAndCopiesAreModifiable) {
  const auto embedded = EmbeddedFirmware();
  ASSERT_EQ(embedded.size(), kImageSize);
  EXPECT_EQ(ImageHeaderVersion(embedded), kRequiredHeaderVersion);

  FirmwareImage copy;
  ASSERT_EQ(copy.size(), kImageSize);
  EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(), copy.data()));
  const std::uint8_t original = embedded[0xC006];
  // Inverting every bit makes the patched byte differ from the original whatever that byte was.
  copy.data()[0xC006] = static_cast<std::uint8_t>(~original);
  EXPECT_EQ(embedded[0xC006], original) << "patching a copy must leave the embedded bytes alone";
  // A newly constructed image still holds the original byte, so each copy owns its own storage.
  EXPECT_EQ(FirmwareImage().data()[0xC006], original);
}

// The configure-time check that TORVANE_FIRMWARE_IMAGE must pass, run as the
// build runs it, on files in a directory of the test's own.
class FirmwareImageCheck : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // The check is a build-host tool run by the host's CMake, which a
    // cross-built test cannot start; the build runs it on the host.
    GTEST_SKIP() << "the firmware check runs on the build host";
#endif
    // A non-empty TORVANE_TEST_TMP chooses the base directory. If it is unset or empty, the system
    // temp directory is used.
    const char* root = std::getenv("TORVANE_TEST_TMP");
    const std::filesystem::path base =
        root && *root ? std::filesystem::path(root) : std::filesystem::temp_directory_path();
    // The process id in the name keeps concurrently running test processes from sharing or
    // deleting each other's files.
    dir_ = base / ("firmware-check-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload reports failures instead of throwing, so a directory that cannot be
    // removed does not fail the test.
    std::filesystem::remove_all(dir_, ignored);
  }

  struct Outcome {
    int exitCode;
    std::string output;
  };

  Outcome RunCheck(const std::filesystem::path& image) {
    // Each path is quoted so paths with spaces survive the shell. The 2>&1 merges stderr into the
    // pipe so that the script's messages are captured.
    const std::string command = std::string("\"") + kCMakeCommand + "\" \"-DIMAGE=" +
                                image.string() + "\" -P \"" + kFirmwareCheckScript + "\" 2>&1";
    // If popen fails, the outcome is -1 with empty output, which every rejection case treats as
    // nonzero.
    Outcome outcome{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return outcome;
    std::array<char, 256> buffer;
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe)) {
      outcome.output += buffer.data();
    }
    // pclose returns the wait status rather than the plain exit code, so the tests compare it only
    // against zero.
    outcome.exitCode = pclose(pipe);
    // CMake wraps its messages; one space wherever it broke a line.
    std::string flat;
    for (char ch : outcome.output) {
      const bool space = ch == ' ' || ch == '\n';
      // Collapses each run of spaces and newlines into a single space. For example, "is\n  0
      // bytes" becomes "is 0 bytes", so a message the tool wrapped across lines still matches.
      if (!space || flat.empty() || flat.back() != ' ') flat += space ? ' ' : ch;
    }
    outcome.output = flat;
    return outcome;
  }

  // The stream is closed when out is destroyed at the end of the call, so the bytes are on disk
  // before RunCheck reads the file.
  std::filesystem::path Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(FirmwareImageCheck, AcceptsTheCarriedImage) {
  const auto outcome = RunCheck(Write("good.bin", GenerateSyntheticFirmware()));
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
}

TEST_F(FirmwareImageCheck, RejectsWrongSizesAndHeaders) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  auto image = GenerateSyntheticFirmware();
  // The short and long images are one byte under and one byte over the 65,536-byte size, which
  // matches the 65535 and 65537 in the expected messages.
  const std::vector<std::uint8_t> shorter(image.begin(), image.end() - 1);
  auto longer = image;
  longer.push_back(0xFF);
  auto wrongHeader = image;
  // Setting the low byte to 0x33 makes the header 0x0133. After the swap below it reads 0x3201,
  // and both must be rejected.
  wrongHeader[0x678E] = 0x33;
  auto swappedHeader = image;
  std::swap(swappedHeader[0x678E], swappedHeader[0x678F]);
  const Case cases[] = {
      {"empty.bin", {}, "is 0 bytes"},
      {"short.bin", shorter, "is 65535 bytes"},
      {"long.bin", longer, "is 65537 bytes"},
      {"header.bin", wrongHeader, "lacks header version 0x0132"},
      {"swapped.bin", swappedHeader, "lacks header version 0x0132"},
  };
  for (const auto& c : cases) {
    const auto outcome = RunCheck(Write(c.name, c.bytes));
    EXPECT_NE(outcome.exitCode, 0) << c.name;
    EXPECT_NE(outcome.output.find(c.message), std::string::npos) << c.name << ": " << outcome.output;
  }
  // This file is never written, so the script must report the missing path itself.
  const auto missing = RunCheck(dir_ / "missing.bin");
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_NE(missing.output.find("does not exist"), std::string::npos) << missing.output;
}

}  // namespace
}  // namespace torvane
