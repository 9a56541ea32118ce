// What the command line tells the person at the keyboard: which camera, by
// the names people use for it; which firmware it holds against the one the
// program carries; and after an update that did not complete, why, where the
// camera stands and what to do next, in text and in JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/frontends/cli/command_line.h"
#include "app/outcome.h"
#include "emulator/emulated_camera.h"
#include "support/recording_sleeper.h"
#include "support/scratch_directory.h"
#include "cli_run.h"

namespace torvane {
namespace {

using namespace clitest;

// Two cameras, an Ax and an 8x, each with its flash file.
class TwoCameras : public ::testing::Test {
 protected:
  TwoCameras()
      : first_(directory_.Path() / "first.bin"), second_(directory_.Path() / "second.bin") {
    WriteBytes(first_, emulator::FactoryFlash(0xA3, 0x89, 0x12801));
    WriteBytes(second_, emulator::FactoryFlash(0x85, 0x55, 0x12800));
  }
  Args With(Args args) const {
    args.push_back("--simulate=image=" + first_.string());
    args.push_back("--simulate=chip=0x85,image=" + second_.string());
    return args;
  }

  fakes::ScratchDirectory directory_;
  std::filesystem::path first_;
  std::filesystem::path second_;
};

TEST_F(TwoCameras, ListAndInfoNameEachCameraAndItsFirmware) {
  const CliRun list = RunCommand(With({"list"}));
  EXPECT_EQ(list.status, kExitSuccess);
  EXPECT_TRUE(Contains(list.out, "1: Emulated camera 1  offers: xu  chip-id: 0xa3  family: Ax  "
                                 "firmware: installed v128, carried v132  usb-id: 1209:0001  "
                                 "serial: TVEMU0001\n"))
      << list.out;
  EXPECT_TRUE(Contains(list.out, "serial: TVEMU0002\n")) << list.out;
  const CliRun json = RunCommand(With({"list", "--json"}));
  EXPECT_TRUE(Contains(json.out, "\"installed-version\": \"0x12800\"")) << json.out;
  EXPECT_TRUE(Contains(json.out, "\"usb-id\": \"1209:0001\", \"serial\": \"TVEMU0002\"")) << json.out;

  const CliRun info = RunCommand(With({"info", "--device", "TVEMU0002"}));
  EXPECT_EQ(info.status, kExitSuccess) << info.err;
  EXPECT_TRUE(Contains(info.out, "family: 8x\n")) << info.out;
  EXPECT_TRUE(Contains(info.out, "firmware: installed v128, carried v132\n")) << info.out;
  EXPECT_TRUE(Contains(info.out, "serial: TVEMU0002\n")) << info.out;
}

// --device by number, node or name, by USB IDs and by serial; USB IDs that
// both cameras share name no one camera, and nothing is written; a choice
// that names no camera says what was seen.
TEST_F(TwoCameras, DeviceTakesTheNamesPeopleUse) {
  struct Case {
    const char* device;
    bool firstWritten;
    bool secondWritten;
  };
  const Case cases[] = {
      {"2", false, true},
      {"TVEMU0002", false, true},
      {"Emulated camera 2", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    WriteBytes(first_, emulator::FactoryFlash(0xA3, 0x89, 0x12801));
    WriteBytes(second_, emulator::FactoryFlash(0x85, 0x55, 0x12800));
    const Bytes first = ReadBytes(first_);
    const Bytes second = ReadBytes(second_);
    const CliRun run = RunCommand(With({"update", "--device", c.device}));
    EXPECT_EQ(run.status, kExitSuccess) << run.err;
    EXPECT_EQ(ReadBytes(first_) != first, c.firstWritten);
    EXPECT_EQ(ReadBytes(second_) != second, c.secondWritten);
    // Which camera is about to be written, before the first write.
    EXPECT_TRUE(Contains(run.err, c.secondWritten ? "torvane-cli: writing Emulated camera 2 [usb "
                                                    "1209:0001, serial TVEMU0002]: installed "
                                                    "v128, carried v132\n"
                                                  : "torvane-cli: writing Emulated camera 1 [usb "
                                                    "1209:0001, serial TVEMU0001]: installed "
                                                    "v128, carried v132\n"))
        << run.err;
  }

  const Bytes first = ReadBytes(first_);
  const Bytes second = ReadBytes(second_);
  for (const char* command : {"update", "restore"}) {
    SCOPED_TRACE(command);
    Args args = {command};
    const auto copy = directory_.Path() / "copy.bin";
    WriteBytes(copy, first);
    if (std::string(command) == "restore") args.push_back(copy.string());
    args.insert(args.end(), {"--device", "1209:0001"});
    const CliRun both = RunCommand(With(args));
    EXPECT_EQ(both.status, kExitFailure) << both.err;
    EXPECT_TRUE(Contains(both.out, "1: Emulated camera 1 [usb 1209:0001, serial TVEMU0001]"))
        << both.out;
    EXPECT_TRUE(Contains(both.out, "2: Emulated camera 2 [usb 1209:0001, serial TVEMU0002]"))
        << both.out;
    EXPECT_TRUE(Contains(both.err, "torvane-cli: reason: ")) << both.err;
    EXPECT_TRUE(Contains(both.err, "--device NUMBER")) << both.err;
    EXPECT_EQ(ReadBytes(first_), first);
    EXPECT_EQ(ReadBytes(second_), second);
  }
  const CliRun none = RunCommand(With({"update", "--device", "1209:00ff"}));
  EXPECT_EQ(none.status, kExitFailure);
  EXPECT_TRUE(Contains(none.err, "reason: no camera found (2 video devices seen, 2 not the one "
                                 "--device names)"))
      << none.err;
  const CliRun family = RunCommand(With({"update", "--family", "9x"}));
  EXPECT_TRUE(Contains(family.err, "reason: no camera found (2 video devices seen, 2 of another "
                                   "family than --family)"))
      << family.err;
  EXPECT_EQ(ReadBytes(first_), first);
  EXPECT_EQ(ReadBytes(second_), second);
}

// Every way an update ends, in the JSON result: the decision and the state
// the camera is left in, with the reason line on standard error.
TEST(CliReasons, EachOutcomeSaysWhyAndWhereTheCameraStands) {
  struct Case {
    const char* spec;
    int status;
    const char* decision;  // null: none was reached
    const char* state;
    const char* reason;    // a part of the reason line; null: none
  };
  const Case cases[] = {
      {"", 0, "\"update available\"", "updated", nullptr},
      {"byte0=0x89,version=0x13201", 2, "\"up to date\"", "untouched",
       "reason: up to date (installed v132, carried v132)"},
      {"byte0=0x89,version=0x14001", 2, "\"newer firmware installed\"", "untouched",
       "reason: newer firmware installed (installed v140, carried v132)"},
      {"chip=0x93", 2, "\"family not updated by this program\"", "untouched",
       "reason: family not updated by this program (9x)"},
      {"byte0=0xf9,version=0x13201", 0, "\"flash marked for repair\"", "updated", nullptr},
      {"binding=none", 1, nullptr, "untouched", "reason: no camera found"},
      {"stuck=busy", 1, nullptr, "untouched", "reason: identifying the camera's flash failed"},
      {"unplug=600", 1, "\"update available\"", "unknown",
       "reason: the download failed and the camera's flash could not be read back"},
      {"fail=600,unplug=601", 1, "\"update available\"", "unknown", "its state is unknown"},
      {"chip=0x85,part=0x80,binding=tunnel", 1, "\"update available\"", "untouched",
       "reason: the download failed before anything was written; the camera keeps its firmware"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    const CliRun run = RunCommand({"update", "--json", std::string("--simulate=") + c.spec});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(Contains(run.out, std::string("\"decision\": ") + (c.decision ? c.decision : "null")))
        << run.out;
    EXPECT_TRUE(Contains(run.out, std::string("\"state\": \"") + c.state + "\"")) << run.out;
    if (c.decision) {
      // A camera gone after its download is still named by what was read.
      EXPECT_FALSE(Contains(run.out, "\"chip-id\": null")) << run.out;
      EXPECT_FALSE(Contains(run.out, "\"family\": null")) << run.out;
    }
    if (c.reason) {
      EXPECT_TRUE(Contains(run.err, c.reason)) << run.err;
    } else {
      EXPECT_FALSE(Contains(run.err, "reason:")) << run.err;
    }
  }
  // A download that fails at its first block leaves the flash marked for
  // repair; the line says the next update repairs it, and it does.
  fakes::ScratchDirectory directory;
  const auto flash = directory.Path() / "flash.bin";
  const auto trace = directory.Path() / "update.trace";
  ASSERT_EQ(RunCommand({"update", "--simulate", "--trace", trace.string()}).status, kExitSuccess);
  const std::vector<std::string> requests = TracedRequests(trace);
  const auto block = std::find_if(requests.begin(), requests.end(), [](const std::string& line) {
    return line.rfind("SET 10 ", 0) == 0;
  });
  ASSERT_NE(block, requests.end());
  const auto firstBlock = block - requests.begin() + 1;
  const std::string spec = "--simulate=image=" + flash.string();
  const CliRun cut =
      RunCommand({"update", "--json", spec + ",fail=" + std::to_string(firstBlock)});
  EXPECT_EQ(cut.status, kExitFailure);
  EXPECT_TRUE(Contains(cut.out, "\"state\": \"marked for repair\"")) << cut.out;
  EXPECT_TRUE(Contains(cut.err, "the camera's flash is marked for repair; plug the camera in "
                                "again and run `torvane-cli update`; it will repair the flash"))
      << cut.err;
  EXPECT_EQ(RunCommand({"update", spec}).status, kExitSuccess);
}

}  // namespace
}  // namespace torvane
