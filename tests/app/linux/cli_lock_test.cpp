// The command line on an emulated camera that another process holds: two
// runs on one image= file are one camera. The holder here is a simulation in
// this process; its flock belongs to its own open file, so it excludes the
// command as another process would. (A Windows mutex is its owning thread's
// again, so this runs on Linux only.)
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/frontends/cli/command_line.h"
#include "app/outcome.h"
#include "app/simulation.h"
#include "platform/device_lock.h"
#include "support/recording_sleeper.h"
#include "support/scratch_directory.h"
#include "../cli_run.h"

namespace torvane {
namespace {

using namespace clitest;

// Another process's run on the image: the camera locked as it would lock it.
std::unique_ptr<Simulation> Holder(const std::string& image, LockMode mode) {
  SimulatedDeviceSpec spec;
  spec.image = image;
  SimulationLocking locking;
  locking.enabled = true;
  locking.mode = mode;
  return std::make_unique<Simulation>(std::vector<SimulatedDeviceSpec>{spec}, locking);
}

class CliLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = (scratch_.Path() / "camera.bin").string();
    // A flash file to start from, written by a run of its own.
    ASSERT_EQ(RunCommand({"info", "--simulate=image=" + image_}).status, kExitSuccess);
  }
  fakes::ScratchDirectory scratch_;
  std::string image_;
};

// While one process writes the camera, every other command finds it busy:
// it names the writer's process, writes nothing and leaves the flash file
// as it was; list still lists it. Once the writer is gone the camera is
// free again.
TEST_F(CliLocks, ACameraBeingWrittenIsBusyForEveryOtherCommand) {
  const std::string simulate = "--simulate=image=" + image_;
  const std::string backup = (scratch_.Path() / "backup.bin").string();
  const std::string pid = "process " + std::to_string(::getpid());
  // A file may not be both the copy to restore and the camera's flash.
  const auto copy = scratch_.Path() / "copy.bin";
  std::filesystem::copy_file(image_, copy);
  struct Case {
    Args args;
    int status;
    const char* lastLine;  // of standard output, or null
  };
  const Case cases[] = {
      {{"update", simulate}, kExitFailure, "Please plug in Zanfor 5830 webcam(2)."},
      {{"update", "--json", simulate}, kExitFailure, nullptr},
      {{"info", simulate}, kExitFailure, nullptr},
      {{"backup", backup, simulate}, kExitFailure, nullptr},
      {{"restore", copy.string(), simulate}, kExitFailure, nullptr},
      {{"list", simulate}, kExitSuccess, nullptr},
  };
  const Bytes before = ReadBytes(image_);
  auto writer = Holder(image_, LockMode::Exclusive);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const CliRun run = RunCommand(c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(run.err.find("reason: Emulated camera 1 (image '" + image_ + "') is busy: " + pid),
              std::string::npos)
        << run.err;
    // One reason, the cause first, said once and as the program's own;
    // a write that waits is told to wait.
    std::size_t reasons = 0;
    for (std::size_t at = run.err.find("reason: "); at != std::string::npos;
         at = run.err.find("reason: ", at + 1)) {
      ++reasons;
      EXPECT_TRUE(at >= 13 && run.err.compare(at - 13, 13, "torvane-cli: ") == 0) << run.err;
    }
    EXPECT_EQ(reasons, 1u) << run.err;
    if (c.args[0] == "update" || c.args[0] == "restore") {
      EXPECT_NE(run.err.find("wait for it to finish"), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("plug the camera in"), std::string::npos) << run.err;
    }
    if (c.lastLine) {
      EXPECT_NE(run.out.find(std::string(c.lastLine) + "\n"), std::string::npos) << run.out;
    }
    if (c.args[0] == "list") {
      EXPECT_NE(run.out.find("offers: bind-failed  why: Emulated camera 1"), std::string::npos)
          << run.out;
    }
    EXPECT_EQ(ReadBytes(image_), before) << "the flash file is left alone";
  }
  EXPECT_FALSE(std::filesystem::exists(backup));
  writer.reset();
  const CliRun free = RunCommand({"update", simulate});
  EXPECT_EQ(free.status, kExitSuccess) << free.out << free.err;
  EXPECT_EQ(free.err.find("reason:"), std::string::npos) << free.err;
}

