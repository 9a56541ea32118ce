// The story of one update as the app layer tells it, and the command line's
// rendering of it: the choice of camera, --all's status and summary, the
// JSON line of a run that fails before any camera, and the restore's
// progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/outcome.h"
#include "app/update_story.h"
#include "emulator/camera_spec.h"
#include "programming/firmware_image.h"
#include "support/scratch_directory.h"
#include "cli_run.h"

namespace torvane {
namespace {

using namespace clitest;
using fakes::ScratchDirectory;

// Counts every match, overlapping ones too, since each search resumes one character past the last
// hit: Count("aaa", "aa") finds at 0 and at 1 and gives 2.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Each argument is followed by a space, the last one too. The result only labels a SCOPED_TRACE,
// so the trailing space does no harm.
std::string Joined(const Args& args) {
  std::string text;
  for (const std::string& arg : args) text += arg + ' ';
  return text;
}

// For each case, a story is built from an outcome, a camera state and an optional decision.
// ExplainStory then fills in the next step. The test checks that the reason holds the case's cause
// and that the window's next step holds the case's words, or is empty.
TEST(UpdateStory, EachEndTellsItsReasonAndOneNextStepInTheFrontEndsWords) {
  struct Case {
    UpdateOutcome outcome;
    CameraState state;
    std::optional<UpdateReason> reason;
    const char* cause;     // a part of the reason
    NextStep next;
    const char* window;    // a part of the window's next step; null: none
  };
  // A null window means NextStepText must give the empty string. The Completed row's empty cause
  // matches any reason text, since find("") returns 0.
  const Case cases[] = {
      {UpdateOutcome::Completed, CameraState::Updated, UpdateReason::UpdateAvailable, "",
       NextStep::Reboot, "reboot"},
      {UpdateOutcome::NotQualified, CameraState::Untouched, UpdateReason::UpToDate,
       "up to date (installed v132, carried v132); nothing was written", NextStep::None, nullptr},
      {UpdateOutcome::FirstBlockFailed, CameraState::Untouched, std::nullopt,
       "reading flash block 0 failed", NextStep::TryAgain, "press \"Update\""},
      {UpdateOutcome::DownloadFailed, CameraState::MarkedForRepair, UpdateReason::UpdateAvailable,
       "marked for repair", NextStep::Repair, "it will repair the flash"},
      {UpdateOutcome::DownloadFailed, CameraState::Unknown, UpdateReason::UpdateAvailable,
       "could not be read back", NextStep::TryAgain, "plug the camera in again"},
      {UpdateOutcome::HeaderMismatch, CameraState::Untouched, UpdateReason::UpdateAvailable,
       "wrong header version", NextStep::ReportBug, "report it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(OutcomeName(c.outcome));
    UpdateStory story;
    story.outcome = c.outcome;
    story.state = c.state;
    // The expected texts show 0x13201 as v132 and 0x12801 as v128, so a version appears as the hex
    // digits above its low byte. That is where "installed v132" in the up-to-date case comes from.
    story.versionBefore = 0x13201;
    // Only cases with a reason get a decision. FirstBlockFailed has none, so ExplainStory must
    // cope with a story that never reached one.
    if (c.reason) story.decision = UpdateDecision{false, *c.reason};
    ExplainStory(&story);
    EXPECT_NE(ReasonText(story).find(c.cause), std::string::npos) << ReasonText(story);
    EXPECT_EQ(story.next, c.next);
    const std::string window = NextStepText(story, Wording::Window);
    // No case may tell a window user to run the command-line command.
    EXPECT_EQ(window.find("torvane-cli update"), std::string::npos) << window;
    if (c.window) {
      EXPECT_NE(window.find(c.window), std::string::npos) << window;
    } else {
      EXPECT_EQ(window, "");
    }
  }
  // A fresh story still names the carried version on the right. Its left side comes from
  // versionBefore, and "?" stands in when that field is empty.
  UpdateStory story;
  story.versionBefore = 0x12801;
  EXPECT_EQ(VersionsLine(story), "v128 \u2192 v132");
  story.versionBefore.reset();
  EXPECT_EQ(VersionsLine(story), "? \u2192 v132");
  // The expected IdentityLine is the device, then the name in parentheses, then the serial in
  // brackets.
  StoryCamera camera;
  camera.device = "/dev/video2";
  camera.name = "Camera";
  camera.serial = "S1";
  EXPECT_EQ(IdentityLine(camera), "/dev/video2 (Camera) [serial S1]");
}

// Both chip ids must yield a version whose bits above the low byte equal kCarriedCodeVersion. This
// is the version a probe would read after a completed write.
TEST(UpdateStory, TheVersionAfterACompletedWriteIsTheImagesOwn) {
  // What the flash reads once the image is written, as the probe reads it.
  for (const std::uint8_t chip : {0xA3, 0x85}) {
    SCOPED_TRACE(static_cast<int>(chip));
    const Bytes image = ConfirmedImage(chip, 0x79);
    const auto version = ImageVersion(image.data(), image.size(), *FamilyForChipId(chip));
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version >> 8, kCarriedCodeVersion);
  }
  const Bytes image = ConfirmedImage(0xA3, 0x79);
  // The same image cut to two bytes is too short to hold a version, so ImageVersion must give
  // nothing rather than read past the data.
  EXPECT_FALSE(ImageVersion(image.data(), 2, FamilyAx).has_value());
}

// Without --device, a camera is written only when it alone takes the update.
TEST(CameraChoice, OnlyACameraThatAloneTakesTheUpdateIsWritten) {
  // Each camera gets its own flash file in the scratch directory. A run counts as having written a
  // camera when that file's bytes changed.
  struct Case {
    std::vector<const char*> specs;
    int status;
    std::vector<bool> written;
    const char* said;  // a part of standard error
  };
  const Case cases[] = {
      {{"chip=0x63", "", "chip=0x85"}, kExitFailure, {false, false, false},
       "2 cameras take the update; nothing was written to any of them; name one with --device "
       "NUMBER"},
      {{"chip=0x63", "byte0=0x89,version=0x13201", "chip=0x85"}, kExitSuccess,
       {false, false, true}, "torvane-cli: writing Emulated camera 3"},
      {{"chip=0x63", "byte0=0x89,version=0x13201"}, kExitFinished, {false, false},
       "torvane-cli: reason: camera 2: up to date"},
      {{""}, kExitSuccess, {true}, "torvane-cli: writing Emulated camera 1"},
      // A camera that cannot be read may take the update too: the one that
      // can is no clear choice.
      {{"unplug=8", ""}, kExitFailure, {false, false},
       "camera 2 takes the update, but 1 other camera could not be read and may take it too; "
       "nothing was written to any of them"},
  };
  for (const Case& c : cases) {
    ScratchDirectory directory;
    Args args = {"update", "--virtual-time"};
    for (std::size_t i = 0; i < c.specs.size(); ++i) {
      const auto image = directory.Path() / ("flash" + std::to_string(i));
      std::string spec = "--simulate=image=" + image.string();
      // An empty spec leaves the bare image option. A non-empty one is appended after a comma.
      if (*c.specs[i]) spec += std::string(",") + c.specs[i];
      args.push_back(spec);
    }
    SCOPED_TRACE(Joined(args));
    // The files made as the cameras start out.
    Args list = {"list"};
    // Skipping the first two arguments drops "update" and "--virtual-time", so only the --simulate
    // options go to list.
    list.insert(list.end(), args.begin() + 2, args.end());
    RunCommand(list);
    std::vector<Bytes> before;
    for (std::size_t i = 0; i < c.specs.size(); ++i) {
      before.push_back(ReadBytes(directory.Path() / ("flash" + std::to_string(i))));
    }
    const CliRun run = RunCommand(args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    for (std::size_t i = 0; i < c.specs.size(); ++i) {
      EXPECT_EQ(ReadBytes(directory.Path() / ("flash" + std::to_string(i))) != before[i],
                c.written[i])
          << "camera " << i + 1;
    }
    // When no camera takes the update, each camera prints its own reason line, one per spec.
    if (c.status == kExitFinished) {
      // Each camera's own reason.
      EXPECT_EQ(Count(run.err, "torvane-cli: reason: camera "), c.specs.size()) << run.err;
    }
  }
}

// A --device that three cameras answer to: a write or a flash file is
// refused, a read shows all three.
TEST(CameraChoice, ADeviceThatNamesSeveralIsRefusedForWritesAndFilesAndShownForInfo) {
  // All three emulated cameras answer to 1209:0001, so the --device below names each of them.
  ScratchDirectory directory;
  const auto copy = directory.Path() / "copy.bin";
  WriteBytes(copy, ConfirmedImage(0xA3, 0x79));
  const auto backup = directory.Path() / "backup.bin";
  struct Case {
    Args command;
    int status;
  };
  const Case cases[] = {
      {{"update"}, kExitFailure},
      {{"restore", copy.string()}, kExitFailure},
      {{"backup", backup.string()}, kExitFailure},
      {{"verify", copy.string()}, kExitFailure},
      {{"info"}, kExitSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0]);
    Args args = c.command;
    args.insert(args.end(), {"--device", "1209:0001", "--virtual-time", "--simulate=chip=0x63",
                             "--simulate", "--simulate=chip=0x85"});
    const CliRun run = RunCommand(args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.command[0] == "info") {
      EXPECT_EQ(Count(run.out, "serial: TVEMU000"), 3u) << run.out;
    } else {
      EXPECT_EQ(Count(run.err, "torvane-cli: reason: "), 1u) << run.err;
      EXPECT_NE(run.err.find("--device NUMBER"), std::string::npos) << run.err;
    }
    // No case may create the backup file, the refused backup included.
    EXPECT_FALSE(std::filesystem::exists(backup));
    // info succeeds and so has nothing to refuse. restore is not run again with --json.
    if (c.command[0] == "info" || c.command[0] == "restore") continue;
    // With --json the refusal is one object with the run's status.
    args.push_back("--json");
    const CliRun json = RunCommand(args);
    EXPECT_EQ(json.status, c.status);
    // The whole JSON output is exactly one newline-terminated line.
    EXPECT_EQ(Count(json.out, "\n"), 1u) << json.out;
    EXPECT_NE(json.out.find("\"exit-status\": 1"), std::string::npos) << json.out;
  }
}

// Each case runs with one job and with four. The exit status and the summary must not depend on
// how many cameras are written at once.
TEST(CliAll, TheStatusAddsUpAndASummaryNamesEachCamera) {
  struct Case {
    std::vector<const char*> specs;
    int status;
    std::vector<const char*> rows;  // summary rows, in order
  };
  const Case cases[] = {
      {{"chip=0x63", "", "chip=0x85", "binding=tunnel"}, kExitSuccess,
       {"1: Emulated camera 1  serial TVEMU0001  v90 \u2192 v90  not-qualified",
        "2: Emulated camera 2  serial TVEMU0002  v128 \u2192 v132  completed",
        "3: Emulated camera 3  serial TVEMU0003  v128 \u2192 v132  completed",
        "4: Emulated camera 4  serial TVEMU0004  v128 \u2192 v132  completed"}},
      {{"chip=0x63", "byte0=0x89,version=0x13201"}, kExitFinished,
       {"1: Emulated camera 1  serial TVEMU0001  v90 \u2192 v90  not-qualified",
        "2: Emulated camera 2  serial TVEMU0002  v132 \u2192 v132  not-qualified"}},
      {{"", "unplug=600"}, kExitFailure,
       {"1: Emulated camera 1  serial TVEMU0001  v128 \u2192 v132  completed",
        "2: Emulated camera 2  serial TVEMU0002  v128 \u2192 ?  download-failed"}},
  };
  for (const Case& c : cases) {
    for (const char* jobs : {"1", "4"}) {
      Args args = {"update", "--all", "--jobs", jobs, "--virtual-time"};
      for (const char* spec : c.specs) {
        args.push_back(*spec ? std::string("--simulate=") + spec : std::string("--simulate"));
      }
      SCOPED_TRACE(Joined(args));
      const CliRun run = RunCommand(args);
      EXPECT_EQ(run.status, c.status) << run.out << run.err;
      const std::size_t summary = run.out.find("\nsummary: ");
      ASSERT_NE(summary, std::string::npos) << run.out;
      std::size_t at = summary;
      // Each search starts where the last row was found, so the rows must appear in the listed
      // order after "summary: ". Each must sit on its own line, indented two spaces.
      for (const char* row : c.rows) {
        at = run.out.find(std::string("\n  ") + row + "\n", at);
        EXPECT_NE(at, std::string::npos) << row << "\n" << run.out;
        if (at == std::string::npos) break;
      }
      // Few progress lines: steps of 10% per camera, not every percent.
      EXPECT_LE(Count(run.out, "progress: "), 12 * c.specs.size()) << run.out;
      // Only not-qualified and download-failed rows print a reason to standard error. Completed
      // rows add none, so the two counts must match.
      EXPECT_EQ(Count(run.err, "reason: "), Count(run.out, "  not-qualified\n") +
                                                Count(run.out, "  download-failed\n"))
          << run.err;
    }
  }
}

// The second argument true makes the run behave as on a terminal. The plain run below, without it,
// is the contrast.
TEST(CliAll, OnATerminalEachCameraHasOneLineRedrawnInPlace) {
  const CliRun run = RunCommand({"update", "--all", "--jobs", "3", "--virtual-time",
                                 "--simulate=chip=0x63", "--simulate", "--simulate=chip=0x85"},
                                true);
  EXPECT_EQ(run.status, kExitSuccess) << run.out << run.err;
  // Three rows moved over again and again, each cleared before it is drawn.
  EXPECT_GT(Count(run.out, "\x1b[3A"), 3u);
  // Each redraw erases and rewrites all three rows, and the first drawing does too. For example, 5
  // moves up mean 3 × 6 = 18 line clears.
  EXPECT_EQ(Count(run.out, "\r\x1b[2K"), 3 * (Count(run.out, "\x1b[3A") + 1));
  EXPECT_NE(run.out.find("[1] Emulated camera 1: FlashCode is v90, finished."), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("[3] Emulated camera 3: Update completed,please reboot your system."),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("progress: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("summary: "), std::string::npos);
  // Without a terminal: no control characters at all.
  const CliRun plain = RunCommand({"update", "--all", "--jobs", "3", "--virtual-time",
                                   "--simulate=chip=0x63", "--simulate", "--simulate=chip=0x85"});
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << plain.out;
}

// A run that fails before it reaches any camera still ends with the line
// a script waits for.
TEST(CliJson, AFailureBeforeAnyCameraEndsWithTheResultOrSummaryLine) {
  // The emulated camera's flash image is a file of a single byte, so the run fails before any
  // camera is reached.
  ScratchDirectory directory;
  const auto oneByte = directory.Path() / "one.bin";
  WriteBytes(oneByte, Bytes{0});
  struct Case {
    Args args;
    const char* line;
  };
  const std::string spec = "--simulate=image=" + oneByte.string();
  const Case cases[] = {
      {{"update", "--json", spec},
       "{\"type\": \"result\", \"outcome\": \"not-started\", \"exit-status\": 1, \"error\": "},
      {{"update", "--all", "--json", spec},
       "{\"type\": \"summary\", \"cameras\": 0, \"outcomes\": {}, \"exit-status\": 1, "
       "\"error\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const CliRun run = RunCommand(c.args);
    EXPECT_EQ(run.status, kExitFailure);
    // One line, saying why the run ended.
    EXPECT_EQ(run.out.rfind(c.line, 0), 0u) << run.out;
    // The failure line must mention 65536.
    EXPECT_NE(run.out.find("65536"), std::string::npos) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    // The failed run must leave the one-byte file as it was.
    EXPECT_EQ(ReadBytes(oneByte), Bytes{0});
  }
}

// The backup copies the emulated camera's flash to copy.bin. The restore then writes that copy
// back to the same image file.
TEST(CliRestore, ShowsItsProgressAndNamesTheCameraItWrites) {
  ScratchDirectory directory;
  const auto flash = directory.Path() / "flash.bin";
  const auto copy = directory.Path() / "copy.bin";
  const std::string spec = "--simulate=image=" + flash.string();
  ASSERT_EQ(RunCommand({"backup", copy.string(), spec}).status, kExitSuccess);
  const CliRun run = RunCommand({"restore", copy.string(), spec, "--virtual-time"});
  EXPECT_EQ(run.status, kExitSuccess) << run.err;
  EXPECT_NE(run.out.find(") to Emulated camera 1 [usb 1209:0001, serial TVEMU0001] ...\n"),
            std::string::npos)
      << run.out;
  const std::size_t first = run.out.find("progress: ");
  ASSERT_NE(first, std::string::npos) << run.out;
  // The final progress line reads 100% and is followed directly by the completion message.
  EXPECT_NE(run.out.find("progress: 100%\nRestore completed"), std::string::npos) << run.out;
  // As on a terminal, progress is drawn as a bar, and it still reaches 100%.
  const CliRun bar = RunCommand({"restore", copy.string(), spec, "--virtual-time"}, true);
  EXPECT_NE(bar.out.find("] 100%"), std::string::npos) << bar.out;
}

}  // namespace
}  // namespace torvane
