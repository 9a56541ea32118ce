// The system calls the Linux backend makes on video nodes, behind one small
// interface so that tests can route them to an emulated camera. Results are
// the call's own (a descriptor, 0 or a positive count) or a negative errno;
// no call touches the global errno.
#pragma once

#include <linux/uvcvideo.h>
#include <linux/videodev2.h>

#include <string>
#include <utility>

namespace torvane::linux_devices {

class NodeIo {
 public:
  virtual ~NodeIo() = default;
  // A descriptor for the character device at path, or -errno (a path that
  // is no character device gives -ENODEV).
  virtual int Open(const std::string& path, int flags) = 0;
  virtual void Close(int fd) = 0;
  // VIDIOC_QUERYCAP.
  virtual int QueryCapabilities(int fd, v4l2_capability* caps) = 0;
  // UVCIOC_CTRL_QUERY, made once: interrupted calls come back as -EINTR.
  virtual int QueryExtensionUnit(int fd, uvc_xu_control_query* query) = 0;
};

// The real system calls.
NodeIo& SystemNodeIo();

// An open node, closed through its NodeIo with its owner.
class NodeHandle {
 public:
  NodeHandle() = default;
  NodeHandle(NodeIo& io, int fd) : io_(&io), fd_(fd) {}
  NodeHandle(NodeHandle&& other) noexcept
      : io_(other.io_), fd_(std::exchange(other.fd_, -1)) {}
  NodeHandle& operator=(NodeHandle&& other) noexcept {
    if (this != &other) {
      Close();
      io_ = other.io_;
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  NodeHandle(const NodeHandle&) = delete;
  NodeHandle& operator=(const NodeHandle&) = delete;
  ~NodeHandle() { Close(); }

  int fd() const { return fd_; }
  NodeIo* io() const { return io_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void Close() {
    if (fd_ >= 0 && io_) io_->Close(fd_);
    fd_ = -1;
  }
  NodeIo* io_ = nullptr;
  int fd_ = -1;
};

}  // namespace torvane::linux_devices
