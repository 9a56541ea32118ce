// torvane-udev-probe as udev runs it: one node's sysfs directory in, the
// property line out, exit 0 for every answer.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch_directory.h"
#include "support/usb_descriptors.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;

// The outcome of one probe run: the exit code, or -1 when the pipes could not be made or the child
// did not exit normally (for example, killed by a signal), plus everything it wrote to stdout and
// stderr.
struct ProbeRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads until end of file and returns everything read. A read interrupted by a signal is retried;
// any other error ends the loop with whatever text was already read.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return text;
}

// Output is small: the child's stdout is read to its end, then its stderr
// (which it has closed by then).
ProbeRun RunProbe(const std::vector<std::string>& args) {
  ProbeRun run;
  int out[2], err[2];
  // If either pipe fails, the run comes back with status -1 and empty texts.
  if (::pipe(out) != 0 || ::pipe(err) != 0) return run;
  const pid_t pid = ::fork();
  // In the child, the write ends become stdout and stderr; the exit code 127 that follows is
  // reached only if execv fails.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    // argv[0] is the probe's own path, and the test's arguments follow it, ending with the null
    // execv requires.
    std::vector<char*> argv{const_cast<char*>(TORVANE_UDEV_PROBE_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(TORVANE_UDEV_PROBE_PATH, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent has closed its copies of the write ends, so each read sees end of file once the
  // child closes or exits.
  run.out = ReadAll(out[0]);
  run.err = ReadAll(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  // Retries while a signal interrupts the wait, so the child is always reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A USB device in a sysfs tree of the test's own, with one video node on
// its VideoControl interface 0; returns the node's directory.
std::string Node(const fakes::ScratchDirectory& scratch, const std::string& device,
                 const std::vector<std::uint8_t>& descriptors) {
  // The layout is usb1/<device>/<device>:1.0/video4linux/video0. The device link climbs from
  // video0 three levels to <device> and then names the interface. For device "1-1" it is
  // "../../../1-1:1.0", which resolves to the interface directory.
  const fs::path usb = scratch.Path() / "sys/devices/usb1" / device;
  const fs::path interface = usb / (device + ":1.0");
  const fs::path node = interface / "video4linux/video0";
  fs::create_directories(node);
  fs::create_directory_symlink("../../../" + interface.filename().string(), node / "device");
  scratch.WriteFile("sys/devices/usb1/" + device + "/" + device + ":1.0/bInterfaceNumber", "00\n");
  scratch.WriteFile("sys/devices/usb1/" + device + "/descriptors",
                    std::string(descriptors.begin(), descriptors.end()));
  return node.string();
}

// Each case runs twice. With --explain, stdout and the exit code stay the same, and stderr gains
// exactly one line: "<directory>: <reason>". The third case's directory is never created.
TEST(UdevProbe, PrintsThePropertyForOurCamerasOnlyAndAlwaysExitsZero) {
  fakes::ScratchDirectory scratch;
  fakes::VideoFunctionSpec foreign;
  foreign.units = {fakes::ExtensionUnitSpec{3, Guid{0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}}, {0x01}}};
  const struct {
    const char* name;
    std::string directory;
    const char* out;
    const char* explanation;
  } cases[] = {
      {"ours", Node(scratch, "1-1", fakes::CameraDescriptors({fakes::VideoFunctionSpec{}})),
       "TORVANE_CAMERA=1\n",
       "extension unit 3 {63610682-5070-49AB-B8CC-B3855E8D221D} on VideoControl interface 0"},
      {"another camera", Node(scratch, "1-2", fakes::CameraDescriptors({foreign})), "",
       "no extension unit of ours on VideoControl interface 0"},
      {"not a USB node", (scratch.Path() / "sys/devices/virtual/video4linux/video5").string(), "",
       "no USB interface in sysfs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeRun quiet = RunProbe({c.directory});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, c.out);
    EXPECT_EQ(quiet.err, "");
    const ProbeRun explained = RunProbe({"--explain", c.directory});
    EXPECT_EQ(explained.status, 0);
    EXPECT_EQ(explained.out, c.out);
    EXPECT_EQ(explained.err, c.directory + ": " + c.explanation + "\n");
  }
}

// Exit code 64 is the sysexits usage code. The cases are: no argument, an unknown option, and two
// directories where one is taken.
TEST(UdevProbe, AWrongCommandLineIsAUsageError) {
  const std::vector<std::vector<std::string>> wrong = {{}, {"--nonsense", "/sys"}, {"/sys/a", "/sys/b"}};
  for (const auto& args : wrong) {
    const ProbeRun run = RunProbe(args);
    EXPECT_EQ(run.status, 64);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("usage: torvane-udev-probe"), std::string::npos);
  }
}

}  // namespace
}  // namespace torvane
