#include "emulator/usbip/usbip_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace torvane::emulator::usbip {

UsbIpServer::UsbIpServer(int fd, int stopFd, UsbCamera& camera)
    : fd_(fd), stopFd_(stopFd), camera_(camera) {}

UsbIpServer::Io UsbIpServer::ReadExact(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // Waits for the host or a stop request, whichever comes first.
    const int ready = poll(fds, stopFd_ >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      reason_ = std::string("poll: ") + std::strerror(errno);
      return Io::Closed;
    }
    if (stopFd_ >= 0 && (fds[1].revents & POLLIN)) return Io::Stopped;
    if (fds[0].revents == 0) continue;
    const ssize_t got = read(fd_, buffer.data() + done, buffer.size() - done);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      reason_ = std::string("read: ") + std::strerror(errno);
      return Io::Closed;
    }
    if (got == 0) return Io::Closed;
    done += static_cast<std::size_t>(got);
  }
  return Io::Ok;
}

UsbIpServer::Io UsbIpServer::WriteAll(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t sent = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      reason_ = std::string("send: ") + std::strerror(errno);
      return Io::Closed;
    }
    done += static_cast<std::size_t>(sent);
  }
  return Io::Ok;
}

ServeEnd UsbIpServer::Fail(std::string reason) {
  reason_ = std::move(reason);
  return ServeEnd::ProtocolError;
}

ServeEnd UsbIpServer::Serve() {
  std::vector<std::uint8_t> out;
  for (;;) {
    HeaderBytes raw;
    switch (ReadExact(raw)) {
      case Io::Ok: break;
      case Io::Closed: return ServeEnd::PeerClosed;
      case Io::Stopped: return ServeEnd::Stopped;
    }
    const Header command = Decode(raw);

    if (command.command == kCmdUnlink) {
      // A control transfer is answered before the next command is read, so
      // only a held bulk transfer can still be cancelled.
      const bool held = pending_.erase(command.unlinkSeqnum()) != 0;
      const HeaderBytes answer = Encode(RetUnlink(command.seqnum, held ? -ECONNRESET : 0));
      if (WriteAll(answer) != Io::Ok) return ServeEnd::PeerClosed;
      continue;
    }
    if (command.command != kCmdSubmit) {
      return Fail("unknown command " + std::to_string(command.command));
    }
    const std::int32_t length = command.transferLength();
    if (length < 0 || length > kMaxTransfer) {
      return Fail("transfer length " + std::to_string(length));
    }
    if (command.direction != kDirIn && command.direction != kDirOut) {
      return Fail("direction " + std::to_string(command.direction));
    }
    // No endpoint here is isochronous; -1 is what some hosts send instead of 0.
    if (command.numberOfPackets() != 0 && command.numberOfPackets() != -1) {
      return Fail("isochronous packets on a device without isochronous endpoints");
    }
    out.assign(command.direction == kDirOut ? static_cast<std::size_t>(length) : 0, 0);
    switch (ReadExact(out)) {
      case Io::Ok: break;
      case Io::Closed: return ServeEnd::PeerClosed;
      case Io::Stopped: return ServeEnd::Stopped;
    }

    std::int32_t status = -EPIPE;
    std::vector<std::uint8_t> in;
    if (command.ep == 0) {
      const SetupPacket setup = DecodeSetup(command.setup);
      if (setup.in() == (command.direction == kDirIn)) {
        ControlResult result = camera_.Control(setup, out);
        if (result.unplug) return ServeEnd::Unplugged;
        status = result.status;
        in = std::move(result.data);
        if (in.size() > static_cast<std::size_t>(length)) in.resize(static_cast<std::size_t>(length));
      }
      if (onTransfer_) onTransfer_(setup, status, setup.in() ? in.size() : out.size());
    } else if (command.ep == (kStreamingEndpoint & 0x0F) && command.direction == kDirIn) {
      if (pending_.size() >= kMaxPendingTransfers) return Fail("too many bulk transfers held");
      pending_.insert(command.seqnum);
      continue;
    }

    // actual_length counts the bytes moved either way: the host takes an OUT
    // transfer reported short as failed.
    const std::size_t moved = command.direction == kDirIn ? in.size() : (status == 0 ? out.size() : 0);
    const HeaderBytes answer =
        Encode(RetSubmit(command.seqnum, status, static_cast<std::int32_t>(moved)));
    // One write for the header and its data: over a network each write can
    // be a packet of its own for the host to take in.
    in.insert(in.begin(), answer.begin(), answer.end());
    if (WriteAll(in) != Io::Ok) return ServeEnd::PeerClosed;
  }
}

}  // namespace torvane::emulator::usbip
