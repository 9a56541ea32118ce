/*
 * Carries NodeIo's calls to the kernel. Open accepts only character devices, and each failure
 * comes back as a negative errno. SystemNodeIo hands every caller the same single instance.
 */
#include "platform/linux/node_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace torvane::linux_devices {

namespace {

class RealNodeIo final : public NodeIo {
 public:
  int Open(const std::string& path, int flags) override {
    // Non-blocking, so that a node that is not what its name says cannot
    // hold the search up.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct stat info {};
    // A descriptor that opened but is no character device, or cannot be examined, is closed and
    // reported as -ENODEV.
    if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) {
      ::close(fd);
      return -ENODEV;
    }
    return fd;
  }

  void Close(int fd) override { ::close(fd); }

  int QueryCapabilities(int fd, v4l2_capability* caps) override {
    return Result(::ioctl(fd, VIDIOC_QUERYCAP, caps));
  }

  int QueryExtensionUnit(int fd, uvc_xu_control_query* query) override {
    return Result(::ioctl(fd, UVCIOC_CTRL_QUERY, query));
  }

 private:
  // Reads errno straight after the ioctl, before any other call can change it.
  static int Result(int result) { return result < 0 ? -errno : result; }
};

}  // namespace

NodeIo& SystemNodeIo() {
  static RealNodeIo io;
  return io;
}

}  // namespace torvane::linux_devices
