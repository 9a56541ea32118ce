// Serves one USB/IP connection: reads the host controller's commands from a
// stream socket, answers control transfers through a UsbCamera, holds bulk
// IN transfers (the camera sends no frames) until they are unlinked.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>

#include "emulator/usbip/usb_camera.h"

namespace torvane::emulator::usbip {

enum class ServeEnd {
  PeerClosed,     // the host closed the connection (a detach)
  Stopped,        // stopFd became readable
  Unplugged,      // the camera left the bus at a request (unplug=)
  ProtocolError,  // a command no host controller sends; the connection is dropped
};

// The largest transfer accepted; a control transfer carries at most 65,535.
inline constexpr std::int32_t kMaxTransfer = 65535;
// Bulk IN transfers held at once; a host that queues more is misbehaving.
inline constexpr std::size_t kMaxPendingTransfers = 256;

class UsbIpServer {
 public:
  // fd: our end of the connection, borrowed. stopFd: readable when serving
  // should stop (-1 for none), borrowed.
  UsbIpServer(int fd, int stopFd, UsbCamera& camera);

  ServeEnd Serve();
  // Why Serve ended, for ProtocolError and PeerClosed on a read error.
  const std::string& reason() const { return reason_; }
  // Called after each answered control transfer with its setup packet,
  // status and the number of bytes answered (IN) or received (OUT).
  using TransferObserver = std::function<void(const SetupPacket&, std::int32_t, std::size_t)>;
  void OnTransfer(TransferObserver observer) { onTransfer_ = std::move(observer); }

 private:
  enum class Io { Ok, Closed, Stopped };
  Io ReadExact(std::span<std::uint8_t> buffer);
  Io WriteAll(std::span<const std::uint8_t> data);
  ServeEnd Fail(std::string reason);

  int fd_;
  int stopFd_;
  UsbCamera& camera_;
  std::set<std::uint32_t> pending_;
  std::string reason_;
  TransferObserver onTransfer_;
};

}  // namespace torvane::emulator::usbip
