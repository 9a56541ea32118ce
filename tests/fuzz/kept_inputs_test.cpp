// Replays every kept fuzz input through its harness: the corpus seeds and,
// under regressions/, each input that once made a fuzzer find a fault.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harnesses.h"

namespace torvane::fuzz {
namespace {

using Harness = int (*)(const std::uint8_t*, std::size_t);

std::size_t ReplayAll(const std::string& harness, Harness run) {
  std::size_t replayed = 0;
  for (const char* kept : {"corpus", "regressions"}) {
    const std::filesystem::path dir = std::filesystem::path(TORVANE_FUZZ_INPUTS) / kept / harness;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
      SCOPED_TRACE(entry.path().string());
      std::ifstream file(entry.path(), std::ios::binary);
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                            std::istreambuf_iterator<char>());
      EXPECT_EQ(run(bytes.data(), bytes.size()), 0);
      ++replayed;
    }
  }
  return replayed;
}

TEST(KeptFuzzInputs, CameraAnswers) {
  const Harness run = [](const std::uint8_t* data, std::size_t size) {
    return CameraAnswers(data, size);
  };
  EXPECT_GT(ReplayAll("camera_answers", run), 0u);
}

// The recorded seeds are whole clean updates; a seed that no longer reaches
// the end would leave the fuzzer starting from nowhere.
TEST(KeptFuzzInputs, RecordedSeedsCompleteAnUpdate) {
  const struct {
    std::uint8_t chip;
    std::uint8_t part;
    std::uint8_t binding;
  } seeds[] = {{0xA3, 0x79, 0}, {0xA3, 0x7A, 2 | 4}, {0x85, 0x80, 1}, {0x85, 0x7B, 3}};
  for (const auto& seed : seeds) {
    SCOPED_TRACE(testing::Message() << "chip " << int{seed.chip} << " part " << int{seed.part});
    const auto input = RecordCleanUpdate(seed.chip, seed.part, seed.binding);
    UpdateOutcome outcome = UpdateOutcome::None;
    CameraAnswers(input.data(), input.size(), &outcome);
    EXPECT_EQ(OutcomeName(outcome), std::string(OutcomeName(UpdateOutcome::Completed)));
  }
}

TEST(KeptFuzzInputs, SettingsText) { EXPECT_GT(ReplayAll("settings_text", SettingsText), 0u); }

#if !defined(_WIN32)
TEST(KeptFuzzInputs, UvcDescriptors) { EXPECT_GT(ReplayAll("uvc_descriptors", UvcDescriptors), 0u); }
#endif

}  // namespace
}  // namespace torvane::fuzz
