// torvane-udev-probe: run by the udev rule (IMPORT{program}) for each video
// node with the node's sysfs directory. It prints TORVANE_CAMERA=1 when the
// node's VideoControl interface carries the camera's extension unit, and
// nothing when it does not; udev imports the line as a property of the
// node. Every answer, yes or no, exits 0: a failing program would put an
// error in the system log for each camera that is not ours.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/linux/camera_probe.h"

namespace {

constexpr int kUsage = 64;

const char kUsageText[] =
    "usage: torvane-udev-probe [--explain] SYSFS_NODE_DIRECTORY\n"
    "  Prints TORVANE_CAMERA=1 when the video node is one of a camera torvane-cli\n"
    "  updates (udev runs it as %S%p). --explain says why on stderr.\n";

}  // namespace

int main(int argc, char** argv) {
  bool explain = false;
  const char* directory = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--explain") == 0) {
      explain = true;
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsageText, stdout);
      return 0;
    } else if (argv[i][0] == '-' || directory) {
      std::fputs(kUsageText, stderr);
      return kUsage;
    } else {
      directory = argv[i];
    }
  }
  if (!directory) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  const auto probe = torvane::linux_devices::ProbeNodeDirectory(directory);
  if (probe.ours) std::fputs("TORVANE_CAMERA=1\n", stdout);
  if (explain) std::fprintf(stderr, "%s: %s\n", directory, probe.reason.c_str());
  return 0;
}
