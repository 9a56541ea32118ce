// update --all --jobs N: several emulated cameras updated at once, each as
// it is updated alone, their lines told apart by the camera's number.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/frontends/cli/command_line.h"
#include "app/frontends/cli/views.h"
#include "app/outcome.h"
#include "support/recording_sleeper.h"
#include "support/scratch_directory.h"
#include "cli_run.h"

namespace torvane {
namespace {

using namespace clitest;
using fakes::ScratchDirectory;
namespace fs = std::filesystem;

// Puts a space after every argument, trailing one included, so {"update", "--all"} becomes "update
// --all "; the text only labels SCOPED_TRACE output, where the extra space does no harm.
std::string Joined(const Args& args) {
  std::string text;
  for (const std::string& arg : args) text += arg + ' ';
  return text;
}

// getline drops each '\n' and yields no empty final entry for text ending in one, so "a\nb\n"
// gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Four cameras of different kinds, each with its flash file in directory.
const char* const kFourCameras[] = {
    "chip=0xa3",
    "chip=0x85",
    "chip=0xa3,binding=xu-b",
    "chip=0x85,binding=tunnel",
};

// Builds `update --all` with one --simulate per entry of kFourCameras, each flash file at
// directory/tag1 to tag4. Runs with different tags therefore keep separate files in one directory,
// while runs with the same tag act on the same cameras again. options go before the cameras. A
// non-empty extra[i] is appended to camera i+1's spec: tag "cam" with extra {"", "unplug=600"}
// gives "--simulate=chip=0x85,image=DIR/cam2,unplug=600" for the second camera.
Args UpdateAll(const fs::path& directory, const std::string& tag,
               const std::vector<std::string>& extra = {}, const Args& options = {}) {
  Args args = {"update", "--all"};
  args.insert(args.end(), options.begin(), options.end());
  std::size_t i = 0;
  for (const char* spec : kFourCameras) {
    std::string text = std::string("--simulate=") + spec + ",image=" +
                       (directory / (tag + std::to_string(i + 1))).string();
    // Skipping empty entries lets a caller pass four strings with a single fault set, as the
    // unplug tests do.
    if (i < extra.size() && !extra[i].empty()) text += "," + extra[i];
    args.push_back(text);
    ++i;
  }
  return args;
}

// The number text holds at position at, followed by end; 0 if none.
int NumberBefore(const std::string& text, std::size_t at, const std::string& end) {
  // Scans digits from at and returns 0 when there are none, more than six, or they are not
  // followed by end. A line with no number therefore yields 0 instead of an exception from stoi,
  // and six digits always fit in an int. Example: "[12] x" with at 1 and end "] " stops at 3 and
  // returns 12.
  std::size_t stop = at;
  while (stop < text.size() && text[stop] >= '0' && text[stop] <= '9') ++stop;
  if (stop == at || stop > 6 + at || text.compare(stop, end.size(), end) != 0) return 0;
  return std::stoi(text.substr(at, stop - at));
}

// Each camera's lines under --jobs above 1, prefix taken off, in the order
// they came.
std::map<int, std::vector<std::string>> LinesByCamera(const std::string& out) {
  std::map<int, std::vector<std::string>> cameras;
  for (const std::string& line : Lines(out)) {
    // The closing summary is the run's, not a camera's.
    if (line.rfind("summary:", 0) == 0) break;
    // Only a line starting with '[' is parsed; any other line before the summary gets 0, fails the
    // EXPECT and is skipped. Every camera line of a parallel run must therefore carry its prefix.
    const int number = line.rfind('[', 0) == 0 ? NumberBefore(line, 1, "] ") : 0;
    EXPECT_NE(number, 0) << "unprefixed: " << line;
    if (number == 0) continue;
    // Cuts through the first "] ", leaving the text exactly as a serial run prints it, which the
    // comparison with SectionsByCamera needs.
    cameras[number].push_back(line.substr(line.find("] ") + 2));
  }
  return cameras;
}

// The same under --jobs 1: the lines after each "camera N: NAME" header,
// with the header.
std::map<int, std::vector<std::string>> SectionsByCamera(const std::string& out) {
  std::map<int, std::vector<std::string>> cameras;
  int current = 0;
  for (const std::string& line : Lines(out)) {
    if (line.rfind("summary:", 0) == 0) break;
    // A header switches the current camera and is kept in that camera's list. Lines before the
    // first header go under key 0. Because the header is kept, a parallel run must print the same
    // "camera N: NAME" line under its prefix for the sections to match.
    if (line.rfind("camera ", 0) == 0) current = NumberBefore(line, 7, ": ");
    cameras[current].push_back(line);
  }
  return cameras;
}

// Runs the serial update once as the reference, then parallel runs with 2, 4 and 16 jobs; 16 is
// more jobs than the four cameras.
TEST(CliJobs, FourCamerasAtOnceEndAsFourOneAfterAnother) {
  ScratchDirectory directory;
  // The serial run supplies both the per-camera sections and the reference flash files serial1 to
  // serial4.
  const CliRun serial = RunCommand(UpdateAll(directory.Path(), "serial"));
  ASSERT_EQ(serial.status, kExitSuccess) << serial.out << serial.err;
  for (const char* jobs : {"2", "4", "16"}) {
    SCOPED_TRACE(jobs);
    // Each job count has its own tag, so its four flash files start fresh rather than reusing
    // files an earlier count already updated.
    const std::string tag = std::string("jobs") + jobs + "-";
    const CliRun parallel = RunCommand(UpdateAll(directory.Path(), tag, {}, {"--jobs", jobs}));
    EXPECT_EQ(parallel.status, kExitSuccess) << parallel.out << parallel.err;
    // What each says on standard error carries its number as well.
    const auto said = LinesByCamera(parallel.err);
    // Standard error is checked only for its prefixes and for all four numbers appearing; its
    // content is not compared.
    EXPECT_EQ(said.size(), 4u) << parallel.err;
    // Each camera says what it says alone, in its order, under its number.
    const auto together = LinesByCamera(parallel.out);
    const auto alone = SectionsByCamera(serial.out);
    ASSERT_EQ(together.size(), 4u) << parallel.out;
    for (const auto& [number, lines] : together) {
      // alone.at throws, and so fails the test, if the serial output has no section for this
      // number.
      EXPECT_EQ(lines, alone.at(number)) << "camera " << number;
      EXPECT_EQ(lines.back(), StatusLine(texts::kCompleted));
    }
    // Besides matching the serial run byte for byte, each flash file must hold exactly 65536
    // bytes.
    for (std::size_t i = 1; i <= 4; ++i) {
      const Bytes flash = ReadBytes(directory.Path() / (tag + std::to_string(i)));
      EXPECT_EQ(flash.size(), 65536u);
      EXPECT_EQ(flash, ReadBytes(directory.Path() / ("serial" + std::to_string(i))))
          << "camera " << i;
    }
  }
}

// Two fresh sets of files, "plain" and "one", so both runs start from the same factory state and
// their status and streams can be compared exactly.
TEST(CliJobs, JobsOneIsTheUpdateOneAfterAnother) {
  ScratchDirectory directory;
  const CliRun plain = RunCommand(UpdateAll(directory.Path(), "plain"));
  const CliRun one = RunCommand(UpdateAll(directory.Path(), "one", {}, {"--jobs", "1"}));
  EXPECT_EQ(one.status, plain.status);
  EXPECT_EQ(one.out, plain.out);
  EXPECT_EQ(one.err, plain.err);
}

TEST(CliJobs, ACameraUnpluggedMidDownloadFailsAloneAndIsRepairedNextRun) {
  struct Case {
    std::size_t unplugged;  // 1 to 4
    const char* jobs;
  };
  // The faulty camera is the third, then the first, then the last; the last case uses two jobs,
  // fewer than the cameras.
  const Case cases[] = {{3, "4"}, {1, "4"}, {4, "2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("camera ") + std::to_string(c.unplugged) + " --jobs " + c.jobs);
    ScratchDirectory directory;
    std::vector<std::string> faults(4);
    // c.unplugged counts from 1, hence the -1.
    faults[c.unplugged - 1] = "unplug=600";
    const CliRun cut = RunCommand(UpdateAll(directory.Path(), "cam", faults, {"--jobs", c.jobs}));
    // A single failed camera makes the whole run exit with failure even though the other three
    // complete.
    EXPECT_EQ(cut.status, kExitFailure) << cut.out << cut.err;
    const auto lines = LinesByCamera(cut.out);
    for (std::size_t i = 1; i <= 4; ++i) {
      ASSERT_TRUE(lines.count(static_cast<int>(i))) << cut.out;
      const auto& own = lines.at(static_cast<int>(i));
      // Every camera, the unplugged one included, must have reached the downloading status before
      // its outcome.
      const bool downloaded =
          std::find(own.begin(), own.end(), texts::kDownloading) != own.end();
      EXPECT_TRUE(downloaded) << "camera " << i;
      EXPECT_EQ(own.back(), StatusLine(i == c.unplugged ? texts::kDownloadFailed
                                                        : texts::kCompleted))
          << "camera " << i;
    }
    // The next run repairs the one that failed and leaves the others alone.
    // One camera written, none failed: success.
    const CliRun again = RunCommand(UpdateAll(directory.Path(), "cam", {}, {"--jobs", c.jobs}));
    EXPECT_EQ(again.status, kExitSuccess) << again.out << again.err;
    const auto second = LinesByCamera(again.out);
    for (std::size_t i = 1; i <= 4; ++i) {
      const auto& own = second.at(static_cast<int>(i));
      // Comparing two booleans requires the completed status for the unplugged camera and some
      // other final status for each camera already updated by the first run.
      EXPECT_EQ(own.back() == StatusLine(texts::kCompleted), i == c.unplugged) << own.back();
    }
    // A third run has nothing left to write: it exits kExitFinished and prints no completed status
    // anywhere.
    const CliRun settled = RunCommand(UpdateAll(directory.Path(), "cam", {}, {"--jobs", c.jobs}));
    EXPECT_EQ(settled.status, kExitFinished);
    EXPECT_EQ(settled.out.find(StatusLine(texts::kCompleted)), std::string::npos);
    // Byte for byte what an update that was never cut off leaves.
    const CliRun clean = RunCommand(UpdateAll(directory.Path(), "clean"));
    ASSERT_EQ(clean.status, kExitSuccess);
    for (std::size_t i = 1; i <= 4; ++i) {
      EXPECT_EQ(ReadBytes(directory.Path() / ("cam" + std::to_string(i))),
                ReadBytes(directory.Path() / ("clean" + std::to_string(i))))
          << "camera " << i;
    }
  }
}

TEST(CliJobs, JsonLinesNameTheirCamera) {
  ScratchDirectory directory;
  std::vector<std::string> faults(4);
  // Index 1 is camera 2, which the expected outcomes below mark as download-failed.
  faults[1] = "unplug=600";
  const CliRun run =
      RunCommand(UpdateAll(directory.Path(), "json", faults, {"--jobs", "4", "--json"}));
  EXPECT_EQ(run.status, kExitFailure) << run.out << run.err;
  const auto lines = Lines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "{\"type\": \"summary\", \"cameras\": 4, \"outcomes\": {\"completed\": "
                          "3, \"download-failed\": 1}, \"exit-status\": 1}");
  // Events end with their camera; a result names it in its camera object.
  const std::string eventEnd = ", \"camera\": ";
  const std::string resultStart = "{\"type\": \"result\", \"outcome\": \"";
  const std::string resultCamera = "\"camera\": {\"number\": ";
  std::map<int, int> events;
  std::map<int, std::string> outcomes;
  // Stops before the last line, the summary already checked above.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    const bool event = line.rfind("{\"type\": \"status\", ", 0) == 0 ||
                       line.rfind("{\"type\": \"progress\", ", 0) == 0;
    // rfind takes the last ", \"camera\": " in the line; the number after it must run up to a
    // closing brace.
    const std::size_t cameraAt = line.rfind(eventEnd);
    if (event && cameraAt != std::string::npos) {
      const int camera = NumberBefore(line, cameraAt + eventEnd.size(), "}");
      EXPECT_NE(camera, 0) << line;
      // An event after its camera's result is a failure, so each camera's result must follow all
      // of its events.
      EXPECT_EQ(outcomes.count(camera), 0u) << "after its result: " << line;
      ++events[camera];
    } else if (line.rfind(resultStart, 0) == 0 && line.find(resultCamera) != std::string::npos) {
      const std::size_t start = resultStart.size();
      // The outcome is the text from the end of resultStart to the next quote, for example
      // download-failed.
      const int camera = NumberBefore(line, line.find(resultCamera) + resultCamera.size(), ", ");
      outcomes[camera] = line.substr(start, line.find('"', start) - start);
    } else {
      // Any line that is neither an event carrying a camera nor a result naming one fails the
      // test.
      ADD_FAILURE() << line;
    }
  }
  // All four cameras must have sent at least one event.
  EXPECT_EQ(events.size(), 4u);
  const std::map<int, std::string> expected = {
      {1, "completed"}, {2, "download-failed"}, {3, "completed"}, {4, "completed"}};
  EXPECT_EQ(outcomes, expected);
}

TEST(CliJobs, JobsIsANumberForUpdateAll) {
  struct Case {
    Args args;
    const char* message;
  };
  const Case cases[] = {
      {{"update", "--jobs", "2", "--simulate"}, "--jobs belongs to update --all"},
      {{"update", "--all", "--jobs", "0", "--simulate"}, "from 1 to 16"},
      {{"update", "--all", "--jobs", "17", "--simulate"}, "from 1 to 16"},
      {{"update", "--all", "--jobs", "100", "--simulate"}, "from 1 to 16"},
      {{"update", "--all", "--jobs", "x", "--simulate"}, "from 1 to 16"},
      {{"update", "--all", "--jobs", "-1", "--simulate"}, "from 1 to 16"},
      {{"update", "--all", "--jobs=", "--simulate"}, "--jobs needs a number"},
      {{"update", "--all", "--jobs", "2", "--jobs", "3", "--simulate"}, "more than once"},
      {{"info", "--jobs", "2", "--simulate"}, "belongs to the update command"},
      {{"list", "--all", "--jobs", "2", "--simulate"}, "belongs to the update command"},
  };
  // Every case must exit with the usage status, name its problem on standard error and print
  // nothing on standard output.
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const CliRun run = RunCommand(c.args);
    EXPECT_EQ(run.status, kExitUsage);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // Accepted forms: --jobs=16 at the upper bound, and --jobs placed before the command with --all
  // last.
  for (const Args& args : {Args{"update", "--all", "--jobs=16", "--simulate", "--virtual-time"},
                           Args{"--jobs", "3", "update", "--simulate", "--all"}}) {
    SCOPED_TRACE(Joined(args));
    EXPECT_EQ(RunCommand(args).status, kExitSuccess);
  }
}

}  // namespace
}  // namespace torvane