// Readers share the camera; a writer waits for them a little and then
// gives up without writing, naming no process (readers leave none).
TEST_F(CliLocks, ReadersShareTheCameraAndKeepWritersOut) {
  const std::string simulate = "--simulate=image=" + image_;
  auto reader = Holder(image_, LockMode::Shared);
  for (const char* command : {"info", "list"}) {
    SCOPED_TRACE(command);
    const CliRun run = RunCommand({command, simulate});
    EXPECT_EQ(run.status, kExitSuccess) << run.out << run.err;
    EXPECT_EQ(run.err.find("reason:"), std::string::npos) << run.err;
  }
  const Bytes before = ReadBytes(image_);
  const CliRun update = RunCommand({"update", simulate});
  EXPECT_EQ(update.status, kExitFailure) << update.out << update.err;
  EXPECT_NE(update.err.find("is busy: another process"), std::string::npos) << update.err;
  EXPECT_EQ(ReadBytes(image_), before);
}

// One flash file is one camera under any of its names: a hard link and a
// symbolic link to the file another process writes find it busy.
TEST_F(CliLocks, EveryNameOfTheFlashFileIsOneCamera) {
  const auto hard = scratch_.Path() / "hard.bin";
  const auto soft = scratch_.Path() / "soft.bin";
  std::filesystem::create_hard_link(image_, hard);
  std::filesystem::create_symlink(image_, soft);
  auto writer = Holder(image_, LockMode::Exclusive);
  const Bytes before = ReadBytes(image_);
  for (const auto& name : {hard, soft}) {
    SCOPED_TRACE(name.string());
    const CliRun run = RunCommand({"update", "--simulate=image=" + name.string()});
    EXPECT_EQ(run.status, kExitFailure) << run.out << run.err;
    EXPECT_NE(run.err.find("is busy: process " + std::to_string(::getpid())), std::string::npos)
        << run.err;
    EXPECT_EQ(ReadBytes(image_), before);
  }
}

// A flash file yet to be made holds its folder alone: a run that would
// create it waits for nobody's file to appear or vanish under it. Another
// run that creates, or one that writes a file beside it, finds it busy.
TEST_F(CliLocks, AFlashFileYetToBeMadeHoldsItsFolder) {
  const std::string fresh = (scratch_.Path() / "fresh.bin").string();
  auto creator = Holder(fresh, LockMode::Exclusive);
  const Bytes before = ReadBytes(image_);
  for (const std::string& image : {fresh, image_}) {
    SCOPED_TRACE(image);
    const CliRun run = RunCommand({"update", "--simulate=image=" + image});
    EXPECT_EQ(run.status, kExitFailure) << run.out << run.err;
    EXPECT_NE(run.err.find("is busy: process " + std::to_string(::getpid())), std::string::npos)
        << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_EQ(ReadBytes(image_), before);
}

// update --all counts a camera another process holds as failed and goes
// on with the others.
TEST_F(CliLocks, AllReportsAHeldCameraAsFailedAndGoesOn) {
  // In a folder of its own: a flash file yet to be made needs its folder
  // to itself.
  std::filesystem::create_directory(scratch_.Path() / "other");
  const std::string other = (scratch_.Path() / "other" / "other.bin").string();
  auto writer = Holder(image_, LockMode::Exclusive);
  const CliRun run = RunCommand({"update", "--all", "--simulate=image=" + image_,
                                 "--simulate=chip=0x85,image=" + other});
  EXPECT_EQ(run.status, kExitFailure) << run.out << run.err;
  EXPECT_NE(run.out.find("camera 1: Emulated camera 1\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("camera 2: Emulated camera 2\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(std::string("Please plug in Zanfor 5830 webcam(2).\n") +
                         "camera 2: Emulated camera 2\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Update completed,please reboot your system."), std::string::npos)
      << run.out;
  EXPECT_EQ(ReadBytes(other).size(), 65536u);
}

}  // namespace
}  // namespace torvane
