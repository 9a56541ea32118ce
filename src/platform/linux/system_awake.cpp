// The lock is a logind inhibitor ("shutdown:sleep", mode "block"): logind
// hands out a descriptor and holds the lock until every copy of it is
// closed. It is asked for over the system bus with a small client of our
// own, since the command line is built statically and links no D-Bus
// library. Every wait is bounded by one deadline; any failure leaves the
// machine as it was.
#include "platform/system_awake.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/dbus_wire.h"
#include "platform/linux/unique_fd.h"

namespace torvane {

namespace {

constexpr const char* kDefaultSystemBus = "/run/dbus/system_bus_socket";
// The longest line the bus's authentication answers may take.
constexpr std::size_t kMaxAuthLine = 512;
// Descriptors one read may carry; more are refused by the kernel.
constexpr std::size_t kMaxFdsPerRead = 16;

// Text that came from another process, fit for one line of a trace.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 200)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One value of a bus address, with its %XX escapes undone.
std::optional<std::string> Unescape(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 2 >= value.size()) return std::nullopt;
    const int high = HexDigit(value[i + 1]);
    const int low = HexDigit(value[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// The socket of the first unix: entry of a bus address ("unix:path=..." or
// "unix:abstract=...", entries separated by ';'); abstract names start
// with a NUL.
std::optional<std::string> UnixSocketOf(const std::string& address) {
  std::size_t start = 0;
  while (start <= address.size()) {
    const std::size_t end = std::min(address.find(';', start), address.size());
    const std::string entry = address.substr(start, end - start);
    start = end + 1;
    if (entry.rfind("unix:", 0) != 0) continue;
    std::size_t keyStart = 5;
    while (keyStart < entry.size()) {
      const std::size_t keyEnd = std::min(entry.find(',', keyStart), entry.size());
      const std::string pair = entry.substr(keyStart, keyEnd - keyStart);
      keyStart = keyEnd + 1;
      const std::size_t equals = pair.find('=');
      if (equals == std::string::npos) continue;
      const std::string key = pair.substr(0, equals);
      std::optional<std::string> value = Unescape(pair.substr(equals + 1));
      if (!value || value->empty()) continue;
      if (key == "path") return value;
      if (key == "abstract") return std::string(1, '\0') + *value;
    }
  }
  return std::nullopt;
}

class Deadline {
 public:
  explicit Deadline(std::uint32_t milliseconds)
      : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds)) {}
  // What is left, for poll; 0 once passed.
  int RemainingMilliseconds() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

// A connection to the bus. Each step returns false and leaves its reason
// in failure().
class BusConnection {
 public:
  explicit BusConnection(const Deadline& deadline) : deadline_(deadline) {}

  const std::string& failure() const { return failure_; }

  bool Connect(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) return Fail("bus socket path too long");
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size() +
                               (socketPath[0] == '\0' ? 0 : 1));
    socket_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket_) return Fail("no socket: " + std::string(std::strerror(errno)));
    int result;
    do {
      result = ::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), length);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      return Fail("no system bus at " + Printable(socketPath) + ": " + std::strerror(errno));
    }
    return true;
  }

  // The EXTERNAL mechanism: the bus knows the peer's uid from the socket,
  // and descriptors may only be passed once both sides agree to it.
  bool Authenticate() {
    char uid[16];
    std::snprintf(uid, sizeof uid, "%u", static_cast<unsigned>(::geteuid()));
    std::string hex;
    for (const char* c = uid; *c; ++c) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(*c));
      hex += pair;
    }
    std::string line;
    if (!Send(std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n") || !ReadLine(&line)) {
      return false;
    }
    if (line.rfind("OK ", 0) != 0) return Fail("bus refused authentication: " + Printable(line));
    if (!Send("NEGOTIATE_UNIX_FD\r\n") || !ReadLine(&line)) return false;
    if (line != "AGREE_UNIX_FD") return Fail("bus passes no descriptors: " + Printable(line));
    return Send("BEGIN\r\n");
  }

  // Sends a method call and reads until its reply (a return or an error),
  // dropping whatever else comes first, with the descriptors it carries.
  bool Call(dbus::Header header, const dbus::Writer& body, dbus::Message* reply,
            std::vector<UniqueFd>* fds) {
    header.type = dbus::MessageType::kMethodCall;
    header.serial = ++serial_;
    const std::vector<std::uint8_t> bytes = dbus::EncodeMessage(header, body);
    if (!Send(std::string(bytes.begin(), bytes.end()))) return false;
    for (;;) {
      if (!ReadMessage(reply, fds)) return false;
      const dbus::MessageType type = reply->header.type;
      if ((type == dbus::MessageType::kMethodReturn || type == dbus::MessageType::kError) &&
          reply->header.replySerial == header.serial) {
        return true;
      }
    }
  }

 private:
  bool Fail(std::string reason) {
    failure_ = std::move(reason);
    return false;
  }

  // Waits for the socket within the deadline. A bus that keeps sending
  // what the client skips meets the deadline here too.
  bool Wait(short events) {
    for (;;) {
      const int remaining = deadline_.RemainingMilliseconds();
      if (remaining == 0) return Fail("the bus did not answer in time");
      pollfd p{socket_.get(), events, 0};
      const int ready = ::poll(&p, 1, remaining);
      if (ready > 0) return true;
      if (ready == 0) return Fail("the bus did not answer in time");
      if (errno != EINTR) return Fail("poll: " + std::string(std::strerror(errno)));
    }
  }

  bool Send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(socket_.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!Wait(POLLOUT)) return false;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return Fail("writing to the bus: " + std::string(std::strerror(errno)));
      }
    }
    return true;
  }

  // Reads what is there into input_, and the descriptors that come with it
  // into fds_, in the order they came.
  bool Receive() {
    if (!Wait(POLLIN)) return false;
    std::uint8_t data[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerRead)];
    iovec io{data, sizeof data};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
      n = ::recvmsg(socket_.get(), &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0) return Fail("reading from the bus: " + std::string(std::strerror(errno)));
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds_.emplace_back(fd);
      }
    }
    if (message.msg_flags & MSG_CTRUNC) return Fail("the bus sent more descriptors than taken");
    if (n == 0) return Fail("the bus closed the connection");
    input_.insert(input_.end(), data, data + n);
    return true;
  }

  bool ReadLine(std::string* line) {
    for (;;) {
      for (std::size_t i = 0; i + 1 < input_.size(); ++i) {
        if (input_[i] == '\r' && input_[i + 1] == '\n') {
          line->assign(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(i));
          input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(i + 2));
          return true;
        }
      }
      if (input_.size() > kMaxAuthLine) return Fail("the bus's answer is no line");
      if (!Receive()) return false;
    }
  }

  bool ReadMessage(dbus::Message* message, std::vector<UniqueFd>* fds) {
    for (;;) {
      const std::optional<std::size_t> length = dbus::MessageLength(input_);
      if (!length) return Fail("the bus sent no message");
      if (*length != 0 && input_.size() >= *length) {
        const std::span<const std::uint8_t> bytes(input_.data(), *length);
        if (!dbus::ParseMessage(bytes, message)) return Fail("the bus sent a malformed message");
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(*length));
        if (message->header.unixFds > fds_.size()) {
          return Fail("a message's descriptors did not come with it");
        }
        fds->clear();
        for (std::uint32_t i = 0; i < message->header.unixFds; ++i) {
          fds->push_back(std::move(fds_.front()));
          fds_.pop_front();
        }
        return true;
      }
      if (!Receive()) return false;
    }
  }

  const Deadline& deadline_;
  UniqueFd socket_;
  std::vector<std::uint8_t> input_;
  std::deque<UniqueFd> fds_;
  std::uint32_t serial_ = 0;
  std::string failure_;
};

