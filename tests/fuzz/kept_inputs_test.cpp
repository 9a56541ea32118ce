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

TEST(KeptFuzzInputs, CameraAnswers) { EXPECT_GT(ReplayAll("camera_answers", CameraAnswers), 0u); }

TEST(KeptFuzzInputs, SettingsText) { EXPECT_GT(ReplayAll("settings_text", SettingsText), 0u); }

}  // namespace
}  // namespace torvane::fuzz
