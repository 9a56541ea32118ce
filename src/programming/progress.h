#pragma once

#include <cstdint>

namespace torvane {

inline constexpr std::uint8_t PROGRESS_START = 20;
inline constexpr std::uint8_t PROGRESS_DATA = 21;
inline constexpr std::uint8_t PROGRESS_CHECK = 22;
inline constexpr std::uint8_t PROGRESS_END = 23;

// Told of each report as it is made, for a front end that shows the
// download moving.
class ProgressListener {
 public:
  virtual ~ProgressListener() = default;
  virtual void OnProgress(std::uint8_t stage, std::uint8_t percent) = 0;
};

struct ProgressReport {
  std::uint8_t stage = 0;
  std::uint8_t percent = 0;
  ProgressListener* listener = nullptr;  // borrowed, may be null
};

// Writes the stage, then the percent, when a report was supplied, and tells
// its listener.
inline void Report(ProgressReport* progress, std::uint8_t stage, std::uint8_t percent) {
  if (!progress) return;
  progress->stage = stage;
  progress->percent = percent;
  if (progress->listener) progress->listener->OnProgress(stage, percent);
}

}  // namespace torvane