// Takes the inhibitor; the descriptor that holds it, or none with the
// reason in *reason.
UniqueFd TakeInhibitor(const char* why, std::uint32_t waitMilliseconds, std::string* reason) {
  const char* configured = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string socketPath = kDefaultSystemBus;
  if (configured && *configured) {
    std::optional<std::string> path = UnixSocketOf(configured);
    if (!path) {
      *reason = "no unix socket in DBUS_SYSTEM_BUS_ADDRESS";
      return {};
    }
    socketPath = *path;
  }

  const Deadline deadline(waitMilliseconds);
  BusConnection bus(deadline);
  if (!bus.Connect(socketPath) || !bus.Authenticate()) {
    *reason = bus.failure();
    return {};
  }

  dbus::Message reply;
  std::vector<UniqueFd> fds;
  dbus::Header hello;
  hello.path = "/org/freedesktop/DBus";
  hello.interface = "org.freedesktop.DBus";
  hello.member = "Hello";
  hello.destination = "org.freedesktop.DBus";
  if (!bus.Call(hello, dbus::Writer(), &reply, &fds)) {
    *reason = bus.failure();
    return {};
  }
  if (reply.header.type == dbus::MessageType::kError) {
    *reason = "the bus refused Hello: " + Printable(reply.header.errorName);
    return {};
  }

  dbus::Header inhibit;
  inhibit.path = "/org/freedesktop/login1";
  inhibit.interface = "org.freedesktop.login1.Manager";
  inhibit.member = "Inhibit";
  inhibit.destination = "org.freedesktop.login1";
  inhibit.signature = "ssss";
  dbus::Writer body;
  body.String("shutdown:sleep");
  body.String("torvane");
  body.String(why ? why : "");
  body.String("block");
  if (!bus.Call(inhibit, body, &reply, &fds)) {
    *reason = bus.failure();
    return {};
  }
  if (reply.header.type == dbus::MessageType::kError) {
    std::string text;
    dbus::BodyReader error(reply);
    *reason = "logind refused: " + Printable(reply.header.errorName);
    if (reply.header.signature.rfind("s", 0) == 0 && error.String(&text)) {
      *reason += " (" + Printable(text) + ")";
    }
    return {};
  }
  std::uint32_t index = 0;
  dbus::BodyReader answer(reply);
  if (reply.header.signature != "h" || !answer.Uint32(&index) || !answer.AtEnd()) {
    *reason = "logind answered without a descriptor";
    return {};
  }
  if (index >= fds.size()) {
    *reason = "logind's descriptor did not come with its answer";
    return {};
  }
  return std::move(fds[index]);
}

}  // namespace

struct StayAwake::Hold {
  UniqueFd inhibitor;
};

StayAwake::StayAwake(const char* why, DiagnosticSink* diagnostics, std::uint32_t waitMilliseconds) {
  std::string reason;
  UniqueFd inhibitor = TakeInhibitor(why, waitMilliseconds, &reason);
  if (inhibitor) {
    hold_ = std::make_unique<Hold>();
    hold_->inhibitor = std::move(inhibitor);
  }
  if (diagnostics) {
    diagnostics->Note(hold_ ? "logind inhibitor held (shutdown:sleep, block)"
                            : "no logind inhibitor, nothing inhibited: " + reason);
  }
}

StayAwake::~StayAwake() = default;

}  // namespace torvane
