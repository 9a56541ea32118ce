// Running torvane-cli in-process for the command line's tests: its exit
// status and both streams, with waits that do not wait; and the bytes of
// the files a run touches.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "app/frontends/cli/command_line.h"
#include "channel/chip_family.h"
#include "flash/flash_identification.h"
#include "programming/firmware_image.h"
#include "support/recording_sleeper.h"
#include "support/scratch_directory.h"

namespace torvane::clitest {

using Args = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// The history the runs write: the test runner names one in the build tree;
// run outside it, one in the tests' temporary folder, never the machine's
// or the user's.
inline void KeepHistoryInTestFolder() {
  if (std::getenv("TORVANE_HISTORY")) return;
  const char* base = std::getenv("TORVANE_TEST_TMP");
  const std::filesystem::path folder =
      base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
#ifdef _WIN32
  const std::string path =
      (folder / ("torvane-history-" + std::to_string(::_getpid()) + ".jsonl")).string();
  ::_putenv_s("TORVANE_HISTORY", path.c_str());
#else
  const std::string path =
      (folder / ("torvane-history-" + std::to_string(::getpid()) + ".jsonl")).string();
  ::setenv("TORVANE_HISTORY", path.c_str(), 1);
#endif
}

inline CliRun RunCommand(const Args& args, bool terminal = false) {
  KeepHistoryInTestFolder();
  std::ostringstream out;
  std::ostringstream err;
  RecordingSleeper sleeper;
  const int status = RunCli(args, out, err, terminal, &sleeper);
  return {status, out.str(), err.str()};
}

inline Bytes ReadBytes(const std::filesystem::path& path) {
  const std::string text = fakes::FileText(path);
  return Bytes(text.begin(), text.end());
}

inline void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The requests a trace file records, in order: its comments and waits left
// out.
inline std::vector<std::string> TracedRequests(const std::filesystem::path& trace) {
  std::vector<std::string> requests;
  std::ifstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#' && line.rfind("SLEEP", 0) != 0) requests.push_back(line);
  }
  return requests;
}

// The carried image as a camera with this chip and flash part holds it
// after an update.
inline Bytes ConfirmedImage(std::uint8_t chip, std::uint8_t part) {
  const ChipFamily family = FamilyForChipId(chip).value();
  Bytes bytes(EmbeddedFirmware().begin(), EmbeddedFirmware().end());
  bytes[FlashTypeOffsetFor(family).value()] = FlashTypeByteFor(FlashKindForCode(part).value_or(0));
  const auto marker = TraitsFor(family)->validMarker;
  for (std::size_t i = 0; i < marker.size(); ++i) bytes[i] &= marker[i];
  return bytes;
}

}  // namespace torvane::clitest
